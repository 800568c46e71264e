// The encoder's work for a capture: its command line, from the format's
// row, for a video file or for a PNG sequence's soundtrack, and the check
// of the file it leaves.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "tools/capture/arguments.h"
#include "tools/capture/encoder.h"
#include "tools/capture/pending_file.h"

// The soundtrack in the data folder; raises, naming it, when it cannot be
// read.
std::string ReadableMusic(const std::string& dataFolder);

// The frames of range, raw RGB on standard input, with the same stretch of
// the soundtrack, into a file of the request's format.
std::vector<std::string> EncoderArguments(const TVideoRequest& request, TFrameRange range, const std::string& music,
                                          const std::string& outputPath);
// The soundtrack alone, as long as the frames of range, for a PNG sequence.
std::vector<std::string> SoundtrackArguments(const TVideoRequest& request, TFrameRange range, const std::string& music,
                                             const std::string& outputPath);

// Waits for the encoder and checks the file it made as the format's row
// says; raises, naming the output and the cause, unless the file is whole.
void FinishFile(TEncoderPipe& encoder, const TPendingFile& output, TVideoFormat format,
                const std::function<bool()>& giveUp);

// While the encoder finishes after the last frame: a first interrupt is
// answered with what happens next, a second gives the file up.
std::function<bool()> GiveUpOnSecondInterrupt(const std::string& target);
