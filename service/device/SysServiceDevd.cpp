// USB device notifications of the system service: registering with the devd client when the
// system starts, unregistering when it stops, and the callback that writes the device events
// to the service's log. The devd socket path is the System-key value "DevdSocket" (the devd
// default when absent).
#include "service/device/SysServiceDevd.h"

#include <cstdio>
#include <string>

#include "ams/registry/MvRegistry.h"
#include "service/base/StrSprintf.h"
#include "service/device/DevdNotification.h"
#include "sysutil/regpath/MorvRegHelpers.h"

namespace {

// Connects the devd client to the event log. Register looks up the socket path and starts the
// client with this object as context; from then on devd_notification is called on the client's
// thread and writes through the object's Log. The object and its sink must therefore outlive the
// client, which Unregister stops. A first connection that fails is not final, as the client may
// keep retrying.
constexpr const char* kSystemKey = "Software\\Dranholm\\Morvane3\\System";
constexpr uint16_t kError = 1;
constexpr uint16_t kWarning = 2;
constexpr uint16_t kInfo = 4;

// A missing key, a failed query, a value of another type and an empty text all lead to the default
// path.
std::string DevdSocketPath() {
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, kSystemKey, 0, KEY_READ, &key) == 0) {
    char path[512] = {};
    DWORD type = 0;
    // One byte is held back, so the zeroed array still ends the text when the stored value has no
    // terminator.
    DWORD size = sizeof(path) - 1;
    if (OsRegQueryValueExA(key, "DevdSocket", nullptr, &type, reinterpret_cast<BYTE*>(path),
                           &size) == 0 &&
        type == REG_SZ && path[0])
      return path;
  }
  return MV_DEVD_DEFAULT_PATH;
}

}  // namespace

// The result tells whether the client runs, not whether it connected. With -8 and a running
// thread, for example, the message is logged and true is returned.
bool CSysServiceDevd::Register() {
  std::string path = DevdSocketPath();
  int rc = init_devd_notification(devd_notification, this, path.c_str());
  bool running = devd_notification_running();
  // Set even when the first connection failed, so that Unregister also stops a client that is
  // still retrying.
  m_bDevdRegistered = running;
  if (rc == 0) return running;
  const char* suffix = running ? ", retrying in the background." : " without Morvane USB support.";
  switch (rc) {
    case -9:
      Log(kWarning,
          str_printf("Morvane USB service does not answer. System start continued%s", suffix));
      break;
    case -8: OnUnavailable(); break;
    default:
      Log(kInfo, str_printf("Morvane USB support could not be initialized (error %d). System start "
                            "continued%s",
                            rc, suffix));
      break;
  }
  return m_bDevdRegistered;
}

void CSysServiceDevd::Unregister() {
  if (!m_bDevdRegistered) return;
  int rc = shutdown_devd_notification();
  if (rc < 0)
    Log(kError, str_printf("Morvane USB support could not be deinitialized (error %d)\n", rc));
  // Cleared after a failed shutdown too, so a second call does nothing.
  m_bDevdRegistered = false;
}

void CSysServiceDevd::OnUnavailable() {
  // The flag is never reset, so repeated system starts with this object report a missing daemon
  // once.
  if (m_bDevdUnavailableReported) return;
  m_bDevdUnavailableReported = true;
  Log(kInfo,
      "Morvane USB device notifications not available, devd is not running. System start "
      "continued, waiting for it.");
}

void CSysServiceDevd::Log(uint16_t type, const std::string& text) {
  if (!text.empty()) m_sink.LogEvent(type, 13, text.c_str(), nullptr, nullptr);
}

// A negative result makes the client drop its connection, so it is returned only for a missing
// context or device name. Unknown events are logged and answered with 0.
int devd_notification(mvusb_subsystem_t subsystem, mvusb_actiontype_t action, const char* name,
                      int error, void* context) {
  auto* service = static_cast<CSysServiceDevd*>(context);
  if (!service) return -1;
  // The channel events are handled first because they carry no name and would fail the name check
  // below.
  if (action == MVUSB_ACTION_CHANNEL_CONNECTED) {
    service->Log(kInfo, "Morvane USB notification channel connected.");
    service->LogUsbServiceVersion();
    return 0;
  }
  if (action == MVUSB_ACTION_CHANNEL_LOST) {
    service->Log(
        kWarning,
        str_printf("Morvane USB notification channel lost (error %d). Reconnecting.", error));
    return 0;
  }
  // An error is only logged; the event itself is still processed.
  if (error != 0)
    service->Log(kError, str_printf("devd_notification() notification sends error == %d.", error));
  if (!name || !name[0]) {
    service->Log(kError, "devd_notification() no device string!");
    return -1;
  }
  char path[1024];
  // A name such as "ums0" becomes "/dev/ums0"; an overlong one is cut to the buffer and still
  // terminated.
  std::snprintf(path, sizeof(path), "/dev/%s", name);
  if (subsystem == MVUSB_SUBSYSTEM_USB) {
    if (action == MVUSB_ACTION_DETACH)
      service->Log(kInfo, str_printf("MvUsb device <%s> detached.", path));
    else if (action == MVUSB_ACTION_ATTACH)
      service->Log(kInfo, str_printf("MvUsb device <%s> attached.", path));
    else
      service->Log(kWarning,
                   str_printf("Got unknown event with subsystem %d, type %d and name %s.",
                              static_cast<int>(subsystem), static_cast<int>(action), name));
  } else {
    service->Log(kWarning, str_printf("Got event with unknown subsystem %d, type %d and name %s.",
                                      static_cast<int>(subsystem), static_cast<int>(action), name));
  }
  return 0;
}
