#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <cstdio>
#include <optional>

namespace kiv {

QString InstanceKey(const QString& executablePath) {
  const QFileInfo file(executablePath);
  QString path = file.canonicalFilePath();
  if (path.isEmpty()) path = file.absoluteFilePath();
  const QByteArray hash =
      QCryptographicHash::hash(path.toLower().toUtf8(), QCryptographicHash::Sha256).toHex();
  return QStringLiteral("KivTool-") + QString::fromLatin1(hash.left(32));
}

bool TSingleInstance::Claim() {
  // nullopt: nobody answered, so this copy may go on to listen.
  const auto ask = [this]() -> std::optional<bool> {
    switch (AskFirstToFront()) {
      case TAsked::Raised:
        // Started from a terminal, a copy that shows nothing must say why.
        std::fputs("Kiv_Tool_: already running; its window was brought to the front\n", stderr);
        return false;
      case TAsked::NoAnswer:
        // A copy that cannot come to the front would leave the user with no window at all. It
        // keeps its address: it may yet wake up, and this copy runs beside it unannounced.
        std::fputs("Kiv_Tool_: the running copy did not answer; starting anyway\n", stderr);
        return true;
      case TAsked::Untrusted:
        // Whatever cannot be trusted is no reason to stay away: the program then runs unchecked.
        return true;
      case TAsked::NoneThere:
        break;
    }
    return std::nullopt;
  };
  // Asking first matters where several servers may share a name (named pipes); listening
  // fails where they cannot (a socket file), and then a copy that started meanwhile answers.
  if (const auto decided = ask()) return *decided;
  if (Listen()) return true;
  if (const auto decided = ask()) return *decided;
  // A socket file left behind by a copy that ended without cleaning up; nobody answers on it.
  RemoveStale();
  Listen();
  return true;
}

}  // namespace kiv
