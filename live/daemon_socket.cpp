// The daemon's socket and who may use it (live/daemon.h): no BPF here, so
// a build without the programs and the tests have them too.
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "live/daemon.h"

namespace live_daemon {

namespace {
std::string errno_text(int err) { return std::string(std::strerror(err < 0 ? -err : err)); }
}  // namespace

std::string refusal_for(uint32_t uid) {
  if (uid == 0) return {};
  return "uid " + std::to_string(uid) + " may not read a live capture (only root may connect)";
}

namespace {

// Every directory from / down to the real `dir`: each must be root's or
// this user's, and none writable by others unless sticky, or another user
// could move the socket's directory away, or the socket itself, and put
// their own in its place. The real path of dir, or empty with *why.
std::string private_directory(const std::string& dir, std::string* why) {
  char* r = realpath(dir.c_str(), nullptr);
  if (!r) {
    *why = dir + ": " + errno_text(errno);
    return {};
  }
  const std::string real = r;
  std::free(r);
  std::vector<std::string> steps = {"/"};
  for (size_t i = 2; i <= real.size(); ++i)
    if (i == real.size() || real[i] == '/') steps.push_back(real.substr(0, i));
  for (const std::string& at : steps) {
    struct stat ds{};
    if (lstat(at.c_str(), &ds) != 0 || !S_ISDIR(ds.st_mode)) {
      *why = at + ": not a directory";
      return {};
    }
    if (ds.st_uid != 0 && ds.st_uid != geteuid()) {
      *why = at + ": a directory of uid " + std::to_string(ds.st_uid) + ": the socket could be replaced";
      return {};
    }
    if ((ds.st_mode & (S_IWGRP | S_IWOTH)) && !(ds.st_mode & S_ISVTX)) {
      *why = at + ": others may write this directory (and it is not sticky): the socket could be replaced";
      return {};
    }
  }
  return real;
}

}  // namespace

int listen_socket(const std::string& given, std::string* why) {
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  if (given.empty() || given.size() >= sizeof a.sun_path || given.back() == '/') {
    *why = given + ": not a socket path (1 to " + std::to_string(sizeof a.sun_path - 1) + " bytes)";
    return -1;
  }
  // The socket is made in its directory's real path: a symlink on the way,
  // checked once, could point elsewhere by the time of the bind.
  const size_t slash = given.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : slash == 0 ? "/" : given.substr(0, slash);
  const std::string real = private_directory(dir, why);
  if (real.empty()) return -1;
  const std::string path = (real == "/" ? real : real + "/") + given.substr(slash == std::string::npos ? 0 : slash + 1);
  if (path.size() >= sizeof a.sun_path) {
    *why = given + ": " + path + " is longer than a socket path may be (" + std::to_string(sizeof a.sun_path - 1) +
           " bytes)";
    return -1;
  }
  std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
  struct stat st{};
  if (lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) {
      *why = path + ": exists and is not a socket (a symlink or a file there is never replaced)";
      return -1;
    }
    if (st.st_uid != geteuid()) {
      *why = path + ": a socket of uid " + std::to_string(st.st_uid) + " is there";
      return -1;
    }
    const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const bool live = probe >= 0 && connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
    if (probe >= 0) ::close(probe);
    if (live) {
      *why = path + ": another daemon serves this socket";
      return -1;
    }
    unlink(path.c_str());  // a socket left by a daemon that ended
  }
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (s < 0) {
    *why = std::string("socket: ") + errno_text(errno);
    return -1;
  }
  // bind makes the node itself and fails on any name already there, a
  // symlink included; the umask makes it 0600 from the start.
  const mode_t old = umask(0177);
  const int b = bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  const int err = errno;
  umask(old);
  if (b != 0) {
    *why = path + ": " + errno_text(err);
    ::close(s);
    return -1;
  }
  if (lstat(path.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != geteuid() || (st.st_mode & 0777) != 0600) {
    *why = path + ": the socket made is not this user's alone";
    ::close(s);
    return -1;
  }
  if (listen(s, 64) != 0) {
    *why = path + ": listen: " + errno_text(errno);
    ::close(s);
    unlink(path.c_str());
    return -1;
  }
  return s;
}

}  // namespace live_daemon
