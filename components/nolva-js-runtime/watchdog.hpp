#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <thread>

namespace nolva::js {

// One thread that calls `on_expire` when the armed run outlives its time limit.
// Each arm() hands out a fresh token; disarm(token) ends that run.
//
// Invariant: `on_expire` runs under the same lock that disarm() takes, and only
// while the run it was armed for is still current. Once disarm() returns, nothing
// can be fired on behalf of that run, so a termination requested just as one
// script ends can be cancelled by its caller and never reaches the next script.
class Watchdog {
 public:
  using Clock = std::chrono::steady_clock;

  explicit Watchdog(std::function<void()> on_expire);
  ~Watchdog();
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

  // Starts timing a run and returns its token. At most one run is armed at a time;
  // arming again replaces the previous run (which can then no longer fire).
  uint64_t arm(Clock::duration limit);

  // Ends the run `token`. True when its limit passed and `on_expire` was called for it.
  bool disarm(uint64_t token);

 private:
  void loop();

  const std::function<void()> on_expire_;
  std::mutex mu_;
  std::condition_variable cv_;
  uint64_t last_token_ = 0;
  uint64_t armed_ = 0;  // 0: no run armed.
  Clock::time_point deadline_;
  bool fired_ = false;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace nolva::js
