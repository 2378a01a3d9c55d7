// The node's Erlang cookie lives in the broker account's home, which that
// account controls: root reads it only from a regular file of the account.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/broker/rabbitmqctl.h"

namespace ha::platform::local::testing {
namespace {

class ErlangCookieTest : public PlatformTest {
 protected:
  // The base set-up comes first because the account name is read from local(). A skip here keeps
  // the test body from running, while TearDown still does.
  void SetUp() override {
    PlatformTest::SetUp();
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give files to the broker account";
    if (!::getpwnam(local().settings().RABBITMQ_USER.c_str())) GTEST_SKIP() << "no broker account on this machine";
    std::filesystem::create_directories(local().settings().RABBITMQ_HOME);
    cookie = erlang_cookie_path(local().settings());
  }
  // The assertion inside ends this helper only, not the test that called it.
  void own(const std::string& path) { ASSERT_TRUE(give_to(path, local().settings().RABBITMQ_USER)); }

  std::string cookie;
};

TEST_F(ErlangCookieTest, IsReadFromARegularFileOfTheBrokerAccountOnly) {
  const Settings& settings = local().settings();
  // A missing cookie file is an ordinary state and gives empty text, unlike the planted files
  // below, which throw.
  EXPECT_EQ(read_erlang_cookie(settings), "");  // none yet

  spit(cookie, "BROKERCOOKIE\n");
  own(cookie);
  EXPECT_EQ(read_erlang_cookie(settings), "BROKERCOOKIE");
  // Reading back what was written also shows that the writer leaves a file which passes the
  // reader's own checks on type and owner.
  write_erlang_cookie(settings, "WRITTENCOOKIE");
  EXPECT_EQ(read_erlang_cookie(settings), "WRITTENCOOKIE");

  // A root-only secret the broker account must not get root to copy out.
  const std::string secret = dir / "root_secret";
  spit(secret, "ROOTSECRET\n");
  ::chmod(secret.c_str(), 0600);
  // Each plant step first removes what the previous case left at the cookie path, then puts its
  // own object there. The reason is the part of the message that tells the checks apart.
  const struct {
    const char* what;
    std::function<void()> plant;
    const char* reason;
  } cases[] = {
      {"a link to a root file",
       [&] {
         std::filesystem::remove(cookie);
         std::filesystem::create_symlink(secret, cookie);
         // The link itself must change hands. Were the link followed, root_secret would belong to
         // the broker account and the hard link case below could no longer be refused for its
         // owner.
         own(cookie);
       },
       "is a link"},
      {"a hard link to a root file",
       [&] {
         std::filesystem::remove(cookie);
         // No change of owner here: a hard link shares the owner of its target, and that root
         // ownership is what gives it away.
         std::filesystem::create_hard_link(secret, cookie);
       },
       "does not belong to"},
      {"a folder",
       [&] {
         std::filesystem::remove(cookie);
         std::filesystem::create_directory(cookie);
         own(cookie);
       },
       "not a regular file"},
      {"a pipe",
       [&] {
         std::filesystem::remove(cookie);
         // Nobody writes to this pipe, so a reader that opened it in the plain blocking way would
         // hang the test instead of failing it.
         ASSERT_EQ(::mkfifo(cookie.c_str(), 0600), 0);
         own(cookie);
       },
       "not a regular file"},
  };
  for (const auto& c : cases) {
    c.plant();
    try {
      const std::string read = read_erlang_cookie(settings);
      ADD_FAILURE() << c.what << " was read: " << read;
    } catch (const PlatformError& e) {
      const std::string message = e.what();
      EXPECT_NE(message.find(cookie), std::string::npos) << c.what << ": " << message;
      EXPECT_NE(message.find(c.reason), std::string::npos) << c.what << ": " << message;
      EXPECT_EQ(message.find("ROOTSECRET"), std::string::npos) << c.what;
    }
  }
}

}  // namespace
}  // namespace ha::platform::local::testing
