#include "utilities/ha/platform/local/broker/broker.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

#include "utilities/ha/platform/consts.h"
#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/hostnames.h"
#include "utilities/ha/platform/local/broker/broker_state.h"
#include "utilities/ha/platform/local/broker/rabbitmqctl.h"
#include "utilities/ha/platform/local/host/host.h"
#include "utilities/ha/platform/local/local_platform.h"

namespace ha::platform::local {

namespace {

constexpr const char* kHaPolicy = "ha-all";
constexpr const char* kHaPolicyDefinition = R"({"ha-mode":"all","ha-sync-mode":"automatic"})";
constexpr int kConnectTimeoutMs = 5000;

bool connect_one(const struct addrinfo* ai, int timeout_ms) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) return false;
  bool ok = false;
  if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
    ok = true;
  } else if (errno == EINPROGRESS) {
    struct pollfd p {
      fd, POLLOUT, 0
    };
    int error = 0;
    socklen_t len = sizeof error;
    ok = ::poll(&p, 1, timeout_ms) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
  }
  ::close(fd);
  return ok;
}

std::string password_of(const Value& config) {
  const Value& section = at(config, MQ_SECTION);
  const Value password = get(section, MQ_PWD);
  if (password.is_string() && !password.get_ref<const std::string&>().empty()) return password.get<std::string>();
  if (password.is_number_integer()) return text_form(password);
  throw PlatformError("the configuration gives no broker password (" + std::string(MQ_PWD) + ")");
}

}  // namespace

