// The video command for a PNG sequence: every frame of a stretch of the
// demo as a numbered PNG file, with the soundtrack beside them as FLAC.
#pragma once

#include <string>

#include "tools/capture/arguments.h"

// Returns the process exit status: 0, or InterruptedStatus.
int CaptureSequence(const TVideoRequest& request, const std::string& dataFolder);
