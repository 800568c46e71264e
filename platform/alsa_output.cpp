/*
 * Gives no ALSA output: OpenAlsaOutput ignores its request and returns nullptr.
 */
#include "platform/audio_output.h"

std::unique_ptr<TAudioOutput> OpenAlsaOutput(const TOutputRequest&) { return nullptr; }
