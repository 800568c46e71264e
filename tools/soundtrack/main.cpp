// zembrane-soundtrack OUT.ogg: synthesises the demo's music and writes it
// as Ogg Vorbis; the same sources always give the same bytes.
#include <cstdio>
#include <exception>
#include <string>

#include "platform/platform.h"
#include "tools/soundtrack/score.h"
#include "tools/soundtrack/vorbis_writer.h"

int main(int argc, char** argv) {
  OpenClosedStandardStreams();
  if (argc != 2 || argv[1][0] == '\0' || argv[1][0] == '-') {
    std::fputs("usage: zembrane-soundtrack OUT.ogg\n", stderr);
    return 2;
  }
  try {
    WriteOggVorbis(argv[1], RenderSoundtrack(), SoundtrackVorbisSettings());
  } catch (const std::exception& error) {
    std::fputs(error.what(), stderr);
    return 1;
  }
  return 0;
}
