/*
 * Simulates the platform in memory for handler tests. One object stands behind the bundle's
 * interfaces, and their methods pass an operation name and arguments to call(), which records them
 * in the journal and picks an answer from the test's scripts or the defaults. Log lines enter the
 * same journal through a sink, so a test can check the order of actions and messages together.
 * Small helpers turn a missing answer into an empty list, text or result, and a few methods also
 * keep simulated files, console lines and scheduled jobs.
 */
#include "tests/support/fake_platform.h"

#include <mutex>
#include <sstream>

#include <gtest/gtest.h>
#include <spdlog/sinks/base_sink.h>

namespace ha::testing {

namespace {

// Sends every log line to the fake that owns the logger, while it lives.
class JournalSink : public spdlog::sinks::base_sink<std::mutex> {
 public:
  // Holds a plain pointer without owning the fake, so it must be cleared before the fake is
  // destroyed.
  explicit JournalSink(FakePlatform* owner) : owner_(owner) {}
  void detach() {
    // The base sink holds this mutex while it runs sink_it_(), so a line being written finishes
    // before the owner is cleared.
    std::lock_guard<std::mutex> lock(mutex_);
    owner_ = nullptr;
  }

 protected:
  void sink_it_(const spdlog::details::log_msg& msg) override {
    if (!owner_) return;
    std::string level;
    switch (msg.level) {
      case spdlog::level::trace: level = "trace"; break;
      case spdlog::level::debug: level = "debug"; break;
      case spdlog::level::info: level = "info"; break;
      case spdlog::level::warn: level = "warning"; break;
      case spdlog::level::err: level = "error"; break;
      default: level = "critical"; break;
    }
    std::string text(msg.payload.data(), msg.payload.size());
    owner_->logs.push_back({level, text});
    // The prefix puts log lines in the journal among the platform calls, for example logger.error
    // for spdlog's err level, and is what ops_without_logs() filters on.
    owner_->journal.push_back({"logger." + level, Value{{"text", text}}});
  }
  void flush_() override {}

