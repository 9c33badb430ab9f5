// The exit routine's own business: the file a receiver is writing, the
// child pid table, the end-of-run summary and the statistics exchange.
// The exit codes, the exit routine itself, the io_error bits, the
// statistics record and the number formatters are in lib/base.h.
#pragma once

#include <cstdint>
#include <sys/types.h>
#include <time.h>

#include "lib/base.h"

// Records the daemon listener that wrote the configured "pid file"; the
// exit routine of that process (and no other) removes the file.  0
// forgets it.
void cleanup_set_pid(pid_t pid);


// Set by start-up (startup/main.cc): the final exchange has begun, and
// when the run started.
extern int shutting_down;
extern time_t starttime;


// The end-of-run summary (info STATS 1 and 2), printed by the client.
void output_summary(void);
// "label: N (reg: a, dir: b, ...)\n" for one group of five counters.
void output_itemized_counts(const char *prefix, const int32_t *counts);
extern time_t endtime;

// The statistics exchange at the end of a run (f -1: no descriptor).
void handle_stats(int f);
