// The still command: one frame of the demo in a PNG file.
#pragma once

#include <string>

#include "tools/capture/arguments.h"

// Returns the process exit status.
int CaptureStill(const TStillRequest& request, const std::string& dataFolder);
