// The composition: chords, melodies, bass lines and drum patterns placed on
// the demo's bars of 2.5 s, and the mix of the voices into the finished
// 16-bit stereo track.
#pragma once

#include <cstdint>
#include <vector>

#include "tools/soundtrack/synth.h"
#include "tools/soundtrack/vorbis_writer.h"

// The track lasts as long as the demo: up to its end bar.
constexpr int64_t SoundtrackFrames = EndBar * BarSamples;
static_assert(SoundtrackFrames == DemoLength * SampleRate, "the track must end where the demo does");

// First sample of a sixteenth step, round((bar * BarLength + step *
// StepLength) * SampleRate); steps past 15 run on into the following bars.
int64_t StepSample(int bar, int step);

struct TRiser {
  int64_t Start = 0;
  int64_t End = 0;
  double Level = 0.0;
};

struct TScore {
  std::vector<TTone> Lead;      // pulse A: upper pad voice, then the melody
  std::vector<TTone> Second;    // pulse B: pad, broken chords, harmony, arpeggio
  std::vector<TTone> Bass;      // triangle
  std::vector<TDrumHit> Drums;  // in order of start
  std::vector<TRiser> Risers;
};

TScore ComposeScore();

// The finished track: SoundtrackFrames interleaved stereo frames at
// SampleRate, at about -14 LUFS with every peak under -3.5 dBFS.
std::vector<int16_t> RenderSoundtrack();

TVorbisSettings SoundtrackVorbisSettings();
