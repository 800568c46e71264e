#include "tests/support/x_server.h"

#include <signal.h>
#include <unistd.h>

#include <cstdio>

namespace {

constexpr int FirstNumber = 1700;
constexpr int LastNumber = 1899;
constexpr double StartTimeout = 10;
constexpr double EndTimeout = 5;

std::string LockFile(int number) { return "/tmp/.X" + std::to_string(number) + "-lock"; }
std::string SocketFile(int number) { return "/tmp/.X11-unix/X" + std::to_string(number); }

}  // namespace

TXServer::TXServer(const std::vector<std::string>& extraArguments) {
  for (int number = FirstNumber; number <= LastNumber && Name.empty(); ++number) {
    if (access(LockFile(number).c_str(), F_OK) == 0) continue;
    // -noreset: a server that resets as its last client leaves refuses the
    // clients that connect meanwhile.
    std::vector<std::string> argv = {
        "/usr/bin/Xvfb", ":" + std::to_string(number), "-noreset", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"};
    argv.insert(argv.end(), extraArguments.begin(), extraArguments.end());
    Server = std::make_unique<TChildProcess>(argv, "/");
    const std::string socket = SocketFile(number);
    const double deadline = MonotonicSeconds() + StartTimeout;
    while (access(socket.c_str(), F_OK) != 0 && !Server->HasExited() && MonotonicSeconds() < deadline) usleep(20000);
    if (access(socket.c_str(), F_OK) == 0 && !Server->HasExited()) {
      Name = ":" + std::to_string(number);
      Number = number;
    }
  }
}

TXServer::~TXServer() {
  // Asked to end, the server removes its lock file and socket.
  if (Server && !Server->HasExited()) {
    kill(Server->Pid(), SIGTERM);
    Server->Wait(EndTimeout);
  }
}

void TXServer::ShutDown() {
  if (!Server || Server->HasExited()) return;
  kill(Server->Pid(), SIGTERM);
  Server->Wait(EndTimeout);
}

void TXServer::Kill() {
  if (!Server || Server->HasExited()) return;
  kill(Server->Pid(), SIGKILL);
  Server->Wait(EndTimeout);
  // A killed server leaves its files behind, which would keep its number
  // from the next test.
  std::remove(LockFile(Number).c_str());
  std::remove(SocketFile(Number).c_str());
}
