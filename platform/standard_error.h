// Holding standard error off while a library that writes its complaints
// there is set up, so that the demo's standard error carries only its own
// words.
#pragma once

// Points standard error at /dev/null; gives what restores it (or -1).
int HoldStandardErrorOff();
void RestoreStandardError(int saved);
// Where the demo's own words go now: standard error, or where it was
// before it was held off. Safe in a signal handler.
int StandardErrorDescriptor();
