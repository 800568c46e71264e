#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/sound/audio_output.h"

namespace {

std::string Names(const std::vector<const TOutputKind*>& outputs) {
  std::string names;
  for (const TOutputKind* output : outputs) names += (names.empty() ? "" : " ") + std::string(output->Name);
  return names;
}

// SDL_AUDIODRIVER as SDL itself reads it, and as users write it: each of
// our outputs it names, in its order; a name of SDL's own drivers, or one
// nobody knows, hands over to SDL's output, which reads the list itself.
TEST(OutputChoiceTest, FollowsSdlAudioDriverAsSdlReadsIt) {
  const struct {
    const char* Asked;
    const char* Tried;
  } cases[] = {
      {"", "pipewire pulseaudio alsa sdl"},
      {"alsa", "alsa"},
      {"PULSEAUDIO", "pulseaudio"},
      {"PipeWire", "pipewire"},
      {"pulseaudio,alsa", "pulseaudio alsa"},
      {"ALSA,pulseaudio", "alsa pulseaudio"},
      {"dummy", "sdl"},
      {"jack,PulseAudio", "sdl pulseaudio"},
      {"disk,dummy,alsa", "sdl alsa"},
      {"pulseaudio,,alsa,", "pulseaudio alsa"},
      {"pulseaudio,PulseAudio", "pulseaudio"},
      // SDL matches whole names only, and keeps the spaces.
      {"pulse", "sdl"},
      {"alsa, pulseaudio", "alsa sdl"},
  };
  for (const auto& c : cases) EXPECT_EQ(Names(OutputsToTry(c.Asked)), c.Tried) << "SDL_AUDIODRIVER=" << c.Asked;
}

}  // namespace
