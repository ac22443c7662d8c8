// A descriptor read by the file fillers while another thread of the process
// opens and closes it: every read sees the slot empty or a whole live file,
// references balance, and no file is used after its release.
// ThreadSanitizer turns a read outside the table's lock into a report.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>

#include "fillers/files.h"
#include "fillers/proc.h"
#include "kernel/files.h"
#include "kernel/sim/files.h"
#include "kernel/sim/machine.h"
#include "kernel/sim/proc.h"
#include "kernel/sim/task.h"

namespace {

TEST(FilesStress, LookupsWhileAnotherThreadOpensAndCloses) {
  sim::machine m{};
  sim::kernel_objects objs;
  sim::vfs fs;
  fs.mount({"/data", MKDEV(259, 300)});
  fs.create("/data/a", sim::node_def{11});
  fs.create("/data/b", sim::node_def{12});
  task_struct* leader = sim::create_task(100, 100, "app");
  objs.setup_process(leader, sim::process_def{});
  task_struct* reader = sim::create_task(101, 100, "app");
  sim::share_as_thread(reader, leader);

  std::atomic<bool> stop{false};
  std::atomic<uint64_t> empty{0}, found{0};
  std::thread r = sim::spawn(reader, 1, [&] {
    char buf[256];
    while (!stop.load(std::memory_order_relaxed)) {
      uint32_t dev = 0;
      uint64_t ino = 0;
      int layer = OVERLAY_NONE;
      get_dev_ino_overlay_from_fd(3, &dev, &ino, &layer);
      if (ino == 0) {
        EXPECT_EQ(dev, 0u);
        empty.fetch_add(1, std::memory_order_relaxed);
      } else {
        EXPECT_TRUE(ino == 11 || ino == 12) << ino;
        EXPECT_EQ(dev, 0x11032cu);
        found.fetch_add(1, std::memory_order_relaxed);
      }
      if (file* f = fget(3)) {
        const path p = file_path(f);
        char* s = d_path(&p, buf, sizeof buf);
        EXPECT_FALSE(IS_ERR(s));
        if (!IS_ERR(s)) {
          EXPECT_TRUE(std::string(s) == "/data/a" || std::string(s) == "/data/b") << s;
        }
        fput(f);
      }
    }
  });
  std::thread w = sim::spawn(leader, 0, [&] {
    // Until the reader has seen both states often enough, however the
    // threads are scheduled.
    for (int round = 0; round < 3000 || empty.load() < 100 || found.load() < 100; ++round) {
      sim::fd_install(leader->files, 3, fs.open(round % 2 ? "/data/a" : "/data/b"));
      if (round % 3 == 0) sim::close_fd(leader->files, 3);
    }
    sim::close_fd(leader->files, 3);
  });
  w.join();
  stop.store(true);
  r.join();
  EXPECT_GT(empty.load(), 0u);
  EXPECT_GT(found.load(), 0u);
  EXPECT_TRUE(sim::misuse().empty()) << sim::misuse().front();
}

}  // namespace
