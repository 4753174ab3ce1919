// CAmsTcpSocket: one AMS route connection. It is an AMS port of the local router (the router
// hands it every frame addressed to the route's NetIds) and a TLS-capable socket to the remote
// router. Frames from the router leave on the socket with the 6-byte AMS/TCP prefix (or, inside
// a TLS session, without it), optionally deflated; bytes from the socket are reassembled into
// frames and written to the router. The connection dials lazily on its first frame (TCP 48898,
// TLS 8016), takes over sockets that a listener accepted for its peer, exchanges the session
// header after every TLS handshake and, when asked, keeps itself connected with an auto-connect
// thread. Local client ports and MQTT connections derive from it through the hooks
// OnReceiveTcpHeader, OnReceiveAmsCmd and OnSocketClosed.
//
// Threads: AmsReceive runs on the AMS port's receive thread, OnReceive on the socket thread;
// they share no receive state. The connection mutex serialises dialling, the take-over of an
// accepted socket and closing. Reference-counted like every socket: the owner holds one
// reference, each running socket thread another.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <pugixml.hpp>
#include <string>
#include <thread>
#include <vector>

#include "ams/ports/AmsR3Port.h"
#include "ams/routerlink/AmsTcpClientSocket.h"
#include "transport/connection/AmsNetIdText.h"
#include "transport/connection/AmsSocketOwner.h"
#include "transport/connection/ConnectionLock.h"
#include "transport/connection/ReturnWindow.h"
#include "transport/tls/TlsSocket.h"

constexpr uint16_t MV_AMS_TCP_PORT = 48898;
constexpr uint16_t MV_AMS_TLS_PORT = 8016;

// Flag word of a route connection.
constexpr uint32_t MV_ROUTE_FLAG_DYNAMIC = 0x02;  // the address is a host name
constexpr uint32_t MV_ROUTE_FLAG_TLS = 0x08;

// AMS state flag of a deflated frame; invoke id of the maximum-fragment write to the router.
constexpr uint16_t MV_AMS_STATE_COMPRESSED = 0x0200;
constexpr uint32_t MV_MAX_FRAGMENT_INVOKE_ID = 0x19312811;
constexpr uint32_t MV_DEFLATE_OUT = 32768;

// Send results.
constexpr uint32_t MV_SEND_NO_MEMORY = 25;
constexpr uint32_t MV_SEND_TCP_FAILED = 26;
constexpr uint32_t MV_SEND_TLS_FAILED = 29;
constexpr uint32_t MV_SEND_MUTEX_FAILED = 30;
constexpr uint32_t MV_SEND_REFUSED = 31;
constexpr int MV_WSAECONNREFUSED = 10061;

// Session-header flags.
constexpr uint16_t MV_TSH_REPLY = 0x0001;
constexpr uint16_t MV_TSH_ACCEPTED = 0x0002;
constexpr uint16_t MV_TSH_REQ_TRUSTED = 0x0004;
constexpr uint16_t MV_TSH_REQ_OWNFILE = 0x0008;
constexpr uint16_t MV_TSH_USERPWD_FIELDS = 0x0010;
constexpr uint16_t MV_TSH_BY_ADDRESS = 0x0020;
constexpr uint16_t MV_TSH_IGNORE_CN = 0x0040;
constexpr uint16_t MV_TSH_STORE_TRUSTED = 0x0080;
constexpr uint16_t MV_TSH_USERPWD = 0x0100;
constexpr uint32_t MV_TSH_MAX_NAME = 1024;

#pragma pack(push, 1)
struct TlsSessionHeader {
  uint16_t length;
  uint16_t flags;
  uint8_t version;
  uint8_t result;
  AmsNetId_ netId;
  uint8_t length1;
  uint8_t length2;
  uint16_t nameLength;
  uint8_t reserved[16];
  char name[32];
};
#pragma pack(pop)
static_assert(sizeof(TlsSessionHeader) == 64);

struct AddRemoteRecord;

