// Which music frames an audio output is handed, so that what is heard at
// clock time t is the music at t. Each buffer starts where the clock says
// its first frame will be heard; when the output has drifted from that (a
// gap in the output, a device that started late), the position moves back
// into line with a short crossfade, so that nothing clicks.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/music.h"

class TClockedPlayback {
 public:
  // latencySeconds: from a buffer being filled to its first frame being heard.
  TClockedPlayback(const TDecodedMusic& music, double latencySeconds);

  // Music time 0 is heard at this clock reading, in seconds. Until then the
  // output is silent.
  void Start(double clockSeconds);
  // Fills frames interleaved frames of output, asked for at clock reading
  // now. Frames past what is decoded, and past the end, are silence.
  void Fill(int16_t* out, size_t frames, double now);

  int Realignments() const { return RealignmentCount; }

  // The length of a crossfade; and how far, in seconds, the output may stray
  // from the clock before it is moved back into line.
  static constexpr double FadeSeconds = 0.008;
  static constexpr double ToleranceSeconds = 0.008;
  // How many buffers in a row must have strayed: one late callback whose
  // frames still play on time is not a gap.
  static constexpr int Witnesses = 2;

 private:
  int16_t Sample(int64_t frame, int channel, size_t decoded) const;

  const TDecodedMusic& Music;
  double Latency;
  double StartClock = 0;
  bool Started = false;
  bool Playing = false;
  int64_t Position = 0;  // the next frame handed out
  int64_t FadeFrom = 0;  // where the crossfade's outgoing frames continue
  bool FadeFromSilence = false;
  bool Fading = false;
  int64_t FadeDone = 0;
  const int64_t FadeFrames;
  const int64_t Tolerance;
  int64_t Offsets[Witnesses] = {};  // handed-out position minus the clock's, latest buffers
  int OffsetCount = 0;
  int RealignmentCount = 0;
};
