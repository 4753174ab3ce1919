// The devd event-socket client (see DevdNotification.h).
#include "service/device/DevdNotification.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "platform/ErrnoMap.h"
#include "platform/OsUserSysCall.h"

namespace {

// Keeps a local seqpacket connection alive on a background thread and turns the records read from
// it into callbacks. init_devd_notification tries a first connection and starts the thread, which
// reads and parses until the channel ends, then pauses and reconnects. The descriptor and the
// shutdown flag are shared under g_channel_mtx, while g_lifecycle_mtx keeps init and shutdown from
// overlapping. Shutdown joins the thread, so the callback must not call it.
constexpr size_t kLineMax = 1024;
// Length of "!system=MVUSB subsystem=MVUSB type=ATTACH name=": 13 + 15 + 11 + 5 characters and 3
// blanks.
constexpr size_t kLineMin = 47;
constexpr int kReconnectMs = 1000;

std::string g_endpoint;
int g_seqpacket_fd = -1;
// Never destroyed: a process that ends while the module runs must not abort on a joinable thread.
std::thread& g_notification_thread = *new std::thread;
// Guards g_seqpacket_fd and g_shutdown_requested; g_channel_cv wakes the reconnect wait.
std::mutex g_channel_mtx;
std::condition_variable g_channel_cv;
bool g_shutdown_requested = false;
bool g_already_initialized = false;
std::mutex g_lifecycle_mtx;  // serialises init and shutdown

// Takes the descriptor out under the mutex and closes it: true when shutdown was requested.
bool DropChannel() {
  int fd;
  bool stop;
  {
    std::lock_guard<std::mutex> lock(g_channel_mtx);
    fd = g_seqpacket_fd;
    // Cleared before the close, so that shutdown_devd_notification cannot act on a descriptor
    // number that has since been reused.
    g_seqpacket_fd = -1;
    stop = g_shutdown_requested;
  }
  if (fd >= 0) OsSys::close(fd);
  return stop;
}

void wait_for_notification(devd_callback_t callback, void* context) {
  for (;;) {
    int fd;
    {
      std::lock_guard<std::mutex> lock(g_channel_mtx);
      fd = g_seqpacket_fd;
    }
    if (fd < 0) {
      fd = connect_channel();
      if (fd >= 0) {
        std::unique_lock<std::mutex> lock(g_channel_mtx);
        // A shutdown requested during connect_channel found no descriptor to shut down. Storing
        // this one now would leave the read below blocked and the join waiting for it.
        if (g_shutdown_requested) {
          lock.unlock();
          OsSys::close(fd);
          return;
        }
        g_seqpacket_fd = fd;
      }
    }
    if (fd >= 0) {
      callback(MVUSB_SUBSYSTEM_CHANNEL, MVUSB_ACTION_CHANNEL_CONNECTED, nullptr, 0, context);
      int error = 0;
      for (;;) {
        char buf[kLineMax + 1] = {};
        // A seqpacket read returns data from one record at most, so each buffer is parsed on its
        // own and nothing is carried over.
        ssize_t n = OsSys::read(fd, buf, kLineMax);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
          error = n < 0 ? MvBsdErrno(errno) : 0;
          break;
        }
        mvusb_subsystem_t subsystem;
        mvusb_actiontype_t action;
        std::string name;
        if (parse_notification(buf, static_cast<size_t>(n), subsystem, action, name) != 0) continue;
        // A negative result from the callback drops the channel: CHANNEL_LOST follows with error
        // 0, then a reconnect after the pause.
        if (callback(subsystem, action, name.c_str(), 0, context) < 0) break;
      }
      // After a requested shutdown the thread ends without reporting CHANNEL_LOST.
      if (DropChannel()) return;
      callback(MVUSB_SUBSYSTEM_CHANNEL, MVUSB_ACTION_CHANNEL_LOST, nullptr, error, context);
    }
    if (!devd_notification_wait(kReconnectMs)) return;
  }
}

}  // namespace

