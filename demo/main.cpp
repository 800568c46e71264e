// The program entry: the platform starts, the demo runs, and a failure that
// nothing else caught ends the process with its message.
#include <exception>
#include <new>

#include "demo/driver.h"
#include "platform/platform.h"

int main(int, char** argv) {
  try {
    StartProcess(argv[0]);
    RunDemo();
  } catch (const std::bad_alloc&) {
    FailProgram("Zembrane Lurvo: memory ran out\n");
  } catch (const std::exception& failure) {
    FailProgram(failure.what());
  }
}
