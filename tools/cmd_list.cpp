// zerka list events|syscalls|tracepoints [--json]: the names the other
// commands accept, for --event, --syscalls and --tracepoints (and the same
// words in scenarios).
#include <cstdio>
#include <cstring>
#include <string>

#include "module/tracepoints.h"
#include "reader/json.h"
#include "schema/event_schema.h"
#include "schema/syscall_table_x86_64.h"
#include "schema/value_names.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace {

// Builds one of three lists from tables compiled into the program, as plain text lines or as a
// JSON array. cmd_list takes the list's name from its single operand, the chosen function returns
// the whole text as one string, and args::print_out writes it at the end, so a usage error never
// follows half a list. Events and system calls share event_name, which turns an event code into
// its name; system calls also need a call_table, which keeps names and routes of one numbering
// together.
constexpr args::option_def OPTIONS[] = {
    {"json", 0, nullptr, "one JSON array, one entry per line"},
    {"sim", 0, nullptr, "syscalls: the simulated machine's numbers (sim and scenarios) instead of this host's"},
};

// The numbers zerka capture uses on this host, and the simulated machine's
// (those of AArch64, which sim and scenarios use).
struct call_table {
  // Ends at an entry whose name is null, which is what stops the loop in list_syscalls.
  const name_value* names;
  // Indexed by the value of an entry in names, with no range test, so both pointers must come from
  // the same architecture's tables.
  const syscall_route* routes;
};
// The choice is made when the program is built: any build other than x86-64 gets the same tables
// as SIM_CALLS, and --sim then changes nothing in the output.
call_table host_calls() {
#if defined(__x86_64__)
  return {syscall_names_x86_64, g_syscall_table_x86_64};
#else
  return {syscall_names, g_syscall_table};
#endif
}
constexpr call_table SIM_CALLS = {syscall_names, g_syscall_table};

std::string help_text() {
  return "usage: zerka list events|syscalls|tracepoints [--json] [--sim]\n"
         "  events       event names, for --event, with their codes (enter, exit)\n"
         "  syscalls     system calls by number and name as zerka capture numbers them on this\n"
         "               host, for --syscalls, --event and -e trace=, with the event they are\n"
         "               captured as (`syscall`: the generic event); with --sim the simulated\n"
         "               machine's numbers, which sim and scenarios use\n"
         "  tracepoints  tracepoint names, for --tracepoints and scenarios\n"
         "Options:\n" +
         args::describe(OPTIONS);
}

// The length is capped at PPM_NAME_LEN, so a name with no terminating zero within that length is
// still read only that far. The code must be below PPM_EVENT_MAX, which the callers check first.
std::string event_name(uint32_t code) {
  return std::string(g_event_info[code].name, strnlen(g_event_info[code].name, PPM_NAME_LEN));
}

std::string list_events(bool as_json) {
  std::string out = as_json ? "[\n" : "";
  bool first = true;
  // Enter events are even and their exit the next code; a name is listed once.
  for (uint32_t code = 0; code < PPM_EVENT_MAX; code += 2) {
    const std::string name = event_name(code);
    bool seen = false;
    // Looks back over the earlier even codes, so a name is printed at its lowest code. If codes 4
    // and 10 shared a name, it would be listed at 4 with "4,5,10,11" and skipped at 10.
    for (uint32_t k = 0; k < code && !seen; k += 2) seen = event_name(k) == name;
    if (seen || name.empty()) continue;
    std::string codes;
    for (uint32_t k = code; k < PPM_EVENT_MAX; k += 2)
      if (event_name(k) == name) {
        if (!codes.empty()) codes += ',';
        codes.append(std::to_string(k)).append(1, ',').append(std::to_string(k + 1));
      }
    if (as_json) {
      // The comma is written before each entry but the first, which leaves none trailing before
      // the closing bracket. A flag is needed rather than code == 0, because codes can be skipped.
      out += first ? " {\"name\": " : ",\n {\"name\": ";
      json::append_string(out, name);
      out += ", \"codes\": [" + codes + "]}";
    } else {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%-24s %s\n", name.c_str(), codes.c_str());
      out += buf;
    }
    first = false;
  }
  if (as_json) out += "\n]\n";
  return out;
}

std::string list_syscalls(bool as_json, const call_table& t) {
  std::string out = as_json ? "[\n" : "";
  bool first = true;
  for (const name_value* n = t.names; n->name; ++n) {
    const syscall_route& r = t.routes[n->value];
    // The range test also guards the event_name call on the next line, which indexes g_event_info.
    // A route that is not marked used, or whose exit event is out of range, is listed under the
    // generic event.
    const bool routed = (r.flags & UF_USED) && r.exit_event < PPM_EVENT_MAX;
    const std::string ev = routed ? event_name(r.exit_event) : "syscall";
    if (as_json) {
      out += first ? " {\"nr\": " : ",\n {\"nr\": ";
      out += std::to_string(n->value) + ", \"name\": ";
      json::append_string(out, n->name);
      out += ", \"event\": ";
      json::append_string(out, ev);
      out += "}";
    } else {
      char buf[96];
      std::snprintf(buf, sizeof buf, "%3u %-24s %s\n", n->value, n->name, ev.c_str());
      out += buf;
    }
    first = false;
  }
  if (as_json) out += "\n]\n";
  return out;
}

std::string list_tracepoints(bool as_json) {
  std::string out = as_json ? "[\n" : "";
  for (uint32_t i = 0; i < KMOD_PROG_COUNT; ++i) {
    if (as_json) {
      // The index can decide the comma here, since no entry is skipped.
      out += i ? ",\n " : " ";
      json::append_string(out, kmod_prog_names[i]);
    } else {
      out += kmod_prog_names[i];
      out += "\n";
    }
  }
  if (as_json) out += "\n]\n";
  return out;
}

}  // namespace

int cmd_list(int argc, char** argv) {
  args::parsed a;
  if (!args::parse("list", argc, argv, OPTIONS, &a)) return args::EXIT_USAGE;
  std::string out;
  if (a.help) {
    out = help_text();
  } else {
    // Operands are counted only when help was not asked for, so `zerka list --help` needs no list
    // name.
    if (a.operands.size() != 1)
      return args::usage_error("list", a.operands.empty() ? "what to list: events, syscalls or tracepoints"
                                                          : "one list at a time, got '" + a.operands[1] + "' too");
    bool as_json = false, sim = false;
    // Whatever is not "json" counts as --sim, which holds only while OPTIONS has these two rows; a
    // third would need its own test.
    for (const args::option& o : a.options) (std::string(o.s->name) == "json" ? as_json : sim) = true;
    const std::string& what = a.operands[0];
    // Refused rather than ignored, since the other two lists do not depend on the machine's
    // numbering.
    if (sim && what != "syscalls") return args::usage_error("list", "--sim is for syscalls alone");
    if (what == "events") out = list_events(as_json);
    else if (what == "syscalls") out = list_syscalls(as_json, sim ? SIM_CALLS : host_calls());
    else if (what == "tracepoints") out = list_tracepoints(as_json);
    else return args::usage_error("list", "cannot list '" + what + "': events, syscalls or tracepoints");
  }
  return args::print_out("list", out);
}
