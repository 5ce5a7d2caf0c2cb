#include "SingleInstance.h"

#include <QCryptographicHash>
#include <QFileInfo>

#ifdef _WIN32
#include <QLocalServer>
#include <QLocalSocket>
#else
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QSocketNotifier>
#include <cstring>
#include <optional>
#endif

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
    : QObject(parent), Key(InstanceKey(executablePath)) {}

bool TSingleInstance::Claim() {
  // Asking first matters where several servers may share a name (named pipes); listening
  // fails where they cannot (a socket file), and then a copy that started meanwhile answers.
  if (AskFirstToFront()) return false;
  if (Listen()) return true;
  if (AskFirstToFront()) return false;
  // A socket file left behind by a copy that ended without cleaning up; nobody answers on it.
  RemoveStale();
  Listen();
  return true;
}

#ifdef _WIN32

struct TSingleInstance::TListener {
  QLocalServer Server;
};

TSingleInstance::~TSingleInstance() = default;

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

bool TSingleInstance::Listen() {
  auto listener = std::make_unique<TListener>();
  QLocalServer& server = listener->Server;
  server.setSocketOptions(QLocalServer::UserAccessOption);
  if (!server.listen(Key)) return false;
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
  QLocalServer::removeServer(Key);
}

#else

// A Unix domain socket file in the temporary folder, where Qt's local sockets put theirs. The
// program does without Qt's network module for it: loading that module and what it pulls in was
// a good part of the start-up's time and memory.
namespace {

std::optional<sockaddr_un> Address(const QString& key) {
  const QByteArray path = QFile::encodeName(QDir::tempPath() + QLatin1Char('/') + key);
  sockaddr_un address{};
  if (path.size() >= static_cast<qsizetype>(sizeof address.sun_path)) return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, path.constData(), static_cast<std::size_t>(path.size()));
  return address;
}

const sockaddr* AsSockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

}  // namespace

struct TSingleInstance::TListener {
  ~TListener() {
    ::close(Fd);
    ::unlink(Path.c_str());
  }
  int Fd = -1;
  std::string Path;
};

TSingleInstance::~TSingleInstance() = default;

bool TSingleInstance::AskFirstToFront() {
  const auto address = Address(Key);
  if (!address) return false;
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  if (::connect(fd, AsSockaddr(*address), sizeof *address) != 0) {
    ::close(fd);
    return false;
  }
  [[maybe_unused]] const auto sent = ::send(
      fd, FrontRequest.constData(), static_cast<std::size_t>(FrontRequest.size()), MSG_NOSIGNAL);
  // Ending only once the first copy has come to the front keeps the two from racing for it.
  const QDeadlineTimer deadline(ConnectTimeoutMs);
  QByteArray answer;
  while (!answer.contains('\n')) {
    pollfd ready{fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(deadline.remainingTime())) <= 0) break;
    char buffer[64];
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got <= 0) break;
    answer.append(buffer, got);
  }
  ::close(fd);
  return true;
}

bool TSingleInstance::Listen() {
  const auto address = Address(Key);
  if (!address) return false;
  auto listener = std::make_unique<TListener>();
  listener->Fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (listener->Fd < 0) return false;
  if (::bind(listener->Fd, AsSockaddr(*address), sizeof *address) != 0) {
    ::close(listener->Fd);
    listener->Fd = -1;
    return false;
  }
  listener->Path = address->sun_path;
  // Only the user's own copies may ask this one to the front.
  ::chmod(address->sun_path, S_IRUSR | S_IWUSR);
  if (::listen(listener->Fd, 8) != 0) return false;

  auto* notifier = new QSocketNotifier(listener->Fd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this, fd = listener->Fd] {
    int client;
    while ((client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      auto* reader = new QSocketNotifier(client, QSocketNotifier::Read, this);
      auto received = std::make_shared<QByteArray>();
      connect(reader, &QSocketNotifier::activated, this, [this, reader, client, received] {
        char buffer[64];
        const auto got = ::read(client, buffer, sizeof buffer);
        if (got < 0 && errno == EAGAIN) return;
        if (got > 0) received->append(buffer, got);
        qsizetype end;
        while ((end = received->indexOf('\n')) >= 0) {
          const QByteArray line = received->left(end + 1);
          received->remove(0, end + 1);
          if (line != FrontRequest) continue;
          emit FrontRequested();
          [[maybe_unused]] const auto sent =
              ::send(client, FrontDone.constData(), static_cast<std::size_t>(FrontDone.size()),
                     MSG_NOSIGNAL);
        }
        if (got <= 0) {
          reader->setEnabled(false);
          reader->deleteLater();
          ::close(client);
        }
      });
    }
  });
  Listener = std::move(listener);
  return true;
}

void TSingleInstance::RemoveStale() {
  if (const auto address = Address(Key)) ::unlink(address->sun_path);
}

#endif

}  // namespace kiv
