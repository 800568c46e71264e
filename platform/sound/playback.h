// Which music frames an audio output is handed, so that what is heard at
// clock time t is the music at t, as one continuous stream. The output says
// when each buffer will be heard, and a steady line is drawn through what it
// says (platform/sound/output_clock.h); the music is placed by that once, and then
// runs on without a seam. A slow difference between the output's clock and
// the system clock is taken up by playing a fraction of a percent faster or
// slower; only an offset that lasts (an underrun, a device restart) moves
// the music, once, with a short crossfade.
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
  // Fills frames interleaved frames of output whose first frame, the output
  // says, is heard at clock reading heardAt. Frames past what is decoded,
  // and past the end, are silence.
  void Fill(int16_t* out, size_t frames, double heardAt);

  int Moves() const { return MoveCount; }

  // The length of a crossfade.
  static constexpr double FadeSeconds = 0.008;
  // The music moves only when it has stood further than this from the clock
  // for SustainSeconds, every buffer on the same side. The line through the
  // output's reports has waited for a shift to last already.
  static constexpr double ToleranceSeconds = 0.010;
  static constexpr double SustainSeconds = 1.0;
  // Offsets within this are left alone: the output's report has some
  // jitter, and a steady stream is played sample for sample.
  static constexpr double DeadBandSeconds = 0.003;
  // The most the rate is bent: 0.5 % is under a tenth of a semitone.
  static constexpr double MaxRateCorrection = 0.005;

 private:
  void Steer(double offset, double seconds);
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
  // The offset (music handed out minus the clock's, seconds), smoothed;
  // the rate correction and its integral part, which learns a steady drift.
  double SmoothedOffset = 0;
  double Correction = 0;
  double DriftCorrection = 0;
  // How long the offset has stood beyond the tolerance on one side.
  double LastOffset = 0;
  double SustainedFor = 0;
  int MoveCount = 0;
};
