// The video command for a file: every frame of a stretch of the demo,
// encoded with the soundtrack into one MP4, Matroska or WebM file.
#pragma once

#include <string>

#include "tools/capture/arguments.h"

// Returns the process exit status: 0, or InterruptedStatus.
int CaptureVideo(const TVideoRequest& request, const std::string& dataFolder);
