// Holding standard error off while a library that writes its complaints
// there is set up, so that the demo's standard error carries only its own
// words.
#pragma once

#include <cstddef>

// Points standard error at /dev/null until every hold is let go of; gives
// what RestoreStandardError takes to let go of this one (-1 where nothing
// was held off). Holds may overlap and end in any order, on any thread.
int HoldStandardErrorOff();
void RestoreStandardError(int hold);
// Writes the demo's own words where standard error pointed before any
// hold, whether one is on or not, all of them unless it fails. Safe in a
// signal handler and on any thread.
void WriteStandardError(const char* text, size_t length);
