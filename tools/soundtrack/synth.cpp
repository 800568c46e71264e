// Voices of the soundtrack, one note at a time: PolyBLEP pulses, a triangle,
// the LFSR drum kit and the noise riser.
#include "tools/soundtrack/synth.h"

#include <algorithm>
#include <cmath>

namespace {

// Every phase in this file is counted in turns (0 to 1), and TwoPi turns it into radians only
// inside Sine.
constexpr double TwoPi = 6.283185307179586;
// Every drum starts with this ramp, so even a hit on a loud sample does not click.
constexpr double DrumAttack = 0.0005;
// Vibrato wobbles 5.5 times a second, begins 0.18 s into the note and reaches full depth 0.25 s
// after that.
constexpr double VibratoRate = 5.5;
constexpr double VibratoDelay = 0.18;
constexpr double VibratoFadeIn = 0.25;

// 2^(k/12), k = 0..11.
constexpr double SemitoneRatios[12] = {
    1.0,
    1.0594630943592953,
    1.122462048309373,
    1.189207115002721,
    1.2599210498948732,
    1.3348398541700344,
    1.4142135623730951,
    1.4983070768766815,
    1.5874010519681994,
    1.681792830507429,
    1.7817974362806785,
    1.887748625363387,
};

double Seconds(int64_t samples) { return static_cast<double>(samples) / SampleRate; }

// The correction that takes the corner out of a unit step at phase 0 for
// an oscillator advancing dt per sample.
double PolyBlep(double phase, double dt) {
  // Just after the step (phase below dt) the correction runs from -1 up to 0, and just before it
  // from 0 up to 1, so the jump of 2 in the naive wave is spread over the two samples around it;
  // elsewhere it adds nothing.
  if (phase < dt) {
    const double x = phase / dt;
    return x + x - x * x - 1.0;
  }
  if (phase > 1.0 - dt) {
    const double x = (phase - 1.0) / dt;
    return x * x + x + x + 1.0;
  }
  return 0.0;
}

// Subtracts one turn at most, so it needs phase below 2, which holds while a step stays under one
// turn per sample.
double Wrap(double phase) { return phase >= 1.0 ? phase - 1.0 : phase; }

// Phase 0 gives +1, 0.5 gives -1, and 0.75 gives 0 while rising.
double Triangle(double phase) { return 4.0 * std::abs(phase - 0.5) - 1.0; }

// (1 - t / length)^power inside the length, 0 after it.
double Fall(double t, double length, int power) {
  // Example: t = 0.035 within a length of 0.07 with power 2 gives 0.5 squared, 0.25.
  if (t >= length) return 0.0;
  const double x = 1.0 - t / length;
  double result = 1.0;
  for (int i = 0; i < power; ++i) result *= x;
  return result;
}

double Rise(double t, double length) { return t < length ? t / length : 1.0; }

// Example with Lead's envelope {0.004, 0.25, 0.7}: at t = 0.129 s the decay is 0.125 s in, x =
// 0.5, and the level is 0.7 + 0.3 * 0.25 = 0.775.
double Held(const TEnvelope& envelope, double t) {
  if (t < envelope.Attack) return t / envelope.Attack;
  const double decayed = t - envelope.Attack;
  if (decayed < envelope.Decay) {
    const double x = 1.0 - decayed / envelope.Decay;
    return envelope.Sustain + (1.0 - envelope.Sustain) * x * x;
  }
  return envelope.Sustain;
}

// The release starts from whatever level the note had reached at the gate, so a note cut off
// during its attack or decay fades from there rather than jumping to the sustain level.
double EnvelopeAt(const TTone& tone, int64_t i) {
  if (i < tone.Gate) return Held(tone.Envelope, Seconds(i));
  return Held(tone.Envelope, Seconds(tone.Gate)) * Fall(Seconds(i - tone.Gate), tone.Envelope.Release, 2);
}

double VibratoAt(const TTone& tone, int64_t i) {
  const double t = Seconds(i) - VibratoDelay;
  if (tone.Vibrato == 0.0 || t <= 0.0) return 0.0;
  return tone.Vibrato * Rise(t, VibratoFadeIn) * Sine(VibratoRate * t);
}

// The swell is read at the absolute sample, so it follows the bar grid and not the note's start.
// Swell 0 leaves a factor of 1, and Swell 0.5 on a downbeat (BarSwell near 0) halves the note.
double Gain(const TTone& tone, int64_t i) {
  const double swell = 1.0 - tone.Swell + tone.Swell * BarSwell(tone.Start + i);
  return tone.Level * swell * EnvelopeAt(tone, i);
}

// Samples of a note that fit in the buffer.
int64_t Span(const std::vector<float>& out, int64_t start, int64_t length) {
  // Clips the note at the end of the buffer, and gives 0 when it starts past the end.
  return std::max<int64_t>(0, std::min<int64_t>(length, static_cast<int64_t>(out.size()) - start));
}

}  // namespace

