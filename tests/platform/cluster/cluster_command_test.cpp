#include "utilities/ha/platform/local/cluster/cluster_command.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/platform/cluster/cluster_fixture.h"
#include "utilities/ha/platform/local/cluster/cluster_functions.h"
#include "utilities/ha/platform/local/host/command.h"

namespace ha::platform::local::testing {
namespace {

// The optional arguments come in another order than the fields they fill: target is passed before
// node but stored after it. In the call with "node-2", "PRIMARY_NODE" the first is therefore the
// target. The source node and host are fixed to valid values, so a refusal is due to what the
// caller passed.
ClusterCommand command(std::string id, std::string handler, std::string line,
                       std::optional<std::string> target = std::nullopt,
                       std::optional<std::string> node = std::nullopt) {
  return ClusterCommand{std::move(id),     std::move(handler), std::move(line), std::move(node),
                        std::move(target), "node-1",           "node1.example"};
}

TEST(ClusterCommands, OnlyTheKnownCommandsInTheirOwnFormAreTaken) {
  const Constants consts;
  struct Case {
    ClusterCommand c;
    CommandKind kind;
    std::string hosts;
  } accepted[] = {
      {command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes db1,db2"), CommandKind::AllowList,
       "db1,db2"},
      {command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes "), CommandKind::AllowList, ""},
      {command("perform-allow-list", "hamanager", "vqadm ha allowlist --nodes 127.0.1.2,,fe80::1"),
       CommandKind::AllowList, "127.0.1.2,,fe80::1"},
      {command("refresh-config", "hamanager", "echo '' "), CommandKind::NoOp, ""},
      {command("copy_common_files", "file_handler", "", "node-2", "PRIMARY_NODE"), CommandKind::CopyCommonFiles, ""},
  };
  for (const auto& a : accepted) {
    const CommandPlan plan = check_command(a.c, consts);
    EXPECT_EQ(plan.kind, a.kind) << a.c.command;
    EXPECT_EQ(plan.hosts, a.hosts) << a.c.command;
  }

  // Most rows take an accepted command and change one thing: shell text in the hosts, an
  // additional option, another program path, a handler that does not fit, a target where none
  // belongs or none where one is needed. Quoting does not help: 'db1 -x' is a single word to a
  // shell, yet the space inside it is still refused.
  const ClusterCommand refused[] = {
      command("rm-everything", "cluster", "rm -rf /"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes db1;rm -rf /"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes $(reboot)"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes `reboot`"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes db1 | sh"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes db1 > /etc/passwd"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes db1 --also x"),
      command("perform-allow-list", "cluster", "/tmp/vqadm ha allowlist --nodes db1"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes 'db1 -x'"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes -rf"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes 'unclosed"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes db1", "node-2"),
      command("refresh-config", "hamanager", "echo pwned"),
      command("refresh-config", "hamanager", "echo ''; reboot"),
      command("refresh-config", "hamanager", "reboot"),
      command("copy_common_files", "file_handler", ""),
      command("copy_common_files", "file_handler", "cp -r / /mnt", "node-2"),
      command("copy_common_files", "file_handler", "", "../../etc"),
      command("delete_files", "file_handler", "", "node-2"),
      command("perform-allow-list", "shell", "vqadm ha allowlist --nodes db1"),
      command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes db1", std::nullopt, "node 2"),
  };
  for (const auto& c : refused)
    EXPECT_THROW(check_command(c, consts), CommandRefused) << c.command_id << ": " << c.command;

  // The command line is one that passes elsewhere, so the refusal can only come from the source
  // host.
  ClusterCommand bad_source = command("refresh-config", "hamanager", "echo ''");
  bad_source.source_host = "evil;host";
  EXPECT_THROW(check_command(bad_source, consts), CommandRefused);
}

class ClusterRunTest : public ClusterTest {
 protected:
  // Builds a new object for each call over the same local platform, so nothing kept in the object
  // carries over from one command to the next.
  ClusterFunctions cluster() { return ClusterFunctions(local()); }
};

TEST_F(ClusterRunTest, TheAllowListRunsTheToolWithTheHostsAsOneArgument) {
  const CommandResult r =
      cluster().run_command(command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes db1,db2"));
  EXPECT_EQ(r.code, 0) << r.err;
  // The comma-separated hosts arrive as one argument, not as two and not as part of a longer shell
  // line.
  EXPECT_EQ(vqadm_args(), (std::vector<std::string>{"ha", "allowlist", "--nodes", "db1,db2"}));
  EXPECT_EQ(cluster().run_command(command("refresh-config", "hamanager", "echo ''")).code, 0);
  EXPECT_THROW(cluster().run_command(command("perform-allow-list", "cluster", "vqadm ha allowlist --nodes a;b")),
               CommandRefused);
  EXPECT_EQ(vqadm_args().size(), 4u);  // nothing more ran
  // Without a node table this node cannot count as the primary, which alone copies the common files.
  EXPECT_EQ(cluster().run_command(command("copy_common_files", "file_handler", "", "node-2", "PRIMARY_NODE")).code, 1);
}

TEST_F(ClusterRunTest, TheCommonFilesGoToTheSamePathsOnTheTarget) {
  std::filesystem::create_directories(dir / "conf/common/certs");
  spit(dir / "conf/common/certs/ca.pem", "certificate");
  const CommandResult r = copy_common_files_to(local().settings(), "node2");
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(slurp(primary / "conf/common/certs/ca.pem"), "certificate");
  // 255 is the status ssh itself ends with when it cannot connect; it is handed on unchanged
  // rather than turned into a general failure.
  EXPECT_EQ(copy_common_files_to(local().settings(), "unreachable2").code, 255);
}

TEST_F(ClusterRunTest, EachOtherNodeIsAskedToJoinAsItsRecordSaysAndEveryOutcomeIsReported) {
  // One record for each way a node can be treated: this node itself, an active and a passive one,
  // a faulted one, one that cannot be reached and one whose name holds shell text. The tally
  // expected below, 2 + 2 + 1, covers five of the six, as this node is not counted.
  const Value nodes = Value::array({
      {{"nodeId", "node-test"}, {"nodeName", "self"}, {"status", "active"}},
      {{"nodeId", "n2"}, {"nodeName", "node2"}, {"status", "active"}},
      {{"nodeId", "n3"}, {"nodeName", "node3"}, {"status", "passive"}},
      {{"nodeId", "n4"}, {"nodeName", "node4"}, {"status", "faulted"}},
      {{"nodeId", "n5"}, {"nodeName", "unreachable5"}, {"status", "active"}},
      {{"nodeId", "n6"}, {"nodeName", "node6;reboot"}, {"status", "active"}},
  });
  cluster().run_joincluster_api_on_other_cluster_nodes(nodes, false, nullptr);
  const std::string fqdn = platform().host.get_fqdn();
  const std::string key = primary / "ssh/id_ed25519";  // the appliance's key path, on that node
  std::vector<std::string> expected;
  // Each request adds ten arguments to one flat list, so twenty are expected, node2 before node3
  // as in the records. An exact match also shows that no request for another node got through and
  // that the status chose between --active and --passive.
  for (auto [mode, name] : {std::pair{"--active", "node2"}, std::pair{"--passive", "node3"}}) {
    const std::vector<std::string> args = {
        "ha", "join", mode, "--name", name, "--primary-node", fqdn, "--primary-node-ssh-key", key, "--over-api"};
    expected.insert(expected.end(), args.begin(), args.end());
  }
  EXPECT_EQ(primary_vqadm_args(), expected);
  const std::string log = slurp(dir / "log/ha.log");
  for (const char* line : {"Node node2 joined this node as an active secondary", "Node node4 was not asked to join",
                           "Node unreachable5 could not join this node (code 255)", "Node n6 was not asked to join",
                           "2 joined, 2 failed, 1 left alone"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  // A bad record is logged and passed over, but a node list that is not an array at all stops the
  // call with an error.
  EXPECT_THROW(cluster().run_joincluster_api_on_other_cluster_nodes(Value::object(), false, nullptr), PlatformError);
}

TEST_F(ClusterRunTest, AJoinRequestThatHangsIsEndedAtTheLongLimitAndTheOthersAreStillAsked) {
  // The hanging node comes first, so that node3 can join only if the loop goes on after the time
  // limit.
  const Value nodes = Value::array({
      {{"nodeId", "n2"}, {"nodeName", "hung2"}, {"status", "active"}},
      {{"nodeId", "n3"}, {"nodeName", "node3"}, {"status", "passive"}},
  });
  // Called for its effect alone and before the limits are lowered, so that nothing it sets up on
  // first use can replace the limit of 1 second.
  local();
  set_command_time_limits(kDefaultCommandTimeout, 1);
  cluster().run_joincluster_api_on_other_cluster_nodes(nodes, false, nullptr);
  // The limits hold beyond this fixture, so the defaults are put back before the checks; later
  // tests would otherwise have their long commands cut off after 1 second.
  set_command_time_limits(kDefaultCommandTimeout, kDefaultLongCommandTimeout);
  const std::string log = slurp(dir / "log/ha.log");
  for (const char* line : {"Node hung2 could not join this node: the command ssh ", "did not finish within 1 second",
                           "Node node3 joined this node as a passive secondary", "1 joined, 1 failed, 0 left alone"})
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
}

}  // namespace
}  // namespace ha::platform::local::testing
