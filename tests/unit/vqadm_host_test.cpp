/*
 * Tests the command-line host from parsing to exit status. A command family registered here lets
 * main_with be run without any HA operation: parsing stores an action in the context, and the
 * action's result becomes the status. run_operation and with_handler are checked separately for
 * how they report failures.
 */
#include <sstream>
#include <memory>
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
  // A requested exit prints nothing, whatever its status.
  EXPECT_EQ(err.str(), "");
  EXPECT_EQ(run_operation([] { throw ha::platform::DBAPIError("connection refused"); }, err), 1);
  // err is not cleared in between, so the exact match also proves there is just one line.
  EXPECT_EQ(err.str(), "vqadm: error: connection refused\n");
}

// A family registered the way every command file registers its commands.
VQADM_COMMANDS("selftest", "commands of this test", [](CLI::App& family, CommandContext& context) {
  auto* echo = family.add_subcommand("echo", "prints its word");
  // Shared ownership, because parsing fills the word and the action reads it after this
  // registration function has returned.
  auto word = std::make_shared<std::string>();
  echo->add_option("word", *word)->required();
  echo->callback([&context, word] {
    context.action = [word](std::ostream& out, std::ostream&) {
      out << *word << "\n";
      return *word == "fail" ? 1 : 0;
    };
  });
});

TEST(Cli, HelpListsTheCommandFamilies) {
  std::ostringstream out, err;
  EXPECT_EQ(main_with({"--help"}, out, err), 0);
  EXPECT_NE(out.str().find("selftest"), std::string::npos) << out.str();
}

TEST(Cli, RunsTheParsedCommandAndReturnsItsStatus) {
  std::ostringstream out, err;
  EXPECT_EQ(main_with({"selftest", "echo", "hello"}, out, err), 0);
  EXPECT_EQ(out.str(), "hello\n");
  EXPECT_EQ(main_with({"selftest", "echo", "fail"}, out, err), 1);
  // The word is required, so parsing fails and no action runs.
  EXPECT_NE(main_with({"selftest", "echo"}, out, err), 0);  // missing argument
}

TEST(WithHandler, WithoutAPlatformFailsWithOneLine) {
  std::ostringstream err;
  // The provider and the loaded module are process-wide, so both are cleared in case an earlier
  // test left them set.
  set_platform_provider(nullptr);
  ha::handler::unload();
  EXPECT_EQ(with_handler([](ha::handler::ZelvoHAHandler&) {}, err), 1);
  EXPECT_EQ(err.str(), "vqadm: error: no platform is available on this node\n");
}

TEST(Cli, AnUnknownCommandFails) {
  std::ostringstream out, err;
  EXPECT_NE(main_with({"frobnicate"}, out, err), 0);
}

}  // namespace
}  // namespace vqadm