bool can_connect_tcp(const std::string& host, int port, int timeout_ms) {
  struct addrinfo hints {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (::getaddrinfo(host.c_str(), service.c_str(), &hints, &found) != 0 || !found) return false;
  bool ok = false;
  for (const struct addrinfo* ai = found; ai && !ok; ai = ai->ai_next) ok = connect_one(ai, timeout_ms);
  ::freeaddrinfo(found);
  return ok;
}

int port_number(const Value& port, const std::string& what) {
  if (port.is_boolean() || !(port.is_number_integer() || port.is_string()))
    throw PlatformError(what + " is not a port: " + text_form(port));
  std::int64_t n = 0;
  try {
    n = to_whole_number(port);
  } catch (const std::exception&) {
    throw PlatformError(what + " is not a port: " + text_form(port));
  }
  if (n < 1 || n > 65535) throw PlatformError(what + " is not a port: " + text_form(port));
  return static_cast<int>(n);
}

LocalBroker::LocalBroker(LocalPlatform& local) : local_(local) {}

std::shared_ptr<spdlog::logger> LocalBroker::logger() { return local_.logging().get("ha.platform.mq"); }

bool LocalBroker::validate_rabbitmq_cluster_requirements(const Value& primary_host, const Value& mq_node_name,
                                                         const Value& erlang_cookie, const Value& mq_tls_port) {
  auto refuse = [this](const std::string& why) {
    logger()->error("This node cannot join the broker cluster: {}", why);
    return false;
  };
  if (!mq_node_name.is_string() || !is_broker_node_name(mq_node_name.get<std::string>()))
    return refuse("the primary's broker node name is not of the form name@host: " + text_form(mq_node_name));
  const std::string node = mq_node_name.get<std::string>();
  // A standalone primary's configuration names its broker host only in the node name.
  const bool host_given =
      !is_absent(primary_host) && !(primary_host.is_string() && primary_host.get<std::string>().empty());
  if (host_given && (!primary_host.is_string() || !is_acceptable_host(primary_host.get<std::string>())))
    return refuse("the primary's broker host is not a host name or address: " + text_form(primary_host));
  const std::string host = host_given ? primary_host.get<std::string>() : node.substr(node.find('@') + 1);
  if (!erlang_cookie.is_string() || !is_erlang_cookie(erlang_cookie.get<std::string>()))
    return refuse("the broker cluster's Erlang cookie is missing or not printable text");
  const std::string cookie = erlang_cookie.get<std::string>();
  local_.secrets().add(cookie);

  if (is_absent(mq_tls_port)) {
    logger()->warn("No TLS port of the primary's broker is given; it is not checked");
  } else {
    int port = 0;
    try {
      port = port_number(mq_tls_port, "the primary's broker TLS port");
    } catch (const PlatformError& e) {
      return refuse(e.what());
    }
    if (!can_connect_tcp(host, port, kConnectTimeoutMs))
      return refuse("the primary's broker port " + host + ":" + std::to_string(port) + " cannot be reached");
  }

  PrivateCookieHome home(local_.settings(), cookie);
  Rabbitmqctl ctl(local_.settings(), local_.logging());
  // rabbitmqctl is asked only when the light client has no answer: it may
  // speak a distribution the light one cannot, and it says what is wrong.
  if (ctl.quick_node_answer(node, home.path()) != node) {
    CommandResult r = ctl.run({"-n", node, "-t", "15", "ping"}, {.home = home.path()});
    if (r.code != 0)
      return refuse("the primary's broker " + node +
                    " does not answer with the cluster's Erlang cookie: " + ctl_message(r));
  }
  logger()->info("The primary's broker {} answers with the cluster's Erlang cookie", node);
  return true;
}

void LocalBroker::create_mq_ha_policies() {
  Rabbitmqctl ctl(local_.settings(), local_.logging());
  ctl.checked({"set_policy", "--apply-to", "queues", "--priority", "0", kHaPolicy, ".*", kHaPolicyDefinition},
              "cannot create the mirrored-queue policy");
  logger()->info("The mirrored-queue policy {} is set", kHaPolicy);
}

bool LocalBroker::broker_runs() { return local_.service_manager().is_running(kBrokerService); }

void LocalBroker::refresh_mq_certs() {
  if (local_.services().stop_begun(kBrokerService)) {
    logger()->info("The local broker is stopping; it reads its certificates when it starts");
    return;
  }
  // One run of rabbitmqctl, no ping before it: a broker that does not answer
  // makes it give "unavailable".
  CommandResult r{kCtlUnavailable};
  if (broker_runs())
    r = Rabbitmqctl(local_.settings(), local_.logging()).run({"-t", "10", "eval", "ssl:clear_pem_cache()."});
  if (r.code == kCtlUnavailable) {
    logger()->info("The local broker is not running; it reads its certificates when it starts");
    return;
  }
  if (r.code != 0) throw PlatformError("cannot refresh the broker's certificates: " + ctl_message(r));
  logger()->info("The local broker reads its certificate files afresh");
}

void LocalBroker::flush_rabbitmq_database() {
  // The reset below clears the broker's cluster state anyway: a broker held up
  // by it (a failover waits for this) starts afresh instead, within its bound.
  start_broker_afresh_if_stuck(local_.service_manager(), local_.settings(), *logger());
  Rabbitmqctl ctl(local_.settings(), local_.logging());
  ctl.checked({"stop_app"}, "cannot stop the local broker application");
  ctl.reset();
  ctl.checked({"start_app"}, "cannot start the local broker application");
  logger()->info("The local broker's data is reset");
}

void LocalBroker::sync_local_mq_password(const Value& config) {
  const std::string password = password_of(config);
  local_.secrets().add(password);
  const std::string& user = local_.settings().RABBITMQ_APP_USER;
  Rabbitmqctl ctl(local_.settings(), local_.logging());
  if (!broker_runs() || !ctl.app_running())
    throw PlatformError("the local broker is not running; the password of " + user + " is unset");

  const std::string listed = ctl.checked({"list_users", "--formatter", "json"}, "cannot list the broker's accounts");
  bool exists = false;
  try {
    for (const auto& entry : Value::parse(listed))
      exists = exists || (entry.is_object() && entry.value("user", "") == user);
  } catch (const std::exception&) {
    throw PlatformError("the broker's account list is not JSON");
  }
  // rabbitmqctl reads a password it is not given from its standard input.
  const CtlOptions secret{.input = password + "\n"};
  if (exists) {
    ctl.checked({"change_password", user}, "cannot set the broker password of " + user, secret);
  } else {
    ctl.checked({"add_user", user}, "cannot create the broker account " + user, secret);
    ctl.checked({"set_permissions", "-p", "/", user, ".*", ".*", ".*"}, "cannot grant the broker account " + user);
  }
  logger()->info("The broker password of {} follows the configuration", user);
}

void LocalBroker::name_running_cookie_in_config() {
  const Settings& settings = local_.settings();
  const std::string running = read_erlang_cookie(settings);
  if (!is_erlang_cookie(running)) return;
  local_.secrets().add(running);
  Value config = local_.conf().read_config_file();
  auto section = config.find(MQ_SECTION);
  if (section == config.end() || !section->is_object()) return;
  auto named = section->find(ERLANG_COOKIE);
  if (named != section->end() && named->is_string() && named->get<std::string>() == running) return;
  (*section)[ERLANG_COOKIE] = running;
  local_.conf().update_current_config(config);
  logger()->info("The node's configuration now names the Erlang cookie its broker runs with");
}

bool LocalBroker::is_local_rabbitmq_app_running() {
  return broker_runs() && Rabbitmqctl(local_.settings(), local_.logging()).app_running();
}

bool LocalBroker::router_entry_exists_in_db() { return !local_.settings().SME_ROUTERS.empty(); }

bool LocalBroker::is_sme_embedded() { return local_.settings().SME_EMBEDDED; }

}  // namespace ha::platform::local
