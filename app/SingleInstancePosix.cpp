// The single-instance channel on POSIX systems: a Unix domain socket in the user's private
// runtime folder. The program does without Qt's network module for it: loading that module and
// what it pulls in was a good part of the start-up's time and memory.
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
#include <cerrno>
#include <cstring>
#include <optional>

#include "SingleInstance.h"

namespace kiv {

namespace {

// How long a later copy waits for the first one to answer.
constexpr int AnswerTimeoutMs = 2000;
const QByteArray FrontRequest = QByteArrayLiteral("front\n");
const QByteArray FrontDone = QByteArrayLiteral("done\n");

// A folder that no other user can put anything into or read from: a real folder, not a
// symlink, owned by us, with no rights for group or others. Only there is a socket's name ours.
bool IsPrivateFolder(const QByteArray& path) {
  struct stat st {};
  return ::lstat(path.constData(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
         (st.st_mode & 077) == 0;
}

// The session's runtime folder when it is what it should be; else a folder of our own under
// the temporary folder, made private when we make it and checked when it was there already.
QByteArray PrivateFolder() {
  const QByteArray runtime = qgetenv("XDG_RUNTIME_DIR");
  if (runtime.startsWith('/') && IsPrivateFolder(runtime)) return runtime;
  const QByteArray own =
      QFile::encodeName(QDir::tempPath()) + "/KivTool-" + QByteArray::number(::geteuid());
  if (::mkdir(own.constData(), 0700) != 0 && errno != EEXIST) return {};
  return IsPrivateFolder(own) ? own : QByteArray();
}

std::optional<sockaddr_un> SocketAddress(const QString& path) {
  const QByteArray bytes = QFile::encodeName(path);
  sockaddr_un address{};
  if (bytes.isEmpty() || bytes.size() >= static_cast<qsizetype>(sizeof address.sun_path))
    return std::nullopt;
  address.sun_family = AF_UNIX;
  std::memcpy(address.sun_path, bytes.constData(), static_cast<std::size_t>(bytes.size()));
  return address;
}

const sockaddr* AsSockaddr(const sockaddr_un& address) {
  return reinterpret_cast<const sockaddr*>(&address);
}

// Whether the other end of a connected socket runs as this user.
bool PeerIsUs(int fd) {
#ifdef SO_PEERCRED
  ucred peer{};
  socklen_t size = sizeof peer;
  return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &size) == 0 && peer.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  return ::getpeereid(fd, &uid, &gid) == 0 && uid == ::geteuid();
#endif
}

}  // namespace

QString InstanceAddress(const QString& executablePath) {
  const QByteArray folder = PrivateFolder();
  if (folder.isEmpty()) return {};
  return QFile::decodeName(folder) + QLatin1Char('/') + InstanceKey(executablePath);
}

struct TSingleInstance::TListener {
  ~TListener() {
    ::close(Fd);
    ::unlink(Path.c_str());
  }
  int Fd = -1;
  std::string Path;
};

TSingleInstance::TSingleInstance(const QString& executablePath, QObject* parent)
    : QObject(parent), Key(InstanceKey(executablePath)), Address(InstanceAddress(executablePath)) {}

TSingleInstance::~TSingleInstance() = default;

TSingleInstance::TAsked TSingleInstance::AskFirstToFront() {
  const auto address = SocketAddress(Address);
  if (!address) return TAsked::Untrusted;
  // Non-blocking: a first copy that has stopped taking connections fills its queue, and a
  // blocking connect would then wait for it for ever.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return TAsked::NoneThere;
  if (::connect(fd, AsSockaddr(*address), sizeof *address) != 0) {
    const int err = errno;
    ::close(fd);
    return err == EAGAIN ? TAsked::NoAnswer : TAsked::NoneThere;
  }
  // Our folder is private, so this should never be another user; if it is, we neither obey
  // nor bow out to it.
  if (!PeerIsUs(fd)) {
    ::close(fd);
    return TAsked::Untrusted;
  }
  [[maybe_unused]] const auto sent = ::send(
      fd, FrontRequest.constData(), static_cast<std::size_t>(FrontRequest.size()), MSG_NOSIGNAL);
  // Ending only once the first copy has come to the front keeps the two from racing for it;
  // one that does not say so within the time has not come.
  const QDeadlineTimer deadline(AnswerTimeoutMs);
  QByteArray answer;
  while (!answer.contains('\n')) {
    pollfd ready{fd, POLLIN, 0};
    const int r = ::poll(&ready, 1, static_cast<int>(deadline.remainingTime()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    char buffer[64];
    const auto got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got <= 0) break;
    answer.append(buffer, got);
  }
  ::close(fd);
  return answer.startsWith(FrontDone) ? TAsked::Raised : TAsked::NoAnswer;
}

bool TSingleInstance::Listen() {
  const auto address = SocketAddress(Address);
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
  ::chmod(address->sun_path, S_IRUSR | S_IWUSR);
  if (::listen(listener->Fd, 8) != 0) return false;

  auto* notifier = new QSocketNotifier(listener->Fd, QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this, fd = listener->Fd] {
    int client;
    while ((client = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)) >= 0) {
      // Only the user's own copies may ask this one to the front.
      if (!PeerIsUs(client)) {
        ::close(client);
        continue;
      }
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
        // A peer that talks without end is not one of ours.
        if (got <= 0 || received->size() > 256) {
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
  if (const auto address = SocketAddress(Address)) ::unlink(address->sun_path);
}

}  // namespace kiv