// The wave's symmetries fold the phase into a quarter turn either side of zero, where the series
// is accurate. Example: 0.3 turns folds to 0.2, since sin(pi - a) = sin a.
double Sine(double turns) {
  double x = turns - std::floor(turns);
  if (x > 0.5) x -= 1.0;
  if (x > 0.25)
    x = 0.5 - x;
  else if (x < -0.25)
    x = -0.5 - x;
  const double a = TwoPi * x;
  const double a2 = a * a;
  // Taylor series to a^13: error below 1e-9 on [-pi/2, pi/2].
  double sum = 1.0 / 6227020800.0;
  sum = sum * a2 - 1.0 / 39916800.0;
  sum = sum * a2 + 1.0 / 362880.0;
  sum = sum * a2 - 1.0 / 5040.0;
  sum = sum * a2 + 1.0 / 120.0;
  sum = sum * a2 - 1.0 / 6.0;
  sum = sum * a2 + 1.0;
  return sum * a;
}

double NoteFrequency(int note) {
  int offset = note - 69;
  double frequency = 440.0;
  while (offset < 0) {
    offset += 12;
    frequency *= 0.5;
  }
  while (offset >= 12) {
    offset -= 12;
    frequency *= 2.0;
  }
  return frequency * SemitoneRatios[offset];
}

double BarSwell(int64_t sample) {
  const double phase = static_cast<double>(sample % BarSamples) / BarSamples;
  // cos(x) = sin(x + 90 degrees)
  return 0.5 - 0.5 * Sine(phase + 5.0 / 360.0 + 0.25);
}

// The release is rounded up to whole samples.
int64_t ToneLength(const TTone& tone) {
  return tone.Gate + static_cast<int64_t>(std::ceil(tone.Envelope.Release * SampleRate));
}

// Each note starts its own phase at 0, on the rising edge.
void AddPulse(std::vector<float>& out, const TTone& tone) {
  const int64_t length = Span(out, tone.Start, ToneLength(tone));
  const double step = NoteFrequency(tone.Note) / SampleRate;
  const double duty = tone.Duty;
  // Centres the wave: a narrow pulse would otherwise carry a large offset.
  const double mean = 2.0 * duty - 1.0;
  double phase = 0.0;
  for (int64_t i = 0; i < length; ++i) {
    // Vibrato changes the step each sample, and the same step is passed to both corrections.
    const double dt = step * (1.0 + VibratoAt(tone, i));
    const double naive = phase < duty ? 1.0 : -1.0;
    // The second correction shifts the phase so the falling edge at duty lands on zero, and it is
    // subtracted because that step goes down.
    const double wave = naive + PolyBlep(phase, dt) - PolyBlep(Wrap(phase + 1.0 - duty), dt) - mean;
    out[tone.Start + i] += static_cast<float>(Gain(tone, i) * wave);
    phase = Wrap(phase + dt);
  }
}

