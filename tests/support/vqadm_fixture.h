// A fixture for vqadm's commands on the fake platform: vqadm reaches the
// fixture's fake while the test runs, and run(args) captures what the command
// wrote. `Base` is the handler fixture underneath (HandlerTest, or one derived
// from it that prepares a node), so its SetUp runs first.
#pragma once

#include <functional>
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
    vqadm::set_service_requester([this](const std::string& request) {
      service_requests.push_back(request);
      return service(request);
    });
  }
  void TearDown() override {
    vqadm::set_service_requester(nullptr);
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
  // The node's HA service as vqadm reaches it: what it was asked, and how it answers.
  std::vector<std::string> service_requests;
  std::function<platform::local::ControlReply(const std::string&)> service = [](const std::string&) {
    return platform::local::ControlReply{true, "done"};
  };
};

using VqadmTest = VqadmOn<HandlerTest>;

}  // namespace ha::testing
