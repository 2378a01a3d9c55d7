/*
 * Checks the exit statuses and error text of run_operation, and main_with on help and on an
 * unknown command. Nothing here needs a platform.
 */
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"
#include "utilities/ha/platform/errors.h"

namespace vqadm {
namespace {

TEST(RunOperation, TurnsEachEndingIntoAnExitStatus) {
  std::ostringstream err;
  EXPECT_EQ(run_operation([] {}, err), 0);
  EXPECT_EQ(run_operation([] { throw ha::platform::ProcessExit{0}; }, err), 0);
  EXPECT_EQ(run_operation([] { throw ha::platform::ProcessExit{1}; }, err), 1);
  // Exits requested by an operation are silent; only the status reports them.
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(run_operation([] { throw ha::platform::DBAPIError("connection refused"); }, err), 1);
  // An exception becomes one prefixed line and status 1.
  EXPECT_EQ(err.str(), "vqadm: error: connection refused\n");
}

TEST(Cli, HelpListsTheCommandFamilies) {
  std::ostringstream out, err;
  EXPECT_EQ(main_with({"--help"}, out, err), 0);
  EXPECT_NE(out.str().find("ha"), std::string::npos) << out.str();
}

TEST(Cli, AnUnknownCommandFails) {
  std::ostringstream out, err;
  EXPECT_NE(main_with({"frobnicate"}, out, err), 0);
}

}  // namespace
}  // namespace vqadm
