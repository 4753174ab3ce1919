// The real-time logger endpoint: incoming records of groups 100 and 500, result writes, and the
// proxy's commands and relayed requests to port 131.
#include "eventlogger/core/MvEventLoggerUm.h"

#include <cstring>

#include "eventlogger/streams/MvEventStreamSerializer.h"
#include "eventlogger/publishing/MvLoggerRecord.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::GuidEquals;
using MvEventLoggerCommon::ICommandResponse;

namespace {

// Connects the event handler with the real-time logger over one ADS port, in both directions.
// Incoming writes are checked for sender and form and then become handler calls; history requests
// among them are answered later through a CommandResponse, which calls back into CmdResponse.
// Outgoing commands are sent without waiting for an outcome, while relayed requests put their
// response object into m_pending under a 16-bit key that comes back with the confirmation. Three
// separate locks guard the peer address, the pending map and the link to late responses. The
// destructor detaches from the port first and then cuts the link.
constexpr uint32_t kInvalidData = 1798;   // ADS: invalid data
constexpr uint32_t kAccessDenied = 1827;  // ADS: access denied
constexpr int32_t kAdsError = static_cast<int32_t>(0x98110000);

// Puts an ADS error into the low bits of a negative result: 1798 is 0x706 and gives 0x98110706.
// Success stays 0.
int32_t AdsResult(int e) { return e == 0 ? 0 : kAdsError | e; }

}  // namespace

