/*
 * Drives the scheduler and its loop with a clock that moves only when a test changes it, so due
 * times are exact and nothing really waits. Jobs append their names to a shared list, which shows
 * both how often and in what order they ran. A pass is one run_pending call; run_scheduler_loop
 * alternates passes with a sleep function the test supplies.
 */
#include "utilities/ha/platform/job_scheduler.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "utilities/ha/platform/errors.h"

namespace ha::platform {
namespace {

using namespace std::chrono_literals;

class JobSchedulerTest : public ::testing::Test {
 protected:
  // Declared before the scheduler, whose clock reads it: members are initialised in declaration
  // order.
  JobScheduler::TimePoint now{};
  JobScheduler scheduler{[this] { return now; }};
  std::vector<std::string> ran;
  std::function<void()> job(const std::string& name) {
    // The name is copied into the job, since the caller's string is usually a temporary that is
    // gone when the job runs.
    return [this, name] { ran.push_back(name); };
  }
};

TEST_F(JobSchedulerTest, RunsAJobEveryIntervalAndNotBefore) {
  scheduler.every_minutes(5, job("health"));
  EXPECT_EQ(scheduler.next_run(), now + 5min);
  // Advances add up and run counts are cumulative: the passes happen at 0 s, 4:59, 5, 5, 9, 10,
  // 33, 37 and 38 minutes.
  struct Step {
    std::chrono::seconds advance;
    std::size_t runs_so_far;
  } steps[] = {
      {0s, 0},    {4min + 59s, 0}, {1s, 1},  // due at 5 min, not earlier
      {0s, 1},                               // a second pass at the same time runs nothing
      {4min, 1},  {1min, 2},                 // next at 10 min
      {23min, 3},                            // a long pause runs it once, not once per missed interval
      {4min, 3},  {1min, 4},                 // counted from when it last ran (33 min): next at 38 min
  };
  for (const auto& s : steps) {
    now += s.advance;
    scheduler.run_pending();
    EXPECT_EQ(ran.size(), s.runs_so_far)
        << "at " << std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count() << " s";
  }
}

TEST_F(JobSchedulerTest, KeepsEarlierJobsAndRunsDueJobsEarliestFirst) {
  scheduler.every_minutes(10, job("ten"));
  now += 1min;
  scheduler.every_minutes(3, job("three"));  // due at 4 min
  scheduler.every_minutes(9, job("nine"));   // due at 10 min, with "ten"
  EXPECT_EQ(scheduler.job_count(), 3u);
  now += 12min;
  EXPECT_EQ(scheduler.run_pending(), 3u);
  // The pass is at 13 min. The tie at 10 min goes to the job registered first, and "three" runs
  // once although several of its intervals have gone by.
  EXPECT_EQ(ran, (std::vector<std::string>{"three", "ten", "nine"}));
}

TEST_F(JobSchedulerTest, ClearRemovesEveryJob) {
  scheduler.every_minutes(1, job("a"));
  scheduler.every_minutes(2, job("b"));
  scheduler.clear();
  EXPECT_EQ(scheduler.job_count(), 0u);
  EXPECT_EQ(scheduler.next_run(), std::nullopt);
  now += 1h;
  EXPECT_EQ(scheduler.run_pending(), 0u);
  EXPECT_TRUE(ran.empty());
}

TEST_F(JobSchedulerTest, RefusesIntervalsBelowOneMinuteAndHoldsHugeOnesAtTheEnd) {
  for (std::int64_t minutes : {0, -1, -15})
    EXPECT_THROW(scheduler.every_minutes(minutes, job("x")), std::invalid_argument);
  EXPECT_THROW(scheduler.every_minutes(1, nullptr), std::invalid_argument);
  // A refused registration leaves no job behind.
  EXPECT_EQ(scheduler.job_count(), 0u);

  scheduler.every_minutes(INT64_MAX, job("never"));
  // Adding that many minutes to the clock would overflow, so the due time is held at the largest
  // time point and the job stays out of reach.
  EXPECT_EQ(scheduler.next_run(), JobScheduler::TimePoint::max());
  now += 1000h;
  EXPECT_EQ(scheduler.run_pending(), 0u);
}

TEST_F(JobSchedulerTest, AFailingJobIsNotRetriedAtOnceAndOthersStillRun) {
  scheduler.every_minutes(1, [] { throw std::runtime_error("health check failed"); });
  scheduler.every_minutes(1, job("other"));
  now += 1min;
  // The error leaves run_pending only after the remaining due jobs have had their turn.
  EXPECT_THROW(scheduler.run_pending(), std::runtime_error);
  EXPECT_EQ(ran, (std::vector<std::string>{"other"}));
  EXPECT_EQ(scheduler.run_pending(), 0u);  // both rescheduled for the next minute
  EXPECT_EQ(scheduler.next_run(), now + 1min);
}

TEST_F(JobSchedulerTest, AJobMayClearAndRegisterJobs) {
  // The job empties the list while run_pending is still working on it, so the running callable
  // must survive its own removal.
  scheduler.every_minutes(1, [this] {
    scheduler.clear();
    scheduler.every_minutes(2, job("fresh"));
  });
  now += 1min;
  EXPECT_EQ(scheduler.run_pending(), 1u);
  // Only "fresh" is left: the cleared job is not put back on the schedule when it returns.
  EXPECT_EQ(scheduler.job_count(), 1u);
  now += 2min;
  scheduler.run_pending();
  EXPECT_EQ(ran, (std::vector<std::string>{"fresh"}));
}

TEST_F(JobSchedulerTest, AnExitRequestedByAJobEndsTheRunAtOnce) {
  scheduler.every_minutes(1, [] { throw ProcessExit{1}; });
  scheduler.every_minutes(1, job("later"));
  now += 1min;
  // Caught by hand and not with EXPECT_THROW, so that the status can be read.
  try {
    scheduler.run_pending();
    FAIL() << "the exit did not pass";
  } catch (const ProcessExit& e) {
    EXPECT_EQ(e.status, 1);
  }
  // "later" was due in the same pass but did not run; an ordinary exception would have let it.
  EXPECT_TRUE(ran.empty());
}

TEST_F(JobSchedulerTest, TheLoopRunsDueJobsBetweenSleepsUntilStopped) {
  scheduler.every_minutes(1, job("health"));
  std::atomic<bool> stop{false};
  std::vector<std::chrono::milliseconds> sleeps;
  run_scheduler_loop(
      scheduler, stop,
      [&](std::chrono::milliseconds d) {
        sleeps.push_back(d);
        // The clock moves 30 s whatever the loop asked for; d is only recorded, to check the 1 s
        // pause passed in below.
        now += 30s;
        if (sleeps.size() == 10) stop = true;
      },
      {}, 1s);
  // Ten sleeps of 30 s each: the job was due at 1, 2, 3 and 4 minutes; the
  // loop stops before the pass at 5 minutes.
  EXPECT_EQ(sleeps, std::vector<std::chrono::milliseconds>(10, 1s));
  EXPECT_EQ(ran.size(), 4u);
}

TEST_F(JobSchedulerTest, TheLoopHandsJobErrorsToItsHandlerOrEnds) {
  scheduler.every_minutes(1, [] { throw std::runtime_error("monitor down"); });
  std::atomic<bool> stop{false};
  std::vector<std::string> errors;
  int passes = 0;
  // Passes happen at 0, 1 and 2 minutes, so the job fails twice; the third sleep sets stop before
  // the pass at 3 minutes.
  auto sleep = [&](std::chrono::milliseconds) {
    now += 1min;
    if (++passes == 3) stop = true;
  };
  run_scheduler_loop(scheduler, stop, sleep, [&](const std::exception& e) { errors.push_back(e.what()); });
  EXPECT_EQ(errors, (std::vector<std::string>{"monitor down", "monitor down"}));

  // The job is already due at 3 minutes, so the first pass throws. The sleep could not stop this
  // loop, because passes is past 3.
  stop = false;
  EXPECT_THROW(run_scheduler_loop(scheduler, stop, sleep), std::runtime_error);
}

TEST_F(JobSchedulerTest, TheLoopDoesNotStartWhenAlreadyStopped) {
  scheduler.every_minutes(1, job("x"));
  now += 1min;
  std::atomic<bool> stop{true};
  // A job is due, yet stop is looked at before the first pass.
  run_scheduler_loop(scheduler, stop, [](std::chrono::milliseconds) { FAIL() << "slept"; });
  EXPECT_TRUE(ran.empty());
}

}  // namespace
}  // namespace ha::platform
