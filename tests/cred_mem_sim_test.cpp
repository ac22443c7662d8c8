// What the sim's memory, limit and identity calls change in a task: the
// pages a mapping adds and an unmapping takes (only those mapped), the
// resident counters never below zero, limits by resource, and new
// credentials with the ids asked for, everything else kept, and the old ones
// released.
#include <gtest/gtest.h>

#include "kernel/abi_aarch64.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"
#include "kernel/sim/task_calls.h"
#include "tests/support/proc_harness.h"

namespace {

constexpr uint64_t PAGE = 4096;

class TaskCalls : public pt::proc_test {
 protected:
  task_struct* t = nullptr;
  void SetUp() override {
    proc_test::SetUp();
    t = sim::create_task(100, 100, "app");
    sim::process_def d;
    d.total_vm = 10;
    d.rss_file = 3;
    d.rss_anon = 1;
    d.cred = sim::cred_def{1000, 1000, 1000, 1000, 100, 100, 100, 100, 0x4, 0x7, 0x3, nullptr};
    objs.setup_process(t, d);
  }
};

TEST_F(TaskCalls, MappingsAndFigures) {
  sim::mm_add_mapping(t, 0x100000, 2 * PAGE + 1);  // three pages
  EXPECT_EQ(t->mm->total_vm, 13u);
  EXPECT_EQ(t->mm->rss_stat[MM_ANONPAGES], 4);
  EXPECT_TRUE(t->mm_space->is_mapped(0x100000 + 2 * PAGE));
  // Four pages asked for, three of them mapped: anonymous pages go first,
  // then file pages.
  sim::mm_remove_mapping(t, 0x100000 - PAGE, 4 * PAGE);
  EXPECT_EQ(t->mm->total_vm, 10u);
  EXPECT_EQ(t->mm->rss_stat[MM_ANONPAGES], 1);
  EXPECT_FALSE(t->mm_space->is_mapped(0x100000));
  sim::mm_add_mapping(t, 0x200000, 2 * PAGE);
  t->mm->rss_stat[MM_ANONPAGES] = -2;  // a per-CPU sum caught below zero
  sim::mm_remove_mapping(t, 0x200000, 2 * PAGE);
  EXPECT_EQ(t->mm->rss_stat[MM_ANONPAGES], -2) << "a negative counter is left alone";
  EXPECT_EQ(t->mm->rss_stat[MM_FILEPAGES], 1);
}

TEST_F(TaskCalls, Limits) {
  sim::set_task_rlimit(t, abi::RLIMIT_STACK_, {8 << 20, abi::RLIM_INFINITY_});
  EXPECT_EQ(sim::task_rlimit(t, abi::RLIMIT_STACK_).cur, 8u << 20);
  EXPECT_EQ(sim::task_rlimit(t, abi::RLIMIT_STACK_).max, abi::RLIM_INFINITY_);
  EXPECT_EQ(sim::task_rlimit(t, abi::RLIMIT_NOFILE).cur, 1024u);
  sim::set_task_rlimit(t, 16, {1, 1});  // no such resource: nothing changes
  EXPECT_EQ(sim::task_rlimit(t, 16).cur, 0u);
}

TEST_F(TaskCalls, CommitIds) {
  constexpr uint32_t KEEP = 0xffffffff;
  struct tcase {
    const char* what;
    sim::id_change c;
    uint32_t uid, euid, suid, fsuid, gid, egid, sgid;
  } cases[] = {
      {"nothing changes", {}, 1000, 1000, 1000, 1000, 100, 100, 100},
      {"effective uid, the file-system uid follows", {KEEP, 0, KEEP, KEEP, KEEP, KEEP}, 1000, 0, 1000, 0, 100, 100,
       100},
      {"all three uids", {5, 6, 7, KEEP, KEEP, KEEP}, 5, 6, 7, 6, 100, 100, 100},
      {"the gids", {KEEP, KEEP, KEEP, 1, 2, 3}, 5, 6, 7, 6, 1, 2, 3},
  };
  for (const tcase& c : cases) {
    SCOPED_TRACE(c.what);
    const cred* old = get_cred(t->cred);
    const long before = sim::cred_usage(old);
    sim::commit_ids(objs, t, c.c);
    EXPECT_NE(t->cred, old);
    EXPECT_EQ(sim::cred_usage(old), before - 1) << "the task's reference is given back";
    put_cred(old);
    const cred* n = t->cred;
    EXPECT_EQ(cred_uid(n).val, c.uid);
    EXPECT_EQ(cred_euid(n).val, c.euid);
    EXPECT_EQ(n->suid.val, c.suid);
    EXPECT_EQ(cred_fsuid(n).val, c.fsuid);
    EXPECT_EQ(cred_gid(n).val, c.gid);
    EXPECT_EQ(cred_egid(n).val, c.egid);
    EXPECT_EQ(n->sgid.val, c.sgid);
    EXPECT_EQ(cred_cap_inheritable(n).cap[0], 0x4u) << "capabilities are kept";
    EXPECT_EQ(cred_cap_permitted(n).cap[0], 0x7u);
    EXPECT_EQ(cred_cap_effective(n).cap[0], 0x3u);
  }
}

}  // namespace
