// The periodic job scheduler that a long-running host drives: jobs registered
// every n minutes, and a loop that runs them when they are due.
//
// Time comes from an injectable clock, so tests move time forward instead of
// sleeping. The default clock is monotonic: a change of the wall clock
// neither skips nor repeats a job.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "utilities/ha/platform/scheduler.h"

namespace ha::platform {

class JobScheduler : public Scheduler {
 public:
  using Clock = std::chrono::steady_clock;
  using TimePoint = Clock::time_point;
  using ClockFunction = std::function<TimePoint()>;

  explicit JobScheduler(ClockFunction clock = [] { return Clock::now(); });

  // The first run is `minutes` after registration. An interval below one
  // minute is refused (std::invalid_argument): the job would run on every
  // pass of the host loop.
  void every_minutes(std::int64_t minutes, std::function<void()> job) override;
  void clear() override;
  // Refused as every_minutes refuses, before any job is removed.
  void replace_all(std::int64_t minutes, std::function<void()> job) override;

  // Runs every job that is due, earliest first, and gives how many ran. Each
  // job's next run is fixed (now + its interval) before it runs, so a job that
  // fails is not retried at once. When a job raises, the other due jobs still
  // run and the first error is then passed on. An exit requested by a job
  // ends the call at once. Jobs may register or clear jobs while they run.
  std::size_t run_pending();

  std::size_t job_count() const;
  // When the earliest job is due next; nothing when there is no job.
  std::optional<TimePoint> next_run() const;

 private:
  struct Job {
    Clock::duration interval;
    TimePoint next;
    std::uint64_t order;
    std::function<void()> run;
  };

  std::shared_ptr<Job> make_job(std::int64_t minutes, std::function<void()> job);

  ClockFunction clock_;
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<Job>> jobs_;
  std::uint64_t registered_ = 0;
};

using SleepFunction = std::function<void(std::chrono::milliseconds)>;
using LoopErrorHandler = std::function<void(const std::exception&)>;

// The host loop: runs due jobs, then sleeps `tick`, until `stop` is set
// (checked before each pass and before each sleep). An error of a job goes to
// `on_error` and the loop goes on; without `on_error` it ends the loop. An
// exit requested by a job is never caught here.
void run_scheduler_loop(JobScheduler& scheduler, const std::atomic<bool>& stop, const SleepFunction& sleep,
                        const LoopErrorHandler& on_error = {},
                        std::chrono::milliseconds tick = std::chrono::seconds(1));

// The sleep of a real host: the calling thread waits that long.
void sleep_on_this_thread(std::chrono::milliseconds duration);

}  // namespace ha::platform