std::string IntToString(int value, bool hex = false);
std::string OsUserGetComputerName();

class CAmsTcpSocket : public CAmsR3Port, public CTlsSocket {
 public:
  struct AddRoute {
    uint32_t kind = 0;
    std::string name;
    std::string netId;
    std::string topic;
  };

  CAmsTcpSocket(IAmsSocketOwner* owner, bool tls, const AmsNetId_& netId, const char* address);
  ~CAmsTcpSocket() override;

  // ---- framing, send and receive ----
  virtual void InitRemote(const AmsNetId_* remote, const AmsNetId_* mask);
  virtual const char* GetDeviceName() { return "CAmsTcpSocket"; }
  virtual uint32_t Send(AmsCmd* frame);
  using CTlsSocket::Send;
  virtual void StorePeerName(std::string text, uint16_t port) { m_address = std::move(text); }
  virtual bool ComparePeerName(std::string text);
  virtual void FlushAmsPort();
  virtual bool WaitForIdle();
  virtual bool IsDynamicPeerAddr() { return (m_routeFlags & MV_ROUTE_FLAG_DYNAMIC) != 0; }
  virtual AmsAddr_ GetAmsAddr() { return AmsGetAddr(); }
  virtual AmsNetId_ GetRemoteAmsNetId() { return m_routeNetId; }
  virtual AMSPORT_TYPE GetAmsPortType() { return AmsGetPortType(); }
  // Closes the connection for good (the owner's stop): the route dials no more.
  virtual bool CloseConnection();
  virtual std::string GetTopicString() { return "_?_"; }
  virtual bool AcceptSocketEnabled() { return true; }
  virtual bool OnSocketClosed() { return false; }
  virtual bool OnReceiveTcpHeader(AMS_TCP_HEADER* prefix, bool& close) { return false; }
  virtual bool OnReceiveAmsCmd(AmsCmd* unit, bool& close) { return false; }

  void AmsReceive(AmsCmd* frame) override;
  void AmsDispatch(AmsCmd* frame) override;
  void OnReceive(int error, char* data, unsigned length) override;

  // Socket options and receive state of a new socket; buffers of the receive archive.
  virtual void Init();
  virtual bool InitBuffers();

  // ---- lifecycle ----
  int VerifyConnected() override;
  virtual uint32_t AcceptSocket(CAmsTcpSocket* accepted);
  int CloseSocket() override;
  void OnClose(int error) override;
  int Receiver() override;
  bool IsTls() override;
  const int* TlsGetDefaultCipherSuite() override;
  bool TlsConnect(bool server) override;
  virtual void InitTls(pugi::xml_node tls, const char* directory);
  virtual void InitPsk(pugi::xml_node psk);
  virtual void SetHostname(const char* name, uint16_t flags);
  virtual void SetHostname(const mbedtls_x509_crt* certificate, const char* name, uint16_t flags) {
    SetHostname(name, flags);
  }
  // Starts the auto-connect thread; false when it runs already or cannot start.
  bool SetAutoConnect();

  // ---- settings from an add-route record (AmsTcpSocketRecord.cpp) ----
  // Takes the TLS section and the remote NetId; true when the record has a TLS section.
  virtual bool ParseAdsSysAddRemoteTls(const AddRemoteRecord& record);
  // Whether the record describes a connection of this kind (plain, or TLS of this TLS kind).
  virtual bool CompareConnection(const AddRemoteRecord& record);

