#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace kiv {

// The name the copy started from executablePath listens under: one name for every spelling of
// the path in letter case, another for a copy of the program in another folder.
QString InstanceKey(const QString& executablePath);

// Where the copy started from executablePath listens: a socket path in the user's private
// runtime folder on POSIX systems, a pipe name on Windows. Empty when no place can be trusted.
QString InstanceAddress(const QString& executablePath);

// At most one running copy per executable path. The first copy listens; a later one finds it,
// asks it to come to the front and ends.
class TSingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit TSingleInstance(const QString& executablePath, QObject* parent = nullptr);
  ~TSingleInstance() override;

  // true: this copy goes on (the first one, now listening; one that found no place it could
  // trust, which starts without the check; or one whose running copy did not answer within 2 s,
  // a frozen or hung one, which starts without taking its place, and says so on standard error).
  // false: another copy runs and has come to the front; a line on standard error says so.
  bool Claim();

 signals:
  // A later copy asked this one to come to the front.
  void FrontRequested();

 private:
  // Where the first copy listens: a named pipe on Windows, a Unix domain socket elsewhere.
  struct TListener;

  enum class TAsked {
    Raised,     // a first copy answered and came to the front
    NoAnswer,   // a first copy listens but did not answer in time (stopped, hung)
    NoneThere,  // nobody listens
    Untrusted,  // something listens that is not the user's own copy, or there is no safe place
  };
  TAsked AskFirstToFront();
  bool Listen();
  void RemoveStale();

  QString Key;
  QString Address;
  std::unique_ptr<TListener> Listener;
};

}  // namespace kiv
