// Subcommands of the zerka program: each gets its own argv (argv[0] is the
// subcommand's name) and returns the process exit status (tools/args.h).
#pragma once

int cmd_demo(int argc, char** argv);
int cmd_schema(int argc, char** argv);
int cmd_decode(int argc, char** argv);
int cmd_sim(int argc, char** argv);
int cmd_list(int argc, char** argv);
// Capture of this host (tools/cmd_capture.cpp, its session live/session.h).
int cmd_capture(int argc, char** argv);
// One live capture served to many consumers (tools/cmd_daemon.cpp).
int cmd_daemon(int argc, char** argv);