// The deferred answer of one history request of the real-time logger (group 500). It reaches
// its endpoint through the shared link, which the endpoint cuts when it goes, so that a history
// job that finishes late finds no freed endpoint and keeps none alive.
class CMvEventLoggerUm::CommandResponse : public ICommandResponse {
 public:
  CommandResponse(std::shared_ptr<ResponseLink> link, uint32_t group, uint16_t command)
      : m_link(std::move(link)), m_group(group), m_command(command) {}
  uint32_t MvAddRef() override { return ++m_refCount; }
  uint32_t MvRelease() override {
    uint32_t n = --m_refCount;
    // The count starts at 0, so the creator takes a reference before handing the object on. The
    // private destructor makes this release the way to end it.
    if (n == 0) delete this;
    return n;
  }
  int32_t MvQueryInterface(const _GUID& iid, void** out) override {
    if (out == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
    *out = nullptr;
    if (!GuidEquals(iid, MvEventLoggerCommon::IID_ICommandResponse))
      return MvEventLoggerCommon::MV_E_NOINTERFACE;
    *out = static_cast<ICommandResponse*>(this);
    MvAddRef();
    return 0;
  }
  // An answer without a code is dropped, since CmdResponse needs the code to address its reply.
  void Response(uint32_t, uint64_t, const void*) override {}
  void Response(uint32_t result, uint16_t code, uint64_t length, const void* data) override {
    // Held during the whole CmdResponse call: the endpoint's destructor takes the same lock to
    // clear owner, so it waits for a running answer before it releases the adapter that the answer
    // uses.
    std::lock_guard<std::mutex> lock(m_link->lock);
    if (m_link->owner) m_link->owner->CmdResponse(m_group, m_command, code, result, length, data);
  }
  uint32_t GetReadDataLength() override { return 0; }

 private:
  ~CommandResponse() override = default;
  std::atomic<uint32_t> m_refCount{0};
  std::shared_ptr<ResponseLink> m_link;
  uint32_t m_group;
  uint16_t m_command;
};

CMvEventLoggerUm::CMvEventLoggerUm(IAdsAdapter* adapter, IMvEventHandlerPriv* handler,
                                   MvEventLoggerCommon::IMvFormatter* formatter)
    : m_adapter(adapter),
      m_handler(handler),
      m_formatter(formatter),
      m_link(std::make_shared<ResponseLink>()) {
  // The link and the references are set up before Adapt, because the port may deliver calls to
  // this object from then on.
  m_link->owner = this;
  if (m_adapter) m_adapter->MvAddRef();
  if (m_handler) m_handler->MvAddRef();
  if (m_formatter) m_formatter->MvAddRef();
  if (m_adapter) m_adapter->Adapt(this);
  if (m_handler) m_handler->Init(this);
}

CMvEventLoggerUm::~CMvEventLoggerUm() {
  // Waits for an indication or confirmation running on the port's thread.
  if (m_adapter) m_adapter->Adapt(nullptr);
  if (m_handler) m_handler->Init(nullptr);
  {
    std::lock_guard<std::mutex> lock(m_link->lock);
    // From here on a late history answer finds no owner and ends without sending.
    m_link->owner = nullptr;
  }
  {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    // Requests still waiting for a confirmation are released without being answered.
    for (auto& p : m_pending) p.second->MvRelease();
    m_pending.clear();
  }
  if (m_formatter) m_formatter->MvRelease();
  if (m_handler) m_handler->MvRelease();
  if (m_adapter) m_adapter->MvRelease();
}

uint32_t CMvEventLoggerUm::MvAddRef() { return ++m_refCount; }

uint32_t CMvEventLoggerUm::MvRelease() {
  uint32_t n = --m_refCount;
  if (n == 0) delete this;
  return n;
}

int32_t CMvEventLoggerUm::MvQueryInterface(const _GUID& iid, void** out) {
  if (out == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  *out = nullptr;
  // This interface belongs to the handler, so the query is passed on and the reference is counted
  // there, not here.
  if (GuidEquals(iid, IID_IMvEventHandlerPriv))
    return m_handler ? m_handler->MvQueryInterface(iid, out)
                     : MvEventLoggerCommon::MV_E_NOINTERFACE;
  if (GuidEquals(iid, IID_IMvEventLoggerRtProxy)) {
    *out = static_cast<IMvEventLoggerRtProxy*>(this);
  } else if (GuidEquals(iid, IID_IAdsAdaptee)) {
    *out = static_cast<IAdsAdaptee*>(this);
  } else {
    return MvEventLoggerCommon::MV_E_NOINTERFACE;
  }
  MvAddRef();
  return 0;
}

AmsAddr_ CMvEventLoggerUm::Peer() {
  // Returns a copy made under the lock, because OnConnect may replace the address while another
  // thread sends.
  std::lock_guard<std::mutex> lock(m_peerLock);
  return m_peer;
}

void CMvEventLoggerUm::OnConnect() {
  // The expected peer has the net id of the own port, combined with kPeerPort. AdsWriteInd
  // compares senders with this address. The adapter is asked before the lock is taken.
  AmsAddr_ own = m_adapter->GetAmsAddress();
  std::lock_guard<std::mutex> lock(m_peerLock);
  m_peer = AmsAddr_(own.netId, kPeerPort);
}

// ---- writes from the real-time logger ----

void CMvEventLoggerUm::AdsWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                   uint32_t offset, uint32_t length, void* data, bool& handled) {
  handled = true;
  // The default covers unknown groups and unreadable heads as well, so the sender gets an answer
  // on each path.
  uint32_t result = kInvalidData;
  const auto* bytes = static_cast<const uint8_t*>(data);
  if (group == kGroupEvents || group == kGroupHistory) {
    // The sender is checked before anything is read from the data.
    if (addr != Peer()) {
      result = kAccessDenied;
    } else if (group == kGroupEvents) {
      MvLoggerRecordHead head;
      if (ReadLoggerRecordHead(bytes, length, head) && head.one == 1)
        result = OnEventWrite(head.command, length, bytes);
    } else {
      result = OnHistoryWrite(addr, invokeId, offset, length, bytes);
    }
  }
  m_adapter->AdsWriteRes(addr, invokeId, result);
}

uint32_t CMvEventLoggerUm::OnEventWrite(uint16_t command, uint32_t length, const uint8_t* data) {
  MvLoggerRecordHead head;
  std::memcpy(&head, data, sizeof(head));
  const uint8_t* body = data + kLoggerRecordHeadSize;
  // Needs a length of at least the head size, or the unsigned subtraction would wrap around.
  // AdsWriteInd has read the head before it calls this method.
  uint32_t available = length - kLoggerRecordHeadSize;
  // The smaller of the two counts: a bodySize of 100 with 80 bytes present gives 80, and a
  // bodySize of 40 with 80 present gives 40.
  if (head.bodySize < available) available = head.bodySize;
  // This command carries a plain 64-bit time instead of an event record, so it is handled before
  // the record checks.
  if (command == 11) {
    if (available < sizeof(int64_t)) return kInvalidData;
    int64_t time;
    std::memcpy(&time, body, sizeof(time));
    return m_handler && m_handler->OnAlarmHandlingStarted(time) == 0 ? 0 : kInvalidData;
  }
  // The command just selects the handler method; the checks and the copy below are then shared by
  // the five commands. An unknown command is refused before its body is looked at.
  int32_t (IMvEventHandlerPriv::*op)(MvEventEntity*) = nullptr;
  switch (command) {
    case 0: op = &IMvEventHandlerPriv::OnNewMessage; break;
    case 1: op = &IMvEventHandlerPriv::OnAlarmRaised; break;
    case 2: op = &IMvEventHandlerPriv::OnAlarmCleared; break;
    case 6: op = &IMvEventHandlerPriv::OnAlarmConfirmed; break;
    case 7: op = &IMvEventHandlerPriv::OnDisposedActiveAlarm; break;
    default: return kInvalidData;
  }
  uint64_t size = 0;
  // The check also yields the real size of the record, which may be less than what is available;
  // bytes behind it are ignored.
  if (m_handler == nullptr || !MvEventEntityCheck(body, available, &size)) return kInvalidData;
  // An aligned copy of exactly the record.
  MvEventEntityPtr record(MvEventEntityCopyBytes(body, size));
  if (!record) return kInvalidData;
  // The sender sees a single code for the different handler errors. Clearing an alarm that is not
  // listed, for example, makes the handler return MV_E_INVALIDARG and is answered with 1798.
  return (m_handler->*op)(record.get()) == 0 ? 0 : kInvalidData;
}

uint32_t CMvEventLoggerUm::OnHistoryWrite(const AmsAddr_& addr, uint32_t invokeId, uint32_t offset,
                                          uint32_t length, const uint8_t* data) {
  MvLoggerRecordHead head;
  if (!ReadLoggerRecordHead(data, length, head) || head.one != 1) return kInvalidData;
  if (head.command != 210 && head.command != 212) return kInvalidData;
  // Stricter than OnEventWrite: a body announced longer than the data is refused, not cut. A
  // bodySize of 100 with 80 bytes present ends here.
  if (head.bodySize > length - kLoggerRecordHeadSize || m_handler == nullptr) return kInvalidData;
  auto* response = new CommandResponse(m_link, kGroupHistory, head.command);
  // Keeps the response alive during the call, as its count starts at 0. After the release below it
  // lives on just if the history took a reference.
  response->MvAddRef();
  const uint8_t* body = data + kLoggerRecordHeadSize;
  int32_t r = head.command == 210
                  ? m_handler->ExportLoggedEvents(response, head.format, head.bodySize, body)
                  : m_handler->ClearLoggedEvents2(response, head.format, head.bodySize, body);
  response->MvRelease();
  // This answers the write itself. The outcome of the export or clear travels as a separate record
  // that CmdResponse sends.
  return r == 0 ? 0 : kInvalidData;
}

void CMvEventLoggerUm::AdsReadWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                       uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                       void* data, bool& handled) {
  handled = true;
  // No read-write is served on this port, but the sender still gets an answer instead of waiting
  // for one.
  m_adapter->AdsReadWriteRes(addr, invokeId, kInvalidData, 0, nullptr);
}

