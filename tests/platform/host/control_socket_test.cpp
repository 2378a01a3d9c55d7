/*
 * Tests the Unix socket by which a command asks the running service for something. A ControlServer
 * binds the path, a helper thread calls serve_pending again and again, and ask_control_socket
 * sends one request and waits for the reply or the timeout. The tests tell apart a service that is
 * absent, one that is dead, one that is silent and one that answers. They also check what the
 * server may replace at its path.
 */
#include "utilities/ha/platform/local/host/control_socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"

namespace ha::platform::local::testing {
namespace {

using namespace std::chrono_literals;

// The service's end serves on a thread of its own until the test is done.
class ControlSocketTest : public ::testing::Test {
 protected:
  // The flag must be set before the join, since the loop ends on nothing else. A test that never
  // called serve has no thread, hence the check.
  void TearDown() override {
    done = true;
    if (serving.joinable()) serving.join();
  }
  void serve(ControlServer& server, ControlHandler handler) {
    serving = std::thread([this, &server, handler] {
      while (!done) {
        server.serve_pending(handler);
        std::this_thread::sleep_for(5ms);
      }
    });
  }
  // Returns the message of a PlatformError, or an empty text if nothing was thrown, so comparing
  // with a message also fails when the call succeeds.
  std::string error_of(const std::function<void()>& f) {
    try {
      f();
    } catch (const PlatformError& e) {
      return e.what();
    }
    return "";
  }

  TempDir dir;
  // The run folder does not exist at first. The server creates it, and a test that needs something
  // at this path before the server starts makes the folder itself.
  std::string path = dir / "run/ha_service.sock";
  std::atomic<bool> done{false};
  std::thread serving;
};

TEST_F(ControlSocketTest, ARequestGetsTheHandlersReplyOrItsError) {
  ControlServer server(path);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  // The mask covers the bits of group and others. Whoever can connect can give the service orders,
  // so none may be set.
  EXPECT_EQ(st.st_mode & 077, 0u) << "owner-only";
  EXPECT_EQ(mode_of(dir / "run"), 0700u);
  serve(server, [](const std::string& request) -> ControlReply {
    if (request == "fail") throw PlatformError("the check\nfailed");
    if (request == "refuse") return {false, "not now"};
    return {true, "did " + request};
  });
  struct Case {
    const char* request;
    bool ok;
    const char* text;
  } cases[] = {
      {"refresh-health-check", true, "did refresh-health-check"},
      {"refuse", false, "not now"},
      // An error of the handler is its reply, on one line.
      {"fail", false, "the check failed"},
  };
  for (const auto& c : cases) {
    ControlReply reply = ask_control_socket(path, c.request, 5s);
    EXPECT_EQ(reply.ok, c.ok) << c.request;
    EXPECT_EQ(reply.text, c.text) << c.request;
  }
}

TEST_F(ControlSocketTest, NothingListeningMeansTheServiceIsNotRunning) {
  EXPECT_EQ(error_of([&] { ask_control_socket(path, "refresh-health-check", 1s); }),
            "the HA service is not running: nothing answers at " + path);
  // A socket left by a service that was killed: still not running, and the
  // next service takes its place.
  {
    std::filesystem::create_directories(dir / "run");
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strcpy(address.sun_path, path.c_str());
    // bind creates the socket file and close does not remove it. What remains is a path that
    // refuses connections, just as after a killed service.
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    ::close(fd);
  }
  EXPECT_EQ(error_of([&] { ask_control_socket(path, "refresh-health-check", 1s); }),
            "the HA service is not running: nothing answers at " + path);
  ControlServer server(path);
  serve(server, [](const std::string&) { return ControlReply{true, ""}; });
  EXPECT_TRUE(ask_control_socket(path, "refresh-health-check", 5s).ok);
  // A second service does not take the socket of one that answers.
  EXPECT_EQ(error_of([&] { ControlServer second(path); }), "another HA service answers at " + path);
}

TEST_F(ControlSocketTest, AServiceThatDoesNotAnswerInTimeIsAnError) {
  // The kernel accepts connections for a listening socket on its own, so the client gets through
  // and then waits in vain. That is why this message differs from the one for a service that is
  // not running.
  ControlServer server(path);  // listening, never serving
  EXPECT_EQ(error_of([&] { ask_control_socket(path, "refresh-health-check", 300ms); }),
            "the HA service gave no answer within 0.3 s (HA_SERVICE_REQUEST_TIMEOUT)");
}

TEST_F(ControlSocketTest, OnlyASocketIsEverReplaced) {
  std::filesystem::create_directories(dir / "run");
  spit(path, "not a socket");
  EXPECT_EQ(error_of([&] { ControlServer server(path); }), "refusing to replace " + path + ": it is not a socket");
  EXPECT_EQ(slurp(path), "not a socket");
  std::filesystem::remove(path);
  // The link's target does not exist. A check that followed the link would find nothing there and
  // go on, so the link itself has to be examined.
  std::filesystem::create_symlink(dir / "elsewhere", path);
  EXPECT_EQ(error_of([&] { ControlServer server(path); }), "refusing to replace " + path + ": it is not a socket");
}

}  // namespace
}  // namespace ha::platform::local::testing
