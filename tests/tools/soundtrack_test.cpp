// The soundtrack's voices, score and master stage, checked in memory.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <set>
#include <vector>

#include "demo/color_table.h"
#include "tools/soundtrack/master.h"
#include "tools/soundtrack/score.h"
#include "tools/soundtrack/synth.h"

namespace {

constexpr double Pi = 3.14159265358979323846;

// Amplitude of the component at `frequency`, through a Hann window.
double ComponentAmplitude(const std::vector<float>& x, double frequency, size_t from, size_t count) {
  double re = 0, im = 0, weights = 0;
  for (size_t i = 0; i < count; ++i) {
    const double w = 0.5 - 0.5 * std::cos(2 * Pi * i / count);
    const double angle = 2 * Pi * frequency * i / SampleRate;
    re += w * x[from + i] * std::cos(angle);
    im += w * x[from + i] * std::sin(angle);
    weights += w;
  }
  return 2 * std::hypot(re, im) / weights;
}

TTone HeldTone(int note, double duty, int64_t gate) {
  TTone tone;
  tone.Note = note;
  tone.Duty = duty;
  tone.Gate = gate;
  tone.Envelope = {0.005, 0.0, 1.0, 0.05};
  return tone;
}

TEST(Synth, PulseHarmonicsAboveNyquistDoNotFoldBack) {
  struct TCase {
    int Note;
    double Duty;
  };
  // High notes, where a naive pulse folds its harmonics back at -20 dB.
  for (const TCase& c : {TCase{96, 0.125}, TCase{88, 0.25}, TCase{100, 0.5}}) {
    // The buffer holds two seconds of output while the tone is gated for one; the measurement
    // starts 4410 samples in, after the attack.
    std::vector<float> out(2 * SampleRate, 0.0f);
    AddPulse(out, HeldTone(c.Note, c.Duty, SampleRate));
    const double f0 = NoteFrequency(c.Note);
    const double fundamental = ComponentAmplitude(out, f0, 4410, 32768);
    double worst = -300;
    for (int k = 2; k < 200; ++k) {
      const double harmonic = k * f0;
      if (harmonic < SampleRate / 2.0) continue;
      // A harmonic above Nyquist is wrapped modulo the rate and mirrored if it lands above half
      // the rate. At a 44100 Hz rate, for example, 50000 Hz folds to 5900 Hz.
      double folded = std::fmod(harmonic, double(SampleRate));
      if (folded > SampleRate / 2.0) folded = SampleRate - folded;
      // Aliases below 100 Hz or above 12 kHz are not measured.
      if (folded < 100 || folded > 12000) continue;
      worst = std::max(worst, 20 * std::log10(ComponentAmplitude(out, folded, 4410, 32768) / fundamental));
    }
    // Every measured alias must be more than 40 dB below the fundamental.
    EXPECT_LT(worst, -40.0) << "note " << c.Note << " duty " << c.Duty;
  }
}

TEST(Synth, EveryVoiceStartsAndEndsAtSilence) {
  constexpr int64_t Start = 100;
  const auto expectSilentEdges = [](const char* name, int64_t length,
                                    const std::function<void(std::vector<float>&)>& render) {
    // The buffer leaves 100 samples before the voice and 100 after its length, and these must stay
    // exactly zero.
    std::vector<float> out(Start + length + 100, 0.0f);
    render(out);
    double peak = 0;
    for (float v : out) peak = std::max(peak, double(std::abs(v)));
    // A peak above 0.1 shows the voice actually sounded, so the silence checks below are not
    // trivially met.
    ASSERT_GT(peak, 0.1) << name;
    for (int64_t i = 0; i < Start; ++i) ASSERT_EQ(out[i], 0.0f) << name;
    // The first and last sample of the voice must be under 1% of its peak, or the voice would
    // start or stop with a step.
    EXPECT_LT(std::abs(out[Start]), 0.01 * peak) << name << " clicks on";
    EXPECT_LT(std::abs(out[Start + length - 1]), 0.01 * peak) << name << " clicks off";
    for (size_t i = Start + length; i < out.size(); ++i) ASSERT_EQ(out[i], 0.0f) << name;
  };

  TTone pulse = HeldTone(69, 0.25, 5000);
  pulse.Start = Start;
  expectSilentEdges("pulse", ToneLength(pulse), [&](std::vector<float>& o) { AddPulse(o, pulse); });
  TTone triangle = HeldTone(45, 0.5, 5000);
  triangle.Start = Start;
  expectSilentEdges("triangle", ToneLength(triangle), [&](std::vector<float>& o) { AddTriangle(o, triangle); });

  const struct {
    const char* Name;
    EDrum Drum;
  } drums[] = {{"kick", EDrum::Kick}, {"snare", EDrum::Snare}, {"open hat", EDrum::OpenHat}, {"crash", EDrum::Crash}};
  for (const auto& d : drums)
    expectSilentEdges(d.Name, DrumLength(d.Drum), [&](std::vector<float>& o) {
      // Each drum starts from a fresh noise register.
      TNoise noise;
      AddDrum(o, {Start, d.Drum, 1.0}, noise);
    });
}

TEST(Synth, NoiseRegisterRunsThroughEveryNonZeroState) {
  TNoise noise;
  std::vector<double> first;
  for (int i = 0; i < 100; ++i) {
    first.push_back(noise.Output());
    noise.Step();
  }
  // At this point the register has advanced 100 steps, so period counts steps from its starting
  // state. Each miss advances the register one more step, until the 100 outputs recorded first
  // appear again.
  int period = 100;
  // A maximal 15-bit register repeats after 32767 steps and not before.
  for (; period < 40000; ++period) {
    bool same = true;
    TNoise probe = noise;
    for (double value : first) {
      if (probe.Output() != value) {
        same = false;
        break;
      }
      probe.Step();
    }
    if (same) break;
    noise.Step();
  }
  EXPECT_EQ(period, 32767);
}

TEST(Score, SectionsEnterOnTheirBars) {
  const TScore score = ComposeScore();
  // Starting each search at SoundtrackFrames, past the end, lets std::min find the earliest start.
  int64_t firstBass = SoundtrackFrames, firstDrum = SoundtrackFrames, firstMelody = SoundtrackFrames;
  for (const TTone& tone : score.Bass) firstBass = std::min(firstBass, tone.Start);
  for (const TDrumHit& hit : score.Drums) firstDrum = std::min(firstDrum, hit.Start);
  // The pad swells with the bar; the melody's notes do not.
  for (const TTone& tone : score.Lead)
    if (tone.Swell == 0.0) firstMelody = std::min(firstMelody, tone.Start);
  // The bass enters at bar 8, and the drums and melody at bar 16.
  EXPECT_EQ(firstBass, StepSample(8, 0));
  EXPECT_EQ(firstDrum, StepSample(16, 0));
  EXPECT_EQ(firstMelody, StepSample(16, 0));
  for (const TTone& tone : score.Lead) {
    // Before bar 8, every lead tone must be a swelling pad tone.
    if (tone.Start < StepSample(8, 0)) {
      EXPECT_EQ(tone.Swell, 1.0);
    }
  }
}

// Steps of a bar on which a drum of the given kinds starts.
std::set<int> StepsOf(const TScore& score, int bar, std::initializer_list<EDrum> kinds) {
  std::set<int> steps;
  for (const TDrumHit& hit : score.Drums) {
    // Hits of other kinds are skipped; for a hit of a listed kind, the step whose sample it starts
    // on is recorded.
    if (std::find(kinds.begin(), kinds.end(), hit.Kind) == kinds.end()) continue;
    for (int step = 0; step < StepsPerBar; ++step)
      if (hit.Start == StepSample(bar, step)) steps.insert(step);
  }
  return steps;
}

TEST(Score, DrumsHitTheBeatPatternThenEveryBeat) {
  const TScore score = ComposeScore();
  std::set<int> pattern;
  for (int step = 0; step < StepsPerBar; ++step)
    if (BeatPattern[step]) pattern.insert(step);
  for (int bar = 24; bar < 32; ++bar)
    EXPECT_EQ(StepsOf(score, bar, {EDrum::Kick, EDrum::Snare}), pattern) << "bar " << bar;
  for (int bar = 32; bar < 40; ++bar)
    EXPECT_EQ(StepsOf(score, bar, {EDrum::Kick}), (std::set<int>{0, 4, 8, 12})) << "bar " << bar;
  for (const TDrumHit& hit : score.Drums) {
    // The bar comes from whole bars of samples, and the hit must start exactly on one of that
    // bar's steps.
    const int bar = static_cast<int>(hit.Start / BarSamples);
    bool onStep = false;
    for (int step = 0; step < StepsPerBar; ++step) onStep = onStep || hit.Start == StepSample(bar, step);
    EXPECT_TRUE(onStep) << "a drum off the steps at sample " << hit.Start;
  }
}

TEST(Score, EveryNoteEndsBeforeTheDemoDoes) {
  const TScore score = ComposeScore();
  for (const std::vector<TTone>* voice : {&score.Lead, &score.Second, &score.Bass})
    for (const TTone& tone : *voice) EXPECT_LE(tone.Start + ToneLength(tone), SoundtrackFrames);
  for (const TDrumHit& hit : score.Drums) EXPECT_LE(hit.Start + DrumLength(hit.Kind), SoundtrackFrames);
}

class Render : public testing::Test {
 protected:
  // The soundtrack is rendered once for all Render tests.
  static void SetUpTestSuite() { Track = new std::vector<int16_t>(RenderSoundtrack()); }
  static void TearDownTestSuite() {
    delete Track;
    Track = nullptr;
  }
  // Gives the RMS of both channels together over frames [from, from + count); the index is doubled
  // because samples are interleaved.
  static double Rms(int64_t from, int64_t count) {
    double sum = 0;
    for (int64_t i = 2 * from; i < 2 * (from + count); ++i) sum += double((*Track)[i]) * (*Track)[i];
    return std::sqrt(sum / (2 * count));
  }
  static std::vector<int16_t>* Track;
};
std::vector<int16_t>* Render::Track = nullptr;

TEST_F(Render, LastsExactly44BarsAndEndsInSilence) {
  ASSERT_EQ(Track->size(), size_t(2 * SoundtrackFrames));
  const int64_t tail = SampleRate / 10;
  int peak = 0;
  // The last 0.1 s is checked, which is two samples per frame.
  for (size_t i = Track->size() - 2 * tail; i < Track->size(); ++i) peak = std::max(peak, std::abs(int((*Track)[i])));
  // 33 / 32768 is 20·log10 ≈ -59.9 dBFS.
  EXPECT_LT(peak, 33) << "louder than -60 dBFS in the last 0.1 s";
}

TEST_F(Render, IntroSwellsWithThePulsePairOnceABar) {
  // Bars 1-6: only the pad sounds; its level must follow the bar swell.
  const int64_t window = BarSamples / 32;
  std::vector<double> level, swell;
  for (int64_t w = BarSamples / window; w < 7 * BarSamples / window; ++w) {
    level.push_back(Rms(w * window, window));
    swell.push_back(BarSwell(w * window + window / 2));
  }
  double meanLevel = 0, meanSwell = 0;
  for (size_t i = 0; i < level.size(); ++i) meanLevel += level[i] / level.size(), meanSwell += swell[i] / swell.size();
  double cross = 0, levelSquares = 0, swellSquares = 0;
  for (size_t i = 0; i < level.size(); ++i) {
    cross += (level[i] - meanLevel) * (swell[i] - meanSwell);
    levelSquares += (level[i] - meanLevel) * (level[i] - meanLevel);
    swellSquares += (swell[i] - meanSwell) * (swell[i] - meanSwell);
  }
  // The Pearson correlation of level with swell must exceed 0.95.
  EXPECT_GT(cross / std::sqrt(levelSquares * swellSquares), 0.95);
}

TEST(Master, IntegratedLoudnessOfSteadySines) {
  struct TCase {
    double Amplitude;
    double SilentSeconds;  // after the tone: the gates must leave it out
    double Expected;
  };
  // A 997 Hz sine in both channels reads as its level in dBFS.
  for (const TCase& c : {TCase{0.1, 0, -20.0}, TCase{0.1, 10, -20.0}, TCase{0.05, 0, -26.02}}) {
    const size_t tone = 10 * SampleRate, total = tone + size_t(c.SilentSeconds * SampleRate);
    std::vector<float> left(total, 0.0f);
    for (size_t i = 0; i < tone; ++i) left[i] = float(c.Amplitude * std::sin(2 * Pi * 997.0 * i / SampleRate));
    EXPECT_NEAR(IntegratedLoudness(left, left), c.Expected, 0.1) << c.Amplitude << " " << c.SilentSeconds;
  }
  const std::vector<float> silence(5 * SampleRate, 0.0f);
  // All-silent input has no energy, so its loudness is -infinity.
  EXPECT_TRUE(std::isinf(IntegratedLoudness(silence, silence)));
}

TEST(Master, LimiterHoldsTheCeilingAndLeavesQuietPartsAlone) {
  std::vector<float> left(2 * SampleRate), right(2 * SampleRate);
  for (size_t i = 0; i < left.size(); ++i) {
    // The base level of 0.2 becomes 0.3 after the 1.5 gain, below the 0.7 ceiling. The 2000-sample
    // burst at 2.0 would reach 3.0 and must be limited.
    const double level = (i >= SampleRate / 2 && i < SampleRate / 2 + 2000) ? 2.0 : 0.2;
    left[i] = float(level * std::sin(2 * Pi * 220.0 * i / SampleRate));
    // The right channel is the inverse of the left, so both signs of the ceiling are tested at
    // once.
    right[i] = -left[i];
  }
  const std::vector<float> original = left;
  ApplyGainAndLimit(left, right, 1.5, 0.7);
  for (size_t i = 0; i < left.size(); ++i) {
    // The 1e-6 allows for float rounding at the ceiling.
    ASSERT_LE(std::abs(left[i]), 0.7f + 1e-6f) << i;
    ASSERT_LE(std::abs(right[i]), 0.7f + 1e-6f) << i;
  }
  // Well before the burst and long after it: only the gain.
  for (size_t i : {size_t(1000), size_t(SampleRate / 4), size_t(SampleRate + SampleRate / 2)})
    EXPECT_NEAR(left[i], 1.5f * original[i], 1e-4f) << i;
}

}  // namespace
