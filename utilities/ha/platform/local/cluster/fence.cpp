#include "utilities/ha/platform/local/cluster/fence.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/command.h"
#include "utilities/ha/platform/local/host/ssh_client.h"
#include "utilities/ha/platform/local/local_platform.h"
#include "utilities/ha/platform/local/postgres/node_table.h"
#include "utilities/ha/platform/local/postgres/pg_areas.h"
#include "utilities/ha/platform/local/postgres/pg_fence.h"
#include "utilities/ha/platform/shell.h"

namespace ha::platform::local {

namespace {

// The most a node's answer may be; a longer one is not read.
constexpr std::size_t kMaxAnswer = 1 << 20;

std::string text_of(const Value& v) { return is_absent(v) ? "" : text_form(v); }

// This node's own server, reached as the node's own operations reach it.
PgConnection connect_own_database(LocalPlatform& lp) {
  const Value config = lp.conf().read_config_file();
  const Value pg = config.is_object() ? get_or_absent(config, POSTGRES_SECTION) : Value();
  if (!pg.is_object()) throw DBAPIError("the configuration has no database section");
  ConnParams params = local_params(pg, pg_settings_from(lp.settings()));
  if (!params.password.empty()) lp.secrets().add(params.password);
  return PgConnection(params);
}

Value node_rows(PgConnection& conn) {
  if (!truthy(conn.scalar("SELECT to_regclass($1) IS NOT NULL", {NODE_TABLE}))) return Value::array();
  return conn.query(std::string(R"(SELECT node_id AS "nodeId", node_name AS "nodeName", status, role, comment FROM )") +
                    NODE_TABLE + " ORDER BY node_id");
}

bool in_firedrill(LocalPlatform& lp) {
  try {
    return !is_absent(
        lp.conf().get_current_node_details_for_firedrill(lp.settings().consts.TEST_DR_BACKUP_DIR_TOP + "/"));
  } catch (const std::exception&) {
    return false;
  }
}

const Value* row_of(const Value& rows, const std::string& id) {
  if (!rows.is_array()) return nullptr;
  for (const Value& r : rows)
    if (r.is_object() && text_of(get_or_absent(r, "nodeId")) == id) return &r;
  return nullptr;
}

bool marks_faulted(const Value& rows, const std::string& id) {
  const Value* r = row_of(rows, id);
  return r != nullptr && equals(get_or_absent(*r, "status"), VQConstants::VQ_NODE_FAULTED);
}

bool is_active_primary(const Value& row) {
  return equals(get_or_absent(row, "role"), VQConstants::VQ_NODE_ROLE_PRIMARY) &&
         equals(get_or_absent(row, "status"), VQConstants::VQ_NODE_ACTIVE);
}

// The active primary a table names, other than `self`.
const Value* other_primary(const Value& rows, const std::string& self) {
  if (!rows.is_array()) return nullptr;
  for (const Value& r : rows)
    if (r.is_object() && is_active_primary(r) && text_of(get_or_absent(r, "nodeId")) != self) return &r;
  return nullptr;
}

PeerAnswer ask_node(const Settings& s, const std::string& host) {
  PeerAnswer answer{host, nullptr};
  try {
    // A node that is cut off must not hold a takeover's promotion for ssh's
    // usual 10 s: the short connect timeout of the other nodes' databases,
    // and a connection that stops answering is given up as well.
    const int timeout = std::max(1, static_cast<int>(s.PG_REMOTE_CONNECT_TIMEOUT));
    Command command;
    command.argv = ssh_argv(target_for_host(s, host), {s.VQADM_PROGRAM, "ha", "node-state"},
                            {.connect_timeout = timeout, .alive_interval = timeout, .alive_count_max = 2});
    const CommandResult r = run_command(command).result;
    if (r.code != 0 || r.out.size() > kMaxAnswer) return answer;
    // The answer is the last line; anything before it is not ours to read.
    std::string out = r.out;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    const std::size_t nl = out.rfind('\n');
    Value state = Value::parse(nl == std::string::npos ? out : out.substr(nl + 1));
    if (state.is_object()) answer.state = std::move(state);
  } catch (const std::exception&) {
    // Not an answer: the node counts as not answering.
  }
  return answer;
}

std::string rejoin_command(const Settings& s, const Value& self_row, const std::string& primary) {
  return "vqadm ha join --active --name " + shell_quote(text_of(get_or_absent(self_row, "nodeName"))) +
         " --primary-node " + shell_quote(primary) + " --primary-node-ssh-key " + shell_quote(s.SSH_KEY_FILE);
}

}  // namespace

Value read_node_state(LocalPlatform& lp) {
  Value state{{"nodeId", lp.settings().consts.SELF_NODE_ID},
              {"database", "down"},
              {"fenced", false},
              {"firedrill", in_firedrill(lp)},
              {"nodes", nullptr}};
  try {
    PgConnection conn = connect_own_database(lp);
    const bool standby = truthy(conn.scalar("SELECT pg_is_in_recovery()"));
    state["database"] = standby ? "standby" : "primary";
    state["fenced"] = !standby && write_fence_set(conn);
    state["nodes"] = node_rows(conn);
  } catch (const DBAPIError& e) {
    state["error"] = e.what();
  }
  return state;
}

std::vector<PeerAnswer> ask_other_nodes(LocalPlatform& lp, const Value& rows) {
  const Settings& s = lp.settings();
  const std::string self = text_of(s.consts.SELF_NODE_ID);
  std::set<std::string> hosts;
  if (rows.is_array())
    for (const Value& r : rows) {
      const Value name = get_or_absent(r, "nodeName");
      if (text_of(get_or_absent(r, "nodeId")) == self || !name.is_string()) continue;
      if (is_host_or_address(name.get<std::string>())) hosts.insert(name.get<std::string>());
    }
  if (!hosts.empty()) {
    std::string names;
    for (const auto& host : hosts) names += (names.empty() ? "" : ", ") + host;
    lp.logging().get("ha.platform.fence")->debug("Asking {} over SSH what each of them is (vqadm ha node-state)", names);
  }
  std::vector<std::future<PeerAnswer>> pending;
  for (const auto& host : hosts) pending.push_back(std::async(std::launch::async, ask_node, std::cref(s), host));
  std::vector<PeerAnswer> answers;
  for (auto& f : pending) answers.push_back(f.get());
  return answers;
}

namespace {

// A writable primary among the answers that is neither this node nor the
// primary recorded in `rows`, whose own table names it the active primary and
// marks the recorded one faulted: it took over from the recorded primary.
std::optional<std::pair<const PeerAnswer*, Value>> writable_usurper(const std::string& self_id, const Value& rows,
                                                                    const std::vector<PeerAnswer>& answers) {
  const Value* recorded = other_primary(rows, self_id);
  if (recorded == nullptr) return std::nullopt;
  const std::string recorded_id = text_of(get_or_absent(*recorded, "nodeId"));
  for (const auto& a : answers) {
    const Value& st = a.state;
    if (!st.is_object() || !equals(get_or_absent(st, "database"), "primary") || truthy(get_or_absent(st, "fenced")) ||
        truthy(get_or_absent(st, "firedrill")))
      continue;
    const std::string id = text_of(get_or_absent(st, "nodeId"));
    if (id == self_id || id == recorded_id) continue;
    // A node that left runs alone, with no such row.
    const Value nodes = get_or_absent(st, "nodes");
    const Value* own = row_of(nodes, id);
    if (own == nullptr || !is_active_primary(*own) || !marks_faulted(nodes, recorded_id)) continue;
    return std::make_pair(&a, *own);
  }
  return std::nullopt;
}

}  // namespace

std::optional<Replacement> find_replacement(const std::string& self_id, const Value& own_rows,
                                            const std::vector<PeerAnswer>& answers) {
  struct Table {
    Value rows;
    std::string told_by;
    std::string fenced_id;  // the answering node, when it says its own writes are fenced
  };
  std::vector<Table> tables{{own_rows, "this node", ""}};
  for (const auto& a : answers)
    if (a.state.is_object() && !truthy(get_or_absent(a.state, "firedrill")))
      tables.push_back({get_or_absent(a.state, "nodes"), a.host,
                        truthy(get_or_absent(a.state, "fenced")) ? text_of(get_or_absent(a.state, "nodeId")) : ""});

  const Value* own = row_of(own_rows, self_id);
  const bool self_claims = own != nullptr && is_active_primary(*own);
  for (const auto& [rows, told_by, fenced_id] : tables) {
    const Value* claimant = other_primary(rows, self_id);
    if (claimant == nullptr || !marks_faulted(rows, self_id)) continue;
    const std::string id = text_of(get_or_absent(*claimant, "nodeId"));
    // A claimant that fenced itself takes no writes: it replaced nobody, or
    // two nodes that settled would both end fenced.
    if (!fenced_id.empty() && fenced_id == id) continue;
    // Both took over, each marking the other faulted: the smaller id stays.
    if (self_claims && marks_faulted(own_rows, id) && self_id < id) continue;
    return Replacement{id, text_of(get_or_absent(*claimant, "nodeName")), text_of(get_or_absent(*claimant, "comment")),
                       told_by};
  }
  // Writable without being the primary of its own table: a takeover that
  // promoted this node and stopped before it registered it (or one still
  // running). It yields to a node that did take over from the primary this
  // node's table records; while it still records that primary, a takeover
  // from it that is still running is not disturbed by the old primary itself.
  if (!self_claims)
    if (const auto usurper = writable_usurper(self_id, own_rows, answers))
      return Replacement{text_of(get_or_absent(usurper->second, "nodeId")),
                         text_of(get_or_absent(usurper->second, "nodeName")),
                         text_of(get_or_absent(usurper->second, "comment")), usurper->first->host};
  return std::nullopt;
}

std::optional<std::string> other_writable_primary(const std::string& self_id, const Value& rows,
                                                  const std::vector<PeerAnswer>& answers) {
  const auto usurper = writable_usurper(self_id, rows, answers);
  if (!usurper) return std::nullopt;
  return usurper->first->host + " (" + text_of(get_or_absent(usurper->second, "comment")) + ")";
}

namespace {

int open_operation_lock(const Settings& s) {
  ::mkdir(s.CLUSTER_STATE_DIR.c_str(), 0700);  // present on a node; a test's own folder may lack it
  return ::open((s.CLUSTER_STATE_DIR + "/operation.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
}

// The fence check's side of the operation lock: held exclusively for the
// check, or busy while an operation runs.
class OperationLockProbe {
 public:
  explicit OperationLockProbe(const Settings& s) : fd_(open_operation_lock(s)) {
    busy_ = fd_ >= 0 && ::flock(fd_, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  }
  ~OperationLockProbe() {
    if (fd_ >= 0) ::close(fd_);
  }
  OperationLockProbe(const OperationLockProbe&) = delete;
  OperationLockProbe& operator=(const OperationLockProbe&) = delete;
  bool busy() const { return busy_; }

 private:
  int fd_;
  bool busy_ = false;
};

}  // namespace

void hold_operation_lock(const Settings& settings) {
  static int held = -1;
  if (held >= 0) return;
  held = open_operation_lock(settings);
  // Waits only while a fence check runs, which is seconds at most.
  if (held >= 0 && ::flock(held, LOCK_SH) != 0) {
    ::close(held);
    held = -1;
  }
}

FenceCheck check_for_replacement(LocalPlatform& lp) {
  const Settings& s = lp.settings();
  const OperationLockProbe probe(s);
  if (probe.busy()) return {FenceCheck::NotApplicable, "an HA operation runs on this node"};
  const std::string self = text_of(s.consts.SELF_NODE_ID);
  std::optional<PgConnection> conn;
  try {
    conn.emplace(connect_own_database(lp));
  } catch (const PlatformError& e) {
    return {FenceCheck::Unknown, std::string("the local database does not answer: ") + e.what()};
  }
  if (truthy(conn->scalar("SELECT pg_is_in_recovery()"))) return {FenceCheck::NotApplicable, "a standby"};
  const Value rows = node_rows(*conn);
  const Value* own = row_of(rows, self);
  if (own == nullptr) return {FenceCheck::NotApplicable, "this node is not in its own node table"};
  if (rows.size() < 2) return {FenceCheck::NotApplicable, "no other node in its node table"};
  if (in_firedrill(lp)) return {FenceCheck::NotApplicable, "a fire drill's standalone primary"};
  if (write_fence_set(*conn))
    return {FenceCheck::Fenced, "this node's writes are fenced: " + text_of(get_or_absent(*own, "comment"))};

  const std::vector<PeerAnswer> answers = ask_other_nodes(lp, rows);
  const std::optional<Replacement> replaced = find_replacement(self, rows, answers);
  if (!replaced) {
    std::size_t answered = 0;
    for (const auto& a : answers) answered += a.state.is_object() ? 1 : 0;
    return {FenceCheck::Clear, "no other node took over (" + std::to_string(answered) + " of " +
                                   std::to_string(answers.size()) + " other nodes answered)"};
  }

  // The fence first: every moment before it is a write the cluster loses.
  set_write_fence(*conn);
  const std::string when = lp.host().get_ha_format_timestamp();
  const std::string rejoin = rejoin_command(s, *own, replaced->name);
  const std::string comment = "Replaced as the primary by " + replaced->name + " (" + replaced->comment +
                              "); writes refused since " + when + ". Re-join with: " + rejoin;
  conn->exec(
      std::string("UPDATE ") + NODE_TABLE + " SET status = $2, comment = $3, updated_at = now() WHERE node_id = $1",
      {self, VQConstants::VQ_NODE_FAULTED, comment});
  const std::string text = "This node is no longer the primary: " + replaced->name + " (node " + replaced->id +
                           ") took over (" + replaced->comment + "), as the node table of " + replaced->told_by +
                           " says. Its database refuses writes from now on (" + when +
                           "); it keeps answering, so that it can re-join with: " + rejoin;
  lp.logging().get("ha.platform.fence")->error("{}", text);
  lp.console().print_error(text);
  return {FenceCheck::Fenced, text};
}

}  // namespace ha::platform::local
