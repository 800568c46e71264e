// "8-Bit Lurvo", A minor, 96 beats a minute, one bar of the demo per bar of
// music. Its sections follow the picture: a swelling pad while the screen is
// grey, the bass when the inner pair gathers, the melody and hats when the
// outer ring closes, full drums on the beat pattern while the colours kick,
// an arpeggio while the hues jump, and a breakdown as the roots scatter.
#include "tools/soundtrack/score.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <sstream>
#include <stdexcept>
#include <string>

#include "demo/color_table.h"
#include "tools/soundtrack/master.h"

namespace {

constexpr double TargetLoudness = -14.0;  // LUFS
constexpr double PeakCeiling = 0.668;     // -3.5 dBFS: decoded noise hits overshoot by 1.5 dB
constexpr double FadeOut = 0.5;           // seconds of fade to silence at the very end
constexpr int64_t EchoDelay = 20672;      // three steps, to the sample
constexpr double EchoFeedback = 0.38;
constexpr double EchoDamping = 0.35;  // one-pole low pass in the loop
constexpr double DcCutoff = 5.0;      // Hz
static_assert(EchoDelay - 0.5 <= 3 * StepLength * SampleRate && 3 * StepLength * SampleRate < EchoDelay + 0.5,
              "the echo must come three steps later, to the sample");

struct TChord {
  int Bass;       // triangle root, A2 region
  int Pad[2];     // two pulse voices of the pad, lower first
  int Broken[4];  // chord tones for broken chords and the arpeggio, low to high
};

const TChord Am{45, {57, 64}, {57, 60, 64, 69}};
const TChord F{41, {57, 65}, {57, 60, 65, 69}};
const TChord C{48, {55, 64}, {55, 60, 64, 67}};
const TChord G{43, {55, 62}, {55, 59, 62, 67}};
const TChord Dm{50, {53, 62}, {57, 62, 65, 69}};
const TChord E{40, {56, 64}, {56, 59, 64, 68}};

// Bars 0-31 repeat the verse; bars 32-39 drive a second progression.
const TChord* const VerseChords[8] = {&Am, &F, &C, &G, &Am, &F, &Dm, &E};
const TChord* const DriveChords[8] = {&Dm, &Am, &F, &G, &Dm, &Am, &E, &E};

const TChord& ChordAt(int bar) {
  if (bar < 32) return *VerseChords[bar % 8];
  if (bar < 40) return *DriveChords[bar - 32];
  if (bar == 40) return F;
  if (bar == 41) return E;
  return Am;
}

// How a voice plays its notes.
struct TStyle {
  double Level;
  double Duty;
  TEnvelope Envelope;
  double Vibrato;
  double Swell;
  double Gap;  // steps of silence before the next note
};

const TStyle PadUpper{0.20, 0.5, {0.02, 0.0, 1.0, 0.08}, 0.003, 1.0, 0.0};
const TStyle PadLower{0.17, 0.25, {0.02, 0.0, 1.0, 0.08}, 0.003, 1.0, 0.0};
const TStyle BrokenChord{0.14, 0.5, {0.003, 0.2, 0.3, 0.04}, 0.0, 0.5, 0.25};
const TStyle Lead{0.28, 0.25, {0.004, 0.25, 0.7, 0.06}, 0.005, 0.0, 0.2};
const TStyle Harmony{0.12, 0.125, {0.004, 0.25, 0.7, 0.06}, 0.004, 0.0, 0.2};
const TStyle Arpeggio{0.2, 0.125, {0.002, 0.12, 0.35, 0.03}, 0.0, 0.35, 0.2};
const TStyle Bass{0.50, 0.0, {0.004, 0.15, 0.8, 0.03}, 0.0, 0.0, 0.3};
const TStyle BassSwell{0.50, 0.0, {0.02, 0.0, 1.0, 0.08}, 0.0, 1.0, 0.0};
const TStyle Farewell{0.24, 0.25, {0.004, 1.5, 0.3, 1.6}, 0.006, 0.0, 0.0};
const TStyle FarewellLow{0.14, 0.5, {0.01, 1.5, 0.3, 1.6}, 0.0, 0.0, 0.0};
const TStyle FarewellBass{0.45, 0.0, {0.004, 1.5, 0.4, 1.5}, 0.0, 0.0, 0.0};

TTone Play(const TStyle& style, int bar, int step, int steps, int note) {
  TTone tone;
  tone.Start = StepSample(bar, step);
  const double gap = style.Gap * (StepSample(0, 1) - StepSample(0, 0));
  tone.Gate = StepSample(bar, step + steps) - tone.Start - static_cast<int64_t>(gap);
  tone.Note = note;
  tone.Level = style.Level;
  tone.Duty = style.Duty;
  tone.Envelope = style.Envelope;
  tone.Vibrato = style.Vibrato;
  tone.Swell = style.Swell;
  return tone;
}

// "A4" -> 69, "G#4" -> 68, "Bb3" -> 58.
int ParseNote(const std::string& name) {
  static const int Letters[7] = {9, 11, 0, 2, 4, 5, 7};  // A B C D E F G
  if (name.size() < 2 || name[0] < 'A' || name[0] > 'G') throw std::logic_error("bad note " + name);
  int pitch = Letters[name[0] - 'A'];
  size_t i = 1;
  if (name[i] == '#')
    ++pitch, ++i;
  else if (name[i] == 'b')
    --pitch, ++i;
  if (i + 1 != name.size() || !std::isdigit(static_cast<unsigned char>(name[i])))
    throw std::logic_error("bad note " + name);
  return 12 * (name[i] - '0' + 1) + pitch;
}

// A melody written bar by bar: "NOTE:STEPS" tokens, "-:STEPS" for a rest,
// "|" between bars; every bar must fill its 16 steps.
void Melody(std::vector<TTone>& voice, const TStyle& style, int firstBar, const std::string& text) {
  std::istringstream tokens(text);
  std::string token;
  int bar = firstBar, step = 0;
  while (tokens >> token) {
    if (token == "|") {
      if (step != StepsPerBar) throw std::logic_error("a bar of " + std::to_string(step) + " steps");
      ++bar;
      step = 0;
      continue;
    }
    const size_t colon = token.find(':');
    if (colon == std::string::npos) throw std::logic_error("bad token " + token);
    const std::string name = token.substr(0, colon);
    const int steps = std::stoi(token.substr(colon + 1));
    if (name != "-") voice.push_back(Play(style, bar, step, steps, ParseNote(name)));
    step += steps;
  }
  if (step != StepsPerBar) throw std::logic_error("a bar of " + std::to_string(step) + " steps");
}

// A bass figure: (step, length, interval above the chord's root) per note.
struct TFigure {
  int Step, Steps, Interval;
};

void BassLine(TScore& score, const TStyle& style, int firstBar, int bars, const std::vector<TFigure>& figure) {
  for (int bar = firstBar; bar < firstBar + bars; ++bar)
    for (const TFigure& note : figure)
      score.Bass.push_back(Play(style, bar, note.Step, note.Steps, ChordAt(bar).Bass + note.Interval));
}

// The harmony under the lead: the highest tone of the chord at least a
// minor third below it, so it never rubs against the bass.
int HarmonyBelow(int note, const TChord& chord) {
  for (int below = note - 3; below > note - 12; --below)
    for (int tone : chord.Broken)
      if ((below - tone) % 12 == 0) return below;
  throw std::logic_error("no chord tone below the lead");
}

void Hit(TScore& score, EDrum kind, int bar, int step, double level) {
  score.Drums.push_back({StepSample(bar, step), kind, level});
}

void Riser(TScore& score, int fromBar, int fromStep, int toBar, double level) {
  score.Risers.push_back({StepSample(fromBar, fromStep), StepSample(toBar, 0), level});
}

// Bars 0-15: the pad swells with the pulse pair, once a bar; the bass comes
// in on the downbeat of bar 8 as the inner pair gathers.
void Intro(TScore& score) {
  for (int bar = 0; bar < 16; ++bar) {
    const TChord& chord = ChordAt(bar);
    TStyle upper = PadUpper, lower = PadLower;
    if (bar >= 8) upper.Duty = 0.25, lower.Duty = 0.125;
    score.Lead.push_back(Play(upper, bar, 0, 16, chord.Pad[1]));
    if (bar < 12) {
      score.Second.push_back(Play(lower, bar, 0, 16, chord.Pad[0]));
    } else {
      static const int Pattern[8] = {0, 2, 1, 2, 3, 2, 1, 2};
      for (int i = 0; i < 8; ++i) score.Second.push_back(Play(BrokenChord, bar, 2 * i, 2, chord.Broken[Pattern[i]]));
    }
  }
  BassLine(score, Bass, 8, 8, {{0, 6, 0}, {6, 2, 0}, {8, 4, 0}, {12, 2, 7}, {14, 2, 12}});
  Riser(score, 7, 8, 8, 0.10);
  Riser(score, 15, 0, 16, 0.12);
}

// Bars 16-31: the melody; hats first, then the drums on the beat pattern.
void Theme(TScore& score) {
  Melody(score.Lead, Lead, 16,
         "A4:4 C5:2 E5:2 A5:6 G5:2 | F5:6 E5:2 C5:8 | E5:4 G5:2 E5:2 D5:4 C5:4 | "
         "D5:6 B4:2 G4:8 | A4:4 C5:2 E5:2 A5:4 B5:2 C6:2 | A5:6 G5:2 F5:4 E5:4 | "
         "D5:4 F5:4 A5:4 G5:2 F5:2 | E5:6 D5:2 B4:4 G#4:4");
  const size_t answer = score.Lead.size();
  Melody(score.Lead, Lead, 24,
         "A4:3 C5:3 E5:2 A5:6 G5:2 | F5:3 E5:3 C5:10 | E5:3 G5:3 E5:2 D5:4 C5:4 | "
         "D5:6 B4:2 G4:8 | C6:4 B5:2 A5:2 E5:4 A5:4 | C6:6 A5:2 F5:4 A5:4 | "
         "D6:4 C6:2 A5:2 F5:4 A5:2 G5:2 | B5:6 A5:2 G#5:4 E5:4");

  for (int bar = 16; bar < 24; ++bar) {
    static const int Pattern[8] = {0, 2, 1, 2, 3, 2, 1, 2};
    for (int i = 0; i < 8; ++i)
      score.Second.push_back(Play(BrokenChord, bar, 2 * i, 2, ChordAt(bar).Broken[Pattern[i]]));
  }
  for (size_t i = answer; i < score.Lead.size(); ++i) {
    TTone tone = score.Lead[i];
    const int bar = static_cast<int>(tone.Start / BarSamples);
    tone.Note = HarmonyBelow(tone.Note, ChordAt(bar));
    tone.Level = Harmony.Level;
    tone.Duty = Harmony.Duty;
    tone.Vibrato = Harmony.Vibrato;
    score.Second.push_back(tone);
  }

  BassLine(score, Bass, 16, 8,
           {{0, 2, 0}, {2, 2, 0}, {4, 2, 12}, {6, 2, 0}, {8, 2, 0}, {10, 2, 7}, {12, 2, 12}, {14, 2, 0}});
  BassLine(score, Bass, 24, 8, {{0, 3, 0}, {3, 1, 0}, {4, 3, 12}, {7, 1, 0}, {8, 2, 0}, {10, 3, 7}, {13, 3, 12}});

  for (int bar = 16; bar < 24; ++bar)
    for (int step = 0; step < StepsPerBar; step += 2)
      Hit(score, EDrum::ClosedHat, bar, step, step % 4 == 2 ? 0.4 : 0.22);
  for (int step = 12; step < 16; ++step) Hit(score, EDrum::Snare, 23, step, 0.2 + 0.07 * (step - 12));
  Riser(score, 23, 8, 24, 0.12);

  // The snare takes the first hit at or after each backbeat, the kick the rest.
  for (int bar = 24; bar < 32; ++bar)
    for (int step = 0; step < StepsPerBar; ++step) {
      if (BeatPattern[step]) {
        bool snare = false;
        for (int backbeat : {4, 12}) {
          int first = backbeat;
          while (first < StepsPerBar && !BeatPattern[first]) ++first;
          snare = snare || first == step;
        }
        Hit(score, snare ? EDrum::Snare : EDrum::Kick, bar, step, snare ? 0.5 : 0.65);
      } else if (step % 2 == 0) {
        Hit(score, EDrum::ClosedHat, bar, step, 0.3);
      }
    }
  Riser(score, 31, 8, 32, 0.12);
}

// Bars 32-39: kick on every beat, an arpeggio in sixteenths, a new tune.
void Drive(TScore& score) {
  Melody(score.Lead, Lead, 32,
         "D5:3 F5:3 A5:2 D6:4 C6:2 A5:2 | C6:3 B5:3 A5:2 E5:6 A5:2 | "
         "A5:3 G5:3 F5:2 C6:6 A5:2 | B5:3 A5:3 G5:2 D5:4 G5:4 | "
         "D6:3 C6:3 A5:2 F5:4 A5:4 | E6:3 D6:3 C6:2 A5:6 C6:2 | "
         "B5:6 G#5:2 E5:4 B5:4 | G#5:4 B5:4 E6:8");
  static const int Pattern[16] = {0, 1, 2, 3, 2, 1, 2, 3, 0, 1, 2, 3, 2, 1, 2, 3};
  for (int bar = 32; bar < 40; ++bar)
    for (int step = 0; step < StepsPerBar; ++step)
      score.Second.push_back(Play(Arpeggio, bar, step, 1, ChordAt(bar).Broken[Pattern[step]]));
  BassLine(score, Bass, 32, 8,
           {{0, 2, 0}, {2, 2, 12}, {4, 2, 0}, {6, 2, 12}, {8, 2, 0}, {10, 2, 12}, {12, 2, 0}, {14, 2, 12}});

  Hit(score, EDrum::Crash, 32, 0, 0.25);
  for (int bar = 32; bar < 40; ++bar)
    for (int step = 0; step < StepsPerBar; ++step) {
      if (step % 4 == 0) Hit(score, EDrum::Kick, bar, step, 0.65);
      if (step == 4 || step == 12) Hit(score, EDrum::Snare, bar, step, 0.5);
      if (step % 4 == 2) Hit(score, EDrum::OpenHat, bar, step, 0.25);
      if (step % 2 == 1) {
        if (bar == 39 && step >= 13)
          Hit(score, EDrum::Snare, bar, step, 0.3 + 0.08 * (step - 13));
        else
          Hit(score, EDrum::ClosedHat, bar, step, 0.18);
      }
    }
  Riser(score, 39, 8, 40, 0.12);
}

// Bars 40-43: drums out, pad and bass swell again, the tune falls to A and
// everything has died away before 110 s.
void Ending(TScore& score) {
  Hit(score, EDrum::Kick, 40, 0, 0.65);
  Hit(score, EDrum::Crash, 40, 0, 0.3);
  Melody(score.Lead, Lead, 40, "C6:8 A5:8 | B5:8 G#5:8");
  for (int bar = 40; bar < 42; ++bar) {
    score.Second.push_back(Play(PadLower, bar, 0, 16, ChordAt(bar).Pad[0]));
    score.Bass.push_back(Play(BassSwell, bar, 0, 16, ChordAt(bar).Bass));
  }
  score.Lead.push_back(Play(Farewell, 42, 0, 16, 81));
  score.Second.push_back(Play(FarewellLow, 42, 0, 16, 72));
  score.Bass.push_back(Play(FarewellBass, 42, 0, 16, Am.Bass));
}

// A mono voice into the stereo bus, panned with constant power, with a
// share sent to the echo.
void MixIn(std::vector<float>& left, std::vector<float>& right, std::vector<float>& send,
           const std::vector<float>& voice, double pan, double echo) {
  const float gainLeft = static_cast<float>(std::sqrt(0.5 * (1.0 - pan)));
  const float gainRight = static_cast<float>(std::sqrt(0.5 * (1.0 + pan)));
  const float gainSend = static_cast<float>(echo);
  for (size_t i = 0; i < voice.size(); ++i) {
    left[i] += gainLeft * voice[i];
    right[i] += gainRight * voice[i];
    send[i] += gainSend * voice[i];
  }
}

// Echoes three steps apart, alternating left and right, darker each time.
void AddEcho(std::vector<float>& left, std::vector<float>& right, const std::vector<float>& send) {
  const size_t count = send.size();
  std::vector<float> first(count, 0.0f), second(count, 0.0f);
  double damped = 0.0;
  for (size_t i = EchoDelay; i < count; ++i) {
    damped += EchoDamping * (send[i - EchoDelay] + EchoFeedback * second[i - EchoDelay] - damped);
    first[i] = static_cast<float>(damped);
    second[i] = static_cast<float>(EchoFeedback * first[i - EchoDelay]);
  }
  for (size_t i = 0; i < count; ++i) {
    left[i] += first[i];
    right[i] += second[i];
  }
}

void RemoveDc(std::vector<float>& channel) {
  const double pole = 1.0 - 6.283185307179586 * DcCutoff / SampleRate;
  double previousIn = 0.0, previousOut = 0.0;
  for (float& sample : channel) {
    const double out = sample - previousIn + pole * previousOut;
    previousIn = sample;
    previousOut = out;
    sample = static_cast<float>(out);
  }
}

double DecibelsToGain(double decibels) { return std::pow(10.0, decibels / 20.0); }

}  // namespace

