// zerka sim [options] SCENARIO: runs a scenario in the simulated machine and
// prints what its consumers capture. The scenario is parsed and checked in
// full first; a bad one is refused (exit 2) before anything runs. The run
// itself is scenario/runner.cpp.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "scenario/runner.h"
#include "scenario/scenario.h"
#include "tools/commands.h"

namespace {

struct options {
  scenario::run_options run;
  std::string path;
};

int usage() {
  std::fprintf(stderr,
               "usage: zerka sim [--json] [--stats] [--syscalls LIST] [--tracepoints LIST] [--snaplen N]\n"
               "                 [--sampling RATIO|off] [--dropfailed] [--dynsnaplen] [--event NAMES]\n"
               "                 [--tid TIDS] SCENARIO\n");
  return 2;
}

bool split_list(const std::string& s, std::vector<std::string>* out) {
  size_t pos = 0;
  while (true) {
    size_t c = s.find(',', pos);
    std::string item = s.substr(pos, c == std::string::npos ? std::string::npos : c - pos);
    if (item.empty()) return false;
    out->push_back(item);
    if (c == std::string::npos) return true;
    pos = c + 1;
  }
}

// Returns -1 to go on, else the exit status.
int parse_options(int argc, char** argv, options* o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](std::string* v) {
      if (i + 1 >= argc) return false;
      *v = argv[++i];
      return true;
    };
    std::string v, why;
    scenario::setting s{};
    if (a == "--json") {
      o->run.json = true;
    } else if (a == "--stats") {
      o->run.stats = true;
    } else if (a == "--dropfailed" || a == "--dynsnaplen") {
      s.kind = a == "--dropfailed" ? scenario::setting::dropfailed : scenario::setting::dynsnaplen;
      s.value = 1;
      o->run.overrides.push_back(s);
    } else if (a == "--syscalls") {
      if (!value(&v)) return usage();
      s.kind = scenario::setting::syscalls_only;
      if (!scenario::parse_syscall_list(v, &s.syscalls, &why)) {
        std::fprintf(stderr, "zerka sim: --syscalls: %s\n", why.c_str());
        return 2;
      }
      o->run.overrides.push_back(s);
    } else if (a == "--tracepoints") {
      if (!value(&v)) return usage();
      s.kind = scenario::setting::tracepoints_only;
      if (!scenario::parse_tracepoint_list(v, &s.tracepoints, &why)) {
        std::fprintf(stderr, "zerka sim: --tracepoints: %s\n", why.c_str());
        return 2;
      }
      o->run.overrides.push_back(s);
    } else if (a == "--snaplen") {
      char* end = nullptr;
      if (!value(&v)) return usage();
      unsigned long n = std::strtoul(v.c_str(), &end, 10);
      if (v.empty() || *end || n > 65000) {
        std::fprintf(stderr, "zerka sim: --snaplen: '%s' is not a length from 0 to 65000\n", v.c_str());
        return 2;
      }
      s.kind = scenario::setting::snaplen;
      s.value = n;
      o->run.overrides.push_back(s);
    } else if (a == "--sampling") {
      if (!value(&v)) return usage();
      s.kind = scenario::setting::sampling;
      char* end = nullptr;
      unsigned long n = v == "off" ? 0 : std::strtoul(v.c_str(), &end, 10);
      if (v != "off" && (v.empty() || *end || n < 1 || n > 128 || (n & (n - 1)))) {
        std::fprintf(stderr, "zerka sim: --sampling: '%s' is not off or a ratio 1, 2, 4, ..., 128\n", v.c_str());
        return 2;
      }
      s.value = n;
      o->run.overrides.push_back(s);
    } else if (a == "--event") {
      std::vector<std::string> names;
      if (!value(&v) || !split_list(v, &names)) return usage();
      o->run.events.insert(names.begin(), names.end());
    } else if (a == "--tid") {
      std::vector<std::string> ids;
      if (!value(&v) || !split_list(v, &ids)) return usage();
      for (const std::string& id : ids) {
        char* end = nullptr;
        long long n = std::strtoll(id.c_str(), &end, 10);
        if (*end) {
          std::fprintf(stderr, "zerka sim: --tid: '%s' is not a thread id\n", id.c_str());
          return 2;
        }
        o->run.tids.insert(n);
      }
    } else if (a.size() > 1 && a[0] == '-') {
      return usage();
    } else if (o->path.empty()) {
      o->path = a;
    } else {
      return usage();
    }
  }
  if (o->path.empty()) return usage();
  return -1;
}

}  // namespace

int cmd_sim(int argc, char** argv) {
  options opt;
  int r = parse_options(argc, argv, &opt);
  if (r >= 0) return r;
  scenario::scenario sc;
  std::vector<scenario::error> errors;
  if (!scenario::parse_file(opt.path, &sc, &errors)) {
    for (const scenario::error& e : errors) std::fprintf(stderr, "%s\n", scenario::format_error(opt.path, e).c_str());
    if (errors.size() >= scenario::MAX_ERRORS) std::fprintf(stderr, "%s: too many errors, giving up\n", opt.path.c_str());
    return 2;
  }
  return scenario::run(sc, opt.run);
}