 private:
  FakePlatform* owner_;
};

// Gives paths one spelling so they can serve as keys: runs of slashes shrink to one and trailing
// slashes go, so /a//b/ becomes /a/b. The root stays a single slash, and dot segments are not
// resolved.
std::string normalize(std::string p) {
  std::string out;
  for (char c : p) {
    if (c == '/' && !out.empty() && out.back() == '/') continue;
    out += c;
  }
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool to_bool(const Value& v) { return truthy(v); }

Value list_or_empty(const Value& v) { return is_absent(v) ? Value::array() : v; }

// Elements that are not strings are converted with text_form() instead of failing, so a script may
// list numbers.
std::vector<std::string> to_strings(const Value& v) {
  std::vector<std::string> out;
  if (is_absent(v)) return out;
  for (const auto& e : v) out.push_back(e.is_string() ? e.get<std::string>() : text_form(e));
  return out;
}

// A script of [1, "", "boom"] becomes code 1, empty output and error text boom. No answer gives a
// default result, and another shape throws logic_error, which points at the test's script rather
// than at the code under test.
CommandResult to_result(const Value& v) {
  if (is_absent(v)) return {};
  if (!v.is_array() || v.size() != 3) throw std::logic_error("a scripted CommandResult is [code, out, err]");
  return {v[0].get<int>(), v[1].get<std::string>(), v[2].get<std::string>()};
}

// Strings are taken as they are, without the quotes a JSON dump would add, and a missing value
// becomes empty text.
std::string to_text(const Value& v) { return is_absent(v) ? std::string() : (v.is_string() ? v.get<std::string>() : text_form(v)); }

// Leaves the key out when no value was passed, so a test can tell an omitted argument from an
// explicit false.
void put_opt(Value& args, const char* name, const std::optional<bool>& v) {
  if (v) args[name] = *v;
}

// An engine for one database: its queries enter the fake's journal.
class FakeQueryEngine : public QueryEngine {
 public:
  // Keeps its own copy of the configuration but just a reference to the fake, which must therefore
  // outlive the engine.
  FakeQueryEngine(FakePlatform& fake, Value db_config) : fake_(fake), db_config_(std::move(db_config)) {}
  // Engines share the one operation name execute; the recorded db_config shows which database a
  // query was meant for.
  Value execute(const std::string& query) override {
    return list_or_empty(fake_.call("execute", {{"db_config", db_config_}, {"query", query}}));
  }

 private:
  FakePlatform& fake_;
  Value db_config_;
};

}  // namespace

// Binds each interface slot of the bundle to this one object, so a call through whichever
// interface ends in the same journal.
FakePlatform::FakePlatform()
    : bundle_{*this, *this, *this, *this, *this, *this, *this, *this,
              *this, *this, *this, *this, *this, *this, *this, consts} {
  consts.SELF_NODE_ID = "node-self";
  // Defaults rank lowest and describe a healthy node, so a test scripts just what deviates. The
  // pair-valued entries are also needed for their shape: their methods read elements 0 and 1 with
  // at(), which throws on a missing answer.
  defaults_["check_postgres_connection"] = Value::array({true, ""});
  defaults_["can_connect_to_postgresql"] = true;
  defaults_["ch_generate_files"] = true;
  defaults_["validate_rabbitmq_cluster_requirements"] = true;
  defaults_["is_local_rabbitmq_app_running"] = true;
  defaults_["get_fqdn"] = "this-node.example";
  defaults_["get_ha_format_timestamp"] = "2027-01-01 00:00:00";
  defaults_["can_use_pg_rewind"] = Value::array({false, nullptr});
  defaults_["get_local_pg_install_password"] = "local-install-secret";
  // Built directly instead of through spdlog's registry, so several fakes can have a logger of the
  // same name side by side.
  logger_ = std::make_shared<spdlog::logger>("utilities.ha.handler", std::make_shared<JournalSink>(this));
  // The default level is info, which would drop trace and debug lines before they reach the
  // journal.
  logger_->set_level(spdlog::level::trace);
}

// Code under test may still hold the shared logger, so the sink must forget this object before it
// goes.
FakePlatform::~FakePlatform() {
  for (auto& sink : logger_->sinks())
    if (auto* js = dynamic_cast<JournalSink*>(sink.get())) js->detach();
}

// A second script for the same operation replaces the first. One-shot answers for it still come
// before this one.
void FakePlatform::on(const std::string& op, Responder r) { always_[op] = std::move(r); }
void FakePlatform::returns(const std::string& op, Value result) {
  on(op, [result](const Value&) { return result; });
}
// One-shot answers queue up and are used in the order added; once they run out, the standing
// answer or default applies again.
void FakePlatform::on_once(const std::string& op, Responder r) { once_[op].push_back(std::move(r)); }
void FakePlatform::returns_once(const std::string& op, Value result) {
  on_once(op, [result](const Value&) { return result; });
}
// Simulates a platform operation that ends the process; exit_status_of() catches the exception and
// returns the status. The lambda needs its explicit return type, as a body that just throws would
// deduce void.
void FakePlatform::exits(const std::string& op, int status) {
  on(op, [status](const Value&) -> Value { throw ProcessExit{status}; });
}

// Answers come from the first source that has one: the one-shot queue, the standing script, the
// defaults, else an absent value. With one answer A queued, B standing and C as default,
// successive calls give A, B, B.
Value FakePlatform::call(const std::string& op, Value args) {
  // Recorded before a responder runs, so a call whose script throws still appears, ahead of calls
  // the responder itself makes.
  journal.push_back({op, args});
  auto q = once_.find(op);
  if (q != once_.end() && !q->second.empty()) {
    // The responder leaves the queue before it runs; one that throws is therefore used up, and a
    // nested call of the same operation gets the next one.
    Responder r = std::move(q->second.front());
    q->second.pop_front();
    return r(args);
  }
  auto a = always_.find(op);
  if (a != always_.end()) return a->second(args);
  auto d = defaults_.find(op);
  return d != defaults_.end() ? d->second : Value();
}

// Empties the recordings but leaves scripts, simulated files, jobs and pending answers, so a test
// can drop the noise of its setup and go on.
void FakePlatform::clear_captures() {
  journal.clear();
  console_lines.clear();
  stdout_lines.clear();
  logs.clear();
}

// ---- journal queries ----
std::vector<std::string> FakePlatform::ops() const { return ops_without({}); }

// Names must match exactly. Order and repeats are kept, so the result can be compared with a full
// expected sequence.
std::vector<std::string> FakePlatform::ops_without(const std::set<std::string>& skip) const {
  std::vector<std::string> out;
  for (const auto& c : journal)
    if (!skip.count(c.op)) out.push_back(c.op);
  return out;
}

std::vector<std::string> FakePlatform::ops_without_logs() const {
  std::vector<std::string> out;
  // Position 0 makes rfind a prefix test: logger.info is left out, while get_ha_logger stays in.
  for (const auto& c : journal)
    if (c.op.rfind("logger.", 0) != 0) out.push_back(c.op);
  return out;
}

std::vector<Call> FakePlatform::calls(std::string_view op) const {
  std::vector<Call> out;
  for (const auto& c : journal)
    if (c.op == op) out.push_back(c);
  return out;
}

std::size_t FakePlatform::count(std::string_view op) const { return calls(op).size(); }

Value FakePlatform::args_of(std::string_view op) const {
  auto cs = calls(op);
  // Exactly one call is expected, but EXPECT_EQ does not stop the test: with two calls it fails
  // and the arguments of the first are returned, with none an absent value.
  EXPECT_EQ(cs.size(), 1u) << "calls of " << op << " in:\n" << dump();
  return cs.empty() ? Value() : cs.front().args;
}

// Gives the first occurrence, or -1 if there is none. As -1 is below every real index, an order
// check by less-than also needs to know that the earlier operation took place.
long FakePlatform::index_of(std::string_view op) const {
  for (std::size_t i = 0; i < journal.size(); ++i)
    if (journal[i].op == op) return static_cast<long>(i);
  return -1;
}

// The level is the sink's own name for it, so warnings are found under warning, not spdlog's warn.
std::vector<std::string> FakePlatform::log_texts(std::string_view level) const {
  std::vector<std::string> out;
  for (const auto& l : logs)
    if (l.level == level) out.push_back(l.text);
  return out;
}

std::vector<std::string> FakePlatform::console_texts(std::string_view kind) const {
  std::vector<std::string> out;
  for (const auto& l : console_lines)
    if (l.kind == kind) out.push_back(l.text);
  return out;
}

std::string FakePlatform::dump() const {
  std::ostringstream os;
  for (std::size_t i = 0; i < journal.size(); ++i)
    os << "  " << i << ": " << journal[i].op << " " << journal[i].args.dump() << "\n";
  return os.str();
}

// ---- NodeTable ----
Value FakePlatform::get_cluster_nodes(bool is_active, bool is_primary) {
  // Returned as scripted, so without a script the caller gets an absent value here, where
  // get_other_cluster_nodes() would give an empty list.
  return call("get_cluster_nodes", {{"is_active", is_active}, {"is_primary", is_primary}});
}
Value FakePlatform::get_cluster_node(const Value& node_id, bool fetchMetadata) {
  return list_or_empty(call("get_cluster_node", {{"node_id", node_id}, {"fetchMetadata", fetchMetadata}}));
}
Value FakePlatform::get_node_from_db_or_list_node_file() { return call("get_node_from_db_or_list_node_file"); }
Value FakePlatform::get_other_cluster_nodes() { return list_or_empty(call("get_other_cluster_nodes")); }
Value FakePlatform::get_other_nodes_from_list_nodes_json() {
  return list_or_empty(call("get_other_nodes_from_list_nodes_json"));
}
std::vector<std::string> FakePlatform::get_other_cluster_node_hostnames() {
  return to_strings(call("get_other_cluster_node_hostnames"));
}
Value FakePlatform::get_node_list(bool is_active, bool is_primary, bool is_get_count, bool json) {
  // The last argument is recorded under list_nodes_in_json_output, not under its parameter name.
  return call("get_node_list", {{"is_active", is_active},
                                {"is_primary", is_primary},
                                {"is_get_count", is_get_count},
                                {"list_nodes_in_json_output", json}});
}
// The three role queries are answered independently: scripting one leaves the others as they were.
bool FakePlatform::is_primary() { return to_bool(call("is_primary")); }
bool FakePlatform::is_secondary() { return to_bool(call("is_secondary")); }
bool FakePlatform::is_passive() { return to_bool(call("is_passive")); }
// The row is recorded but not stored, so later node queries do not return it unless the test
// scripts them.
void FakePlatform::add_or_update_node(const std::string& node_name, const NodeRow& row) {
  Value args{{"node_name", node_name}, {"role", row.role}, {"status", row.status}, {"comment", row.comment}};
  if (row.nodeMetadata) args["nodeMetadata"] = *row.nodeMetadata;
  call("add_or_update_node", std::move(args));
}
void FakePlatform::update_node(const Value& node_id, const NodeColumns& c) {
  // Columns without a value are left out, which lets a test check that an update touched just the
  // intended ones.
  Value args{{"node_id", node_id}};
  if (c.status) args["status"] = *c.status;
  if (c.role) args["role"] = *c.role;
  if (c.comment) args["comment"] = *c.comment;
  call("update_node", std::move(args));
}
void FakePlatform::update_node_in_remote_db(const Value& comment, const Value& pg_config, const Value& status,
                                            const Value& role) {
  call("update_node_in_remote_db", {{"comment", comment}, {"pg_config", pg_config}, {"status", status}, {"role", role}});
}
void FakePlatform::update_comment_in_remote_db(const Value& comment, const Value& pg_config) {
  call("update_comment_in_remote_db", {{"comment", comment}, {"pg_config", pg_config}});
}
void FakePlatform::mark_other_nodes_as_faulted() { call("mark_other_nodes_as_faulted"); }
// Shares its operation name with the overload above; the pg_config argument tells the two apart.
void FakePlatform::mark_other_nodes_as_faulted(const Value& pg_config) {
  call("mark_other_nodes_as_faulted", {{"pg_config", pg_config}});
}
void FakePlatform::remove_cluster_node(const Value& nodeId) { call("remove_cluster_node", {{"nodeId", nodeId}}); }
void FakePlatform::remove_other_node_entries_from_db() { call("remove_other_node_entries_from_db"); }
void FakePlatform::add_cluster_command(const std::string& type, const std::string& line) {
  call("add_cluster_command", {{"command_type", type}, {"command_line", line}});
}
void FakePlatform::run_joincluster_api_on_other_cluster_nodes(const Value& nodes, bool interactive,
                                                              const Value& payload) {
  call("run_joincluster_api_on_other_cluster_nodes",
       {{"other_nodes", nodes}, {"interactive", interactive}, {"takeover_payload", payload}});
}
void FakePlatform::update_node_name(const std::string& node_name) {
  call("update_node_name", {{"node_name", node_name}});
}

// ---- ConfigStore ----
Value FakePlatform::read_config_file() {
  // A script wins; otherwise the caller gets a copy of current_config and can change it without
  // affecting the fake.
  Value r = call("read_config_file");
  return is_absent(r) ? current_config : r;
}
Value FakePlatform::read_config_file(const std::string& conffile) {
  Value r = call("read_config_file", {{"conffile", conffile}});
  if (!is_absent(r)) return r;
  // Keys of config_files must be in normalized form to be found: a request for /conf//a.yml looks
  // up /conf/a.yml.
  auto it = config_files.find(normalize(conffile));
  if (it == config_files.end()) throw PlatformError("no configuration file at " + conffile);
  return it->second;
}
// Does not change current_config, so a later read still gives the old content unless a responder
// updates it.
void FakePlatform::update_current_config(const Value& config, const std::optional<std::string>& file_path) {
  Value args{{"config", config}};
  if (file_path) args["file_path"] = *file_path;
  call("update_current_config", std::move(args));
}
void FakePlatform::update_current_config_for_join_cluster(const Value& primary_config, const std::string& status) {
  call("update_current_config_for_join_cluster", {{"primary_config", primary_config}, {"status", status}});
}
// Nothing is written or added to config_files; a test that reads the file back has to supply it.
void FakePlatform::save_yaml(const std::string& path, const Value& config) {
  call("save_yaml", {{"path", path}, {"config", config}});
}
void FakePlatform::take_default_config_backup() { call("take_default_config_backup"); }
void FakePlatform::restore_default_conf_file() { call("restore_default_conf_file"); }
void FakePlatform::remove_backedup_default_config_file(const std::optional<std::string>& path) {
  Value args = Value::object();
  if (path) args["path"] = *path;
  call("remove_backedup_default_config_file", std::move(args));
}
bool FakePlatform::ch_generate_files(const std::optional<std::string>& status, std::optional<bool> ignore_failure) {
  Value args = Value::object();
  if (status) args["status"] = *status;
  put_opt(args, "ignore_failure", ignore_failure);
  return to_bool(call("ch_generate_files", std::move(args)));
}
Value FakePlatform::exportconf() { return call("exportconf"); }
void FakePlatform::save_current_node_details_for_firedrill(const std::string& d) {
  call("save_current_node_details_for_firedrill", {{"directory", d}});
}
void FakePlatform::save_current_node_details_for_suspend_cluster(const std::string& d) {
  call("save_current_node_details_for_suspend_cluster", {{"directory", d}});
}
Value FakePlatform::get_current_node_details_for_firedrill(const std::string& d) {
  return call("get_current_node_details_for_firedrill", {{"directory", d}});
}
Value FakePlatform::get_current_node_details_for_suspend_cluster(const std::string& d) {
  return call("get_current_node_details_for_suspend_cluster", {{"directory", d}});
}
// An empty object in place of no answer lets callers look up settings without a null check.
Value FakePlatform::get_ha_settings() {
  Value r = call("get_ha_settings");
  return is_absent(r) ? Value::object() : r;
}
Value FakePlatform::global_settings() {
  Value r = call("global_settings");
  return is_absent(r) ? Value::object() : r;
}

// ---- Engine ----
void FakePlatform::refresh_engine(const std::optional<Value>& pg_config) {
  Value args = Value::object();
  // A configuration passed as null is recorded as null, whereas one not passed leaves no key.
  if (pg_config) args["pg_config"] = *pg_config;
  call("refresh_engine", std::move(args));
}
std::unique_ptr<QueryEngine> FakePlatform::get_engine_for_config(const Value& db_config) {
  call("get_engine_for_config", {{"db_config", db_config}});
  return std::make_unique<FakeQueryEngine>(*this, db_config);
}

// ---- Slots ----
Value FakePlatform::get_slot_name(const Value& record) { return call("get_slot_name", {{"record", record}}); }
void FakePlatform::delete_slot(const Value& pg_config, const Value& slot_name) {
  call("delete_slot", {{"pg_config", pg_config}, {"slot_name", slot_name}});
}
void FakePlatform::create_temp_slot(const std::string& slot_name) {
  call("create_temp_slot", {{"slot_name", slot_name}});
}
void FakePlatform::create_other_nodes_slot(const Value& other_nodes) {
  call("create_other_nodes_slot", {{"other_nodes", other_nodes}});
}
void FakePlatform::cleanup_inactive_slots() { call("cleanup_inactive_slots"); }
Value FakePlatform::get_primary_slot_name_from_conf_file(const std::optional<std::string>& path) {
  Value args = Value::object();
  if (path) args["path"] = *path;
  return call("get_primary_slot_name_from_conf_file", std::move(args));
}

// ---- Services ----
void FakePlatform::enable_and_start_service(const std::string& n) { call("enable_and_start_service", {{"name", n}}); }
void FakePlatform::enable_service(const std::string& n) { call("enable_service", {{"name", n}}); }
void FakePlatform::start_service(const std::string& n) { call("start_service", {{"name", n}}); }
void FakePlatform::stop_service(const std::string& n) { call("stop_service", {{"name", n}}); }
void FakePlatform::restart_service(const std::string& n) { call("restart_service", {{"name", n}}); }
void FakePlatform::start_all_zelvo_services() { call("start_all_zelvo_services"); }
void FakePlatform::stop_all_zelvo_services() { call("stop_all_zelvo_services"); }
std::vector<std::string> FakePlatform::get_zelvo_services_list() { return to_strings(call("get_zelvo_services_list")); }
void FakePlatform::threaded_service_op(const std::string& operation, const std::vector<std::string>& services) {
  // The batch makes one entry; no start_service or stop_service entries follow for the single
  // services.
  call("threaded_service_op", {{"operation", operation}, {"services", strings(services)}});
}
void FakePlatform::handle_services_for_secondary(const std::string& status, const Value& is_external_db,
                                                 bool firedrill_restore) {
  call("handle_services_for_secondary",
       {{"status", status}, {"is_external_db", is_external_db}, {"firedrill_restore", firedrill_restore}});
}
void FakePlatform::handle_services_for_takeover(const Value& is_external_db, const std::optional<Value>& is_firedrill) {
  Value args{{"is_external_db", is_external_db}};
  if (is_firedrill) args["is_firedrill"] = *is_firedrill;
  call("handle_services_for_takeover", std::move(args));
}

// ---- Postgres ----
bool FakePlatform::can_connect_to_postgresql(const Value& pg) {
  return to_bool(call("can_connect_to_postgresql", {{"pg_config", pg}}));
}
std::pair<bool, std::string> FakePlatform::check_postgres_connection(const Value& pg, const std::string& node_type,
                                                                     bool from_localhost) {
  Value r = call("check_postgres_connection",
                 {{"pg_config", pg}, {"node_type", node_type}, {"connect_from_localhost", from_localhost}});
  // A script must give both parts: [false, "timeout"] arrives as false and timeout, and a null
  // message as empty text.
  return {to_bool(r.at(0)), to_text(r.at(1))};
}
void FakePlatform::verify_postgresql_credentials(const Value& pg, std::optional<bool> silent) {
  // Success is simply returning; to simulate wrong credentials the test scripts a responder that
  // throws.
  Value args{{"pg_config", pg}};
  put_opt(args, "silent", silent);
  call("verify_postgresql_credentials", std::move(args));
}
void FakePlatform::stop_postgresql() { call("stop_postgresql"); }
void FakePlatform::start_postgresql() { call("start_postgresql"); }
std::pair<bool, Value> FakePlatform::can_use_pg_rewind(const Value& pg) {
  Value r = call("can_use_pg_rewind", {{"pg_config", pg}});
  // The second part is handed on untouched, so the null of the default reaches the caller as null.
  return {to_bool(r.at(0)), r.at(1)};
}
void FakePlatform::validate_free_space(const Value& pg, bool include_data_dir, const Value& required) {
  call("validate_free_space", {{"pg_config", pg}, {"include_data_dir", include_data_dir}, {"free_space_required", required}});
}
ReplicaSetup FakePlatform::configure_secondary_postgres(const Value& pg, const std::string& status, bool fresh,
                                                        bool is_firedrill, bool use_slot, bool skip_local_backup,
                                                        bool use_pg_rewind) {
  Value r = call("configure_secondary_postgres", {{"pg_config", pg},
                                                  {"status", status},
                                                  {"fetchfreshbackup", fresh},
                                                  {"is_firedrill", is_firedrill},
                                                  {"use_replication_slot", use_slot},
                                                  {"skip_local_backup", skip_local_backup},
                                                  {"use_pg_rewind", use_pg_rewind}});
  // Without a script the setup is default-constructed; otherwise elements 0 and 1 fill it, and a
  // shorter list makes at() throw.
  if (is_absent(r)) return {};
  return {r.at(0), r.at(1)};
}
void FakePlatform::promote_as_master(const Value& pg) { call("promote_as_master", {{"pg_config", pg}}); }
void FakePlatform::restore_vantpgsql_password(const Value& pg, const Value& original_pwd) {
  call("restore_vantpgsql_password", {{"pg_config", pg}, {"original_pwd", original_pwd}});
}
void FakePlatform::take_postgresql_configuration_backup(const std::string& d, bool include_data_dir,
                                                        bool backup_mq_cert) {
  call("take_postgresql_configuration_backup",
       {{"directory", d}, {"include_data_dir", include_data_dir}, {"backup_mq_cert", backup_mq_cert}});
}
void FakePlatform::restore_postgresql_configuration(const Value& d, const Value& pg, bool include_data_dir) {
  call("restore_postgresql_configuration", {{"directory", d}, {"pg_config", pg}, {"include_data_dir", include_data_dir}});
}
void FakePlatform::cleanup_data_dir() { call("cleanup_data_dir"); }
std::string FakePlatform::get_postgres_details_msg() { return to_text(call("get_postgres_details_msg")); }
void FakePlatform::allow_external_connection_and_replication(const std::vector<std::string>& hosts,
                                                             const Value& pg) {
  call("allow_external_connection_and_replication", {{"hosts", strings(hosts)}, {"pg_config", pg}});
}
void FakePlatform::block_node_connection(const Value& n) { call("block_node_connection", {{"node_name", n}}); }
void FakePlatform::block_all_node_connections() { call("block_all_node_connections"); }
void FakePlatform::save_re_join_cluster_tables_to_sql_file() { call("save_re_join_cluster_tables_to_sql_file"); }
Value FakePlatform::get_lag_for_current_node() { return call("get_lag_for_current_node"); }
std::string FakePlatform::get_local_pg_install_password() { return to_text(call("get_local_pg_install_password")); }
bool FakePlatform::recover_unfinished_join() { return to_bool(call("recover_unfinished_join")); }

// ---- Elasticsearch ----
void FakePlatform::validate_es_credentials(const Value& s) { call("validate_es_credentials", {{"es_section", s}}); }
void FakePlatform::restore_password_es(const Value& s) { call("restore_password_es", {{"es_section", s}}); }
void FakePlatform::point_localhost_es(const Value& current, Value& standalone, bool flag) {
  // A scripted answer, when given, is the changed standalone configuration.
  Value r = call("point_localhost_es", {{"current_config", current}, {"standalone_config", standalone}, {"flag", flag}});
  // Replaces the caller's whole configuration, not just the changed keys. The journal holds the
  // state before, since the arguments were copied for the call.
  if (!is_absent(r)) standalone = r;
}
CommandResult FakePlatform::reindex_elasticsearch() { return to_result(call("reindex_elasticsearch")); }

// ---- Broker ----
bool FakePlatform::validate_rabbitmq_cluster_requirements(const Value& host, const Value& node, const Value& cookie,
                                                          const Value& port) {
  return to_bool(call("validate_rabbitmq_cluster_requirements",
                      {{"primary_host", host}, {"mq_node_name", node}, {"erlang_cookie", cookie}, {"mq_tls_port", port}}));
}
void FakePlatform::create_mq_ha_policies() { call("create_mq_ha_policies"); }
void FakePlatform::refresh_mq_certs() { call("refresh_mq_certs"); }
void FakePlatform::flush_rabbitmq_database() { call("flush_rabbitmq_database"); }
void FakePlatform::sync_local_mq_password(const Value& config) { call("sync_local_mq_password", {{"config", config}}); }
bool FakePlatform::is_local_rabbitmq_app_running() { return to_bool(call("is_local_rabbitmq_app_running")); }
bool FakePlatform::router_entry_exists_in_db() { return to_bool(call("router_entry_exists_in_db")); }
bool FakePlatform::is_sme_embedded() { return to_bool(call("is_sme_embedded")); }

// ---- SharedData ----
void FakePlatform::sync_shared_data(const std::string& status) { call("sync_shared_data", {{"status", status}}); }
void FakePlatform::share_keys() { call("share_keys"); }
void FakePlatform::backup_encryption_key() { call("backup_encryption_key"); }
void FakePlatform::restore_encryption_key() { call("restore_encryption_key"); }
void FakePlatform::remove_backedup_encryption_key() { call("remove_backedup_encryption_key"); }
void FakePlatform::restore_appliance_keys() { call("restore_appliance_keys"); }
void FakePlatform::restore_shared_data() { call("restore_shared_data"); }
void FakePlatform::import_active_key_for_join_cluster(const Value& primary_config) {
  call("import_active_key_for_join_cluster", {{"primary_config", primary_config}});
}

// ---- Ssh ----
Value FakePlatform::get_ssh_config(const Value& config, const Value& node, const Value& key) {
  return call("get_ssh_config", {{"config", config}, {"primary_node", node}, {"primary_node_ssh_key", key}});
}
Value FakePlatform::get_default_ssh_details() { return call("get_default_ssh_details"); }
Value FakePlatform::get_primary_config_using_ssh(const Value& d) {
  return call("get_primary_config_using_ssh", {{"ssh_details", d}});
}
void FakePlatform::whitelist_on_remote_server(const Value& d, bool flag) {
  call("whitelist_on_remote_server", {{"ssh_details", d}, {"flag", flag}});
}

// ---- Host ----
CommandResult FakePlatform::execute_cmd(const std::string& line, const ExecOptions& o) {
  // No command runs. The text form is recorded as command_line and the list form as argv under one
  // operation name, so a responder for execute_cmd may have to handle both.
  Value args{{"command_line", line}};
  put_opt(args, "ignore_failure", o.ignore_failure);
  put_opt(args, "is_blocking", o.is_blocking);
  put_opt(args, "use_shell", o.use_shell);
  return to_result(call("execute_cmd", std::move(args)));
}
CommandResult FakePlatform::execute_cmd(const std::vector<std::string>& argv, const ExecOptions& o) {
  Value args{{"argv", strings(argv)}};
  put_opt(args, "ignore_failure", o.ignore_failure);
  put_opt(args, "is_blocking", o.is_blocking);
  put_opt(args, "use_shell", o.use_shell);
  return to_result(call("execute_cmd", std::move(args)));
}
CommandResult FakePlatform::clear_api_cache() { return to_result(call("clear_api_cache")); }
// An operation of its own: no clear_api_cache entry is made, and the retry count is merely
// recorded.
CommandResult FakePlatform::clear_api_cache_with_retries(int retries) {
  return to_result(call("clear_api_cache_with_retries", {{"retries", retries}}));
}
std::string FakePlatform::get_ha_format_timestamp() { return to_text(call("get_ha_format_timestamp")); }
std::string FakePlatform::get_fqdn() { return to_text(call("get_fqdn")); }
void FakePlatform::validate_version(const Value& s) { call("validate_version", {{"primary_server", s}}); }
void FakePlatform::validate_hostnames(const std::vector<std::string>& hosts) {
  call("validate_hostnames", {{"hosts", strings(hosts)}});
}
// Returns at once, so waiting loops run at full speed; a responder can use the call to change the
// simulated state.
void FakePlatform::sleep(double seconds) { call("sleep", {{"seconds", seconds}}); }
std::string FakePlatform::uuid4_hex() {
  Value r = call("uuid4_hex");
  if (!is_absent(r)) return to_text(r);
  // Shared by the fakes of the process, so the ids differ between them but depend on how many were
  // drawn before. A test that needs a known id must script it.
  static int counter = 0;
  // Room for 32 digits and the terminating zero; the first id is 31 zeros followed by 1.
  char buf[33];
  std::snprintf(buf, sizeof buf, "%032x", ++counter);
  return buf;
}
bool FakePlatform::path_exists(const std::string& path) {
  // A scripted answer overrides the simulated sets; without one, the path exists if it was entered
  // as a folder or a file.
  Value r = call("path_exists", {{"path", path}});
  if (!is_absent(r)) return to_bool(r);
  auto p = normalize(path);
  return dirs.count(p) || files.count(p);
}
bool FakePlatform::is_file(const std::string& path) {
  Value r = call("is_file", {{"path", path}});
  return is_absent(r) ? files.count(normalize(path)) > 0 : to_bool(r);
}
bool FakePlatform::is_dir(const std::string& path) {
  Value r = call("is_dir", {{"path", path}});
  return is_absent(r) ? dirs.count(normalize(path)) > 0 : to_bool(r);
}
void FakePlatform::make_dirs(const std::string& path) {
  call("make_dirs", {{"path", path}});
  // Enters this one path: after creating /a/b, is_dir("/a") stays false unless /a was entered as
  // well.
  dirs.insert(normalize(path));
}
void FakePlatform::create_private_file(const std::string& path) {
  call("create_private_file", {{"path", path}});
  auto p = normalize(path);
  // Exclusive, as the real one: an entry already there is an error.
  if (files.count(p) || dirs.count(p)) throw PlatformError("file exists: " + path);
  files.insert(p);
  file_modes[p] = 0600;
}
void FakePlatform::remove_file(const std::string& path) {
  call("remove_file", {{"path", path}});
  // Removing a path that is not there does nothing, and folders are unaffected.
  files.erase(normalize(path));
  file_modes.erase(normalize(path));
}
void FakePlatform::assign_owner_perm(const std::string& path) { call("assign_owner_perm", {{"path", path}}); }
void FakePlatform::cleanup_backup_dir() { call("cleanup_backup_dir"); }
void FakePlatform::create_joincluster_flagfile() { call("create_joincluster_flagfile"); }
void FakePlatform::remove_joincluster_flagfile() { call("remove_joincluster_flagfile"); }
bool FakePlatform::is_previous_joincluster_successfully_finished() {
  return to_bool(call("is_previous_joincluster_successfully_finished"));
}
void FakePlatform::open_hosts_and_ports_in_firewall(const std::vector<std::string>& hosts, const Value& ports) {
  call("open_hosts_and_ports_in_firewall", {{"hosts", strings(hosts)}, {"ports", ports}});
}
// Returns the fake's own list by reference: the caller's edits last, and a test finds them in
// search_path, since the journal shows just the request.
std::vector<std::string>& FakePlatform::module_search_path() {
  call("module_search_path");
  return search_path;
}

// ---- Console ----
void FakePlatform::print_error(const std::string& t) {
  // Text goes to the journal for its order among other calls and to console_lines for lookup by
  // kind; if a script throws, the second is skipped.
  call("print_error", {{"text", t}});
  console_lines.push_back({"error", t});
}
void FakePlatform::print_warning(const std::string& t) {
  call("print_warning", {{"text", t}});
  console_lines.push_back({"warning", t});
}
void FakePlatform::print_note(const std::string& t) {
  call("print_note", {{"text", t}});
  console_lines.push_back({"note", t});
}
std::string FakePlatform::take_yes_no_input(const std::optional<std::string>& warning,
                                            const std::optional<std::string>& validation_msg) {
  // The warning is recorded as null when not given, whereas validation_msg is left out.
  Value args{{"warning", warning ? Value(*warning) : Value()}};
  if (validation_msg) args["validation_msg"] = *validation_msg;
  Value r = call("take_yes_no_input", std::move(args));
  if (!is_absent(r)) return to_text(r);
  // With answers yes and no queued, two questions get those in turn and a third gets empty text.
  if (answers.empty()) return "";
  std::string a = answers.front();
  answers.pop_front();
  return a;
}
void FakePlatform::write_stdout(const std::string& t) {
  call("write_stdout", {{"text", t}});
  stdout_lines.push_back(t);
}
// Whatever the module name, the one logger is returned, so the lines of different modules end up
// together under the same name.
std::shared_ptr<spdlog::logger> FakePlatform::get_ha_logger(const std::string& module_name) {
  call("get_ha_logger", {{"module_name", module_name}});
  return logger_;
}

// ---- Health, Monitoring ----
void FakePlatform::monitor_cluster_health(std::optional<bool> notify_failure) {
  Value args = Value::object();
  put_opt(args, "notify_failure", notify_failure);
  call("monitor_cluster_health", std::move(args));
}
bool FakePlatform::is_vistrel_installed() { return to_bool(call("is_vistrel_installed")); }
void FakePlatform::refresh_vistrel_config(std::optional<bool> refresh_primary) {
  Value args = Value::object();
  put_opt(args, "refresh_primary", refresh_primary);
  call("refresh_vistrel_config", std::move(args));
}

// ---- Scheduler ----
void FakePlatform::every_minutes(std::int64_t minutes, std::function<void()> job) {
  call("scheduler.every_minutes", {{"minutes", minutes}});
  // The job is kept and not run; a test calls it from jobs when its time should have come.
  jobs.push_back({minutes, std::move(job)});
}
void FakePlatform::clear() {
  call("scheduler.clear");
  jobs.clear();
}
void FakePlatform::replace_all(std::int64_t minutes, std::function<void()> job) {
  // A scripted error refuses the job: the earlier ones stay.
  call("scheduler.replace_all", {{"minutes", minutes}});
  jobs.assign(1, {minutes, std::move(job)});
}

// No value means the function returned normally, which is distinct from an exit with status 0.
// Exceptions other than ProcessExit pass through to the caller.
std::optional<int> exit_status_of(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const ProcessExit& e) {
    return e.status;
  }
  return std::nullopt;
}

// Starts from an array so that an empty vector is recorded as [] and not as null.
Value strings(const std::vector<std::string>& v) {
  Value out = Value::array();
  for (const auto& s : v) out.push_back(s);
  return out;
}

}  // namespace ha::testing