// ---- answers to relayed requests ----

void CMvEventLoggerUm::AdsWriteCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result,
                                   bool& handled) {
  // Takes the key back out of the id that Relay built: command 5 with key 7 was sent as 0x00050007
  // and gives 7 here. SendRecord uses id 0, so its confirmations end at the next line.
  uint16_t key = static_cast<uint16_t>(invokeId & 0xFFFF);
  if (key == 0) return;
  std::lock_guard<std::mutex> lock(m_pendingLock);
  auto it = m_pending.find(key);
  if (it == m_pending.end()) return;
  // Runs with m_pendingLock held. A response object must not start a new relayed request with a
  // response from inside this call, because the mutex is not recursive.
  it->second->Response(result, 0, nullptr);
  it->second->MvRelease();
  m_pending.erase(it);
}

void CMvEventLoggerUm::AdsReadWriteCon(const AmsAddr_& addr, uint32_t invokeId, uint32_t result,
                                       uint32_t length, void* data, bool& handled) {
  uint16_t key = static_cast<uint16_t>(invokeId & 0xFFFF);
  if (key == 0) return;
  std::lock_guard<std::mutex> lock(m_pendingLock);
  auto it = m_pending.find(key);
  if (it == m_pending.end()) return;
  handled = true;
  // Unlike a plain write confirmation, this one passes on the key and the data that was read. The
  // release follows the call, as the map may hold the last reference.
  it->second->Response(result, key, length, data);
  it->second->MvRelease();
  m_pending.erase(it);
}

