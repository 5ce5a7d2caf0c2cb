#pragma once

// A PostgreSQL server that has stopped: its socket takes connections into the kernel's queue and
// never answers, as a server under SIGSTOP does. URI() names it for libpq.

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <string>

namespace kiv::test {

class TSilentServer {
 public:
  explicit TSilentServer(const std::filesystem::path& folder) : Folder(folder) {
    std::filesystem::create_directories(folder);
    Fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string path = (folder / ".s.PGSQL.5432").string();
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    ::bind(Fd, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(Fd, 64);
  }
  ~TSilentServer() { ::close(Fd); }
  TSilentServer(const TSilentServer&) = delete;
  TSilentServer& operator=(const TSilentServer&) = delete;

  std::string Uri() const { return "postgresql://kiv@/kivtest?host=" + Folder.string(); }

 private:
  std::filesystem::path Folder;
  int Fd = -1;
};

}  // namespace kiv::test