  // ---- route settings ----
  IAmsSocketOwner* Owner() const { return m_owner; }
  const std::string& GetRouteName() const { return m_routeName; }
  void SetRouteName(const std::string& n) { m_routeName = n; }
  const std::string& GetAddressText() const { return m_address; }
  const std::string& GetHostNameText() const { return m_hostText; }
  void SetRouteNetId(const AmsNetId_& id) { m_routeNetId = id; }
  uint32_t GetFlagWord() const { return m_routeFlags; }
  void SetFlagWord(uint32_t f) { m_routeFlags = f; }
  uint32_t GetTimeout() const { return m_timeout; }
  void SetTimeout(uint32_t ms) { m_timeout = ms; }
  uint32_t GetMaxFragment() const { return m_maxFragment; }
  void SetMaxFragment(uint32_t v) { m_maxFragment = v; }
  uint32_t GetCompression() const { return m_compression; }
  void SetCompression(uint32_t v) { m_compression = v; }
  bool IsUnidirectional() const { return m_unidirectional != 0; }
  void SetUnidirectional(bool v) { m_unidirectional = v ? 1 : 0; }
  uint32_t GetAutoConnectDelay() const { return m_autoDelay; }
  void SetAutoConnectDelay(uint32_t ms) { m_autoDelay = ms; }
  bool IsAutoConnect() const { return m_autoConnect.load(); }
  uint16_t GetSessionFlags() const { return m_sessionFlags; }
  void SetSessionFlags(uint16_t f) { m_sessionFlags = f; }
  void SetCredentials(const std::string& user, const std::string& password) {
    m_user = user;
    m_password = password;
  }
  uint32_t GetTransportKind() const { return m_transport; }
  void SetTransportKind(uint32_t kind) { m_transport = kind; }
  int32_t ExchangeTrustPending(int32_t v) { return m_trustPending.exchange(v); }
  void StoreTrustPending(int32_t v) { m_trustPending.store(v); }
  int32_t GetTrustPending() const { return m_trustPending.load(); }
  DWORD GetLastConnectTick() const { return m_lastConnectTick.load(); }
  bool IsRegisteredBySession() const { return m_registeredBySession != 0; }
  std::map<CAmsNetId, AddRoute>& SubRoutes() { return m_subRoutes; }
  const AmsNetId_& GetRemoteNetId() const { return m_remoteNetId; }
  bool IsRemoteMaskSet() const { return m_remoteMaskSet != 0; }
  // The local address that dials bind to (any by default; tests dial from 127.0.0.2).
  void SetBindAddress(const std::string& address) { m_bindAddress = address; }
  // The peers' ports (48898 and 8016; tests use others).
  void SetPeerPorts(uint16_t tcp, uint16_t tls) {
    m_tcpPort = tcp;
    m_tlsPort = tls;
  }

 protected:
  // Closes the connection from the receive path (the socket thread).
  void CloseFromReceive();
  // Empties the receive archive and the prefix or header collected so far (socket thread, or no
  // socket thread running).
  void ClearReceiveState();
  // Closes the connection from the AMS port's thread without waiting for the socket thread.
  void CloseFromPortThread();
  void ReportEvent(uint16_t type, const std::string& text);

  IAmsSocketOwner* m_owner;
  std::string m_hostText;
  AmsNetId_ m_routeNetId;
  std::vector<uint8_t> m_unit;  // the unit being reassembled
  bool m_unitOk = false;        // the receive buffers exist
  uint32_t m_rcvBufSize = 0;
  uint32_t m_sockRcvBuf = 0;
  // Serialises whole messages to the peer (a frame, a local answer), so that a partial write of
  // one is never followed by bytes of another.
  std::mutex m_sendBufLock;
  // Frames flagged for UDP go out as datagrams to the connection's address: true for a route
  // connection; a local client port writes them to its client.
  bool m_udpToAddress = true;

