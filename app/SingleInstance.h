#pragma once

#include <QObject>
#include <QString>
#include <memory>

namespace kiv {

// The name the copy started from executablePath listens under: one name for every spelling of
// the path in letter case, another for a copy of the program in another folder.
QString InstanceKey(const QString& executablePath);

// At most one running copy per executable path. The first copy listens; a later one finds it,
// asks it to come to the front and ends.
class TSingleInstance : public QObject {
  Q_OBJECT
 public:
  explicit TSingleInstance(const QString& executablePath, QObject* parent = nullptr);
  ~TSingleInstance() override;

  // true: this is the first copy and now listens. false: another copy runs and has been asked
  // to come to the front.
  bool Claim();

 signals:
  // A later copy asked this one to come to the front.
  void FrontRequested();

 private:
  // Where the first copy listens: a named pipe on Windows, a Unix domain socket elsewhere.
  struct TListener;

  bool AskFirstToFront();
  bool Listen();
  void RemoveStale();

  QString Key;
  std::unique_ptr<TListener> Listener;
};

}  // namespace kiv
