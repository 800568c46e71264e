// The last stage before the samples are rounded: loudness measured the
// broadcast way (K-weighting, 400 ms blocks, absolute and relative gates)
// and a look-ahead peak limiter.
#pragma once

#include <vector>

// Integrated loudness of a stereo signal at SampleRate, in LUFS; -70 or
// below counts as silence and yields -inf.
double IntegratedLoudness(const std::vector<float>& left, const std::vector<float>& right);

// Scales both channels by gain and pulls every peak down to the ceiling
// (linear, full scale 1.0) with a gain that falls ahead of the peak and
// recovers slowly, so the signal is never cut off.
void ApplyGainAndLimit(std::vector<float>& left, std::vector<float>& right, double gain, double ceiling);
