#include "utilities/ha/platform/job_scheduler.h"

#include <algorithm>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

namespace ha::platform {

namespace {

// now + interval, held at the clock's end instead of overflowing: an interval
// of many centuries means "never" rather than a time in the past.
JobScheduler::TimePoint later(JobScheduler::TimePoint now, JobScheduler::Clock::duration interval) {
  if (now.time_since_epoch() > JobScheduler::Clock::duration::max() - interval) return JobScheduler::TimePoint::max();
  return now + interval;
}

JobScheduler::Clock::duration minutes_to_duration(std::int64_t minutes) {
  using Rep = JobScheduler::Clock::duration::rep;
  constexpr auto per_minute =
      std::chrono::duration_cast<JobScheduler::Clock::duration>(std::chrono::minutes(1)).count();
  if (minutes > std::numeric_limits<Rep>::max() / per_minute) return JobScheduler::Clock::duration::max();
  return JobScheduler::Clock::duration(static_cast<Rep>(minutes) * per_minute);
}

}  // namespace

JobScheduler::JobScheduler(ClockFunction clock) : clock_(std::move(clock)) {
  if (!clock_) throw std::invalid_argument("JobScheduler needs a clock");
}

// Checked and timed outside the lock; numbered under it (the caller holds it).
std::shared_ptr<JobScheduler::Job> JobScheduler::make_job(std::int64_t minutes, std::function<void()> job) {
  if (minutes < 1)
    throw std::invalid_argument("a job must run every 1 minute or more, not every " + std::to_string(minutes));
  if (!job) throw std::invalid_argument("a job needs something to run");
  auto interval = minutes_to_duration(minutes);
  return std::make_shared<Job>(Job{interval, later(clock_(), interval), 0, std::move(job)});
}

void JobScheduler::every_minutes(std::int64_t minutes, std::function<void()> job) {
  auto made = make_job(minutes, std::move(job));
  std::lock_guard<std::mutex> lock(mutex_);
  made->order = registered_++;
  jobs_.push_back(std::move(made));
}

void JobScheduler::clear() {
  std::lock_guard<std::mutex> lock(mutex_);
  jobs_.clear();
}

void JobScheduler::replace_all(std::int64_t minutes, std::function<void()> job) {
  auto made = make_job(minutes, std::move(job));
  std::lock_guard<std::mutex> lock(mutex_);
  made->order = registered_++;
  jobs_.clear();
  jobs_.push_back(std::move(made));
}

std::size_t JobScheduler::run_pending() {
  struct Due {
    TimePoint was_due;
    std::shared_ptr<Job> job;
  };
  std::vector<Due> due;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    TimePoint now = clock_();
    for (auto& job : jobs_) {
      if (job->next <= now) {
        due.push_back({job->next, job});
        job->next = later(now, job->interval);
      }
    }
  }
  // Earliest first; jobs due at the same time in the order they were registered.
  std::sort(due.begin(), due.end(), [](const Due& a, const Due& b) {
    return a.was_due != b.was_due ? a.was_due < b.was_due : a.job->order < b.job->order;
  });
  // The lock is not held while jobs run: a job may register or clear jobs.
  std::exception_ptr first_error;
  for (auto& d : due) {
    try {
      d.job->run();
    } catch (const std::exception&) {
      if (!first_error) first_error = std::current_exception();
    }
  }
  if (first_error) std::rethrow_exception(first_error);
  return due.size();
}

std::size_t JobScheduler::job_count() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return jobs_.size();
}

std::optional<JobScheduler::TimePoint> JobScheduler::next_run() const {
  std::lock_guard<std::mutex> lock(mutex_);
  if (jobs_.empty()) return std::nullopt;
  TimePoint earliest = TimePoint::max();
  for (const auto& job : jobs_) earliest = std::min(earliest, job->next);
  return earliest;
}

void run_scheduler_loop(JobScheduler& scheduler, const std::atomic<bool>& stop, const SleepFunction& sleep,
                        const LoopErrorHandler& on_error, std::chrono::milliseconds tick) {
  while (!stop.load()) {
    try {
      scheduler.run_pending();
    } catch (const std::exception& e) {
      if (!on_error) throw;
      on_error(e);
    }
    if (stop.load()) break;
    sleep(tick);
  }
}

void sleep_on_this_thread(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace ha::platform
