// The soak mode of live_bench (bench/live_soak.cpp).
#pragma once

#include <string>

// Runs a whole-host capture with zerka under `shells` shells forking
// /bin/true for `minutes` minutes, printing its memory, kept rate and cost
// per record each minute; returns the exit status.
int soak_main(int minutes, const std::string& zerka, int shells);
