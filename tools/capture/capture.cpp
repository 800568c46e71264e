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
#include "tools/capture/messages.h"
#include "tools/capture/sequence.h"
#include "tools/capture/still.h"
#include "tools/capture/video.h"

// Sets up the standard streams and the interrupt and memory-crash handling, then parses the
// command line and runs one command, returning its exit status. Help and version print to standard
// output and return 0. Errors become statuses: an abandoned capture gives InterruptedStatus, a
// usage error gives UsageStatus after repeating the usage text on standard error, and running out
// of memory or any other exception gives FailureStatus.
int main(int argc, char** argv) {
  OpenClosedStandardStreams();
  CatchInterrupts();
  CatchCrashesFromMemory();
  try {
    const TCommand command = ParseArguments(argc, argv);
    switch (command.Kind) {
      case TCommand::TakeStill: return CaptureStill(command.Still, ExecutableFolder());
      case TCommand::TakeVideo:
        // Both formats take the same video request, but a PNG sequence goes to CaptureSequence and
        // every other format to CaptureVideo.
        return command.Video.Format == TVideoFormat::PngSequence ? CaptureSequence(command.Video, ExecutableFolder())
                                                                 : CaptureVideo(command.Video, ExecutableFolder());
      case TCommand::ShowHelp:
        std::fputs(UsageText, stdout);
        std::fputs(HelpText().c_str(), stdout);
        return 0;
      case TCommand::ShowVersion: std::fputs(VersionText, stdout); return 0;
    }
  } catch (const TAbandoned& abandoned) {
    Say(std::string(abandoned.what()) + ", no file written");
    return InterruptedStatus;
  } catch (const std::bad_alloc&) {
    Say(MemoryRanOutWords());
    return FailureStatus;
  } catch (const TUsageError& failure) {
    Say(failure.what());
    std::fputs(UsageText, stderr);
    return UsageStatus;
  } catch (const std::exception& failure) {
    Say(FailureWords(failure.what()));
    return FailureStatus;
  }
  // Reached only when Kind holds none of the four listed values.
  return FailureStatus;
}
