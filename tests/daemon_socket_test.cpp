// The daemon's socket: made 0600 and root's by bind, never through or over
// something planted at its path, close-on-exec; a socket left by a daemon
// that ended is replaced. Needs no BPF.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <vector>

#include <cstdlib>
#include <functional>
#include <string>

#include "live/daemon.h"
#include "tests/support/live_harness.h"

namespace {

using live_harness::scratch_dir;
using live_harness::slurp;

// A socket bound at path; listening or left as a daemon that ended leaves it.
int bound_socket(const std::string& path, bool listening) {
  const int s = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
  if (bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return -1;
  if (listening) listen(s, 1);
  return s;
}

struct planted {
  const char* what;
  // Puts something at dir/sock (and may change dir); returns a descriptor to
  // close afterwards, or -1.
  std::function<int(const std::string& dir, const std::string& sock)> plant;
  const char* refusal;  // a piece of the refusal, or null: the socket is made
};

TEST(DaemonSocket, NothingPlantedAtThePathIsFollowedOrReplaced) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: the daemon's socket is root's; this test changes owners";
  const planted cases[] = {
      {"nothing", [](const std::string&, const std::string&) { return -1; }, nullptr},
      {"a symlink to a name not there",
       [](const std::string& d, const std::string& s) { return symlink((d + "/target").c_str(), s.c_str()) == 0 ? -1 : -2; },
       "is not a socket"},
      {"a symlink to a file",
       [](const std::string& d, const std::string& s) {
         close(open((d + "/target").c_str(), O_WRONLY | O_CREAT, 0644));
         return symlink((d + "/target").c_str(), s.c_str()) == 0 ? -1 : -2;
       },
       "is not a socket"},
      {"a file", [](const std::string&, const std::string& s) { close(open(s.c_str(), O_WRONLY | O_CREAT, 0644)); return -1; },
       "is not a socket"},
      {"a socket a daemon left", [](const std::string&, const std::string& s) {
         close(bound_socket(s, false));
         return -1;
       },
       nullptr},
      {"a socket a daemon serves", [](const std::string&, const std::string& s) { return bound_socket(s, true); },
       "another daemon serves"},
      {"another user's socket",
       [](const std::string&, const std::string& s) {
         close(bound_socket(s, false));
         return chown(s.c_str(), 65534, 65534) == 0 ? -1 : -2;
       },
       "a socket of uid 65534"},
      {"a directory others may write", [](const std::string& d, const std::string&) { return chmod(d.c_str(), 0777) == 0 ? -1 : -2; },
       "others may write this directory"},
      {"a sticky directory others may write",
       [](const std::string& d, const std::string&) { return chmod(d.c_str(), 01777) == 0 ? -1 : -2; }, nullptr},
  };
  for (const planted& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string sock = dir.path + "/sock";
    const int held = c.plant(dir.path, sock);
    ASSERT_NE(held, -2) << "the case could not be set up";
    struct stat before{};
    const bool was = lstat(sock.c_str(), &before) == 0;
    std::string why;
    const int fd = live_daemon::listen_socket(sock, &why);
    if (c.refusal) {
      EXPECT_EQ(fd, -1);
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      // Whatever was there is as it was, and nothing was made through it.
      struct stat after{};
      EXPECT_EQ(lstat(sock.c_str(), &after) == 0, was);
      if (was) {
        EXPECT_EQ(after.st_ino, before.st_ino);
        EXPECT_EQ(after.st_mode, before.st_mode);
      }
      EXPECT_EQ(access((dir.path + "/target").c_str(), F_OK) != 0 || slurp(dir.path + "/target").empty(), true);
    } else {
      ASSERT_GE(fd, 3) << why;
      struct stat st{};
      ASSERT_EQ(lstat(sock.c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      EXPECT_EQ(st.st_uid, 0u);
      // The node is the one listening now (an old socket in its place would refuse).
      const int probe = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_un a{};
      a.sun_family = AF_UNIX;
      std::snprintf(a.sun_path, sizeof a.sun_path, "%s", sock.c_str());
      EXPECT_EQ(connect(probe, reinterpret_cast<const sockaddr*>(&a), sizeof a), 0) << (was ? "not replaced" : "");
      close(probe);
      EXPECT_TRUE(fcntl(fd, F_GETFD) & FD_CLOEXEC);
      close(fd);
    }
    if (held >= 0) close(held);
    chmod(dir.path.c_str(), 0700);
  }
}

// The directories on the way to the socket: one above its own that
// another user owns, or may write without the sticky bit, could have the
// socket's directory moved away and another put in its place; a symlink on
// the way is resolved once, and the socket made in the real directory.
TEST(DaemonSocket, EveryDirectoryOnTheWayIsRootsAlone) {
  if (geteuid() != 0) GTEST_SKIP() << "skipped: the daemon's socket is root's; this test changes owners";
  struct way {
    const char* what;
    mode_t top_mode;
    uid_t top_owner;
    bool through_symlink;  // the socket's path names the directory by a symlink
    const char* refusal;   // or null: the socket is made in top/sub
  } const cases[] = {
      {"a private parent", 0700, 0, false, nullptr},
      {"a parent others may write", 0777, 0, false, "others may write this directory"},
      {"a sticky parent others may write", 01777, 0, false, nullptr},
      {"a parent of another user", 0755, 65534, false, "a directory of uid 65534"},
      {"a symlink to a private directory", 0700, 0, true, nullptr},
      {"a symlink into a directory others may write", 0777, 0, true, "others may write this directory"},
  };
  for (const way& c : cases) {
    SCOPED_TRACE(c.what);
    scratch_dir dir;
    const std::string top = dir.path + "/top", sub = top + "/sub";
    ASSERT_EQ(mkdir(top.c_str(), 0700), 0);
    ASSERT_EQ(mkdir(sub.c_str(), 0700), 0);
    ASSERT_EQ(chmod(top.c_str(), c.top_mode), 0);
    ASSERT_EQ(chown(top.c_str(), c.top_owner, c.top_owner), 0);
    std::string named = sub;
    if (c.through_symlink) {
      named = dir.path + "/link";
      ASSERT_EQ(symlink(sub.c_str(), named.c_str()), 0);
    }
    std::string why;
    const int fd = live_daemon::listen_socket(named + "/sock", &why);
    struct stat st{};
    if (c.refusal) {
      EXPECT_EQ(fd, -1);
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      EXPECT_NE(lstat((sub + "/sock").c_str(), &st), 0) << "a socket was made";
    } else {
      ASSERT_GE(fd, 3) << why;
      ASSERT_EQ(lstat((sub + "/sock").c_str(), &st), 0);
      EXPECT_TRUE(S_ISSOCK(st.st_mode));
      EXPECT_EQ(st.st_mode & 07777, 0600u);
      close(fd);
    }
    EXPECT_EQ(chown(top.c_str(), 0, 0), 0);
    EXPECT_EQ(chmod(top.c_str(), 0700), 0);
  }
}

TEST(DaemonSocket, OnlyRootIsAllowed) {
  EXPECT_EQ(live_daemon::refusal_for(0), "");
  EXPECT_EQ(live_daemon::refusal_for(1000), "uid 1000 may not read a live capture (only root may connect)");
}

// A tree named to the daemon is marked whole before its root: every
// process /proc shows below it (a grandchild that a child forked before
// its own mark was followed by no program, and shows only at the next
// look), and then the root, each once; a mark that fails stops there.
TEST(DaemonTree, DescendantsAreMarkedBeforeTheRootAndNoneIsLost) {
  // 10 has child 11; 11 forks 12 before it is marked, and 12 forks 13
  // before it is marked: each shows only once its parent is marked.
  std::vector<uint32_t> marks;
  auto below = [&](uint32_t root) {
    EXPECT_EQ(root, 10u);
    std::vector<uint32_t> now = {11};
    for (uint32_t m : marks)
      if (m == 11 || m == 12) now.push_back(m + 1);
    return now;
  };
  EXPECT_EQ(live_daemon::mark_tree(10, below, [&](uint32_t t) { marks.push_back(t); return 0; }), 0);
  EXPECT_EQ(marks, (std::vector<uint32_t>{11, 12, 13, 10}));
  marks.clear();
  EXPECT_EQ(live_daemon::mark_tree(10, below,
                                   [&](uint32_t t) {
                                     marks.push_back(t);
                                     return t == 12 ? -EINVAL : 0;
                                   }),
            -EINVAL);
  EXPECT_EQ(marks, (std::vector<uint32_t>{11, 12}));
}

// /proc's parents, followed down: a child's one child, and this
// process's child and grandchild.
TEST(DaemonTree, DescendantsComeFromProc) {
  int p[2];
  ASSERT_EQ(pipe(p), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(p[1]);
    const pid_t grandchild = fork();
    char c;
    // Both wait for the pipe's end.
    if (read(p[0], &c, 1) < 0) _exit(1);
    if (grandchild > 0) waitpid(grandchild, nullptr, 0);
    _exit(0);
  }
  close(p[0]);
  std::vector<uint32_t> found;
  for (int tries = 0; tries < 100 && found.empty(); ++tries) {
    found = live_daemon::descendants(static_cast<uint32_t>(child));
    if (found.empty()) usleep(10000);
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_NE(found[0], static_cast<uint32_t>(child));
  EXPECT_EQ(live_daemon::descendants(static_cast<uint32_t>(found[0])), std::vector<uint32_t>{});
  const std::vector<uint32_t> mine = live_daemon::descendants(static_cast<uint32_t>(getpid()));
  EXPECT_NE(std::find(mine.begin(), mine.end(), static_cast<uint32_t>(child)), mine.end());
  EXPECT_NE(std::find(mine.begin(), mine.end(), found[0]), mine.end());
  close(p[1]);
  waitpid(child, nullptr, 0);
}

}  // namespace
