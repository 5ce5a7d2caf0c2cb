// The single-instance channel on Windows: a named pipe of Qt's local sockets, open to the
// user's own processes only.
#include <QDeadlineTimer>
#include <QLocalServer>
#include <QLocalSocket>

#include "SingleInstance.h"

namespace kiv {

namespace {
constexpr int ConnectTimeoutMs = 2000;
const QByteArray FrontRequest = QByteArrayLiteral("front\n");
const QByteArray FrontDone = QByteArrayLiteral("done\n");
}  // namespace

struct TSingleInstance::TListener {
  QLocalServer Server;
};

QString InstanceAddress(const QString& executablePath) {
  return InstanceKey(executablePath);
}

TSingleInstance::TSingleInstance(const QString& executablePath, QObject* parent)
    : QObject(parent), Key(InstanceKey(executablePath)), Address(InstanceAddress(executablePath)) {}

TSingleInstance::~TSingleInstance() = default;

TSingleInstance::TAsked TSingleInstance::AskFirstToFront() {
  QLocalSocket socket;
  socket.connectToServer(Address);
  if (!socket.waitForConnected(ConnectTimeoutMs)) return TAsked::NoneThere;
  socket.write(FrontRequest);
  socket.waitForBytesWritten(ConnectTimeoutMs);
  // Ending only once the first copy has come to the front keeps the two from racing for it.
  // One that does not say so within the time has not come.
  const QDeadlineTimer deadline(ConnectTimeoutMs);
  while (!socket.canReadLine() &&
         socket.waitForReadyRead(static_cast<int>(deadline.remainingTime()))) {
  }
  const bool answered = socket.canReadLine() && socket.readLine() == FrontDone;
  socket.disconnectFromServer();
  if (socket.state() != QLocalSocket::UnconnectedState)
    socket.waitForDisconnected(ConnectTimeoutMs);
  return answered ? TAsked::Raised : TAsked::NoAnswer;
}

bool TSingleInstance::Listen() {
  auto listener = std::make_unique<TListener>();
  QLocalServer& server = listener->Server;
  server.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server.listen(Address)) return false;
  connect(&server, &QLocalServer::newConnection, this, [this, &server] {
    while (QLocalSocket* socket = server.nextPendingConnection()) {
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
  });
  Listener = std::move(listener);
  return true;
}

void TSingleInstance::RemoveStale() {
  QLocalServer::removeServer(Address);
}

}  // namespace kiv
