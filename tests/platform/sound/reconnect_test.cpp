// The thread that brings an output back: it tries only after a loss, tries
// again until the server answers, hears of a loss that comes while it is
// connecting, and lets the output close while an attempt waits.
#include "platform/sound/reconnect.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A sound server as the attempts find it: away for the first Refusals
// attempts; each attempt is counted, and a test can wait for a count.
struct TServer {
  std::mutex Mutex;
  std::condition_variable Changed;
  int Attempts = 0;
  int Refusals = 0;

  bool Attempt() {
    const std::lock_guard<std::mutex> lock(Mutex);
    ++Attempts;
    Changed.notify_all();
    return Attempts > Refusals;
  }
  bool WaitForAttempts(int count) {
    std::unique_lock<std::mutex> lock(Mutex);
    return Changed.wait_for(lock, 10s, [&] { return Attempts >= count; });
  }
  int Count() {
    const std::lock_guard<std::mutex> lock(Mutex);
    return Attempts;
  }
};

TEST(ReconnectTest, TriesAfterALossUntilTheServerAnswersThenWaitsForTheNext) {
  TServer server;
  server.Refusals = 3;
  TReconnect reconnect([&] { return server.Attempt(); });
  // No loss, no attempt.
  std::this_thread::sleep_for(std::chrono::duration<double>(2 * TReconnect::RetrySeconds));
  EXPECT_EQ(server.Count(), 0);

  reconnect.Lost();
  ASSERT_TRUE(server.WaitForAttempts(4));
  // Back after the fourth: no fifth until the next loss.
  std::this_thread::sleep_for(std::chrono::duration<double>(2 * TReconnect::RetrySeconds));
  EXPECT_EQ(server.Count(), 4);

  reconnect.Lost();
  ASSERT_TRUE(server.WaitForAttempts(5));
}

TEST(ReconnectTest, ALossWhileConnectingIsNotForgotten) {
  // The connection made by the first attempt is lost before the attempt
  // has returned: a second attempt follows.
  std::atomic<int> attempts{0};
  TReconnect* self = nullptr;
  TReconnect reconnect([&] {
    if (attempts.fetch_add(1) == 0) self->Lost();
    return true;
  });
  self = &reconnect;
  reconnect.Lost();
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (attempts.load() < 2 && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(attempts.load(), 2);
}

TEST(ReconnectTest, StopEndsAnAttemptThatWaitsForAServer) {
  // An attempt waits as long as a silent server is waited for, unless the
  // output closes meanwhile.
  std::atomic<bool> waiting{false};
  std::unique_ptr<TReconnect> reconnect;
  reconnect = std::make_unique<TReconnect>([&] {
    waiting = true;
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
      if (reconnect->Closing()) return false;
      std::this_thread::sleep_for(1ms);
    }
    return false;
  });
  reconnect->Lost();
  while (!waiting) std::this_thread::sleep_for(1ms);
  const auto before = std::chrono::steady_clock::now();
  reconnect->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - before, 30s);
}

}  // namespace
