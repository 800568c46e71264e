// The soundtrack's voices: band-limited pulse waves, a triangle, and drums
// built on a 15-bit noise LFSR. Each note is rendered on its own, with its
// own envelope, and added into a mono float buffer. The sample loops call no
// maths library, so the output depends on IEEE arithmetic alone.
#pragma once

#include <cstdint>
#include <vector>

#include "demo/timeline.h"

constexpr int SampleRate = 44100;
// The demo's bar in samples: 110250.
constexpr int64_t BarSamples = static_cast<int64_t>(BarLength * SampleRate);
static_assert(BarSamples == BarLength * SampleRate, "the bar must be a whole number of samples");

// sin(2 pi turns), from a polynomial.
double Sine(double turns);
// Equal-tempered pitch of a MIDI note number (69 = A4 = 440 Hz).
double NoteFrequency(int note);
// The bar-long swell of the pulse pair, 0.5 - 0.5 cos(360 f + 5) with f the
// bar phase of the sample: near 0 on every downbeat, 1 just before mid-bar.
double BarSwell(int64_t sample);

// Seconds; linear attack, quadratic fall to the sustain level, quadratic
// release after the gate.
struct TEnvelope {
  double Attack = 0.005;
  double Decay = 0.1;
  double Sustain = 1.0;
  double Release = 0.05;
};

struct TTone {
  int64_t Start = 0;  // first sample
  int64_t Gate = 0;   // samples the note is held, release not counted
  int Note = 69;
  double Level = 1.0;
  double Duty = 0.5;  // pulse voices only: 0.125, 0.25 or 0.5
  TEnvelope Envelope;
  double Vibrato = 0.0;  // depth as a fraction of the frequency
  double Swell = 0.0;    // how deep BarSwell shapes the note, 0 to 1
};

// Samples a tone sounds, release included.
int64_t ToneLength(const TTone& tone);

void AddPulse(std::vector<float>& out, const TTone& tone);
void AddTriangle(std::vector<float>& out, const TTone& tone);

// The noise channel's shift register, as on the old sound chips: 15 bits,
// feedback from bits 0 and 1.
class TNoise {
 public:
  // +1 or -1.
  double Output() const { return (State & 1) ? -1.0 : 1.0; }
  void Step() {
    const uint16_t feedback = (State ^ (State >> 1)) & 1;
    State = static_cast<uint16_t>((State >> 1) | (feedback << 14));
  }

 private:
  uint16_t State = 1;
};

enum class EDrum { Kick, Snare, ClosedHat, OpenHat, Crash };

struct TDrumHit {
  int64_t Start = 0;
  EDrum Kind = EDrum::Kick;
  double Level = 1.0;
};

int64_t DrumLength(EDrum kind);
// The noise register runs on from hit to hit, so no two hits sound alike.
void AddDrum(std::vector<float>& out, const TDrumHit& hit, TNoise& noise);
// Noise whose clock and level climb from start to end, then stop short.
void AddRiser(std::vector<float>& out, int64_t start, int64_t end, double level, TNoise& noise);
