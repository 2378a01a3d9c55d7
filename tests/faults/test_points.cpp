// What a test point does in the test build of the platform. A test arms a
// point by writing a file named after it into the node's test-point folder:
//
//   kill    the process ends at once with SIGKILL (the file is removed
//           first, so that a second run goes through)
//   pause   the process writes NAME.reached and waits, up to two minutes,
//           until the test removes NAME
//
// An unarmed point does nothing.
#include "utilities/ha/platform/local/host/test_points.h"

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace ha::platform::local {

namespace {

constexpr const char* kFolder = "/run/zelvo-test-points";

std::string first_word(const std::string& path) {
  std::ifstream in(path);
  std::string word;
  in >> word;
  return word;
}

}  // namespace

void test_point(const char* name) {
  namespace fs = std::filesystem;
  const std::string armed = std::string(kFolder) + "/" + name;
  std::error_code ec;
  if (!fs::exists(armed, ec)) return;
  const std::string action = first_word(armed);
  if (action == "kill") {
    fs::remove(armed, ec);
    ::kill(::getpid(), SIGKILL);
  } else if (action == "pause") {
    std::ofstream(armed + ".reached") << ::getpid() << "\n";
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    while (fs::exists(armed, ec) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ha::platform::local
