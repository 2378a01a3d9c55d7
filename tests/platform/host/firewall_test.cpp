/*
 * Tests the allow-list firewall from reading port values, through merging ranges and rendering the
 * nftables ruleset, to checking or applying it. Each call to open adds to the entries and gated
 * ports kept in FIREWALL_DIR, and the table is built from all of them. Unless the settings say
 * FIREWALL_APPLY, the table is checked in a separate network namespace and the operator is told
 * so. Tests that need nft are skipped without root, and they compare the machine's own tables
 * before and after.
 */
#include "utilities/ha/platform/local/host/firewall.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "tests/platform/platform_fixture.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"

namespace ha::platform::local::testing {
namespace {

// Being root is not enough: nft may not be installed, and a container may forbid new network
// namespaces. The cheap uid test comes first, so an ordinary user starts no programs here.
bool can_run_nft() {
  return ::geteuid() == 0 && run_command(Command{.argv = {"nft", "--version"}}).result.code == 0 &&
         run_command(Command{.argv = {"unshare", "--net", "--", "true"}}).result.code == 0;
}

// The tables of the network namespace the test runs in: the machine's own.
std::string machine_tables() { return run_command(Command{.argv = {"nft", "list", "tables"}}).result.out; }

TEST(FirewallPorts, NumbersTextsAndRangesAreReadAndAnythingElseRefused) {
  // A port may be a number, a text, a range, or several of these separated by commas or spaces. A
  // single port becomes a range with equal ends, so 5432 is {5432, 5432}.
  struct Case {
    Value port;
    std::vector<PortRange> expected;
  } good[] = {
      {5432, {{5432, 5432}}},
      {"5671", {{5671, 5671}}},
      {"25672-25682", {{25672, 25682}}},
      {" 4369, 5671 ", {{4369, 4369}, {5671, 5671}}},
      {"1 65535", {{1, 1}, {65535, 65535}}},
  };
  for (const auto& c : good) EXPECT_EQ(parse_ports(c.port), c.expected) << c.port.dump();

  // The values cover both ends of 1 to 65535, a reversed range, half ranges, empty lists and text
  // that would add nft statements. A bool, a fraction and an array are refused too, not converted:
  // true must not become port 1.
  for (const Value& bad : {Value(0), Value(65536), Value(-1), Value("0"), Value("5-3"), Value(""), Value(" , "),
                           Value("22; flush ruleset"), Value("22 } accept"), Value("-5"), Value("5-"), Value("0x50"),
                           Value(true), Value(5.5), Value::array({22}), Value(nullptr)})
    EXPECT_THROW(parse_ports(bad), PlatformError) << bad.dump();
}

TEST(FirewallRuleset, RangesOfOneAddressMergeAndTheTablePassesNftsCheck) {
  const std::set<FirewallEntry> entries = merged({
      {"ip", "127.0.1.2", {5432, 5432}},
      {"ip", "127.0.1.2", {5000, 6000}},
      {"ip", "127.0.1.2", {6001, 6001}},
      {"ip", "127.0.1.2", {9200, 9200}},
      {"ip", "127.0.1.3", {5432, 5432}},
      {"ip6", "::1", {25672, 25682}},
  });
  const std::set<FirewallEntry> expected = {
      {"ip", "127.0.1.2", {5000, 6001}},
      {"ip", "127.0.1.2", {9200, 9200}},
      {"ip", "127.0.1.3", {5432, 5432}},
      {"ip6", "::1", {25672, 25682}},
  };
  EXPECT_EQ(entries, expected);

  // The ranges 25672-25682 and 25680-25690 overlap and become 25672-25690. nft refuses overlapping
  // intervals in a set, unless told to merge them, so this has to happen before rendering.
  const std::set<PortRange> gated =
      merged(std::set<PortRange>{{5432, 5432}, {25672, 25682}, {25680, 25690}, {4369, 4369}});
  EXPECT_EQ(gated, (std::set<PortRange>{{4369, 4369}, {5432, 5432}, {25672, 25690}}));

  const std::string ruleset = render_ruleset(entries, gated);
  for (const char* element : {"127.0.1.2 . 5000-6001", "127.0.1.2 . 9200", "127.0.1.3 . 5432", "::1 . 25672-25682",
                              "ip saddr . tcp dport @allowed_ip accept", "delete table inet zelvo_ha",
                              "\t\t\t4369,\n\t\t\t5432,\n\t\t\t25672-25690\n"})
    EXPECT_NE(ruleset.find(element), std::string::npos) << element << "\n" << ruleset;
  // The gate: the node itself first, then the allow-listed, then the drop of
  // everyone else at the gated ports, last in the chain.
  const std::string chain = ruleset.substr(ruleset.find("\tchain input {"));
  // Rules are tried from top to bottom, so a drop placed earlier would shut out allowed hosts and
  // the node itself. The accept policy leaves ports outside the gated set as they were.
  EXPECT_EQ(chain,
            "\tchain input {\n"
            "\t\ttype filter hook input priority filter; policy accept;\n"
            "\t\tiif \"lo\" accept\n"
            "\t\tfib saddr type local accept\n"
            "\t\tip saddr . tcp dport @allowed_ip accept\n"
            "\t\tip6 saddr . tcp dport @allowed_ip6 accept\n"
            "\t\ttcp dport @gated_ports drop\n"
            "\t}\n"
            "}\n");
  // Nothing but an address inet_ntop prints reaches the ruleset, nor a port outside 1..65535.
  EXPECT_THROW(render_ruleset({{"ip", "1.2.3.4 } ; flush ruleset ;", {22, 22}}}, {}), PlatformError);
  // The address is valid, but belongs to the other family: an IPv6 address must not land in the
  // IPv4 set.
  EXPECT_THROW(render_ruleset({{"ip", "::1", {22, 22}}}, {}), PlatformError);
  EXPECT_THROW(render_ruleset({}, {{0, 22}}), PlatformError);
  // A reversed range is refused even though both ends are valid ports.
  EXPECT_THROW(render_ruleset({}, {{22, 5}}), PlatformError);

  // The text checks above have already run without any privilege. Just the check by nft itself is
  // skipped.
  if (!can_run_nft()) GTEST_SKIP() << "nft -c needs root and nftables";
  TempDir dir;
  // The second pair has neither entries nor ports, because a table with empty sets must be valid
  // for nft as well.
  for (const auto& [set, ports] :
       {std::pair{entries, gated}, std::pair{std::set<FirewallEntry>{}, std::set<PortRange>{}}}) {
    spit(dir / "t.nft", render_ruleset(set, ports));
    // In a namespace of its own: nft -c briefly shows the table where it runs.
    CommandResult r = run_command(Command{.argv = {"unshare", "--net", "--", "nft", "-c", "-f", dir / "t.nft"}}).result;
    EXPECT_EQ(r.code, 0) << r.err << "\n" << render_ruleset(set, ports);
  }
}

class FirewallTest : public PlatformTest {
 protected:
  void SetUp() override {
    // The base class must run first, since the settings file read on the next line comes from its
    // setup.
    PlatformTest::SetUp();
    Value doc = read_yaml_file(settings_file);
    doc["FIREWALL_DIR"] = dir / "firewall";
    write_yaml_file(settings_file, doc);
  }
  std::string log() { return slurp(local().settings().HA_LOG_FILE); }
  std::string ruleset() { return slurp(dir / "firewall/zelvo_ha.nft"); }
};

TEST_F(FirewallTest, OnASharedNetworkTheTableIsOnlyCheckedAndEntriesAddUp) {
  if (!can_run_nft()) GTEST_SKIP() << "nft -c needs root and nftables";
  const std::string before = machine_tables();

  ::testing::internal::CaptureStderr();
  // The list mixes two addresses, a name to be resolved and an empty host. Among the ports are a
  // null and a repeated 5432, neither of which may fail the call or add an entry.
  platform().host.open_hosts_and_ports_in_firewall({"127.0.1.2", "localhost", "::1", ""},
                                                   Value::array({5432, "25672-25682", nullptr, 5432}));
  const std::string console = ::testing::internal::GetCapturedStderr();
  EXPECT_NE(log().find("Checked the firewall table inet zelvo_ha with nft -c only, in a network namespace of its own"),
            std::string::npos)
      << log();
  // The operator learns it too, not only the log.
  EXPECT_EQ(console,
            "NOTE: The firewall table inet zelvo_ha was only checked, not applied: this node's settings do "
            "not say FIREWALL_APPLY, so its firewall neither admits nor refuses anyone at the cluster ports. "
            "The table is in " +
                dir / "firewall/zelvo_ha.nft" + ".\n");
  for (const char* element : {"127.0.1.2 . 5432", "127.0.1.2 . 25672-25682", "127.0.0.1 . 5432", "::1 . 5432"})
    EXPECT_NE(ruleset().find(element), std::string::npos) << element << "\n" << ruleset();

  // A later allow-list adds to the earlier one.
  platform().host.open_hosts_and_ports_in_firewall({"127.0.1.3"}, Value::array({"9200"}));
  for (const char* element : {"127.0.1.2 . 5432", "127.0.1.3 . 9200"})
    EXPECT_NE(ruleset().find(element), std::string::npos) << element << "\n" << ruleset();
  EXPECT_EQ(Firewall(local().settings(), local().logging()).entries().size(), 7u);
  // The gate covers every port any allow-list named.
  EXPECT_EQ(Firewall(local().settings(), local().logging()).gated_ports(),
            (std::set<PortRange>{{5432, 5432}, {9200, 9200}, {25672, 25682}}));
  // Also an allow-list of nobody gates its ports.
  platform().host.open_hosts_and_ports_in_firewall({""}, Value::array({4369}));
  // Port 4369 is now gated though no host was admitted to it. The entry count below stays at 7, so
  // the port is closed to other machines.
  EXPECT_EQ(Firewall(local().settings(), local().logging()).gated_ports(),
            (std::set<PortRange>{{4369, 4369}, {5432, 5432}, {9200, 9200}, {25672, 25682}}));
  EXPECT_EQ(Firewall(local().settings(), local().logging()).entries().size(), 7u);

  EXPECT_EQ(mode_of(dir / "firewall/zelvo_ha.nft"), 0600u);
  EXPECT_EQ(mode_of(dir / "firewall/allowed.json"), 0600u);
  EXPECT_EQ(mode_of(dir / "firewall/gated_ports.json"), 0600u);
  // Checking must leave no trace in the namespace that the machine itself uses.
  EXPECT_EQ(machine_tables(), before);
}

TEST_F(FirewallTest, BadHostsPortsOrKeptEntriesChangeNothing) {
  if (!can_run_nft()) GTEST_SKIP() << "nft -c needs root and nftables";
  // A valid call first, so that there are three files to compare with after each refused one.
  platform().host.open_hosts_and_ports_in_firewall({"127.0.1.2"}, Value::array({5432}));
  const std::string kept_rules = ruleset();
  const std::string kept_entries = slurp(dir / "firewall/allowed.json");
  const std::string kept_ports = slurp(dir / "firewall/gated_ports.json");

  // The first case puts a valid host before a bad one, so an entry stored before the whole list
  // was checked would show up. The last passes a bare number where a list of ports is required.
  struct Case {
    std::vector<std::string> hosts;
    Value ports;
  } cases[] = {
      {{"127.0.1.4", "evil; nft flush ruleset"}, Value::array({5432})},
      {{"127.0.1.4 } accept"}, Value::array({5432})},
      {{"$(touch /tmp/zelvo-pwned)"}, Value::array({5432})},
      {{"127.0.1.4"}, Value::array({"22; flush ruleset"})},
      {{"127.0.1.4"}, Value::array({70000})},
      {{"127.0.1.4"}, Value(5432)},
  };
  for (const auto& c : cases) {
    EXPECT_THROW(platform().host.open_hosts_and_ports_in_firewall(c.hosts, c.ports), PlatformError)
        << c.hosts.front() << " " << c.ports.dump();
    // All three files are compared by content. A change in one alone would leave the stored
    // entries and the rendered table out of step.
    EXPECT_EQ(ruleset(), kept_rules);
    EXPECT_EQ(slurp(dir / "firewall/allowed.json"), kept_entries);
    EXPECT_EQ(slurp(dir / "firewall/gated_ports.json"), kept_ports);
  }
  EXPECT_FALSE(std::filesystem::exists("/tmp/zelvo-pwned"));

  // Entries kept on disk are checked again before they reach a ruleset.
  spit(dir / "firewall/allowed.json",
       R"([{"family": "ip", "address": "1.2.3.4 } ; flush ruleset ;", "first": 22, "last": 22}])");
  try {
    platform().host.open_hosts_and_ports_in_firewall({"127.0.1.4"}, Value::array({5432}));
    ADD_FAILURE() << "damaged entries were used";
  } catch (const PlatformError& e) {
    EXPECT_NE(std::string(e.what()).find("are damaged"), std::string::npos) << e.what();
  }
  EXPECT_EQ(ruleset(), kept_rules);
}

// A node of its own network namespace applies the table. The child process
// gets a fresh namespace, so the machine's own firewall is never touched.
TEST_F(FirewallTest, ANodeThatOwnsItsNetworkAppliesTheTable) {
  if (!can_run_nft()) GTEST_SKIP() << "nft needs root and nftables";
  Value doc = read_yaml_file(settings_file);
  doc["FIREWALL_APPLY"] = true;
  write_yaml_file(settings_file, doc);
  const std::string before = machine_tables();
  const std::string listing = dir / "listing.txt";

  // unshare changes the network namespace of the process that calls it, so the work is done in a
  // child and the test process stays where it was.
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int status = 1;
    try {
      // The exit status tells the parent what went wrong: 3 for no namespace, 2 for a failed
      // listing, 4 for an exception. _exit ends the child without running test framework or exit
      // handlers copied from the parent.
      if (::unshare(CLONE_NEWNET) != 0) ::_exit(3);
      Settings s = load_settings(settings_file);
      Logging logging(s.HA_LOG_FILE, "debug", std::make_shared<SecretMask>());
      Firewall firewall(s, logging);
      firewall.open({"127.0.1.2"}, Value::array({5432, "25672-25682"}));
      // The second call replaces the table that the first one applied. The entries of both must
      // then be in the live table.
      firewall.open({"127.0.1.3"}, Value::array({9200}));
      CommandResult r = run_command(Command{.argv = {"nft", "list", "table", "inet", "zelvo_ha"}}).result;
      // The child's memory is lost when it ends, so the listing goes through a file that the
      // parent reads.
      spit(listing, r.out + r.err);
      status = r.code == 0 ? 0 : 2;
    } catch (...) {
      status = 4;
    }
    ::_exit(status);
  }
  int status = 0;
  // The listing is complete once the child has ended, so the wait has to come before the file is
  // read.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 0) << slurp(listing) << log();

  const std::string listed = slurp(listing);
  for (const char* element : {"127.0.1.2 . 5432", "127.0.1.2 . 25672-25682", "127.0.1.3 . 9200", "ip saddr . tcp dport",
                              "elements = { 5432, 9200, 25672-25682 }", "tcp dport @gated_ports drop"})
    EXPECT_NE(listed.find(element), std::string::npos) << element << "\n" << listed;
  // The child logged to the same file as this node's settings name, so its message can be read
  // from here.
  EXPECT_NE(log().find("Applied the firewall table inet zelvo_ha with nft -f"), std::string::npos) << log();
  EXPECT_EQ(machine_tables(), before);
}

}  // namespace
}  // namespace ha::platform::local::testing
