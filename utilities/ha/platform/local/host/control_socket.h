// The HA service's control socket: how vqadm asks the running service to do
// something in its own process (the health-check schedule lives there, and
// nowhere else).
//
// A Unix stream socket at HA_SERVICE_SOCKET, in a folder only root may enter,
// the socket itself owner-only; the service also checks that the peer runs as
// root or as the service's own account. One request per connection: a line
// naming the request, answered by one line, "ok TEXT" or "error TEXT".
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace ha::platform::local {

// Run the health check now and schedule it again with the current interval.
inline constexpr const char* kRefreshHealthCheckRequest = "refresh-health-check";

struct ControlReply {
  bool ok = false;
  std::string text;
};

using ControlHandler = std::function<ControlReply(const std::string& request)>;

// The service's end. Listening starts in the constructor (a socket left by a
// service that is gone is replaced); PlatformError when it cannot.
class ControlServer {
 public:
  explicit ControlServer(std::string path);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Answers every request that waits now, each with `handler`, and returns
  // without waiting when none does. A peer that is not root (or the service's
  // account), or that sends no request line in time, gets no service. When
  // the handler ends the process (it throws something that is no
  // std::exception), the peer is told so before it passes on.
  void serve_pending(const ControlHandler& handler);

  const std::string& path() const { return path_; }

 private:
  void serve_one(int connection, const ControlHandler& handler);

  std::string path_;
  int fd_ = -1;
};

// vqadm's end: sends `request` to the service at `path` and gives its reply.
// PlatformError, saying the service is not running, when nothing listens
// there; PlatformError when it gives no answer within `timeout`.
ControlReply ask_control_socket(const std::string& path, const std::string& request, std::chrono::milliseconds timeout);

}  // namespace ha::platform::local