int connect_channel() {
  std::string path;
  {
    std::lock_guard<std::mutex> lock(g_channel_mtx);
    path = g_endpoint;
  }
  if (access(path.c_str(), F_OK) != 0) return -8;
  int fd = OsSys::socket(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The terminating zero must fit too, so a path exactly as long as sun_path is refused.
  if (path.size() >= sizeof(address.sun_path)) {
    OsSys::close(fd);
    return -7;
  }
  std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
  if (OsSys::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
    OsSys::close(fd);
    return -7;
  }
  return fd;
}

int init_devd_notification(devd_callback_t callback, void* context, const char* path) {
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mtx);
  // While the module runs, a further call changes nothing: the first callback, context and path
  // stay in use.
  if (g_already_initialized) return 0;
  {
    std::lock_guard<std::mutex> lock(g_channel_mtx);
    g_shutdown_requested = false;
    g_endpoint = path ? path : MV_DEVD_DEFAULT_PATH;
  }
  int fd = connect_channel();
  {
    std::lock_guard<std::mutex> lock(g_channel_mtx);
    g_seqpacket_fd = fd >= 0 ? fd : -1;
  }
  try {
    g_notification_thread = std::thread(wait_for_notification, callback, context);
  } catch (const std::system_error&) {
    DropChannel();
    return -4;
  }
  g_already_initialized = true;
  // A negative connect result still leaves the thread running and retrying, so
  // shutdown_devd_notification is needed after it as well. Only -4 means that no thread was
  // started.
  return fd >= 0 ? 0 : fd;
}

bool devd_notification_running() {
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mtx);
  return g_already_initialized;
}

bool devd_notification_wait(int milliseconds) {
  std::unique_lock<std::mutex> lock(g_channel_mtx);
  // The predicate is tested before sleeping, so an earlier shutdown request returns at once and a
  // spurious wake-up does not end the wait.
  g_channel_cv.wait_for(lock, std::chrono::milliseconds(milliseconds),
                        [] { return g_shutdown_requested; });
  return !g_shutdown_requested;
}

int shutdown_devd_notification() {
  std::lock_guard<std::mutex> lifecycle(g_lifecycle_mtx);
  if (!g_already_initialized) return 0;
  int rc = 0;
  {
    std::lock_guard<std::mutex> lock(g_channel_mtx);
    g_shutdown_requested = true;
    // Shutting the socket down ends a blocked read but keeps the descriptor number reserved;
    // DropChannel does the closing.
    if (g_seqpacket_fd >= 0 && OsSys::shutdown(g_seqpacket_fd, SHUT_RDWR) != 0) rc = -3;
  }
  g_channel_cv.notify_all();
  if (g_notification_thread.joinable()) g_notification_thread.join();
  DropChannel();
  g_already_initialized = false;
  return rc;
}

int parse_notification(const char* text, size_t length, mvusb_subsystem_t& subsystem,
                       mvusb_actiontype_t& action, std::string& name) {
  if (!text) return -1;
  std::string line(text, strnlen(text, length));
  if (line.size() < kLineMin) return -1;
  std::vector<std::string> tokens;
  size_t pos = 0;
  for (;;) {
    size_t blank = line.find(' ', pos);
    tokens.push_back(
        line.substr(pos, blank == std::string::npos ? std::string::npos : blank - pos));
    if (blank == std::string::npos) break;
    pos = blank + 1;
  }
  // A fifth token is accepted but its content is not examined.
  if (tokens.size() < 4 || tokens.size() > 5) return -1;
  // Two blanks in a row, or one at the end of the line, produce an empty token and reject the
  // line.
  for (const std::string& t : tokens)
    if (t.empty()) return -1;
  if (tokens[0] != "!system=MVUSB" || tokens[1] != "subsystem=MVUSB") return -1;
  const std::string& type = tokens[2];
  size_t eq = type.find('=');
  if (eq == std::string::npos || type.compare(0, eq, "type") != 0) return -1;
  std::string value = type.substr(eq + 1);
  // The action is written before the name is checked, so the outputs count only when the result is
  // 0.
  if (value == "ATTACH")
    action = MVUSB_ACTION_ATTACH;
  else if (value == "DETACH")
    action = MVUSB_ACTION_DETACH;
  else
    return -1;
  const std::string& n = tokens[3];
  if (n.compare(0, 5, "name=") != 0) return -1;
  // Cuts the name at a line end or a further '=': "name=ugen0.2\n" gives "ugen0.2".
  size_t end = n.find_first_of(" =\n", 5);
  name = n.substr(5, end == std::string::npos ? std::string::npos : end - 5);
  subsystem = MVUSB_SUBSYSTEM_USB;
  return 0;
}
