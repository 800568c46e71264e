// Which music frames an audio output is handed, so that what is heard at
// clock time t is the music at t, as one continuous stream. The output says
// when each buffer will be heard, and a steady line is drawn through what it
// says (platform/sound/output_clock.h, where the words line, shift, move and
// bend are defined); the music is placed on the line once, and then runs on
// without a seam. A slow difference between the line and the music is taken
// up by a bend; only a shift of the line moves the music, once, at once,
// with a short crossfade.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/sound/music.h"
#include "platform/sound/output_clock.h"

class TClockedPlayback {
 public:
  explicit TClockedPlayback(const TDecodedMusic& music);

  // Music time 0 is heard at this clock reading, in seconds. Until then the
  // output is silent.
  void Start(double clockSeconds);
  // Fills frames interleaved frames of output, asked for at clock reading
  // asked, whose first frame, the output says, is heard at clock reading
  // heardAt. Frames past what is decoded, and past the end, are silence.
  void Fill(int16_t* out, size_t frames, double heardAt, double asked);

  int Moves() const { return MoveCount; }
  // The rate's bend now: 0.001 plays 0.1 % fast.
  double Bend() const { return Correction; }

  // The length of a crossfade: long enough that a move is no click
  // (tests/platform/sound/playback_test.cpp), short enough not to be heard
  // as two notes at once.
  static constexpr double FadeSeconds = 0.008;
  // Offsets within this are left alone: the line still wavers by a
  // millisecond or two over the reports of a sound server, and a steady
  // stream is played sample for sample.
  static constexpr double DeadBandSeconds = 0.003;
  // The most the rate is bent, while it catches up a gap too short to be a
  // shift: 0.5 % is under a tenth of a semitone. A device's drift needs a
  // hundredth of that (0.02 % for a null sink here).
  static constexpr double MaxRateCorrection = 0.005;

 private:
  void Steer(double offset);
  void Move(double offset);
  double Sample(double frame, int channel, size_t decoded) const;
  int16_t Frame(int64_t frame, int channel, size_t decoded) const;

  const TDecodedMusic& Music;
  const double Rate;
  TOutputClock OutputClock;
  int64_t Handed = 0;  // output frames filled so far
  double StartClock = 0;
  bool Started = false;
  bool Playing = false;
  // The next music frame handed out, and where the outgoing side of a
  // crossfade continues; both may fall between frames while the rate is bent.
  double Position = 0;
  double FadeFrom = 0;
  bool FadeFromSilence = false;
  int64_t FadeLeft = 0;
  const int64_t FadeFrames;
  // The bend: music frames handed out per output frame, less one.
  double Correction = 0;
  int MoveCount = 0;
};
