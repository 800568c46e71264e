// The process's way out for the platform itself: one line on standard error
// and an end at once, running no exit handler. Safe in a signal handler and
// on any thread; when two ways out meet, the first one has the last word.
#pragma once

[[noreturn]] void EndProcessNow(const char* line, int status);
