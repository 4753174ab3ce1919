// CTcpIpConnection: the daemon's connection owner. On top of the route list (CTcpSocketOwner) it
// reads the owner's settings from the System key of the registry, opens the router link through
// which it registers NetIds, reads the route files, creates the listeners (AMS/TCP 48898, AMS over
// TLS 8016, the local Unix socket), checks administrator passwords for remote route requests with
// a throttle against guessing, watches the static route files for changes made outside the
// daemon, and logs route changes. It reaches the system service only through IMvSysServiceLink.
//
// CTcpThread creates the owner on its own thread, keeps it while it waits on its message queue
// and deletes it when told to stop (Start/Stop are the daemon's entry).
#pragma once

#include <condition_variable>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "common/login/MvAdminLogin.h"
#include "transport/SysServiceLink.h"
#include "transport/TcpSocketOwner.h"

class CDrvControl;

// Path kinds of the service's configured directories.
constexpr int MV_PATH_TARGET = 3;
constexpr int MV_PATH_BOOTPRJ = 5;

class CTcpIpConnection : public CTcpSocketOwner {
 public:
  struct FileState {
    long long writeTime = 0;
    long long size = 0;
    bool operator==(const FileState& o) const { return writeTime == o.writeTime && size == o.size; }
  };

  explicit CTcpIpConnection(IMvSysServiceLink* service);
  ~CTcpIpConnection() override;

  // Start-up on the TCP thread: settings, routes and listeners. 0, or -1 when a listener object
  // cannot be allocated.
  int OnCreate();
  // False only when the router link cannot be opened.
  virtual bool LoadTcpIpConnections();
  virtual bool StaticRouteFilesChanged();
  void UpdateStaticRouteFileStates();
  bool QueryStaticRouteFileStates(std::map<std::string, FileState>& states);
  std::string GetStaticRoutesPath(bool directoryOnly) override;
  // 0 found, 1798 empty name, 1804 no route of that host name.
  virtual uint32_t GetComputerAmsNetId(const char* name, AmsNetId_& out);
  AmsNetId_ GetLocalNetId() override;
  // A copy: the TCP thread rewrites the text whenever it (re)creates a listener.
  std::string GetAmsTcpLoopbackAddress();
  std::string GetBindAddress() { return {}; }
  bool IsLogRemoteChangeEnabled() const override { return m_logRemoteChanges != 0; }
  bool IsAdsControlPort(uint16_t port) override;

  void LogEvent(uint16_t type, uint32_t eventId, const char* text1, const char* text2,
                const char* text3) override;
  bool AmsConnectSocket(CAmsTcpSocket* connection) override;
  void FlushAmsPort(CAmsTcpSocket* connection) override;
  // Tells the service that the local client of the port has gone.
  void OnLocalPortLeft(CAmsTcpSocket* port) override;
  uint32_t RegisterConnection(CAmsNetId netId, const char* name, uint16_t port, bool tls,
                              bool unused, AMSPORT_TYPE type) override;
  uint32_t UnRegisterConnection(CAmsNetId netId, bool unused) override;
  bool CheckAdminPassword(const char* user, const char* password) override;
  void OnTrustPeerCertificate(const std::string& user, const std::string& computerName,
                              AmsNetId_ netId, uint16_t flags) override;
  void OnRemoteConnectionAdded(const AddRemoteRecord& record, const std::string& source,
                               uint32_t result) override;
  void OnRemoteConnectionRemoved(const std::string& name, const std::string& source) override;
  void OnRemoteConnectionStateChanged(const std::string& name, const std::string& source,
                                      bool enabled) override;

  bool CreateTcpListener(const std::string& bindAddress);
  bool CreateTcpSecureListener(const std::string& bindAddress);
  bool CreateUnixSocketListener();

  // Test seams: the listening ports (48898 and 8016) and the clock of the password throttle.
  void SetListenPorts(uint16_t tcp, uint16_t tls) {
    m_tcpPort = tcp;
    m_tlsPort = tls;
  }
  void SetTickSource(DWORD (*tick)()) { m_loginThrottle.SetTickSource(tick); }
  bool IsTcpListenerUp() const { return m_tcpUp != 0; }
  bool HasTlsListener() const { return m_listeners.Tls() && m_listeners.Tls()->IsListening(); }
  bool HasUnixListener() const { return m_listeners.Unix() != nullptr; }
  bool IsTcpErrorLogging() const { return m_errorLogging != 0; }

 private:
  void ServiceLog(const char* format, ...);
  void SetAmsTcpLoopbackAddress(std::string text);

  CDrvControl* m_router = nullptr;
  IMvSysServiceLink* m_service;
  std::atomic<uint8_t> m_errorLogging{0};  // settings, as those of the owner
  CMvLoginThrottle m_loginThrottle;
  std::mutex m_fileLock;  // guards m_fileStates
  std::map<std::string, FileState> m_fileStates;
  std::mutex m_loopbackLock;  // guards m_loopbackText
  std::string m_loopbackText;
  std::atomic<uint8_t> m_logRemoteChanges{0};
  uint8_t m_tcpUp = 0;
  uint16_t m_tcpPort = MV_AMS_TCP_PORT;
  uint16_t m_tlsPort = MV_AMS_TLS_PORT;
};

// The thread that owns the connection owner. Start creates the thread (which creates the owner,
// its routes and listeners, then sets the service's TCP wait event); Stop posts the stop message
// and waits, with a time limit, until the owner is gone. An object whose thread did not end in
// time must be kept: the thread still uses it. The destructor waits without limit.
class CTcpThread {
 public:
  static constexpr uint32_t kStopMessage = 5737;

  CTcpThread() = default;
  ~CTcpThread();
  CTcpThread(const CTcpThread&) = delete;
  CTcpThread& operator=(const CTcpThread&) = delete;

  IMvSysServiceLink* SetSysSrv(IMvSysServiceLink* service);
  bool Start();
  // Posts a message; false when the queue holds 100 already.
  bool PostMsg(uint32_t code);
  // Posts the stop message (once) and waits up to timeoutMs for the thread to end. True when the
  // thread has ended or never ran, false on time-out. Called on the thread itself it only posts
  // and returns true.
  static constexpr uint32_t kWaitForever = 0xFFFFFFFF;
  bool Stop(uint32_t timeoutMs = kWaitForever);
  // True on the TCP thread itself.
  bool IsCurrentThread() const;
  // The owner while the thread runs (null before it has created it and after it ended).
  CTcpIpConnection* GetTcpIpConnection();
  // Hook for tests: runs on the thread right after the owner was created, before it is published
  // and started (OnCreate).
  std::function<void(CTcpIpConnection*)> onOwnerCreated;
  // Hook for tests: runs on the thread once the owner is started and published, before the thread
  // waits for its messages.
  std::function<void()> onRunning;

 private:
  void Run();

  IMvSysServiceLink* m_service = nullptr;
  std::thread m_thread;
  std::mutex m_lock;  // guards the queue, the owner and the stop and end flags
  std::condition_variable m_cv;
  std::deque<uint32_t> m_queue;
  CTcpIpConnection* m_owner = nullptr;
  bool m_stopPosted = false;
  bool m_ended = false;
};
