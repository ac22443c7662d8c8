// A process tree named to the daemon, marked for the programs
// (live/daemon.h): no BPF here, so the tests have it without the programs.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <set>

#include "live/daemon.h"

namespace live_daemon {

std::vector<uint32_t> descendants(uint32_t root) {
  std::map<uint32_t, std::vector<uint32_t>> kids;
  if (DIR* d = opendir("/proc")) {
    while (dirent* e = readdir(d)) {
      char* end = nullptr;
      const unsigned long pid = std::strtoul(e->d_name, &end, 10);
      if (*end || pid == 0) continue;
      char path[64], buf[512];
      std::snprintf(path, sizeof path, "/proc/%lu/stat", pid);
      const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      const ssize_t n = ::read(fd, buf, sizeof buf - 1);
      ::close(fd);
      if (n <= 0) continue;
      buf[n] = '\0';
      // The name may hold anything, a ')' too: the fields follow the last.
      const char* p = std::strrchr(buf, ')');
      char state;
      unsigned long ppid;
      if (p && std::sscanf(p + 1, " %c %lu", &state, &ppid) == 2)
        kids[static_cast<uint32_t>(ppid)].push_back(static_cast<uint32_t>(pid));
    }
    closedir(d);
  }
  std::vector<uint32_t> out, todo = {root};
  std::set<uint32_t> seen = {root};
  while (!todo.empty()) {
    const uint32_t p = todo.back();
    todo.pop_back();
    for (uint32_t k : kids[p])
      if (seen.insert(k).second) {
        out.push_back(k);
        todo.push_back(k);
      }
  }
  return out;
}

int mark_tree(uint32_t root, const std::function<std::vector<uint32_t>(uint32_t)>& below,
              const std::function<int(uint32_t)>& mark) {
  std::set<uint32_t> marked;
  // The programs follow the forks of a marked process only: a child that
  // forked between a look at /proc and its own mark has a child no look
  // showed yet, so the look is taken again until it shows none unmarked.
  for (bool found = true; found;) {
    found = false;
    for (uint32_t k : below(root)) {
      if (!marked.insert(k).second) continue;
      found = true;
      if (int err = mark(k)) return err;
    }
  }
  return mark(root);
}

}  // namespace live_daemon
