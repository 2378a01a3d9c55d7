// The fence check leaves a node alone while one of its own HA operations runs.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/local/cluster/fence.h"

namespace ha::platform::local::testing {
namespace {

class OperationLockTest : public PlatformTest {};

TEST_F(OperationLockTest, TheFenceCheckSkipsANodeWhileAnOperationOfItsOwnRuns) {
  const Settings& s = local().settings();
  // No database here: a check that runs finds it not answering.
  EXPECT_EQ(check_for_replacement(local()).state, FenceCheck::Unknown);

  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t operation = ::fork();
  if (operation == 0) {  // a vqadm operation of this node, holding the lock while it runs
    hold_operation_lock(s);
    (void)!::write(ready[1], "x", 1);
    ::pause();
    _exit(0);
  }
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  const FenceCheck during = check_for_replacement(local());
  EXPECT_EQ(during.state, FenceCheck::NotApplicable);
  EXPECT_EQ(during.detail, "an HA operation runs on this node");

  ::kill(operation, SIGKILL);
  ::waitpid(operation, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  // A killed operation leaves no lock behind.
  EXPECT_EQ(check_for_replacement(local()).state, FenceCheck::Unknown);
}

}  // namespace
}  // namespace ha::platform::local::testing