void AddTriangle(std::vector<float>& out, const TTone& tone) {
  const int64_t length = Span(out, tone.Start, ToneLength(tone));
  const double step = NoteFrequency(tone.Note) / SampleRate;
  // Starts on a zero crossing, rising.
  double phase = 0.75;
  for (int64_t i = 0; i < length; ++i) {
    out[tone.Start + i] += static_cast<float>(Gain(tone, i) * Triangle(phase));
    phase = Wrap(phase + step * (1.0 + VibratoAt(tone, i)));
  }
}

// Kick 13230 samples (0.3 s), snare 8820, closed hat 2205, open hat 11025, crash 105840 (2.4 s).
int64_t DrumLength(EDrum kind) {
  switch (kind) {
    case EDrum::Kick: return SampleRate * 3 / 10;
    case EDrum::Snare: return SampleRate / 5;
    case EDrum::ClosedHat: return SampleRate / 20;
    case EDrum::OpenHat: return SampleRate / 4;
    case EDrum::Crash: return SampleRate * 12 / 5;
  }
  return 0;
}

void AddDrum(std::vector<float>& out, const TDrumHit& hit, TNoise& noise) {
  const int64_t length = Span(out, hit.Start, DrumLength(hit.Kind));
  const double duration = Seconds(DrumLength(hit.Kind));
  double phase = 0.75;
  double clock = 0.0;
  // Starting from the current output makes the first hiss sample 0.
  double previous = noise.Output();
  for (int64_t i = 0; i < length; ++i) {
    const double t = Seconds(i);
    double value = 0.0;
    switch (hit.Kind) {
      case EDrum::Kick: {
        // A triangle whose pitch drops fast, with a click of noise on top.
        const double sweep = Fall(t, 0.07, 2);
        value = Fall(t, duration, 3) * Triangle(phase) + 0.6 * Fall(t, 0.01, 2) * noise.Output();
        // The kick's pitch falls from 180 Hz to 52 Hz over the first 70 ms.
        phase = Wrap(phase + (52.0 + 128.0 * sweep) / SampleRate);
        noise.Step();
        break;
      }
      case EDrum::Snare: {
        const double body = 0.6 * Fall(t, 0.07, 2) * Triangle(phase);
        value = 0.8 * Fall(t, duration, 3) * noise.Output() + body;
        phase = Wrap(phase + (140.0 + 45.0 * Fall(t, 0.05, 1)) / SampleRate);
        // A slower noise clock: grainier, lower than the hats.
        clock += 15000.0 / SampleRate;
        // About 0.34 of a step per sample, so the register moves roughly every third sample.
        while (clock >= 1.0) {
          noise.Step();
          clock -= 1.0;
        }
        break;
      }
      case EDrum::ClosedHat:
      case EDrum::OpenHat:
      case EDrum::Crash: {
        // The first difference leaves only the hiss at the top.
        const double current = noise.Output();
        const double hiss = 0.5 * (current - previous);
        previous = current;
        // A higher power dies away faster, which makes the closed hat the shortest.
        const int power = hit.Kind == EDrum::ClosedHat ? 4 : hit.Kind == EDrum::OpenHat ? 2 : 3;
        value = Fall(t, duration, power) * hiss;
        noise.Step();
        break;
      }
    }
    out[hit.Start + i] += static_cast<float>(hit.Level * Rise(t, DrumAttack) * value);
  }
}

void AddRiser(std::vector<float>& out, int64_t start, int64_t end, double level, TNoise& noise) {
  const int64_t length = Span(out, start, end - start);
  const double duration = Seconds(end - start);
  constexpr double Tail = 0.01;
  double clock = 0.0;
  for (int64_t i = 0; i < length; ++i) {
    const double t = Seconds(i);
    const double progress = t / duration;
    // The level is cut to zero over the last 10 ms. Example: 5 ms before the end, stop is 0.5.
    const double stop = std::min(1.0, (duration - t) / Tail);
    out[start + i] += static_cast<float>(level * progress * progress * stop * noise.Output());
    // The noise clock climbs from 1500 to 41500 register steps a second as progress goes from 0 to
    // 1.
    clock += (1500.0 + 40000.0 * progress * progress) / SampleRate;
    while (clock >= 1.0) {
      noise.Step();
      clock -= 1.0;
    }
  }
}
