// A small owner of the MQTT client core over a plain loopback TCP socket, for the tests against
// mosquitto and the benchmark. It plays what the route connection does in the system: a receive
// thread that feeds OnReceive, packet identifiers, a table of packets waiting for their
// acknowledgement (recorded before the packet is sent, resent after a reconnect), and PINGREQs at
// half the keep-alive interval.
#pragma once

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "transport/mqtt/MqttClientBase.h"

// Drives the MQTT client core over a real socket. Connect opens it and starts a thread that passes
// received bytes to OnReceive under m_core; the core's callbacks then update the message list, the
// pending table and the counters under m_mx and wake the Wait calls. Outgoing packets end in
// SendAll, which has its own lock. Where locks nest, m_core is taken before m_mx, and no socket
// write happens while m_mx is held.
class CMqttTcpTestClient : public CMqttClientBase {
 public:
  struct Message {
    std::string topic, payload;
    uint8_t qos;
  };

  CMqttTcpTestClient(uint8_t protocolLevel, const std::string& clientId) {
    m_protocolLevel = protocolLevel;
    m_clientId = clientId;
    m_maxMessageSize = 0;
  }
  // The order matters: the keep-alive thread still sends on the socket, so it ends first, and
  // Close joins the receiver. After that no thread of this object touches m_pending and it can be
  // emptied without a lock.
  ~CMqttTcpTestClient() override {
    StopKeepAlive();
    Close();
    for (auto& [id, e] : m_pending) MqttReleaseEntry(e);
  }

