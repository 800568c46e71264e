// zembrane-capture: stills and videos of the demo, drawn offscreen by the
// demo's own frame function. Data files come from this program's folder;
// output paths are relative to the current directory.
#include <cstdio>
#include <exception>
#include <new>
#include <string>

#include "platform/limits.h"
#include "platform/platform.h"
#include "tools/capture/arguments.h"
#include "tools/capture/interrupt.h"
#include "tools/capture/leftovers.h"
#include "tools/capture/still.h"
#include "tools/capture/video.h"

namespace {

constexpr int UsageStatus = 2;
constexpr int FailureStatus = 1;
constexpr int InterruptedStatus = 130;

}  // namespace

int main(int argc, char** argv) {
  OpenClosedStandardStreams();
  CatchInterrupts();
  CatchCrashesFromMemory();
  try {
    const TCommand command = ParseArguments(argc, argv);
    switch (command.Kind) {
      case TCommand::TakeStill: return CaptureStill(command.Still, ExecutableFolder());
      case TCommand::TakeVideo: return CaptureVideo(command.Video, ExecutableFolder());
      case TCommand::ShowHelp:
        std::fputs(UsageText, stdout);
        std::fputs(HelpText, stdout);
        return 0;
      case TCommand::ShowVersion: std::fputs(VersionText, stdout); return 0;
    }
  } catch (const TAbandoned&) {
    std::fputs("zembrane-capture: interrupted twice; stopped at once, no file written\n", stderr);
    return InterruptedStatus;
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "zembrane-capture: %s\n", MemoryRanOutWords().c_str());
    return FailureStatus;
  } catch (const TUsageError& failure) {
    std::fprintf(stderr, "zembrane-capture: %s\n%s", failure.what(), UsageText);
    return UsageStatus;
  } catch (const std::exception& failure) {
    std::fprintf(stderr, "zembrane-capture: %s\n", FailureWords(failure.what()).c_str());
    return FailureStatus;
  }
  return FailureStatus;
}
