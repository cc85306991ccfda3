// Checks of qv_game.ini that look at the file as written (names, lines,
// repeats) and at what the values name on this machine, beside the value
// checks of service_check_config, which calls check_config_file. No Qt.
#pragma once

#include <string>
#include <vector>

#include "server/target/Service.h"

// Appends to *out the problems of dir's configuration file (dir ends with a
// separator) that reading it value by value cannot see:
// - a section or key neither program knows, with its line and the nearest
//   known name ("did you mean allow_addresses?"); in [iscsi], and for a
//   section that looks like a misspelt [iscsi], an error (a security
//   setting that is silently ignored must stop the start), elsewhere a
//   warning; a line in [iscsi] that is not key=value is an error too;
// - a section that appears again (its keys are never read) and a key that
//   appears again in its section (quoting the value that is ignored, except
//   for secrets): errors in the sections the server reads, warnings in the
//   client's and the console's;
// - a drive letter shared twice, and two drive letters that stand for the
//   same image or device: each LUN needs a disk of its own;
// - a listen address that is not one of this machine's (tried with a bind
//   to a free port, so a port the running service holds does not matter);
// - a cache size above what this machine can hold (a warning: the start
//   uses cache_mb_in_force).
// Thread-safe; reads the file and the system, changes nothing.
void check_config_file(const std::string& dir, std::vector<config_problem>* out);

// The read cache size a start uses for the setting cache_mb: the setting,
// or three quarters of the machine's memory when it asks for more (the
// system, the connections and the overlays' file cache need the rest).
// *why (if not null) is set to one line saying so when it was capped, else
// cleared.
int cache_mb_in_force(int cache_mb, std::string* why = nullptr);

// True when the log file (mylog_path()) can be appended to; otherwise false
// with *problem describing it (fatal: a service that cannot log runs blind).
// Creates the file when it is missing, as the first line would.
bool log_file_writable(config_problem* problem);
