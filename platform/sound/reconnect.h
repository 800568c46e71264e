// What brings an output back after its sound server has gone (killed, or
// restarted by the desktop): a thread of the output's own that, once told
// of the loss, connects afresh every RetrySeconds until the server answers
// again. The demo meanwhile runs on in silence; nothing here waits on the
// thread that draws.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

class TReconnect {
 public:
  // attempt() tears down what is left of the last connection and connects
  // again: true once the output plays. It may wait for the server up to
  // SoundServerTimeoutSeconds, and gives up early once Closing() says so.
  explicit TReconnect(std::function<bool()> attempt) : Attempt(std::move(attempt)), Thread([this] { Run(); }) {}
  ~TReconnect() { Stop(); }
  TReconnect(const TReconnect&) = delete;
  TReconnect& operator=(const TReconnect&) = delete;

  // The connection is gone: from any thread, a sound library's callback
  // among them.
  void Lost() {
    const std::lock_guard<std::mutex> lock(Mutex);
    ++Losses;
    Wake.notify_one();
  }

  bool Closing() const {
    const std::lock_guard<std::mutex> lock(Mutex);
    return IsClosing;
  }

  // Ends the thread, an attempt under way included; the output calls it
  // before it takes its connection down.
  void Stop() {
    {
      const std::lock_guard<std::mutex> lock(Mutex);
      IsClosing = true;
      Wake.notify_one();
    }
    if (Thread.joinable()) Thread.join();
  }

  // A restarted server is heard again this long after it listens, at the
  // most, on top of its own start; a server that is away costs a failed
  // connect (a refused socket) this often, which is nothing to a core.
  // tests/e2e/sound_faults.py holds the sound back within 3 s of a restart.
  static constexpr double RetrySeconds = 0.2;

 private:
  void Run() {
    std::unique_lock<std::mutex> lock(Mutex);
    for (;;) {
      Wake.wait(lock, [this] { return IsClosing || Losses != Handled; });
      if (IsClosing) return;
      const uint64_t seen = Losses;
      lock.unlock();
      const bool back = Attempt();
      lock.lock();
      if (back)
        Handled = seen;
      else
        Wake.wait_for(lock, std::chrono::duration<double>(RetrySeconds), [this] { return IsClosing; });
    }
  }

  const std::function<bool()> Attempt;
  mutable std::mutex Mutex;
  std::condition_variable Wake;
  uint64_t Losses = 0;
  uint64_t Handled = 0;
  bool IsClosing = false;
  // Last, so that it starts once the rest is there.
  std::thread Thread;
};
