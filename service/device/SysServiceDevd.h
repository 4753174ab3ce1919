// CSysServiceDevd: the USB device notifications of the system service. The server registers with
// the devd client when the system starts and unregisters when it stops; the callback
// (devd_notification) writes the device events to the service's log through ISysEventSink.
#pragma once

#include <cstdint>
#include <string>

#include "service/base/SysEventSink.h"

class CSysServiceDevd {
 public:
  explicit CSysServiceDevd(ISysEventSink& sink) : m_sink(sink) {}

  // Starts the devd client with this object as the callback's context; true while it runs.
  bool Register();
  // Stops the devd client when it was started here.
  void Unregister();
  // Reports once that devd is not running.
  void OnUnavailable();
  void LogUsbServiceVersion() {}
  // A text to the event sink as event 13.
  void Log(uint16_t type, const std::string& text);

 private:
  ISysEventSink& m_sink;
  bool m_bDevdRegistered = false;
  bool m_bDevdUnavailableReported = false;
};
