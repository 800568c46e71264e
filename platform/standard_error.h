// Holding standard error off while a library that writes its complaints
// there is set up, so that the demo's standard error carries only its own
// words.
#pragma once

// Points standard error at /dev/null until every hold is let go of; gives
// what RestoreStandardError takes to let go of this one (-1 where nothing
// was held off). Holds may overlap and end in any order, on any thread.
int HoldStandardErrorOff();
void RestoreStandardError(int hold);
// Where the demo's own words go: standard error as it was before any hold,
// whether one is on or not. Safe in a signal handler and on any thread.
int StandardErrorDescriptor();