  // Opens the connection, sends CONNECT and waits for CONNACK: its reason code, or -1 when the
  // TCP connection or CONNECT failed or no CONNACK came.
  int Connect(uint16_t port, int timeoutMs = 5000) {
    // Ends an earlier connection and joins its receiver; assigning a new thread to m_rx while the
    // old one is joinable would terminate the program.
    Close();
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
      close(fd);
      return -1;
    }
    // Switches off the delay that TCP may add to gather small writes, so short packets leave at
    // once.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    int acks;
    {
      std::lock_guard<std::recursive_mutex> g(m_core);
      // Receive state, descriptor and loss flag are set before the receiver starts, because it
      // uses the descriptor immediately.
      MqttInitReceive();
      m_fd = fd;
      m_lost = false;
      std::lock_guard<std::mutex> g2(m_mx);
      // The count runs on across reconnects, so it is noted before CONNECT is sent. If it was 2,
      // reaching 3 ends the wait, however early the answer comes.
      acks = m_connAcks;
    }
    m_rx = std::thread([this] { ReceiveLoop(); });
    {
      std::lock_guard<std::recursive_mutex> g(m_core);
      if (MqttConnectInternal() < 0) return -1;
    }
    std::unique_lock<std::mutex> l(m_mx);
    // A lost connection also ends the wait, so the second test sorts out the case without a
    // CONNACK. When a CONNACK came and the connection was then closed, the reason code is still
    // returned.
    if (!m_cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                       [&] { return m_connAcks > acks || m_lost; }) ||
        m_connAcks == acks)
      return -1;
    return m_connAckReasonCode;
  }

  // Sends DISCONNECT and closes.
  void Disconnect() {
    {
      std::lock_guard<std::recursive_mutex> g(m_core);
      if (m_fd >= 0) MqttDisconnectInternal(nullptr);
    }
    Close();
  }

  void Close() {
    // The shutdown wakes a receiver blocked in recv, and the descriptor is closed only after the
    // join, so its number cannot be reused under the receiver. The caller must not hold m_core,
    // which the receiver may need to finish, nor be the receiver itself. Calling it again does no
    // harm.
    if (m_fd >= 0) shutdown(m_fd, SHUT_RDWR);
    if (m_rx.joinable()) m_rx.join();
    // SendAll tests and uses m_fd under this lock, so a send cannot run into the close.
    std::lock_guard<std::mutex> l(m_sendMx);
    if (m_fd >= 0) close(m_fd);
    m_fd = -1;
    m_connected = false;
  }

  // With QoS 1 or 2 a result of 0 does not prove that the packet was sent or acknowledged;
  // WaitAcknowledged tells that.
  HRESULT Publish(const std::string& topic, const std::string& payload, uint8_t qos,
                  const MqttPublishProperties* pp = nullptr) {
    std::lock_guard<std::recursive_mutex> g(m_core);
    return MqttPublishInternal(topic.c_str(), payload.data(), uint32_t(payload.size()), qos, false,
                               false, pp, nullptr, false);
  }
  HRESULT Subscribe(const std::string& filter, uint8_t qos, bool remember) {
    std::lock_guard<std::recursive_mutex> g(m_core);
    return MqttSubscribeInternal(filter.c_str(), qos, nullptr, remember);
  }
  HRESULT Unsubscribe(const std::string& filter) {
    std::lock_guard<std::recursive_mutex> g(m_core);
    return MqttUnsubscribeInternal(filter.c_str(), nullptr);
  }

  // The number counts all messages since construction, including those of earlier connections,
  // because the list is never cleared.
  bool WaitMessages(size_t n, int timeoutMs) {
    std::unique_lock<std::mutex> l(m_mx);
    return m_cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_messages.size() >= n; });
  }
  std::vector<Message> Messages() {
    std::lock_guard<std::mutex> l(m_mx);
    return m_messages;
  }
  // The loss stays visible until the next Connect resets it.
  bool WaitLost(int timeoutMs) {
    std::unique_lock<std::mutex> l(m_mx);
    return m_cv.wait_for(l, std::chrono::milliseconds(timeoutMs), [&] { return bool(m_lost); });
  }
  bool Lost() const { return m_lost; }
  // Waits until every packet that waits for an acknowledgement has it.
  bool WaitAcknowledged(int timeoutMs) {
    // SUBSCRIBE and UNSUBSCRIBE packets are in the table too, so their acknowledgements are waited
    // for as well. An empty table returns true at once.
    std::unique_lock<std::mutex> l(m_mx);
    return m_cv.wait_for(l, std::chrono::milliseconds(timeoutMs),
                         [&] { return m_pending.empty(); });
  }
  size_t PendingCount() {
    std::lock_guard<std::mutex> l(m_mx);
    return m_pending.size();
  }

  // PINGREQ every `intervalMs` while connected (the route connection uses keep alive x 500 ms).
  void StartKeepAlive(int intervalMs) {
    m_keepAliveStop = false;
    m_keepAliveThread = std::thread([this, intervalMs] {
      std::unique_lock<std::mutex> l(m_kaMx);
      // The wait yields false when the interval has passed, which makes one round of the loop, and
      // true as soon as a stop is requested.
      while (!m_kaCv.wait_for(l, std::chrono::milliseconds(intervalMs),
                              [&] { return bool(m_keepAliveStop); })) {
        if (!m_connected) continue;
        m_unansweredPings++;
        // The upper four bits of 0xC0 are packet type 12, PINGREQ; the second byte says that
        // nothing follows.
        char ping[2] = {char(0xC0), 0};
        MqttSendInternal(ping, 2, nullptr, 0);
      }
    });
  }
  void StopKeepAlive() {
    {
      // The flag is set under the lock, otherwise the thread could test it, miss the notification
      // and sleep for one more interval.
      std::lock_guard<std::mutex> l(m_kaMx);
      m_keepAliveStop = true;
    }
    m_kaCv.notify_all();
    if (m_keepAliveThread.joinable()) m_keepAliveThread.join();
  }

  uint16_t KeepAlive() const { return m_keepAlive; }
  void SetKeepAlive(uint16_t seconds) { m_keepAlive = seconds; }
  void SetCredentials(const std::string& user, const std::string& password) {
    m_userName = user;
    m_password = password;
  }
  void SetBaseTopic(const std::string& base) { m_topic = base; }
  void SetCleanSession(bool clean) { m_cleanSession = clean; }
  const SMqttConnAckProperties& ConnAckProperties() const { return m_connAckProps; }
  uint32_t UnansweredPings() const { return m_unansweredPings; }

  std::atomic<int> pingResponses{0};
  std::atomic<int> receiveErrors{0};

 protected:
  HRESULT SendMqttEntry(_MqttSendEntry* e) override {
    uint8_t* p = MqttEntryPacket(e);
    // The first byte holds the type in its upper four bits and, for PUBLISH, the QoS in bits 1 and
    // 2: 0x32 is type 3 with QoS 1.
    const uint8_t type = p[0] >> 4, qos = (p[0] >> 1) & 3;
    if ((type == MQTT_PUBLISH && qos) || type == MQTT_SUBSCRIBE || type == MQTT_UNSUBSCRIBE) {
      // The identifier follows the fixed header, but in a PUBLISH the topic stands in between with
      // its length word. Topic "a/b" moves the position on by 2 + 3 = 5 bytes.
      uint8_t* idp = p + SizeofMqttHeader(reinterpret_cast<_MqttHeader*>(p));
      if (type == MQTT_PUBLISH) idp += 2 + MqttGetWord(idp);
      {
        // Recorded before it is sent, so that an early acknowledgement finds it.
        std::lock_guard<std::mutex> l(m_mx);
        // After 65535 the counter wraps to 0, which MQTT does not allow as an identifier, so it
        // goes on with 1.
        uint16_t id = m_nextId++;
        if (!m_nextId) m_nextId = 1;
        MqttPutWord(idp, id);
        // After a wrap the identifier may still belong to an old entry. Its reference is released
        // before the new entry takes the place.
        auto old = m_pending.find(id);
        if (old != m_pending.end()) MqttReleaseEntry(old->second);
        m_pending[id] = e;
      }
      SendAll(p, MqttEntryPacketSize(e));  // a failed send is resent after the reconnect
      return 0;
    }
    // Packets without an entry in the table, such as a PUBLISH with QoS 0, are not sent again, so
    // here a failed send is reported.
    HRESULT hr = SendAll(p, MqttEntryPacketSize(e)) ? 0 : MQTT_E_FAIL;
    MqttReleaseEntry(e);
    return hr;
  }
  // The result of the send is ignored and the response is not kept for a later connection.
  HRESULT RespondMqttEntry(_MqttSendEntry* e) override {
    SendAll(MqttEntryPacket(e), MqttEntryPacketSize(e));
    MqttReleaseEntry(e);
    return 0;
  }
  HRESULT MqttMessageReceived(MqttMessage* m) override {
    // Topic and payload are copied before the block is freed. The payload is taken by length, so
    // it may contain zero bytes.
    Message msg{
        MqttMessageTopic(m),
        std::string(reinterpret_cast<char*>(MqttMessagePayload(m)), MqttMessagePayloadLength(m)),
        MqttMessageQos(m)};
    MqttFreeBlock(m);
    {
      std::lock_guard<std::mutex> l(m_mx);
      m_messages.push_back(std::move(msg));
    }
    m_cv.notify_all();
    return 0;
  }
  HRESULT MqttAutenticationReceived(MqttAuthProperties*) override { return MQTT_E_NOTIMPL; }
  void MqttConnected() override {
    // Waiting packets are resent before the count goes up, so a successful Connect returns only
    // after that. The count also rises when the broker refused, which lets Connect return its
    // reason code.
    if (IsMqttConnected()) {
      MqttExecuteInternal();
      ResendPending();
    }
    {
      std::lock_guard<std::mutex> l(m_mx);
      m_connAcks++;
    }
    m_cv.notify_all();
  }
  HRESULT MqttSendInternal(char* data, uint32_t length, _MqttSendEntry*, int) override {
    return SendAll(reinterpret_cast<uint8_t*>(data), length) ? 0 : MQTT_E_FAIL;
  }
  void OnInvalidMessageSizeReceived(uint32_t, uint32_t) override {}
  void OnInvalidPublishMessageReceived(uint32_t, uint32_t) override {}
  void RemoveFromPendingMap(uint16_t id, bool) override {
    {
      std::lock_guard<std::mutex> l(m_mx);
      // An identifier that is not in the table, for instance from a repeated acknowledgement, is
      // ignored.
      auto it = m_pending.find(id);
      if (it == m_pending.end()) return;
      MqttReleaseEntry(it->second);
      m_pending.erase(it);
    }
    m_cv.notify_all();
  }
  int EvaluateMqttMessage(_MqttHeader* h) override {
    if ((h->bType >> 4) == MQTT_PINGRESP) pingResponses++;
    return CMqttClientBase::EvaluateMqttMessage(h);
  }

 private:
  bool SendAll(const uint8_t* p, size_t n) {
    // Held for the whole packet, so that packets from the test, the receiver and the keep-alive
    // thread do not mix on the stream.
    std::lock_guard<std::mutex> l(m_sendMx);
    while (n) {
      if (m_fd < 0) return false;
      // The system may take only part of the data, so the loop sends the rest. MSG_NOSIGNAL turns
      // a closed peer into an error return where SIGPIPE would end the process.
      ssize_t k = send(m_fd, p, n, MSG_NOSIGNAL);
      if (k <= 0) return false;
      p += k;
      n -= size_t(k);
    }
    return true;
  }

  // Resends every PUBLISH still waiting for its acknowledgement, with the duplicate flag.
  void ResendPending() {
    std::vector<_MqttSendEntry*> again;
    {
      std::lock_guard<std::mutex> l(m_mx);
      for (auto& [id, e] : m_pending) {
        if ((MqttEntryPacket(e)[0] >> 4) != MQTT_PUBLISH) continue;
        // The extra reference keeps the entry alive outside the lock, even if its acknowledgement
        // removes it from the table meanwhile.
        MqttAddRefEntry(e);
        again.push_back(e);
      }
    }
    for (auto* e : again) {
      // Bit 3 is the duplicate flag: a first byte of 0x32 becomes 0x3A.
      MqttEntryPacket(e)[0] |= 0x08;
      SendAll(MqttEntryPacket(e), MqttEntryPacketSize(e));
      // Locked again so that this release cannot coincide with the one in RemoveFromPendingMap.
      std::lock_guard<std::mutex> l(m_mx);
      MqttReleaseEntry(e);
    }
  }

  void ReceiveLoop() {
    std::vector<char> buf(65536);
    for (;;) {
      ssize_t n = recv(m_fd, buf.data(), buf.size(), 0);
      // Zero means that the stream has ended, through the peer or through the shutdown in Close; a
      // negative value is an error.
      if (n <= 0) break;
      // Taken only after recv has returned, so a receiver waiting for data does not block the
      // test's own calls.
      std::lock_guard<std::recursive_mutex> g(m_core);
      if (OnReceive(buf.data(), uint32_t(n), 0) < 0) {
        receiveErrors++;
        break;
      }
    }
    m_connected = false;
    {
      // Although the flag is atomic, it is set under m_mx so that a waiter cannot miss the change
      // between its test and its sleep.
      std::lock_guard<std::mutex> l(m_mx);
      m_lost = true;
    }
    m_cv.notify_all();
  }

  std::recursive_mutex m_core;  // serialises the client core between the test and the receiver
  // Guards writing whole packets and the closing of m_fd.
  std::mutex m_sendMx;
  std::mutex m_mx;  // pending table, messages, counters
  std::condition_variable m_cv;
  // Atomic because the receiver and Close also read it without holding a lock.
  std::atomic<int> m_fd{-1};
  std::thread m_rx;
  std::atomic<bool> m_lost{false};
  // Holds one reference to each entry, given up on acknowledgement, on replacement or in the
  // destructor.
  std::map<uint16_t, _MqttSendEntry*> m_pending;
  uint16_t m_nextId = 1;
  std::vector<Message> m_messages;
  int m_connAcks = 0;
  std::thread m_keepAliveThread;
  std::mutex m_kaMx;
  std::condition_variable m_kaCv;
  std::atomic<bool> m_keepAliveStop{false};
};
