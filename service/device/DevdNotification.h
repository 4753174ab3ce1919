// devd_notification: the connection to the device daemon's event socket (a Unix seqpacket
// socket; its path is a setting) through which the system learns about attached and detached
// USB devices of its own USB driver. One module per process keeps one connection on a thread of
// its own, reconnects every second while the daemon is away, parses the event lines and passes
// each relevant event, and every loss and return of the channel, to a callback on that thread.
//
// The system service registers its callback (devd_notification) when the system starts and
// unregisters it when the system stops; the callback writes the events to the service's log.
#pragma once

#include <cstddef>
#include <string>

enum mvusb_subsystem_t { MVUSB_SUBSYSTEM_CHANNEL = 0, MVUSB_SUBSYSTEM_USB = 1 };
enum mvusb_actiontype_t {
  MVUSB_ACTION_ATTACH = 1,
  MVUSB_ACTION_DETACH = 2,
  MVUSB_ACTION_CHANNEL_LOST = 3,
  MVUSB_ACTION_CHANNEL_CONNECTED = 4,
};

// The callback: subsystem, action, device name (null for the channel events), the errno of a
// lost channel, and the context given to init_devd_notification. A negative result drops the
// connection, which is then opened again.
using devd_callback_t = int (*)(mvusb_subsystem_t subsystem, mvusb_actiontype_t action,
                                const char* name, int error, void* context);

constexpr const char* MV_DEVD_DEFAULT_PATH = "/var/run/devd.seqpacket.pipe";

// Starts the module (0 at once when it runs): tries one connection and starts the receive thread,
// which keeps retrying. The connection error (see connect_channel) or 0; -4 when the thread
// cannot be created. A null path takes MV_DEVD_DEFAULT_PATH.
int init_devd_notification(devd_callback_t callback, void* context, const char* path);
// A connected descriptor, or -8 when the path does not exist, -1 when no socket can be created,
// -7 when the connection fails.
int connect_channel();
bool devd_notification_running();
// Waits up to the time or until shutdown is requested; false when shutdown was requested.
bool devd_notification_wait(int milliseconds);
// Stops the module: 0, or -3 when shutting the socket down failed. 0 when it does not run.
int shutdown_devd_notification();
// One event line: 0 with subsystem, action and device name when accepted, else -1.
int parse_notification(const char* text, size_t length, mvusb_subsystem_t& subsystem,
                       mvusb_actiontype_t& action, std::string& name);

// The system service's callback; the context is its devd family (CSysServiceDevd).
int devd_notification(mvusb_subsystem_t subsystem, mvusb_actiontype_t action, const char* name,
                      int error, void* context);
