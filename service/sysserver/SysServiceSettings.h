// CSysServiceSettings: the start-up settings of the system service: the discovery and redundancy
// values of the System key, the reboot-loop guard (every daemon start counts one up; a start
// that lives for the time-out resets the count; too many short starts in a row force CONFIG),
// the state of the first start, and the AMS NetId generators used when the controller has no
// NetId. It reports through the server's ISysEventSink; its guard thread ends before it goes.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <random>
#include <thread>

#include "ams/defs/AmsDef.h"
#include "service/base/SysEventSink.h"

// Parameters of the reboot-loop guard.
struct reboot_loop_parameter {
  uint32_t counter;
  uint32_t maximum;
  uint32_t timeout;  // seconds
};

class CSysServiceSettings {
 public:
  explicit CSysServiceSettings(ISysEventSink& sink);
  ~CSysServiceSettings();
  CSysServiceSettings(const CSysServiceSettings&) = delete;
  CSysServiceSettings& operator=(const CSysServiceSettings&) = delete;

  // Reads the System key: NAT discovery and client-only discovery, the reboot-loop values (the
  // counter is counted up and written back); the redundancy mode (0 when absent).
  int32_t Read(bool& natDiscovery, bool& clientOnly);
  // The state of the first start (RUN or CONFIG); starts the reboot-loop guard's thread.
  uint16_t QuerySysStartupState();
  // Sleeps the reboot-loop time-out; false when the guard is stopped meanwhile.
  bool RebootLoopWait(uint32_t seconds);
  // Ends the wait of the reboot-loop thread (the start is then not marked valid) and joins it.
  void StopRebootLoopThread();
  reboot_loop_parameter RebootLoop() const { return m_rebootLoop; }
  bool RebootLoopRunning() const { return m_rebootLoopThread.joinable(); }
  // Waits for the guard's thread to end by itself.
  void JoinRebootLoop();

  void GenerateRandomNetId(AmsNetId_& id, const bool* used);
  // The id of a draw from 0 to 0xFEFE: 169.254.(v & 0xFF).(v >> 8).1.1, skipping 255 and the
  // values marked in used (65536 flags, or null).
  static AmsNetId_ RandomNetIdFromDraw(uint32_t draw, const bool* used);
  AmsNetId_ GenerateAmsNetIdFromHostIp();
  AmsNetId_ GenerateAmsNetIdFromMac();

  ISysEventSink& Sink() { return m_sink; }

 private:
  ISysEventSink& m_sink;
  reboot_loop_parameter m_rebootLoop{};
  std::thread m_rebootLoopThread;
  std::mutex m_rebootLoopMutex;  // guards m_bRebootLoopCancel, which m_rebootLoopCv signals
  std::condition_variable m_rebootLoopCv;
  bool m_bRebootLoopCancel = false;
  std::mt19937 m_random;
};

// Body of the reboot-loop thread: marks the start valid after the time-out.
void DetectUnintendedRebootLoop(const reboot_loop_parameter& param, CSysServiceSettings& settings);
