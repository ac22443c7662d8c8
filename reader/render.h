// Rendering of decoded records as one text line or one JSON object, and of
// single values: numbers by their print format, flag sets and enumerations by
// their name tables, addresses, tuples, descriptor lists and escaped bytes.
#pragma once

#include <cstdint>
#include <string>

#include "reader/decode.h"
#include "schema/event_schema.h"

namespace reader {

struct render_options {
  int32_t cpu = -1;  // when >= 0, the CPU the record was read from is shown
};

// "<sec>.<nsec> [<cpu>] <tid> <name> <dir> name=value ..." with dir '>' for
// enter and '<' for exit events; no trailing newline.
std::string render_text(const decoded_event& ev, const render_options& opt = {});
void append_text(std::string& out, const decoded_event& ev, const render_options& opt = {});

// {"ts":..,["cpu":..,]"tid":..,"type":..,"name":"..","dir":"<","params":{"name":value,...}}
std::string render_json(const decoded_event& ev, const render_options& opt = {});
void append_json(std::string& out, const decoded_event& ev, const render_options& opt = {});

// One parameter's value as text (empty for an empty parameter) or as a JSON
// value (null for an empty parameter that is not a string or buffer).
void append_param_text(std::string& out, const param_view& p);
void append_param_json(std::string& out, const param_view& p);
std::string render_param_text(const param_view& p);

// A flag set: entries taken greedily (a nonzero entry whose bits are all
// still present), those of several bits first, each group in table order;
// shown in ascending value order, then any bits left as hex. A zero value is
// shown by the table's zero-valued entry.
std::string render_flags(const name_value* table, uint32_t value);
// An enumeration value: the first entry of that value, else hex.
std::string render_enum(const name_value* table, uint32_t value);
// Tables whose values are single members even where the parameter is
// flag-typed (commands and kinds).
bool is_enum_table(const name_value* table);

// Text escaping of strings and buffers: printable ASCII as is, backslash
// doubled, \n \t \r \0, everything else \xNN.
void append_escaped_text(std::string& out, std::string_view bytes);

}  // namespace reader
