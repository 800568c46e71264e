// Holding standard error off while a library that writes its complaints
// there is set up, so that the demo's standard error carries only its own
// words.
#pragma once

// Points standard error at /dev/null; gives what restores it (or -1).
int HoldStandardErrorOff();
void RestoreStandardError(int saved);
