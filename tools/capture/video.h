// The video command: every frame of a stretch of the demo, encoded with the
// soundtrack into one file (MP4, Matroska or WebM) or a numbered PNG sequence.
#pragma once

#include <string>

#include "tools/capture/arguments.h"

// Returns the process exit status: 0, or 130 after an interrupt.
int CaptureVideo(const TVideoRequest& request, const std::string& dataFolder);