// ---- commands to the real-time logger ----

int32_t CMvEventLoggerUm::SendRecord(const std::vector<uint8_t>& record) {
  // Id 0 marks the write as having no pending response. The return value tells whether the request
  // could be sent, not what the real-time logger did with it.
  return AdsResult(m_adapter->AdsWriteReq(Peer(), 0, kGroupEvents, 0,
                                          static_cast<uint32_t>(record.size()), record.data()));
}

int32_t CMvEventLoggerUm::ConfirmAllAlarms() {
  return SendRecord(BuildLoggerRecord(8, 0, nullptr, 0));
}

int32_t CMvEventLoggerUm::ConfirmAlarm(MvEventKey* key) {
  if (key == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  return SendRecord(BuildLoggerRecord(3, 0, key, sizeof(MvEventKey)));
}

int32_t CMvEventLoggerUm::ClearAllAlarms(bool flag) {
  uint8_t b = flag ? 1 : 0;
  return SendRecord(BuildLoggerRecord(9, 0, &b, 1, 3));
}

int32_t CMvEventLoggerUm::SendMessage(MvEventEntity* event) {
  if (event == nullptr) return MvEventLoggerCommon::MV_E_OUTOFMEMORY;
  uint64_t size = MvEventEntity::RecordSize(*event);
  // Keeps the size small enough for the cast to 32 bits below, with 16 bytes to spare.
  if (size > UINT32_MAX - 16) return MvEventLoggerCommon::MV_E_INVALIDSIZE;
  return SendRecord(BuildLoggerRecord(800, 0, event, static_cast<uint32_t>(size)));
}

int32_t CMvEventLoggerUm::AdsLogMessage(uint16_t port, const AdsLogHeader* message,
                                        uint32_t length) {
  if (message == nullptr) return MvEventLoggerCommon::MV_E_POINTER;
  // Turns the caller's message into an event record; a null result means that none could be made
  // from it. The record is freed on return, after SendMessage has put its bytes into a buffer of
  // its own.
  MvEventEntityPtr record = MvEventStreamSerializer::CreateSendMessageStream(port, message, length);
  if (!record) return MvEventLoggerCommon::MV_E_INVALIDDATA;
  return SendMessage(record.get());
}

uint16_t CMvEventLoggerUm::NextKey() {
  // Key 0 means "nothing pending" to the confirmations: it is never handed out.
  for (;;) {
    // Gives 1 to 65534. A counter of 65533 yields 65534, 65534 yields 65535 % 65535 = 0 and is
    // skipped, and 65535 yields 1 again. Keys therefore repeat, and Relay has to deal with one
    // that is still in use.
    uint16_t key = static_cast<uint16_t>((m_counter.fetch_add(1) + 1) % 65535);
    if (key != 0) return key;
  }
}

int32_t CMvEventLoggerUm::Relay(bool readWrite, ICommandResponse* response,
                                MvEventLoggerCommand command, int32_t format, uint64_t length,
                                const void* data) {
  // The cast may cut a large length, but the value is not used until the next line has refused
  // such a length. Null data with a length is sent as an empty body.
  uint32_t bodySize = (length == 0 || data == nullptr) ? 0 : static_cast<uint32_t>(length);
  if (length > AMS_MAX_FRAME_SIZE) return MvEventLoggerCommon::MV_E_INVALIDSIZE;
  std::vector<uint8_t> record =
      BuildLoggerRecord(command, static_cast<uint16_t>(format), data, bodySize);
  uint16_t key = 0;
  uint32_t invokeId = 0, readLength = 0;
  if (response) {
    key = NextKey();
    // The map owns this reference until a confirmation, a failed send, a reused key or the
    // destructor releases it.
    response->MvAddRef();
    {
      std::lock_guard<std::mutex> lock(m_pendingLock);
      auto it = m_pending.find(key);
      // The key has come round while an old request still waits: the old response is released
      // without an answer and its place is taken.
      if (it != m_pending.end()) it->second->MvRelease();
      // Entered before the request is sent, because the confirmation may arrive on another thread
      // before the send call returns.
      m_pending[key] = response;
    }
    readLength = response->GetReadDataLength();
    // The command fills the upper 16 bits and the key the lower 16, from which the confirmations
    // read it. Without a response the id stays 0 and the confirmation is ignored.
    invokeId = (uint32_t{command} << 16) | key;
  }
  AmsAddr_ peer = Peer();
  int e = readWrite
              ? m_adapter->AdsReadWriteReq(peer, invokeId, kGroupEvents, 0, readLength,
                                           static_cast<uint32_t>(record.size()), record.data())
              : m_adapter->AdsWriteReq(peer, invokeId, kGroupEvents, 0,
                                       static_cast<uint32_t>(record.size()), record.data());
  // A request that was not sent gets no confirmation, so its entry is taken out again. The
  // comparison with response protects an entry that another request has stored under the same key
  // meanwhile. The caller learns of the failure from the return value, not through Response.
  if (e != 0 && response) {
    std::lock_guard<std::mutex> lock(m_pendingLock);
    auto it = m_pending.find(key);
    if (it != m_pending.end() && it->second == response) {
      it->second->MvRelease();
      m_pending.erase(it);
    }
  }
  return AdsResult(e);
}

int32_t CMvEventLoggerUm::ReadWrite(ICommandResponse* response, MvEventLoggerCommand command,
                                    int32_t format, uint64_t length, const void* data) {
  return Relay(true, response, command, format, length, data);
}

int32_t CMvEventLoggerUm::Write(ICommandResponse* response, MvEventLoggerCommand command,
                                int32_t format, uint64_t length, const void* data) {
  return Relay(false, response, command, format, length, data);
}

void CMvEventLoggerUm::CmdResponse(uint32_t indexGroup, uint16_t command, uint16_t code,
                                   uint32_t result, uint64_t length, const void* data) {
  if (indexGroup != kGroupHistory || code == 0) return;
  // The reply has its own command number, one above the request: 210 is answered with 211 and 212
  // with 213.
  uint16_t answer = command == 210 ? 211 : command == 212 ? 213 : 0;
  if (answer == 0) return;
  uint32_t s = (data == nullptr) ? 0 : static_cast<uint32_t>(length);
  // An answer too large for a frame is dropped, and the real-time logger gets no record for it.
  if (length > AMS_MAX_FRAME_SIZE) return;
  // The body starts with 16 bytes: the code at 0, two zero bytes, the result at 4, the offset of
  // the data at 8 and its size at 12. The data follows at 16, so 100 bytes of data make a body of
  // 116, and null data one of 16.
  std::vector<uint8_t> body(16 + size_t{s}, 0);
  uint32_t dataOffset = 16;
  std::memcpy(body.data(), &code, 2);
  std::memcpy(body.data() + 4, &result, 4);
  std::memcpy(body.data() + 8, &dataOffset, 4);
  std::memcpy(body.data() + 12, &s, 4);
  if (s != 0) std::memcpy(body.data() + 16, data, s);
  std::vector<uint8_t> record =
      BuildLoggerRecord(answer, 0, body.data(), static_cast<uint32_t>(body.size()));
  m_adapter->AdsWriteReq(Peer(), code, kGroupHistory, answer, static_cast<uint32_t>(record.size()),
                         record.data());
}

}  // namespace MvEventLoggerUm
