#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QFileInfo>
#include <QLocalSocket>

namespace kiv {

namespace {
constexpr int ConnectTimeoutMs = 2000;
const QByteArray FrontRequest = QByteArrayLiteral("front\n");
const QByteArray FrontDone = QByteArrayLiteral("done\n");
}  // namespace

QString InstanceKey(const QString& executablePath) {
  const QFileInfo file(executablePath);
  QString path = file.canonicalFilePath();
  if (path.isEmpty()) path = file.absoluteFilePath();
  const QByteArray hash =
      QCryptographicHash::hash(path.toLower().toUtf8(), QCryptographicHash::Sha256).toHex();
  return QStringLiteral("KivTool-") + QString::fromLatin1(hash.left(32));
}

TSingleInstance::TSingleInstance(const QString& executablePath, QObject* parent)
    : QObject(parent), Key(InstanceKey(executablePath)) {
  Server.setSocketOptions(QLocalServer::UserAccessOption);
  connect(&Server, &QLocalServer::newConnection, this, &TSingleInstance::Accept);
}

bool TSingleInstance::Claim() {
  // Asking first matters where several servers may share a name (named pipes); listening
  // fails where they cannot (a socket file), and then a copy that started meanwhile answers.
  if (AskFirstToFront()) return false;
  if (Server.listen(Key)) return true;
  if (AskFirstToFront()) return false;
  // A socket file left behind by a copy that ended without cleaning up; nobody answers on it.
  QLocalServer::removeServer(Key);
  Server.listen(Key);
  return true;
}

bool TSingleInstance::AskFirstToFront() {
  QLocalSocket socket;
  socket.connectToServer(Key);
  if (!socket.waitForConnected(ConnectTimeoutMs)) return false;
  socket.write(FrontRequest);
  socket.waitForBytesWritten(ConnectTimeoutMs);
  // Ending only once the first copy has come to the front keeps the two from racing for it.
  while (!socket.canReadLine() && socket.waitForReadyRead(ConnectTimeoutMs)) {
  }
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState)
    socket.waitForDisconnected(ConnectTimeoutMs);
  return true;
}

void TSingleInstance::Accept() {
  while (QLocalSocket* socket = Server.nextPendingConnection()) {
    connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
    connect(socket, &QLocalSocket::readyRead, this, [this, socket] {
      while (socket->canReadLine()) {
        if (socket->readLine() != FrontRequest) continue;
        emit FrontRequested();
        socket->write(FrontDone);
        socket->flush();
      }
    });
  }
}

}  // namespace kiv
