// The whole host under fork churn (bench/live_soak.cpp): a whole-host
// `zerka capture -o FILE` while shells fork /bin/true, measured each
// interval; live_bench runs a short form, --soak the long one.
#pragma once

#include <string>
#include <vector>

struct churn_config {
  std::string zerka;
  int shells = 4;
  double seconds = 20;   // of churn
  double interval = 5;   // between measures
  bool print_each = false;  // a line per interval as it ends
};

struct churn_interval {
  double rss_mb = 0;          // zerka's resident memory at its end
  double records_per_s = 0;   // kept: written to the file
  double execs_per_s = 0;     // the execs among them
  double cpu_us_per_record = 0;  // zerka's processor time per record kept
};

struct churn_result {
  std::string failed;  // why nothing was measured, or empty
  std::vector<churn_interval> intervals;
  double stop_s = 0;   // from SIGINT to zerka's exit
  bool stopped = false;  // zerka exited by itself after SIGINT (else killed, or ended early)
  unsigned long long records = 0, lost = 0;
  std::string loss_lines;  // zerka's "lost ..." lines
};

churn_result run_churn(const churn_config& c);

// The time a whole-host capture with nothing forking takes from SIGINT to
// its exit (the stop's floor), or a negative number with *why.
double idle_stop_seconds(const std::string& zerka, std::string* why);

// live_bench --soak MINUTES: the churn for MINUTES minutes, measured each
// minute; returns the exit status.
int soak_main(int minutes, const std::string& zerka, int shells);
