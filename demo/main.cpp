// The program entry: the platform starts, the demo runs, and a failure that
// nothing else caught ends the process with its message.
#include <exception>
#include <new>
#include <string>

#include "demo/driver.h"
#include "platform/platform.h"

int main(int, char** argv) {
  // Made while there is memory to make it.
  const std::string memoryRanOut = FailureMessage("memory ran out");
  try {
    StartProcess(argv[0]);
    RunDemo();
  } catch (const std::bad_alloc&) {
    FailProgram(memoryRanOut.c_str());
  } catch (const std::exception& failure) {
    FailProgram(failure.what());
  }
}
