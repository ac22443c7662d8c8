// zerka schema --json: the whole event schema as one JSON object (events,
// name tables, dynamic tables, system-call routing, ioctl commands, fillers),
// one entry per line so that the output diffs and greps well.
#include <cstdio>
#include <cstring>
#include <string>

#include "capture/filler_names.h"
#include "reader/json.h"
#include "schema/event_schema.h"
#include "schema/uapi.h"
#include "tools/args.h"
#include "tools/commands.h"

namespace {

// Builds the schema by appending JSON text to one string, section by section, from the tables the
// program is built with. Small helpers write the recurring pieces: numbers, names of codes,
// fixed-length names and parameters. Each section places its own commas and line breaks, since
// JSON allows no comma after the last element. Nothing is printed until the string is complete,
// when cmd_schema passes it to args::print_out.
void append_uint(std::string& out, uint64_t v) { out += std::to_string(v); }

// A code's name, or its number where the code has none.
void append_code_name(std::string& out, const char* name, uint32_t code) {
  // A field written this way can hold either JSON type, and readers must accept both: a named code
  // is a quoted string, while an unnamed code 77 is the bare number 77.
  if (name)
    json::append_string(out, name);
  else
    append_uint(out, code);
}

// Taking the array by reference keeps its size in the type, so a plain pointer does not compile
// here. strnlen stops at that size when the name has no terminating zero.
void append_fixed_name(std::string& out, const char (&name)[PPM_NAME_LEN]) {
  json::append_string(out, std::string_view(name, strnlen(name, PPM_NAME_LEN)));
}

void append_param(std::string& out, const param_desc& p) {
  out += "{\"name\": ";
  append_fixed_name(out, p.name);
  out += ", \"type\": ";
  append_code_name(out, param_type_name(p.type), p.type);
  out += ", \"fmt\": ";
  append_code_name(out, print_format_name(p.fmt), p.fmt);
  out += ", \"info\": ";
  const char* info = info_table_name(p.info);
  // Unlike type and fmt, which fall back to their number, a parameter without a table gets null.
  if (info)
    json::append_string(out, info);
  else
    out += "null";
  out += '}';
}

std::string schema_json() {
  std::string out = "{\n \"events\": [\n";
  for (uint32_t code = 0; code < PPM_EVENT_MAX; code++) {
    const event_desc& e = g_event_info[code];
    out += "  {\"code\": ";
    append_uint(out, code);
    out += ", \"name\": ";
    append_fixed_name(out, e.name);
    out += ", \"category\": ";
    append_uint(out, e.category);
    out += ", \"flags\": ";
    append_uint(out, e.flags);
    out += ", \"params\": [";
    // The second bound caps the walk at PPM_MAX_EVENT_PARAMS, whatever count the entry states.
    for (uint32_t i = 0; i < e.nparams && i < PPM_MAX_EVENT_PARAMS; i++) {
      if (i) out += ", ";
      append_param(out, e.params[i]);
    }
    out += "]}";
    // With three codes, 0 and 1 are followed by a comma and 2 by a line break only. The other
    // sections with a known count use the same test.
    out += code + 1 < PPM_EVENT_MAX ? ",\n" : "\n";
  }
  out += " ],\n \"tables\": {\n";
  for (size_t t = 0; t < g_name_tables_count; t++) {
    out += "  ";
    json::append_string(out, g_name_tables[t].name);
    out += ": [";
    // A null name ends each table, and a table with no entries before it comes out as []. Entries
    // are written as [name, value] pairs because arrays keep the table's order and allow repeated
    // names, which object keys would not do reliably.
    for (const name_value* e = g_name_tables[t].entries; e->name; e++) {
      if (e != g_name_tables[t].entries) out += ", ";
      out += '[';
      json::append_string(out, e->name);
      out += ", ";
      append_uint(out, e->value);
      out += ']';
    }
    out += t + 1 < g_name_tables_count ? "],\n" : "]\n";
  }
  out += " },\n \"dynamic\": {\n";
  for (size_t t = 0; t < g_dynamic_tables_count; t++) {
    const named_dynamic_table& d = g_dynamic_tables[t];
    out += "  ";
    json::append_string(out, d.name);
    out += ": [";
    // These tables carry a count instead of an end marker. An entry's index is not written, so
    // readers must take it from the position in the array.
    for (uint32_t i = 0; i < d.count; i++) {
      if (i) out += ", ";
      out += "{\"type\": ";
      append_code_name(out, param_type_name(d.entries[i].type), d.entries[i].type);
      out += ", \"fmt\": ";
      append_code_name(out, print_format_name(d.entries[i].fmt), d.entries[i].fmt);
      out += '}';
    }
    out += t + 1 < g_dynamic_tables_count ? "],\n" : "]\n";
  }
  out += " },\n \"syscalls\": [\n";
  // Every slot is written, used or not, so the position in the array equals the system-call
  // number. Readers tell the slots apart by the flags.
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; nr++) {
    const syscall_route& r = g_syscall_table[nr];
    out += "  {\"nr\": ";
    append_uint(out, nr);
    out += ", \"flags\": ";
    append_uint(out, r.flags);
    out += ", \"enter_event\": ";
    append_uint(out, r.enter_event);
    out += ", \"exit_event\": ";
    append_uint(out, r.exit_event);
    out += ", \"sc_code\": ";
    append_uint(out, r.sc_code);
    out += nr + 1 < SYSCALL_TABLE_SIZE ? "},\n" : "}\n";
  }
  out += " ],\n \"ioctls\": [\n";
  for (size_t i = 0; i < PPM_IOCTL_COUNT; i++) {
    out += "  {\"value\": ";
    append_uint(out, g_ppm_ioctls[i].value);
    out += ", \"name\": ";
    json::append_string(out, g_ppm_ioctls[i].name);
    out += i + 1 < PPM_IOCTL_COUNT ? "},\n" : "}\n";
  }
  out += " ],\n \"fillers\": {";
  // Codes without a filler are skipped, so the last entry cannot be told from the index, and a
  // flag puts the comma before each entry after the first.
  bool first = true;
  for (uint32_t code = 0; code < PPM_EVENT_MAX; code++) {
    const char* name = ppm_filler_name(code);
    if (!name) continue;
    // JSON keys must be strings, so the opening quote is written here and the closing one after
    // the number: code 3 becomes "3".
    out += first ? "\n  \"" : ",\n  \"";
    first = false;
    append_uint(out, code);
    out += "\": ";
    json::append_string(out, name);
  }
  // `first` is still true when no code had a filler, and the object then closes on the same line
  // as {}.
  out += first ? "}\n}\n" : "\n }\n}\n";
  return out;
}

}  // namespace

int cmd_schema(int argc, char** argv) {
  static constexpr args::option_def OPTIONS[] = {{"json", 0, nullptr, "the schema as one JSON object (required)"}};
  args::parsed a;
  if (!args::parse("schema", argc, argv, OPTIONS, &a)) return args::EXIT_USAGE;
  if (a.help)
    return args::print_out("schema",
                           "usage: zerka schema --json\n"
                           "Prints the event schema: events, name tables, dynamic tables, system-call\n"
                           "routing, ioctl commands and fillers, one entry per line.\n" +
                               args::describe(OPTIONS));
  if (!a.operands.empty()) return args::usage_error("schema", "unexpected argument '" + a.operands[0] + "'");
  // Without --json the command prints no schema and ends as wrong usage. The test for any option
  // is enough because the table has just this one.
  if (a.options.empty()) return args::usage_error("schema", "--json is the only output there is; give it");
  return args::print_out("schema", schema_json());
}
