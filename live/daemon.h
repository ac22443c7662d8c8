// `zerka daemon`: one live capture shared by many consumers. The daemon
// loads the BPF programs, runs the mirror and the engine once (the
// simulated module loaded as a capture session loads it) and serves
// consumers over a UNIX socket (the protocol is reader/daemon_wire.h). Each
// connection is a consumer of the module of its own: the daemon opens the
// devices as that consumer's task, sends each ring's memory files, and runs
// its control commands on its own state; the BPF side captures the union of
// what the connected consumers ask for, and nothing while none is.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace live_cmd {
struct options;
}

namespace live_daemon {

inline constexpr const char* DEFAULT_SOCKET = "/run/zerka.sock";

struct options {
  std::string socket_path = DEFAULT_SOCKET;
  uint32_t buffer_bytes = 1u << 20;  // each consumer's ring per CPU, and each BPF ring buffer
  bool verbose = false;              // a line per request
};

// The listening socket at path: made by bind (which never follows a
// symlink) under a umask that leaves it 0600, owned by this process's user,
// close-on-exec, in its directory's real path. An existing socket of this
// user that no daemon answers on is replaced; anything else at the path (a
// file, a symlink, a live socket, another user's socket) is refused, as is
// a path through a directory, from / down, of another user's or that
// others may write without the sticky bit. The descriptor, or -1 with *why.
int listen_socket(const std::string& path, std::string* why);

// Who may connect: root only. Empty, or the line the refusal gives.
std::string refusal_for(uint32_t uid);

// The processes below `root` now, from the parents /proc gives.
std::vector<uint32_t> descendants(uint32_t root);

// Marks the tree at `root` for the programs, which follow the forks of a
// marked process from then on: its descendants first, taken from
// below(root) again until a look shows none unmarked (a child forked by
// one not yet marked is followed by no program, and a single look would
// lose it for good), then the root. 0, or mark's first error.
int mark_tree(uint32_t root, const std::function<std::vector<uint32_t>(uint32_t)>& below,
              const std::function<int(uint32_t)>& mark);

// Serves until SIGINT or SIGTERM; the exit status (tools/args.h's).
int run(const options& o);

// `zerka capture --daemon PATH`: the capture's run as a consumer of the
// daemon at socket_path (live/daemon_capture.cpp); the exit status as
// live_cmd::run gives it. With a command or -p the daemon is asked for
// those trees; without, for the whole host.
int capture(const live_cmd::options& o, const std::string& socket_path);

}  // namespace live_daemon
