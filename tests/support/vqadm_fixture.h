// A fixture for vqadm's commands on the fake platform: vqadm reaches the
// fixture's fake while the test runs, and run(args) captures what the command
// wrote. `Base` is the handler fixture underneath (HandlerTest, or one derived
// from it that prepares a node), so its SetUp runs first.
#pragma once

#include <sstream>
#include <string>
#include <vector>

#include "tests/support/handler_fixture.h"
#include "tools/vqadm/cli.h"
#include "tools/vqadm/host.h"

namespace ha::testing {

template <class Base>
class VqadmOn : public Base {
 protected:
  void SetUp() override {
    Base::SetUp();
    vqadm::set_platform_provider([this]() -> Platform& { return this->fake.platform(); });
  }
  void TearDown() override {
    vqadm::set_platform_provider(nullptr);
    Base::TearDown();
  }
  // Runs one vqadm command line; out and err hold what this run alone wrote.
  int run(const std::vector<std::string>& args) {
    out.str("");
    err.str("");
    return vqadm::main_with(args, out, err);
  }

  std::ostringstream out, err;
};

using VqadmTest = VqadmOn<HandlerTest>;

}  // namespace ha::testing
