// The periodic job scheduler that a long-running host drives.
#pragma once

#include <cstdint>
#include <functional>

namespace ha::platform {

class Scheduler {
 public:
  virtual ~Scheduler() = default;
  // Registers `job` to run every `minutes` minutes; earlier jobs stay.
  virtual void every_minutes(std::int64_t minutes, std::function<void()> job) = 0;
  // Removes every job.
  virtual void clear() = 0;
  // Registers `job` to run every `minutes` minutes in place of every earlier
  // job, in one step: when the job is refused, the earlier jobs stay.
  virtual void replace_all(std::int64_t minutes, std::function<void()> job) = 0;
};

}  // namespace ha::platform
