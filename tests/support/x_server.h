// An X server of a test's own (Xvfb), on a display number that no other
// server holds, which the test may take away at any moment.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.h"

class TXServer {
 public:
  explicit TXServer(const std::vector<std::string>& extraArguments = {});
  ~TXServer();
  TXServer(const TXServer&) = delete;
  TXServer& operator=(const TXServer&) = delete;

  // Empty when no server could be started.
  const std::string& DisplayName() const { return Name; }
  // The server dies at once, as if it crashed, leaving its clients a dead
  // connection.
  void Kill();
  // The server shuts down as asked to: it destroys every window before it
  // closes its connections.
  void ShutDown();

 private:
  std::unique_ptr<TChildProcess> Server;
  std::string Name;
  int Number = 0;
};
