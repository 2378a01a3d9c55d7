#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "tests/platform/cluster/cluster_fixture.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/ssh_client.h"
#include "utilities/ha/platform/local/host/ssh_master.h"

namespace ha::platform::local::testing {
namespace {

bool has(const std::vector<std::string>& v, const std::string& item) {
  return std::find(v.begin(), v.end(), item) != v.end();
}

// The remote side reads the line with a POSIX shell: every word must come back
// as exactly that one word, whatever it holds.
TEST(SshQuoting, TheRemoteShellReadsBackEveryWordUnchanged) {
  const std::vector<std::string> words = {
      "plain",
      "two words",
      "it's",
      "\"double\"",
      "$(touch /tmp/pwned)",
      "`id`",
      "a;b",
      "a|b&c",
      "*",
      "~",
      "-rf",
      "",
      "new\nline",
      "back\\slash",
      "$HOME",
      "'",
      "semi;colon'quote",
      "!x",
      "%h tokens",
      "tab\there",
      "{a,b}",
      "a=b",
  };
  // printf repeats its format for each remaining argument, so every word comes back in its own
  // brackets: "two words" followed by "a;b" gives "[two words][a;b]". A word the shell split or
  // dropped would change the number of brackets, and an expanded one would change the text between
  // them.
  std::vector<std::string> remote = {"printf", "[%s]"};
  remote.insert(remote.end(), words.begin(), words.end());
  Command sh;
  // A local `sh -c` takes the place of the login shell that sshd would hand the line to.
  sh.argv = {"/bin/sh", "-c", remote_command_line(remote)};
  const CommandResult r = run_command(sh).result;
  ASSERT_EQ(r.code, 0) << r.err;
  std::string expected;
  for (const auto& w : words) expected += "[" + w + "]";
  EXPECT_EQ(r.out, expected);
}

TEST(SshQuoting, SshRunsInBatchModeWithStrictHostKeysAndTheCommandAfterTheHost) {
  const SshTarget target{"node1", "root", "/root/.ssh/id_ed25519", "/root/.ssh/known_hosts"};
  const auto argv = ssh_argv(target, {"cat", "--", "/etc/my file"});
  EXPECT_EQ(argv.front(), "ssh");
  // BatchMode keeps ssh from waiting at a password prompt, and strict checking with a named
  // known_hosts file refuses hosts that are not listed there. The two ServerAlive options together
  // end a dead connection after about 15 x 4 = 60 seconds.
  for (const char* option : {"BatchMode=yes", "StrictHostKeyChecking=yes", "UserKnownHostsFile=/root/.ssh/known_hosts",
                             "IdentitiesOnly=yes", "ServerAliveInterval=15", "ServerAliveCountMax=4"})
    EXPECT_TRUE(has(argv, option)) << option;
  // Stops the test before `size() - 3` could wrap around on a shorter vector.
  ASSERT_GE(argv.size(), 3u);
  // "--" ends the options, then the host, then one quoted command line.
  EXPECT_EQ(argv[argv.size() - 3], "--");
  EXPECT_EQ(argv[argv.size() - 2], "node1");
  // The whole command is one argv element, and just the word with a blank gets quotes, so the
  // remote shell splits the line back into the three words given.
  EXPECT_EQ(argv.back(), "cat -- '/etc/my file'");
  EXPECT_FALSE(has(ssh_argv({"node1", "root", "", "/k"}, {"true"}), "-i"));
}

// rfind with position 0 can match at the start of a word alone, so this is a prefix test. The
// first match wins, and a missing option gives the same empty string as an option without a value.
std::string option_value(const std::vector<std::string>& argv, const std::string& name) {
  for (const auto& word : argv)
    if (word.rfind(name + "=", 0) == 0) return word.substr(name.size() + 1);
  return "";
}

// The runs of one process to one target share a master connection, through a
// socket in a folder of this user's alone; another key or host gets its own.
TEST(SshSharing, RunsToOneTargetShareOneConnectionThroughAPrivateFolder) {
  TempDir dir;
  const std::string control = dir / "control";
  const SshTarget target{"node1", "root", "/root/.ssh/id_ed25519", "/root/.ssh/known_hosts"};
  // Each copy differs from `target` in one field, so a different socket can be put down to that
  // field.
  SshTarget other_key = target;
  other_key.key_file = "/root/.ssh/other";
  SshTarget other_host = target;
  other_host.host = "node2";

  // Takes effect for the ssh_argv calls that follow. The test does not create the folder itself,
  // yet expects it to exist with mode 0700 further down.
  share_ssh_connections_in(control);
  const auto argv = ssh_argv(target, {"true"});
  EXPECT_EQ(option_value(argv, "ControlMaster"), "auto");
  EXPECT_FALSE(option_value(argv, "ControlPersist").empty());
  const std::string socket = option_value(argv, "ControlPath");
  EXPECT_EQ(std::filesystem::path(socket).parent_path(), control);
  EXPECT_EQ(mode_of(control), 0700u);
  // The options come before "--": ssh reads them as its own.
  EXPECT_LT(std::find(argv.begin(), argv.end(), "ControlPath=" + socket), std::find(argv.begin(), argv.end(), "--"));
  // Another command to the same target must give the same path, or the two runs could not meet at
  // one master.
  EXPECT_EQ(option_value(ssh_argv(target, {"ls"}), "ControlPath"), socket);
  const std::string key_socket = option_value(ssh_argv(other_key, {"true"}), "ControlPath");
  const std::string host_socket = option_value(ssh_argv(other_host, {"true"}), "ControlPath");
  EXPECT_NE(key_socket, socket);
  EXPECT_NE(host_socket, socket);
  EXPECT_NE(host_socket, key_socket);

  // A folder others may enter, a path ssh would misread, or none: every run connects on its own.
  std::filesystem::permissions(control, std::filesystem::perms::group_exec, std::filesystem::perm_options::add);
  const std::string blank = dir / "with blank";
  // `control` has just gone from 0700 to 0710, which is enough to lose sharing although it worked
  // a moment ago. Refusal shows as a missing ControlPath, not as an exception.
  for (const std::string& folder : {control, blank, std::string()}) {
    share_ssh_connections_in(folder);
    EXPECT_EQ(option_value(ssh_argv(target, {"true"}), "ControlPath"), "") << folder;
  }
  // A refused path must not be created as a side effect.
  EXPECT_FALSE(std::filesystem::exists(blank));
}

TEST(SshQuoting, TargetsThatSshWouldMisreadAreRefused) {
  const SshTarget good{"node1", "root", "/k/id", "/k/known_hosts"};
  // Returns a changed copy of `good`, so every bad target has exactly one faulty field and the
  // exception can come from nothing else.
  auto with = [&](auto change) {
    SshTarget t = good;
    change(t);
    return t;
  };
  // A leading dash would be read as an option, "%h" is a token ssh expands in paths, and a blank
  // in UserKnownHostsFile separates two file names.
  const SshTarget bad[] = {
      with([](SshTarget& t) { t.host = "-oProxyCommand=touch /tmp/x"; }),
      with([](SshTarget& t) { t.host = "node1 node2"; }),
      with([](SshTarget& t) { t.host = ""; }),
      with([](SshTarget& t) { t.user = "root;id"; }),
      with([](SshTarget& t) { t.user = "-lroot"; }),
      with([](SshTarget& t) { t.key_file = "relative/key"; }),
      with([](SshTarget& t) { t.key_file = "/k/%h"; }),
      with([](SshTarget& t) { t.known_hosts = "/k/known hosts"; }),
      with([](SshTarget& t) { t.known_hosts = "~/.ssh/known_hosts"; }),
  };
  // Throws, and so fails the test, if the common base of the bad targets were itself refused.
  validate_target(good);
  for (const auto& t : bad) EXPECT_THROW(ssh_argv(t, {"true"}), PlatformError) << t.host << " " << t.user;
}

class SshAreaTest : public ClusterTest {
 protected:
  Ssh& ssh() { return platform().ssh; }
};

TEST_F(SshAreaTest, DetailsComeFromThePrimaryNodeOrTheConfigurationAndAreAbsentWithoutEither) {
  // A configuration that names the primary is not enough by itself: with neither a node nor a key
  // given, the answer is null and not an error.
  EXPECT_TRUE(ssh().get_ssh_config(config_with_primary("node1"), nullptr, nullptr).is_null());
  EXPECT_TRUE(ssh().get_ssh_config(Value(), "", nullptr).is_null());

  const Value details = ssh().get_ssh_config(Value(), "node1", nullptr);
  EXPECT_EQ(details["host"], "node1");
  EXPECT_EQ(details["user"], "root");
  EXPECT_EQ(details["key_file"], dir / "ssh/id_ed25519");
  EXPECT_EQ(details["known_hosts"], dir / "ssh/known_hosts");

  // A key without a node: the configuration names the primary.
  const std::string key = dir / "given_key";
  // The key has to exist before the call, since a missing key file is refused below.
  spit(key, "key");
  const Value from_config = ssh().get_ssh_config(config_with_primary("node1"), nullptr, key);
  EXPECT_EQ(from_config["host"], "node1");
  EXPECT_EQ(from_config["key_file"], key);

  EXPECT_THROW(ssh().get_ssh_config(Value(), "node1", dir / "no_such_key"), PlatformError);
  EXPECT_THROW(ssh().get_ssh_config(Value(), "-oProxyCommand=x", nullptr), PlatformError);
  // A key asks for ssh details, so a configuration that names no primary is an error here, unlike
  // the null results above.
  EXPECT_THROW(ssh().get_ssh_config(Value::object(), nullptr, key), PlatformError);
}

TEST_F(SshAreaTest, ThePrimarysConfigurationIsReadOverSshAndItsSecretsMasked) {
  std::filesystem::create_directories(primary / "conf");
  write_yaml_file(primary / "conf/zelvo.yml", config_with_primary("node1"));
  const Value details = ssh().get_ssh_config(Value(), "node1", nullptr);
  const Value config = ssh().get_primary_config_using_ssh(details);
  EXPECT_EQ(config[POSTGRES_SECTION][PG_PWD], "pg-secret");
  // Reading the configuration also registers its password as a secret, so this check has to come
  // after the read.
  EXPECT_EQ(local().secrets().apply("password pg-secret"), "password ********");
  ASSERT_EQ(ssh_runs().size(), 1u);
  EXPECT_EQ(ssh_runs()[0].back(), "cat -- " + (dir / "conf/zelvo.yml"));

  // Its own services named as "localhost" (as a leave or a takeover leaves
  // them) are the primary's here; other hosts stay as they are.
  Value standalone = config_with_primary("node1");
  standalone[POSTGRES_SECTION][PG_HOST] = "localhost";
  standalone[ARCHIVAL_SECTION] = {{ARCHIVAL_HOST, "localhost"}, {ARCHIVAL_PORT, 9000}};
  standalone[MQ_SECTION][MQ_HOST] = "node7";
  write_yaml_file(primary / "conf/zelvo.yml", standalone);
  const Value seen = ssh().get_primary_config_using_ssh(details);
  EXPECT_EQ(seen[POSTGRES_SECTION][PG_HOST], "node1");
  EXPECT_EQ(seen[ARCHIVAL_SECTION][ARCHIVAL_HOST], "node1");
  EXPECT_EQ(seen[MQ_SECTION][MQ_HOST], "node7");
  EXPECT_EQ(seen[POSTGRES_SECTION][PG_PWD], "pg-secret");

  // The primary is always among the existing nodes an active node
  // allow-lists: the primary reaches back through the node's gated ports.
  struct Case {
    Value cluster;  // the primary's cluster section; absent: none
    // The primary is appended when the list lacks it: "node2" becomes "node2,node1". Blanks around
    // names are ignored in the search, so "node2, node1 ,node3" already holds node1 and comes back
    // unchanged, blanks included.
    Value seen;
  } cases[] = {
      {Value(), "node1"},
      {Value::object(), "node1"},
      {Value{{EXISTING_NODES, ""}}, "node1"},
      {Value{{EXISTING_NODES, nullptr}}, "node1"},
      {Value{{EXISTING_NODES, "node2"}}, "node2,node1"},
      {Value{{EXISTING_NODES, "node2, node1 ,node3"}}, "node2, node1 ,node3"},
      {Value{{EXISTING_NODES, 5}}, 5},  // left for the join to refuse
  };
  for (const auto& c : cases) {
    Value doc = config_with_primary("node1");
    // A default Value leaves the section out of the file, which differs from the next case, where
    // the section is there but empty.
    if (!is_absent(c.cluster)) doc[CLUSTER_SECTION] = c.cluster;
    write_yaml_file(primary / "conf/zelvo.yml", doc);
    EXPECT_EQ(ssh().get_primary_config_using_ssh(details)[CLUSTER_SECTION][EXISTING_NODES], c.seen) << c.cluster;
  }

  Value unreachable = details;
  unreachable["host"] = "unreachable1";
  // Caught by hand because the message matters too: ssh's own error text must reach the caller.
  try {
    ssh().get_primary_config_using_ssh(unreachable);
    ADD_FAILURE();
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("Connection refused"), std::string::npos) << e.what();
  }
  // Details holding a host alone are refused; the other fields get no defaults at this point.
  EXPECT_THROW(ssh().get_primary_config_using_ssh(Value{{"host", "node1"}}), PlatformError);
}

// The platform's runs share one connection per node; the masters they left
// are told to exit when the platform goes.
TEST_F(SshAreaTest, RunsShareOneConnectionPerNodeAndItsMasterIsClosedAtTheEnd) {
  std::filesystem::create_directories(primary / "conf");
  write_yaml_file(primary / "conf/zelvo.yml", config_with_primary("node1"));
  const Value details = ssh().get_ssh_config(Value(), "node1", nullptr);
  ssh().get_primary_config_using_ssh(details);
  // A different operation on the same node, which must still reuse the socket of the read before
  // it.
  ssh().whitelist_on_remote_server(details, false);
  auto runs = ssh_runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::string socket = option_value(runs[0], "ControlPath");
  EXPECT_EQ(std::filesystem::path(socket).parent_path(), dir / "ssh/control");
  EXPECT_EQ(option_value(runs[1], "ControlPath"), socket);

  // A master listens there (the stand-in ssh makes none).
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path must fit sun_path, as snprintf would cut a longer one and bind would then create the
  // socket under another name.
  std::snprintf(address.sun_path, sizeof address.sun_path, "%s", socket.c_str());
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // Called while the socket file exists, which bind() created at the ControlPath of the two runs.
  close_shared_ssh_connections();
  ::close(fd);
  runs = ssh_runs();
  ASSERT_EQ(runs.size(), 3u);
  // "-O exit" goes to the master behind ControlPath and runs no remote command. The recorded words
  // start after the program name.
  EXPECT_EQ(runs[2], (std::vector<std::string>{"-o", "ControlPath=" + socket, "-O", "exit", "--", "node1"}));
}

TEST_F(SshAreaTest, TheRemoteAllowListNamesThisNodeAndAFailureRaisesUnlessIgnored) {
  const Value details = ssh().get_ssh_config(Value(), "node1", nullptr);
  ssh().whitelist_on_remote_server(details, false);
  EXPECT_EQ(primary_vqadm_args(), (std::vector<std::string>{"ha", "allowlist", "--nodes", platform().host.get_fqdn()}));
  // The allow-list command must run on the primary and leave this node's own vqadm uncalled.
  EXPECT_TRUE(vqadm_args().empty());

  Value unreachable = details;
  unreachable["host"] = "unreachable1";
  EXPECT_THROW(ssh().whitelist_on_remote_server(unreachable, false), PlatformError);
  // With the flag set, the same failure must be swallowed; an exception here would fail the test.
  ssh().whitelist_on_remote_server(unreachable, true);
}

}  // namespace
}  // namespace ha::platform::local::testing
