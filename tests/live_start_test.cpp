// What `zerka capture` leaves of itself on the machine, as a user runs it:
// the capture file it creates, the command it starts (which must start as it
// would without zerka), and what happens to that command when zerka stops,
// fails or dies. They need root and a kernel that takes the BPF programs;
// elsewhere every test is skipped with the reason.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/live_harness.h"

namespace {

using namespace live_harness;

class LiveStart : public testing::Test {
 protected:
  void SetUp() override {
    if (!why_not().empty()) GTEST_SKIP() << "skipped: " << why_not();
  }
  scratch_dir dir;
  std::string path(const std::string& name) const { return dir.path + "/" + name; }
  // zerka capture WORDS, its standard output and error kept; the wait status.
  int zerka(const std::vector<std::string>& words) {
    std::vector<std::string> w = {ZERKA_PROGRAM, "capture"};
    w.insert(w.end(), words.begin(), words.end());
    return run_program(w, path("out"), path("err"));
  }
  std::string err() const { return slurp(path("err")); }
};

void write_text(const std::string& p, const std::string& text, mode_t mode) {
  std::FILE* f = std::fopen(p.c_str(), "w");
  std::fputs(text.c_str(), f);
  std::fclose(f);
  chmod(p.c_str(), mode);
}

// The capture file is the user's alone, is never written through a planted
// symbolic link, and replaces an existing file only when asked to.
TEST_F(LiveStart, TheCaptureFile) {
  const mode_t old_umask = umask(022);  // what would leave a file 0644
  const std::string f = path("cap.zk"), secret = path("secret");
  const struct {
    const char* what;
    std::function<void()> plant;
    std::vector<std::string> options;
    int status;
    const char* error;  // the end of its line on standard error, or "" for none
  } cases[] = {
      {"a new file", [] {}, {}, 0, ""},
      {"an existing file", [&] { write_text(f, "old", 0644); }, {}, 2, "the file exists (--overwrite replaces it)"},
      {"an existing file, --overwrite", [&] { write_text(f, "old", 0644); link(f.c_str(), path("other-name").c_str()); },
       {"--overwrite"}, 0, ""},
      {"a symbolic link to a file", [&] { symlink(secret.c_str(), f.c_str()); }, {}, 2,
       "a symbolic link, which zerka writes no file through"},
      {"a symbolic link, --overwrite", [&] { symlink(secret.c_str(), f.c_str()); }, {"--overwrite"}, 2,
       "a symbolic link, which zerka writes no file through"},
      {"a dangling symbolic link", [&] { symlink(path("nothing").c_str(), f.c_str()); }, {}, 2,
       "a symbolic link, which zerka writes no file through"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::system(("rm -f '" + f + "' '" + path("other-name") + "' '" + path("nothing") + "'").c_str());
    write_text(secret, "secret", 0600);
    c.plant();
    std::vector<std::string> words = c.options;
    words.insert(words.end(), {"-o", f, "--", "/bin/true"});
    const int st = zerka(words);
    EXPECT_EQ(WIFEXITED(st) ? WEXITSTATUS(st) : -1, c.status) << err();
    if (*c.error) {
      EXPECT_EQ(err(), "zerka capture: -o " + f + ": " + c.error + "\n");
    }
    EXPECT_EQ(slurp(secret), "secret");
    EXPECT_NE(access(path("nothing").c_str(), F_OK), 0) << "created through the link";
    struct stat st_f;
    ASSERT_EQ(lstat(f.c_str(), &st_f), 0);
    if (c.status != 0) {
      EXPECT_FALSE(S_ISREG(st_f.st_mode) && slurp(f) != "old") << "changed: " << slurp(f).size() << " bytes";
      continue;
    }
    EXPECT_TRUE(S_ISREG(st_f.st_mode));
    EXPECT_EQ(st_f.st_mode & 07777, 0600u);
    EXPECT_TRUE(reader::capture::is_capture_file(slurp(f).data(), slurp(f).size()));
    // Replaced, not written into: another name of the old file keeps it.
    if (access(path("other-name").c_str(), F_OK) == 0) {
      EXPECT_EQ(slurp(path("other-name")), "old");
    }
  }
  umask(old_umask);
}

}  // namespace