int64_t StepSample(int bar, int step) { return std::llround((bar * BarLength + step * StepLength) * SampleRate); }

TScore ComposeScore() {
  TScore score;
  Intro(score);
  Theme(score);
  Drive(score);
  Ending(score);
  std::stable_sort(score.Drums.begin(), score.Drums.end(),
                   [](const TDrumHit& a, const TDrumHit& b) { return a.Start < b.Start; });
  return score;
}

std::vector<int16_t> RenderSoundtrack() {
  const TScore score = ComposeScore();
  const size_t frames = static_cast<size_t>(SoundtrackFrames);
  std::vector<float> left(frames, 0.0f), right(frames, 0.0f), send(frames, 0.0f), voice(frames);
  TNoise noise;

  auto mix = [&](double pan, double echo, auto render) {
    std::fill(voice.begin(), voice.end(), 0.0f);
    render();
    MixIn(left, right, send, voice, pan, echo);
  };
  mix(-0.25, 0.30, [&] {
    for (const TTone& tone : score.Lead) AddPulse(voice, tone);
  });
  mix(0.30, 0.22, [&] {
    for (const TTone& tone : score.Second) AddPulse(voice, tone);
  });
  mix(0.0, 0.0, [&] {
    for (const TTone& tone : score.Bass) AddTriangle(voice, tone);
  });
  mix(0.0, 0.0, [&] {
    for (const TDrumHit& hit : score.Drums)
      if (hit.Kind == EDrum::Kick || hit.Kind == EDrum::Snare) AddDrum(voice, hit, noise);
    for (const TRiser& riser : score.Risers) AddRiser(voice, riser.Start, riser.End, riser.Level, noise);
  });
  mix(0.35, 0.05, [&] {
    for (const TDrumHit& hit : score.Drums)
      if (hit.Kind != EDrum::Kick && hit.Kind != EDrum::Snare) AddDrum(voice, hit, noise);
  });
  voice.clear();
  voice.shrink_to_fit();
  AddEcho(left, right, send);
  send.clear();
  send.shrink_to_fit();
  RemoveDc(left);
  RemoveDc(right);

  // Limiting lowers the loudness a little, so the gain is measured twice.
  double gain = DecibelsToGain(TargetLoudness - IntegratedLoudness(left, right));
  {
    std::vector<float> trialLeft = left, trialRight = right;
    ApplyGainAndLimit(trialLeft, trialRight, gain, PeakCeiling);
    gain *= DecibelsToGain(TargetLoudness - IntegratedLoudness(trialLeft, trialRight));
  }
  // Rounded so that a last-bit difference in a maths library cannot reach the file.
  gain = std::round(gain * 4096.0) / 4096.0;
  ApplyGainAndLimit(left, right, gain, PeakCeiling);

  const size_t fade = static_cast<size_t>(FadeOut * SampleRate);
  std::vector<int16_t> samples(2 * frames);
  for (size_t i = 0; i < frames; ++i) {
    const double fadeGain = i + fade >= frames ? static_cast<double>(frames - i) / fade : 1.0;
    for (int c = 0; c < 2; ++c) {
      const double value = (c == 0 ? left[i] : right[i]) * fadeGain * 32767.0;
      samples[2 * i + c] = static_cast<int16_t>(std::clamp(std::floor(value + 0.5), -32767.0, 32767.0));
    }
  }
  return samples;
}

TVorbisSettings SoundtrackVorbisSettings() {
  TVorbisSettings settings;
  settings.Comments = {"TITLE=Zembrane Lurvo"};
  return settings;
}
