// Lookups over the schema's constant tables that the compile-time checks next
// to the tables cannot show: names resolve back to the right tables, renderers
// find the first alias, and routing answers the probes' questions.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>

#include "schema/event_schema.h"
#include "schema/name_tables.h"

namespace {

// What a renderer shows for an enumeration value: the first entry holding it.
const char* first_name_of(const name_value* table, uint32_t value) {
  for (const name_value* e = table; e->name != nullptr; ++e)
    if (e->value == value) return e->name;
  return nullptr;
}

TEST(NameTables, EveryTableResolvesToItsOwnName) {
  ASSERT_EQ(g_name_tables_count, 55u);
  std::set<std::string> seen;
  for (size_t i = 0; i < g_name_tables_count; ++i) {
    const named_table& t = g_name_tables[i];
    EXPECT_TRUE(seen.insert(t.name).second) << t.name << " listed twice";
    EXPECT_STREQ(info_table_name(t.entries), t.name);
  }
  for (size_t i = 0; i < g_dynamic_tables_count; ++i)
    EXPECT_STREQ(info_table_name(g_dynamic_tables[i].entries), g_dynamic_tables[i].name);

  // The event table points at the header's arrays; those must be the same
  // objects the name list holds, whichever translation unit takes the address.
  EXPECT_STREQ(info_table_name(file_flags), "file_flags");
  EXPECT_STREQ(info_table_name(socket_families), "socket_families");
  EXPECT_STREQ(info_table_name(keyctl_dynamic_param), "keyctl_dynamic_param");
  EXPECT_EQ(info_table_name(nullptr), nullptr);
  EXPECT_EQ(info_table_name(&file_flags[1]), nullptr);  // inside a table is not a table

  EXPECT_STREQ(g_name_tables[0].name, "file_flags");
  EXPECT_STREQ(g_name_tables[g_name_tables_count - 1].name, "delete_module_flags");
}

TEST(NameTables, RenderersSeeFirstAliasAndZeroNames) {
  struct Case {
    const name_value* table;
    uint32_t value;
    const char* name;
  };
  const Case cases[] = {
      {socket_families, 0x1, "AF_LOCAL"},
      {socket_families, 0x10, "AF_ROUTE"},
      {bpf_commands, 0xa, "BPF_PROG_TEST_RUN"},
      {file_flags, 0x0, "O_NONE"},
      {prot_flags, 0x0, "PROT_NONE"},
      {rlimit_resources, 0xff, "RLIMIT_UNKNOWN"},
      {rlimit_resources, 0x0, "RLIMIT_CPU"},
      {ptrace_requests, 0x0, "PTRACE_UNKNOWN"},
  };
  for (const Case& c : cases)
    EXPECT_STREQ(first_name_of(c.table, c.value), c.name) << info_table_name(c.table) << " " << c.value;

  EXPECT_STREQ(ptrace_requests[0].name, "PTRACE_SINGLEBLOCK");
  // Two tables share the name "UNKNOWN" for 0: the renderer must pick per table.
  EXPECT_STREQ(first_name_of(sockopt_levels, 0), "UNKNOWN");
  EXPECT_STREQ(first_name_of(fcntl_commands, 0), "UNKNOWN");
}

TEST(NameTables, DynamicTablesMatchTheirCounts) {
  for (size_t i = 0; i < g_dynamic_tables_count; ++i) {
    const named_dynamic_table& t = g_dynamic_tables[i];
    ASSERT_GT(t.count, 0u) << t.name;
    for (uint32_t j = 0; j < t.count; ++j) EXPECT_NE(t.entries[j].type, PARAM_DYNAMIC) << t.name;
  }
  EXPECT_EQ(sockopt_dynamic_param_count, 5);
  EXPECT_EQ(sockopt_dynamic_param[4].type, PARAM_RELTIME);
  EXPECT_EQ(keyctl_dynamic_param[1].type, PARAM_STRING);
}

TEST(CodeNames, KnownCodesHaveNamesOthersNone) {
  EXPECT_STREQ(param_type_name(PARAM_INT8), "PARAM_INT8");
  EXPECT_STREQ(param_type_name(PARAM_PID32), "PARAM_PID32");
  EXPECT_STREQ(param_type_name(PARAM_ENUMFLAGS32), "PARAM_ENUMFLAGS32");
  for (uint32_t unused : {23u, 24u, 25u, 33u, 37u, 39u, 40u, 41u, 49u, 0xffffffffu})
    EXPECT_EQ(param_type_name(unused), nullptr) << unused;
  EXPECT_STREQ(print_format_name(PRINT_OCT), "PRINT_OCT");
  EXPECT_STREQ(print_format_name(PRINT_NA), "PRINT_NA");
  EXPECT_EQ(print_format_name(3), nullptr);
}

TEST(SyscallTable, RoutesTheProbesAsk) {
  struct Case {
    uint32_t nr;
    uint32_t flags, enter, exit, code;
  };
  const Case cases[] = {
      {56, UF_USED | UF_SAMPLING_EXEMPT, 306, 307, 197},  // openat: enter event too
      {203, UF_USED, 22, 23, 243},                        // connect: enter event too
      {63, UF_USED, 6, 7, 3},                             // read
      {98, UF_USED | UF_DROPPING_DISCARD, 64, 65, 154},   // futex
      {220, UF_USED | UF_SAMPLING_EXEMPT, 222, 223, 327}, // clone
      {221, UF_USED | UF_SAMPLING_EXEMPT, 292, 293, 324}, // execve
      {219, UF_USED, 452, 453, 191},                      // keyctl: enter code has no event
      {0, 0, 0, 0, 159},                                  // generic with a code
      {433, 0, 0, 0, 336},                                // last coded number
      {300, 0, 0, 0, 0},                                  // no system call
      {511, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    const syscall_route& r = g_syscall_table[c.nr];
    EXPECT_EQ(r.flags, c.flags) << c.nr;
    EXPECT_EQ(r.enter_event, c.enter) << c.nr;
    EXPECT_EQ(r.exit_event, c.exit) << c.nr;
    EXPECT_EQ(r.sc_code, c.code) << c.nr;
  }
}

// The routing table and the event table are written apart; they must agree on
// which codes carry events.
TEST(SyscallTable, RoutedEventsExistInTheEventTable) {
  for (uint32_t nr = 0; nr < SYSCALL_TABLE_SIZE; ++nr) {
    const syscall_route& r = g_syscall_table[nr];
    if (!(r.flags & UF_USED)) continue;
    ASSERT_LT(r.exit_event, PPM_EVENT_MAX) << nr;
    const std::string_view exit_name = g_event_info[r.exit_event].name;
    EXPECT_NE(exit_name, "NA") << nr;
    // The enter code is the exit code's pair; only keyctl's is a code without an event.
    const std::string_view enter_name = g_event_info[r.enter_event].name;
    if (enter_name != exit_name) {
      EXPECT_EQ(nr, 219u) << "enter row " << enter_name << " for " << exit_name;
    }
  }
}

// Every info pointer of the event table is one of these tables, of the kind
// its type needs, and a dynamic parameter's ninfo is its table's length.
TEST(NameTables, EventTableInfoPointsAtKnownTables) {
  size_t with_info = 0;
  for (uint32_t code = 0; code < PPM_EVENT_MAX; ++code) {
    const event_desc& ev = g_event_info[code];
    for (uint32_t i = 0; i < ev.nparams; ++i) {
      const param_desc& p = ev.params[i];
      if (p.info == nullptr) continue;
      ++with_info;
      const char* table = info_table_name(p.info);
      ASSERT_NE(table, nullptr) << code << "." << p.name;
      const bool dynamic = std::string_view(table).ends_with("_dynamic_param");
      EXPECT_EQ(dynamic, p.type == PARAM_DYNAMIC) << code << "." << p.name << " " << table;
      if (!dynamic) {
        EXPECT_EQ(p.ninfo, 0) << code << "." << p.name;
        continue;
      }
      for (size_t t = 0; t < g_dynamic_tables_count; ++t) {
        if (g_dynamic_tables[t].entries == p.info) {
          EXPECT_EQ(p.ninfo, g_dynamic_tables[t].count) << code << "." << p.name;
        }
      }
    }
  }
  EXPECT_GT(with_info, 0u);
}

}  // namespace
