// The priority an output's thread asks for, as desktop players ask:
// real-time where the system or the desktop's real-time service grants it,
// else the highest nice level allowed. Each output sizes its queue by
// whether its threads run real-time.
#pragma once

#include <sys/types.h>

#include <vector>

// Raises the calling thread, and only it, as far as it is allowed; true
// where it then runs real-time, as the system reads it back.
bool RaiseOutputThread();

// Whether a thread of this process runs real-time (SCHED_RR or SCHED_FIFO).
bool RunsRealTime(pid_t thread);

// The ids of this process's threads, in order.
std::vector<pid_t> ProcessThreads();
