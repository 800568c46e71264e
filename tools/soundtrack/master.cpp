// Loudness metering and peak limiting for the finished mix.
#include "tools/soundtrack/master.h"

#include <algorithm>
#include <cmath>
#include <deque>
#include <limits>

#include "tools/soundtrack/synth.h"

namespace {

constexpr double Pi = 3.141592653589793;
constexpr double AbsoluteGate = -70.0;
constexpr double RelativeGate = -10.0;
// One segment is a tenth of a second. Four segments make one block, and consecutive blocks overlap
// by three segments.
constexpr int SegmentSamples = SampleRate / 10;  // blocks are 4 segments, stepping by one
constexpr double LookAhead = 0.002;
constexpr double Recovery = 0.1;

struct TBiquad {
  double B0, B1, B2, A1, A2;
  double X1 = 0, X2 = 0, Y1 = 0, Y2 = 0;
  double Run(double x) {
    const double y = B0 * x + B1 * X1 + B2 * X2 - A1 * Y1 - A2 * Y2;
    X2 = X1;
    X1 = x;
    Y2 = Y1;
    Y1 = y;
    return y;
  }
};

// The two stages of the K-weighting filter, designed for this sample rate:
// a high shelf of about +4 dB above 1.7 kHz and a high pass at 38 Hz.
TBiquad Shelf() {
  const double f0 = 1681.974450955533, gainDb = 3.999843853973347, q = 0.7071752369554196;
  // k is the prewarped bilinear frequency for f0 at SampleRate, and every coefficient is divided
  // by a0 so that the filter's a0 is 1.
  const double k = std::tan(Pi * f0 / SampleRate);
  const double vh = std::pow(10.0, gainDb / 20.0);
  const double vb = std::pow(vh, 0.4996667741545416);
  const double a0 = 1.0 + k / q + k * k;
  return {(vh + vb * k / q + k * k) / a0, 2.0 * (k * k - vh) / a0, (vh - vb * k / q + k * k) / a0,
          2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

TBiquad HighPass() {
  const double f0 = 38.13547087602444, q = 0.5003270373238773;
  const double k = std::tan(Pi * f0 / SampleRate);
  const double a0 = 1.0 + k / q + k * k;
  // The numerator 1, -2, 1 puts a double zero at DC, which removes the constant part of the
  // signal.
  return {1.0, -2.0, 1.0, 2.0 * (k * k - 1.0) / a0, (1.0 - k / q + k * k) / a0};
}

double BlockLoudness(double meanSquare) { return -0.691 + 10.0 * std::log10(meanSquare); }

}  // namespace

double IntegratedLoudness(const std::vector<float>& left, const std::vector<float>& right) {
  std::vector<double> segments;
  for (const std::vector<float>* channel : {&left, &right}) {
    // The filters are made fresh for each channel, so one channel's state never leaks into the
    // other.
    TBiquad shelf = Shelf(), highPass = HighPass();
    const size_t count = channel->size() / SegmentSamples;
    segments.resize(count, 0.0);
    for (size_t s = 0; s < count; ++s) {
      double sum = 0.0;
      for (int i = 0; i < SegmentSamples; ++i) {
        const double y = highPass.Run(shelf.Run((*channel)[s * SegmentSamples + i]));
        sum += y * y;
      }
      // Both channels add into the same segment, each with a weight of 1.
      segments[s] += sum;
    }
  }
  std::vector<double> blocks;
  // A block's mean square is its four segments summed over 4 × SegmentSamples. Fewer than four
  // segments give no blocks, and the result is -infinity.
  for (size_t s = 3; s < segments.size(); ++s)
    blocks.push_back((segments[s - 3] + segments[s - 2] + segments[s - 1] + segments[s]) / (4.0 * SegmentSamples));

  // Averages the mean squares of the blocks louder than the gate, not their loudness values. With
  // no such blocks it returns 0.
  auto gatedMean = [&blocks](double gate) {
    double sum = 0.0;
    int count = 0;
    for (double block : blocks)
      if (BlockLoudness(block) > gate) {
        sum += block;
        ++count;
      }
    return count == 0 ? 0.0 : sum / count;
  };
  const double absolute = gatedMean(AbsoluteGate);
  // Silence, or no block above -70, yields -infinity instead of taking the log of zero.
  if (absolute == 0.0) return -std::numeric_limits<double>::infinity();
  // The relative gate sits 10 below the loudness of the absolute-gated mean. For example, a mean
  // of -20 keeps only blocks above -30.
  const double relative = gatedMean(BlockLoudness(absolute) + RelativeGate);
  return BlockLoudness(relative);
}

void ApplyGainAndLimit(std::vector<float>& left, std::vector<float>& right, double gain, double ceiling) {
  const size_t count = std::min(left.size(), right.size());
  const size_t ahead = static_cast<size_t>(LookAhead * SampleRate);
  std::vector<double> needed(count);
  for (size_t i = 0; i < count; ++i) {
    const double peak = gain * std::max(std::abs(left[i]), std::abs(right[i]));
    // needed[i] is the factor that brings this sample's peak down to the ceiling. With a gain of 2
    // and a sample at 0.6 under a ceiling of 1.0, the peak is 1.2 and needed is about 0.83.
    needed[i] = peak > ceiling ? ceiling / peak : 1.0;
  }
  // Lowest gain needed over the next `ahead` samples, by a sliding minimum.
  std::vector<double> lowest(count);
  std::deque<size_t> window;
  // Walking backwards keeps the deque's values rising from front to back. The front is then the
  // minimum over needed[j..j+ahead].
  for (size_t j = count; j-- > 0;) {
    while (!window.empty() && needed[window.back()] >= needed[j]) window.pop_back();
    window.push_back(j);
    while (window.front() > j + ahead) window.pop_front();
    lowest[j] = needed[window.front()];
  }
  // Averaging the last `ahead` minima ramps the gain down before each peak
  // and still stays below what the peak needs.
  double sum = static_cast<double>(ahead);
  double smooth = 1.0;
  const double recovery = 1.0 / (Recovery * SampleRate);
  for (size_t i = 0; i < count; ++i) {
    // The running sum starts at ahead, as if earlier minima were 1.0, so the mean covers the last
    // ahead minima from the very first sample. Each of those minima includes sample i, so their
    // mean never exceeds needed[i].
    sum += lowest[i] - (i >= ahead ? lowest[i - ahead] : 1.0);
    const double ramped = std::min(1.0, sum / ahead);
    // The gain drops at once, but recovers by 1/(Recovery·SampleRate) of its gap to 1 each sample.
    // The gap therefore shrinks by about a factor of e every Recovery seconds.
    smooth = std::min(ramped, smooth + (1.0 - smooth) * recovery);
    const double g = gain * smooth;
    left[i] = static_cast<float>(left[i] * g);
    right[i] = static_cast<float>(right[i] * g);
  }
}