 private:
  void ReceiveBytes(int error, char* data, unsigned length);
  bool ConsumeHeader(const char*& data, unsigned& length, bool& done);
  // 0 go on, 1 wait for more, 2 closed
  int ProcessUnit();
  void AnswerUnidirectional(AmsCmd* request);
  // True when the decompressed frame reached the router.
  bool Decompress(AmsCmd* unit);
  // Takes a place in the window of requests in flight for a frame that will put an answer or a
  // refusal into this port's queue; waits while the window is full (socket thread).
  void EnterReturnWindow();
  uint32_t SendPlain(AmsCmd* frame);
  // Sends the held run, then `head` and `body`, as one stream of bytes (partial writes go on);
  // under m_sendBufLock. On failure every held frame not sent in full gets its error answer.
  uint32_t SendWithRun(const uint8_t* head, size_t headLength, const uint8_t* body,
                       size_t bodyLength);
  // Sends the held run, if any (receive thread, after the last frame of a run).
  void FlushRun();
  // The error answers of the held frames that did not leave in full (sent: bytes that left).
  void AnswerHeldRun(size_t sent, uint32_t error);
  // Whether `sent` bytes of the held run and the frame behind it (`total` in all) end a unit.
  bool EndsAtUnit(size_t sent, size_t total) const;
  // Sends a frame that could not be sent back to its sender with `error`, unless it carries an
  // error already.
  void AnswerWithError(AmsCmd* frame, uint32_t error);
  uint32_t SendTls(AmsCmd* frame);
  uint32_t SendFailed(const char* prefix, int err);
  bool WaitConnectingClear(bool report);
  bool ClientSessionHeader();
  bool ServerSessionHeader();
  bool FailClient();
  bool FailServer();
  void AutoConnectThread();
  void StopAutoConnect();

  std::string m_bindAddress;
  uint16_t m_tcpPort = MV_AMS_TCP_PORT;
  uint16_t m_tlsPort = MV_AMS_TLS_PORT;
  uint32_t m_expected = 0;
  uint32_t m_prefixCmd = 0;
  uint32_t m_headerCount = 0;
  uint8_t m_localCmd = 0;
  bool m_inBody = false;
  uint8_t m_header[32] = {};
  std::vector<uint8_t> m_sendBuf;  // a compressed unit being sent, under m_sendBufLock
  // Framed frames held back while more frames of a run follow from the router, so that a run
  // leaves in one send; under m_sendBufLock, filled and emptied by the port's receive thread.
  std::vector<uint8_t> m_run;
  std::atomic<int32_t> m_trustPending{0};
  std::atomic<DWORD> m_lastConnectTick{0};
  // Set by CloseConnection: frames that the port thread still handles and the auto-connect
  // thread find the route closed instead of dialling again.
  std::atomic<bool> m_dialClosed{false};
  AmsNetId_ m_remoteNetId;
  AmsNetId_ m_remoteMask;
  uint8_t m_remoteMaskSet = 0;
  std::map<CAmsNetId, AddRoute> m_subRoutes;
  uint32_t m_timeout = 60000;
  uint32_t m_maxFragment = 0;
  std::string m_routeName;
  std::string m_address = "0.0.0.0";
  std::string m_user;
  std::string m_password;
  uint8_t m_hostNameFlag = 0;
  uint32_t m_routeFlags = 0;
  uint32_t m_compression = 0;
  uint32_t m_transport = 1;
  uint8_t m_unidirectional = 0;
  uint16_t m_sessionFlags = 0;
  uint8_t m_registeredBySession = 0;
  // Requests read from the socket whose answers have not come back to this port yet.
  CReturnWindow m_returns;
  // Idle event: set while no AmsReceive runs.
  std::mutex m_idleLock;  // guards m_idle
  std::condition_variable m_idleCv;
  bool m_idle = true;
  // Auto-connect.
  std::atomic<bool> m_autoConnect{false};
  uint32_t m_autoDelay = 2000;
  std::thread m_autoThread;
  std::mutex m_autoLock;  // guards m_autoWake and m_autoStop
  std::condition_variable m_autoCv;
  bool m_autoWake = false;
  bool m_autoStop = false;
  // Serialises dialling, the take-over of an accepted socket and closing of this connection.
  CConnectionLock m_connLock;
};

// Key of a pre-shared key given by password: SHA-256 of the identity (upper-cased unless it is
// case-sensitive) followed by the password, limited to 1023 characters.
std::vector<uint8_t> DerivePskKey(const std::string& identity, const std::string& password,
                                  bool caseSensitive);
