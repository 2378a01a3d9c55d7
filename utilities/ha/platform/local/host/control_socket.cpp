/*
 * Carries one-line requests and replies over a Unix stream socket, with the service's end and the
 * asking end sharing the same line and address helpers. The server's constructor binds and
 * listens, and serve_pending then has to be called again and again by the service's loop, since no
 * thread is started here. Each accepted connection goes through a peer check, one read, the
 * handler and one reply, and is then closed. ask_control_socket does the mirror image: connect,
 * send, read one line, and split it into a ControlReply.
 */
#include "utilities/ha/platform/local/host/control_socket.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <sstream>

#include "utilities/ha/platform/errors.h"
#include "utilities/ha/platform/local/host/fd.h"
#include "utilities/ha/platform/local/host/files.h"

namespace ha::platform::local {

namespace {

// Bounds what a peer can make read_line store: 4095 bytes and a newline still pass, while 4096
// bytes without a newline end in EMSGSIZE.
constexpr std::size_t kMaxLine = 4096;
// A peer that connected has its request ready at once; one that does not
// send it must not hold the service's loop.
constexpr auto kPeerTimeout = std::chrono::seconds(2);

sockaddr_un address_of(const std::string& path) {
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The size must stay below that of sun_path because the terminating zero is copied too, which is
  // what the + 1 below accounts for.
  if (path.empty() || path.size() >= sizeof address.sun_path)
    throw PlatformError("the HA service socket path is empty or too long for a Unix socket: " + path);
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  return address;
}

// Splits the milliseconds into seconds and microseconds: 2500 ms becomes tv_sec 2 and tv_usec
// 500000. To the kernel a zero timeval means no timeout at all, not an immediate one.
void set_timeouts(int fd, std::chrono::milliseconds timeout) {
  timeval tv{};
  tv.tv_sec = static_cast<time_t>(timeout.count() / 1000);
  tv.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One line, without its line end. False at a timeout, an error, or an end
// before any line end.
bool read_line(int fd, std::string& line, int& error) {
  line.clear();
  char c = 0;
  while (line.size() < kMaxLine) {
    // One byte at a time, so that nothing after the newline is taken from the socket and no buffer
    // has to be kept between calls.
    ssize_t n = ::recv(fd, &c, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // An orderly end by the peer gives 0 here, which lets a caller tell it from a timeout
      // (EAGAIN).
      error = n < 0 ? errno : 0;
      return false;
    }
    if (c == '\n') return true;
    line += c;
  }
  error = EMSGSIZE;
  return false;
}

bool send_all(int fd, const std::string& text) {
  std::size_t sent = 0;
  while (sent < text.size()) {
    // send may take only part of the text, so the loop goes on from `sent`. MSG_NOSIGNAL turns a
    // peer that has gone into an EPIPE error; without it SIGPIPE would by default end the process.
    ssize_t n = ::send(fd, text.data() + sent, text.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

// The newline ends a message in this protocol, so one inside the text, such as in a multi-line
// exception message, would cut the reply short at the reader.
std::string one_line(std::string text) {
  for (char& c : text)
    if (c == '\n' || c == '\r') c = ' ';
  return text;
}

// The result of send_all is dropped: a peer that left before its answer is no concern of the
// service.
void send_reply(int fd, const ControlReply& reply) {
  send_all(fd, std::string(reply.ok ? "ok " : "error ") + one_line(reply.text) + "\n");
}

// Whether a service answers at `path` now.
bool someone_listens(const sockaddr_un& address) {
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) return false;
  // A socket file whose service is gone refuses the connection, so this gives false. When a
  // service does answer, it sees this probe as a peer that closes without sending a line.
  return ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

}  // namespace

ControlServer::ControlServer(std::string path) : path_(std::move(path)) {
  // Checked before anything on disk is touched, so a path that cannot be bound creates no folder
  // and removes no socket.
  const sockaddr_un address = address_of(path_);
  make_dirs(std::filesystem::path(path_).parent_path().string(), 0700);
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is refused as no socket even when it
  // points to one.
  if (::lstat(path_.c_str(), &st) == 0) {
    // Only a socket of ours is replaced, and only when nothing answers on it.
    if (!S_ISSOCK(st.st_mode)) throw PlatformError("refusing to replace " + path_ + ": it is not a socket");
    if (someone_listens(address)) throw PlatformError("another HA service answers at " + path_);
    if (::unlink(path_.c_str()) != 0) throw PlatformError(errno_message("cannot remove the stale " + path_, errno));
  }
  // Non-blocking, so that accept4 in serve_pending returns EAGAIN when the queue is empty instead
  // of stopping the service's loop.
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd_ < 0) throw PlatformError(errno_message("cannot make the HA service socket", errno));
  // The socket is created owner-only, not opened wider for a moment.
  const mode_t old_mask = ::umask(077);
  const int bound = ::bind(fd_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
  const int bind_error = errno;
  ::umask(old_mask);
  if (bound != 0 || ::listen(fd_, 16) != 0) {
    // errno belongs to listen only when bind succeeded; a bind error was put aside before the
    // umask was restored.
    const int error = bound != 0 ? bind_error : errno;
    ::close(fd_);
    fd_ = -1;
    throw PlatformError(errno_message("cannot listen at " + path_, error));
  }
}

// Removing the socket file lets a later client fail with ENOENT and spares the next server the
// stale-socket check.
ControlServer::~ControlServer() {
  if (fd_ < 0) return;
  ::close(fd_);
  ::unlink(path_.c_str());
}

void ControlServer::serve_pending(const ControlHandler& handler) {
  for (;;) {
    // On Linux the accepted socket does not inherit O_NONBLOCK from the listener. It blocks, which
    // is what makes the timeouts set in serve_one take effect.
    int connection = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (connection < 0) {
      // Neither error says that the queue is empty: a signal came, or one waiting peer gave up.
      // The next peer may still be waiting, so the loop goes on.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;  // none waits (EAGAIN), or nothing can be accepted now
    }
    Fd held(connection);
    serve_one(connection, handler);
  }
}

void ControlServer::serve_one(int connection, const ControlHandler& handler) {
  set_timeouts(connection, kPeerTimeout);
  ucred peer{};
  socklen_t size = sizeof peer;
  // The kernel records these credentials when the peer connects, so the peer cannot choose them.
  // The check comes before the read, so a refused peer's request never reaches the handler.
  if (::getsockopt(connection, SOL_SOCKET, SO_PEERCRED, &peer, &size) != 0 ||
      (peer.uid != 0 && peer.uid != ::geteuid())) {
    send_reply(connection, {false, "only root may ask the HA service"});
    return;
  }
  std::string request;
  int error = 0;
  if (!read_line(connection, request, error)) return;
  ControlReply reply;
  try {
    reply = handler(request);
  } catch (const std::exception& e) {
    // An ordinary failure of the handler becomes an "error" reply, and the service goes on to the
    // next connection.
    reply = {false, e.what()};
  } catch (...) {
    send_reply(connection, {false, "the HA service ended while it was doing this"});
    throw;
  }
  send_reply(connection, reply);
}

ControlReply ask_control_socket(const std::string& path, const std::string& request,
                                std::chrono::milliseconds timeout) {
  const sockaddr_un address = address_of(path);
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.get() < 0) throw PlatformError(errno_message("cannot make a socket", errno));
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    const int error = errno;
    // ENOENT means there is no socket file, ECONNREFUSED that a file is left with no listener
    // behind it; both come down to a service that does not run.
    if (error == ENOENT || error == ECONNREFUSED)
      throw PlatformError("the HA service is not running: nothing answers at " + path);
    throw PlatformError(errno_message("cannot reach the HA service at " + path, error));
  }
  set_timeouts(fd.get(), timeout);
  if (!send_all(fd.get(), request + "\n"))
    throw PlatformError(errno_message("cannot send the request to the HA service at " + path, errno));
  std::string line;
  int error = 0;
  if (!read_line(fd.get(), line, error)) {
    if (error == EAGAIN || error == EWOULDBLOCK) {
      // The stream prints the number without padding zeros: 2500 ms reads "2.5" and 30000 ms reads
      // "30".
      std::ostringstream seconds;
      seconds << static_cast<double>(timeout.count()) / 1000;
      throw PlatformError("the HA service gave no answer within " + seconds.str() + " s (HA_SERVICE_REQUEST_TIMEOUT)");
    }
    throw PlatformError("the HA service at " + path + " ended the connection without an answer");
  }
  // Undoes send_reply: "ok done" gives true and "done". The blank is sent even before an empty
  // text, so "ok " alone still matches and gives an empty text.
  if (line.rfind("ok ", 0) == 0) return {true, line.substr(3)};
  if (line.rfind("error ", 0) == 0) return {false, line.substr(6)};
  throw PlatformError("the HA service at " + path + " gave an answer that is not one: " + line);
}

}  // namespace ha::platform::local
