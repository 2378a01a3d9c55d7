// The local broker's own tool, rabbitmqctl, and the broker files the
// platform touches itself (the Erlang cookie).
//
// rabbitmqctl runs as the broker's account (RABBITMQ_USER) from the broker's
// home, with HOME there, so that it finds the node's Erlang cookie as Debian's
// wrapper arranges; and with RABBITMQ_CONF_ENV_FILE, which names the node, so
// it addresses this node's broker. It is run directly rather than through the
// wrapper in /usr/sbin: called as root, the wrapper hands its arguments to
// `su -c` with only double quotes escaped, so a node name holding "$(...)"
// would run there. Every argument here goes as one element of an argument
// vector; passwords go on standard input only.
#pragma once

#include <spdlog/logger.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "utilities/ha/platform/common.h"
#include "utilities/ha/platform/local/host/logging.h"
#include "utilities/ha/platform/local/host/settings.h"

namespace ha::platform::local {

struct CtlOptions {
  // Written to rabbitmqctl's standard input (a password it asks for).
  std::optional<std::string> input;
  // A home other than RABBITMQ_HOME, holding the cookie of another cluster.
  std::optional<std::string> home;
};

// The broker cluster as one node sees it.
struct ClusterStatus {
  std::vector<std::string> nodes;    // every member, disc and RAM nodes
  std::vector<std::string> running;  // the members whose broker application runs

  bool has(const std::string& node) const;
  bool is_running(const std::string& node) const;
};

class Rabbitmqctl {
 public:
  Rabbitmqctl(const Settings& settings, Logging& logging);

  // Runs "rabbitmqctl -q ARGS..." and gives its result whatever the code;
  // PlatformError when the program cannot be started at all.
  CommandResult run(const std::vector<std::string>& args, const CtlOptions& options = {});
  // The same; PlatformError "<what>: <rabbitmqctl's message>" unless it
  // succeeded. Gives the standard output.
  std::string checked(const std::vector<std::string>& args, const std::string& what, const CtlOptions& options = {});

  // The node's own answer to erlang:node(), asked through Erlang's light
  // client erl_call (ERL_CALL), which starts no VM of its own as rabbitmqctl
  // does; empty when there is no answer (no such node, another cookie, a
  // distribution erl_call cannot speak, no erl_call). An answer proves what a
  // ping does: the node runs and takes the cookie in `home` (default
  // RABBITMQ_HOME). For callers that ask rabbitmqctl when it is empty.
  std::string quick_node_answer(const std::string& node, const std::optional<std::string>& home = std::nullopt);
  // Whether the broker's runtime answers at all (its application may be stopped).
  bool node_answers();
  // Whether the broker application runs on the local node.
  bool app_running();
  // The local broker's node name, as "name@host": the configured name when
  // the node answers to it, else what the node rabbitmqctl reaches says.
  std::string local_node_name();
  ClusterStatus cluster_status();
  // Returns the node to its virgin state, leaving its cluster. When no other
  // member is online, the cluster cannot be told, and the node is reset on its
  // own (force_reset); gives true then. The application must be stopped.
  bool reset();

 private:
  std::shared_ptr<spdlog::logger> logger();

  const Settings& settings_;
  Logging& logging_;
};

// rabbitmqctl's exit code when the node it addresses does not answer (EX_UNAVAILABLE).
inline constexpr int kCtlUnavailable = 69;

// rabbitmqctl's own explanation of a failure, on one line.
std::string ctl_message(const CommandResult& result);

// A broker node name: "name@host", each part of letters, digits, "_", "-" and
// "." only (what a broker's node name is made of; nothing a shell or
// rabbitmqctl's own option parser would read otherwise).
bool is_broker_node_name(const std::string& name);

// An Erlang cookie: 1 to 255 printable ASCII characters, no blanks.
bool is_erlang_cookie(const std::string& cookie);

// RABBITMQ_HOME/.erlang.cookie.
std::string erlang_cookie_path(const Settings& settings);
// The local cookie, without its line end; empty when there is none.
std::string read_erlang_cookie(const Settings& settings);
// Replaces the local cookie atomically; the file belongs to RABBITMQ_USER
// with mode 0400, and never exists with wider permissions or another owner's
// content. Erlang reads it only at start: the broker must be stopped.
void write_erlang_cookie(const Settings& settings, const std::string& cookie);
// Writes `cookie` into a fresh folder of RABBITMQ_USER's own, for a
// rabbitmqctl that talks to another cluster; removed with the object.
class PrivateCookieHome {
 public:
  PrivateCookieHome(const Settings& settings, const std::string& cookie);
  ~PrivateCookieHome();
  PrivateCookieHome(const PrivateCookieHome&) = delete;
  PrivateCookieHome& operator=(const PrivateCookieHome&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

}  // namespace ha::platform::local
