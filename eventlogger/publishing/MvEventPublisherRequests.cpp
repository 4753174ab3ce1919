// The requests that clients send to port 132: reads (active alarms, features), writes (alarm
// confirmations and clears relayed to the real-time logger, messages, clearing the history) and
// read-writes (texts, history reads and exports, relays, notification settings, resource
// files), and the deferred answers that workers give through CmdResponse.
#include <cstring>
#include <new>
#include <vector>

#include "ams/defs/AdsDef.h"
#include "eventlogger/streams/MvBinaryStreamReader.h"
#include "eventlogger/publishing/MvEventPublisher.h"
#include "eventlogger/streams/MvEventStreamSerializer.h"
#include "eventlogger/streams/MvJsonStreamReader.h"
#include "eventlogger/publishing/MvPublisherRequest.h"
#include "eventlogger/base/StringHelpers.h"

namespace MvEventLoggerUm {

using MvEventLoggerCommon::IMvAdsNotificationSettings;
using MvEventLoggerCommon::SerializedStream;
using MvEventLoggerCommon::StringHelpers;

namespace {

// The result of a feature read whose record cannot be allocated.
constexpr uint32_t kFeatureNoMemory = 25;

// Gives the class GUID in upper-case text, the form in which the class name, cause and remedy, and
// detail lookups of the formatter are called. GetMessageString takes the binary key instead.
std::string ClassText(const MvEventKey& key) {
  return StringHelpers::GuidToString(key.eventClass, StringHelpers::Upper);
}

// The ADS error of a worker that refused a request without taking its response.
uint32_t RefusedError(int32_t rc) {
  // An upper half of 0x9811 marks a code that carries an ADS error in its lower half: 0x98110705
  // gives 0x705, which is 1797. Any other value, such as -1, becomes the general device error. The
  // cast to unsigned keeps the sign bit out of the comparison.
  uint32_t r = static_cast<uint32_t>(rc);
  return (r & 0xFFFF0000u) == 0x98110000u ? (r & 0xFFFFu) : ADSERR_DEVICE_ERROR;
}

// The command of a write or read-write request that answers as a read of data.
bool IsDataAnswer(uint16_t command) {
  return command == kCmdLoggedEventsCount || command == kCmdLoggedEvents;
}

}  // namespace

// ---- answers ----

void MvEventPublisher::SendData(const AmsAddr_& addr, uint32_t invokeId, uint32_t readLength,
                                uint32_t error, uint64_t size, const void* data) {
  // Without data the size must be 0, otherwise the adapter would be told to send bytes from a null
  // pointer.
  if (data == nullptr) size = 0;
  // A result too large for the client is not cut. The answer is an invalid-size error with the
  // needed byte count as its 4 data bytes, so the client can ask again: 5000 bytes for a read
  // length of 1024 yield the number 5000. This replaces the worker's own error, and sizes beyond
  // 32 bits are reported as 0xFFFFFFFF.
  if (size > readLength) {
    uint32_t need = size > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<uint32_t>(size);
    m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_INVALIDSIZE, 4, &need);
    return;
  }
  m_adapter->AdsReadWriteRes(addr, invokeId, error, static_cast<uint32_t>(size), data);
}

// Sends a serialized record with ADS error 0, because the outcome of the command is written inside
// the record. A null buffer means that the record could not be built, and only then does the ADS
// error tell of a failure.
void MvEventPublisher::SendRecord(const AmsAddr_& addr, uint32_t invokeId, uint32_t readLength,
                                  const SerializedStream& record) {
  if (record.m_buffer == nullptr) {
    m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  SendData(addr, invokeId, readLength, 0, record.m_length, record.m_buffer);
}

MvEventPublisher::Response* MvEventPublisher::NewResponse(const AmsAddr_& addr, uint32_t invokeId,
                                                          uint32_t group, uint32_t offset,
                                                          uint32_t readLength, uint16_t command) {
  // Returns the response with one reference that belongs to the caller, who must call MvRelease
  // once on every path. Null means out of memory, and then the caller has to answer the client
  // itself.
  auto* r = new (std::nothrow) Response(this, addr, invokeId, group, offset, readLength, command);
  if (r) r->MvAddRef();
  return r;
}

void MvEventPublisher::CmdResponse(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                   uint32_t, uint32_t readLength, uint16_t command, uint16_t code,
                                   uint32_t error, uint64_t size, const void* data) {
  // This method takes no lock of its own. A worker that answers before its call returns is still
  // inside AdsReadWriteInd, which holds the non-recursive m_requestLock, so locking that mutex
  // here would deadlock.
  if (m_adapter == nullptr) return;
  switch (group) {
    // The history is cleared by an ADS write, so the answer has to be a write response, which
    // carries an error and no data.
    case kGroupClearHistory: m_adapter->AdsWriteRes(addr, invokeId, error); return;
    case kGroupResources:
      // With a read length of 0 the client gets just the error. SendData would turn any result
      // with data into an invalid-size error and hide how the resource call ended.
      if (readLength == 0)
        m_adapter->AdsReadWriteRes(addr, invokeId, error, 0, nullptr);
      else
        SendData(addr, invokeId, readLength, error, size, data);
      return;
    case kGroupAlarms:
    case kGroupHistory:
    case kGroupExport: break;
    default: return;
  }
  // Every command is answered in the form its command calls for, whichever of the three
  // command groups carried it, so that work done is never left unanswered.
  if (command >= 401 && command <= 404) {
    // Commands 401 to 404 arrive through AdsWriteInd, since CommandRequest refuses them, so they
    // are closed with a write response. Their neighbours 400 and 405 are read-writes and are
    // answered with data further down.
    m_adapter->AdsWriteRes(addr, invokeId, error);
  } else if (command == kCmdConfirmRelay) {
    // The worker's code and error go into the record, so a failed confirmation still reaches the
    // client as a successful ADS transfer. Clears and exports are answered the same way.
    SendRecord(addr, invokeId, readLength,
               MvEventStreamSerializer::CreateResponseConfirmAlarmsStream(code, error, size, data));
  } else if (command == kCmdClearRelay) {
    SendRecord(addr, invokeId, readLength,
               MvEventStreamSerializer::CreateResponseClearAlarmsStream(code, error, size, data));
  } else if (command == kCmdExport) {
    SendRecord(addr, invokeId, readLength,
               MvEventStreamSerializer::CreateResultStream(kRecordExport, code, error, size, data));
  } else if (command == kCmdRelayRead || command == kCmdRelayRead2 || IsDataAnswer(command)) {
    // Raw data has no record around it, so here the error travels as the ADS error of the answer
    // and the code is dropped.
    SendData(addr, invokeId, readLength, error, size, data);
  }
}

// ---- read-write ----

void MvEventPublisher::AdsReadWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                       uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                       void* data, bool& handled) {
  // Read-write requests are handled one at a time. The lock covers the start of the work and any
  // text formatting, but not an answer that a worker gives later. AdsWriteInd and AdsReadInd do
  // not take it.
  std::lock_guard<std::mutex> lock(m_requestLock);
  // Set for unknown groups too, because they are answered here with an error. Each request must
  // get exactly one answer.
  handled = true;
  switch (group) {
    case kGroupAlarms:
    case kGroupHistory:
    case kGroupExport:
      CommandRequest(addr, invokeId, group, offset, readLength, writeLength, data);
      break;
    case kGroupSettings: SettingsRequest(addr, invokeId, readLength, writeLength, data); break;
    case kGroupResources:
      ResourceRequest(addr, invokeId, offset, readLength, writeLength, data);
      break;
    default: m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_INVALIDGRP, 0, nullptr);
  }
}

void MvEventPublisher::CommandRequest(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                      uint32_t offset, uint32_t readLength, uint32_t writeLength,
                                      const void* data) {
  MvPublisherRequest req;
  uint32_t error = ParsePublisherRequest(data, writeLength, req);
  if (error != 0) {
    m_adapter->AdsReadWriteRes(addr, invokeId, error, 0, nullptr);
    return;
  }
  // Sorts the commands before anything is allocated: texts are answered at once by TextRequest,
  // the second set goes on to a worker, and the rest, including the write commands 401 to 404, is
  // refused.
  switch (req.command) {
    case kCmdMessageString:
    case kCmdClassName:
    case kCmdCauseRemedy:
    case kCmdClassDetails:
    case kCmdEventDetails:
    case kCmdTranslation: TextRequest(addr, invokeId, readLength, req); return;
    case kCmdLoggedEventsCount:
    case kCmdExport:
    case kCmdLoggedEvents:
    case kCmdConfirmRelay:
    case kCmdClearRelay:
    case kCmdRelayRead:
    case kCmdRelayRead2: break;
    default:
      m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_INVALIDDATA, 0, nullptr);
      return;
  }
  // Relayed commands need the proxy to the real-time logger and the others need the history
  // handler. The one that will be used is checked here, so the calls below can go through the
  // pointer without a test.
  bool relay = req.command == kCmdConfirmRelay || req.command == kCmdClearRelay ||
               req.command == kCmdRelayRead || req.command == kCmdRelayRead2;
  if ((relay && m_proxy == nullptr) || (!relay && m_handler == nullptr)) {
    m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
    return;
  }
  uint32_t count = 0;
  // The count request carries a 4-byte number at the start of its payload. It is checked against
  // the bytes really sent, not the declared length, and copied because the payload may have any
  // alignment.
  if (req.command == kCmdLoggedEventsCount) {
    if (req.available < 4) {
      m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
      return;
    }
    std::memcpy(&count, req.payload, 4);
    Preload(addr);
  }
  // From here on the response stands for the client's request: it keeps the address, invoke id and
  // command that CmdResponse needs to choose the form of the answer.
  Response* r = NewResponse(addr, invokeId, group, offset, readLength, req.command);
  if (r == nullptr) {
    m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  int32_t rc;
  // The sorting above lets only seven commands through, so the default branch means the two relay
  // reads, 400 and 405.
  switch (req.command) {
    case kCmdLoggedEventsCount: rc = m_handler->GetLoggedEvents2(r, count); break;
    case kCmdExport:
      rc = m_handler->ExportLoggedEvents(r, req.format, req.payloadLength, req.payload);
      break;
    case kCmdLoggedEvents:
      rc = m_handler->GetLoggedEvents2(r, req.format, req.payloadLength, req.payload);
      break;
    case kCmdConfirmRelay:
    case kCmdClearRelay:
      rc = m_proxy->Write(r, req.command, req.format, req.payloadLength, req.payload);
      break;
    default: rc = m_proxy->ReadWrite(r, req.command, req.format, req.payloadLength, req.payload);
  }
  // A worker that refused the request did not take the response: the answer is given here.
  if (rc != 0) m_adapter->AdsReadWriteRes(addr, invokeId, RefusedError(rc), 0, nullptr);
  // Drops the reference from NewResponse. A worker that answers after its call has returned must
  // hold a reference of its own.
  r->MvRelease();
}

void MvEventPublisher::TextRequest(const AmsAddr_& addr, uint32_t invokeId, uint32_t readLength,
                                   const MvPublisherRequest& req) {
  MvTextRequest t;
  uint32_t error = ParseTextRequest(req, t);
  if (error != 0) {
    m_adapter->AdsReadWriteRes(addr, invokeId, error, 0, nullptr);
    return;
  }
  if (m_formatter == nullptr) {
    m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_ERROR, 0, nullptr);
    return;
  }
  // Starts with a null buffer. If formatting or serializing runs out of memory, the record is null
  // again after the catch, and SendRecord turns that into the out-of-memory answer.
  SerializedStream record;
  try {
    // The tag from the request is put into each record, so the client can match the text to its
    // question. The 0 beside it is the result code.
    switch (req.command) {
      case kCmdMessageString:
        record = MvEventStreamSerializer::CreateResponseMessageStringStream(
            t.tag, 0,
            m_formatter->GetMessageString(t.key, t.arguments, req.payload, req.available, t.lcid));
        break;
      case kCmdClassName:
        record = MvEventStreamSerializer::CreateTextStream(
            kRecordClassName, t.tag, 0, m_formatter->GetEventClassName(ClassText(t.key), t.lcid));
        break;
      case kCmdCauseRemedy: {
        std::vector<MvEventLoggerCommon::CauseRemedy> list;
        m_formatter->GetCauseRemedy(ClassText(t.key), t.key.eventId, t.lcid, list);
        record = MvEventStreamSerializer::CreateResponseCauseRemedyStream(t.tag, 0, list);
        break;
      }
      case kCmdClassDetails:
      case kCmdEventDetails: {
        std::vector<MvEventLoggerCommon::Detail> list;
        if (req.command == kCmdClassDetails)
          m_formatter->GetEventClassDetails(ClassText(t.key), t.lcid, list);
        else
          m_formatter->GetEventDetails(ClassText(t.key), t.key.eventId, t.lcid, list);
        record = MvEventStreamSerializer::CreateResponseDetailsStream(
            t.tag, 0, req.command == kCmdClassDetails ? kRecordClassDetails : kRecordEventDetails,
            list);
        break;
      }
      // CommandRequest passes six commands to this method and five have their own case, so only
      // the translation is left.
      default:  // kCmdTranslation
        record = MvEventStreamSerializer::CreateResponseMessageStringStream(
            t.tag, 0, m_formatter->GetTranslation(t.text, t.lcid));
    }
  } catch (const std::bad_alloc&) {
    record = SerializedStream();
  }
  SendRecord(addr, invokeId, readLength, record);
}

void MvEventPublisher::SettingsRequest(const AmsAddr_& addr, uint32_t invokeId, uint32_t readLength,
                                       uint32_t writeLength, const void* data) {
  using namespace MvEventLoggerCommon;
  MvPublisherRequest req;
  // A read length of 0 is refused although the answer carries no data. Both errors of
  // ParsePublisherRequest are reported as invalid data here.
  if (readLength == 0 || writeLength == 0 || data == nullptr ||
      ParsePublisherRequest(data, writeLength, req) != 0) {
    m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_INVALIDDATA, 0, nullptr);
    return;
  }
  // The JSON text ends with the payload, whether or not the client terminated it.
  std::string json;
  IMvStreamReader* reader = nullptr;
  try {
    // Format 1 is JSON and any other format is read as the binary stream. The string is declared
    // outside the try block, so the JSON text outlives the reader, which is released at the end of
    // the method.
    if (req.format == 1) {
      json.assign(reinterpret_cast<const char*>(req.payload), req.payloadLength);
      auto* r = new MvJsonStreamReader(json.c_str());
      r->MvAddRef();
      // The query adds the reference that the reader pointer keeps, and the release after it gives
      // up the temporary one. If the query fails, that release frees the object and the reader
      // stays null.
      r->MvQueryInterface(IID_IMvStreamReader, reinterpret_cast<void**>(&reader));
      r->MvRelease();
    } else {
      // The binary reader works on the client's bytes and is bounded by the declared payload
      // length, which the parser has checked against the bytes sent.
      auto* r =
          new MvBinaryStreamReader(reinterpret_cast<const char*>(req.payload), req.payloadLength);
      r->MvAddRef();
      r->MvQueryInterface(IID_IMvStreamReader, reinterpret_cast<void**>(&reader));
      r->MvRelease();
    }
  } catch (const std::bad_alloc&) {
    reader = nullptr;
  }
  IMvAdsNotificationSettings* settings = nullptr;
  auto* object = new (std::nothrow) MvAdsNotificationSettings();
  if (object) {
    object->MvAddRef();
    // Fills the new object from the stream. Without a reader the object stays unread, and the null
    // reader leads to the out-of-memory result below.
    if (reader) object->Serialize(reader);
    object->MvQueryInterface(IID_IMvAdsNotificationSettings, reinterpret_cast<void**>(&settings));
    object->MvRelease();
  }
  // The pointers are tested before the protocol is asked for, and settings are stored only when
  // both tests pass. A request for an unsupported protocol therefore leaves the client's stored
  // settings as they were.
  uint32_t result = 0;
  if (reader == nullptr || settings == nullptr)
    result = ADSERR_DEVICE_NOMEMORY;
  else if (settings->GetUnsupportedProtocol())
    result = ADSERR_DEVICE_SRVNOTSUPP;
  else
    StoreSettings(addr, settings);
  if (settings) settings->MvRelease();
  if (reader) reader->MvRelease();
  m_adapter->AdsReadWriteRes(addr, invokeId, result, 0, nullptr);
}

void MvEventPublisher::ResourceRequest(const AmsAddr_& addr, uint32_t invokeId, uint32_t offset,
                                       uint32_t readLength, uint32_t writeLength,
                                       const void* data) {
  // The offset selects the operation: 100 clears the resource cache, 200 loads a file and 300
  // unloads one.
  if ((offset != 100 && offset != 200 && offset != 300) || m_formatter == nullptr) {
    m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_INVALIDDATA, 0, nullptr);
    return;
  }
  // Resource requests have no request head and so no command. CmdResponse recognises them by their
  // group alone.
  Response* r =
      NewResponse(addr, invokeId, kGroupResources, offset, readLength, Response::kNoCommand);
  if (r == nullptr) {
    m_adapter->AdsReadWriteRes(addr, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  // The written bytes are the path itself and need not end with a 0 byte, so the length goes with
  // them, or 0 when there is no data. The outcome comes back through the response alone.
  const char* path = static_cast<const char*>(data);
  if (offset == 100)
    m_formatter->ClearResourceCache(r);
  else if (offset == 200)
    m_formatter->LoadResourceFile(r, path, data ? writeLength : 0);
  else
    m_formatter->UnloadResourceFile(r, path, data ? writeLength : 0);
  r->MvRelease();
}

void MvEventPublisher::Preload(const AmsAddr_& addr) {
  if (m_history == nullptr) return;
  IMvAdsNotificationSettings* settings = FindSettings(addr);
  // The flag is read before the reference to the settings is released. A client without settings
  // counts as not wanting the preload.
  bool wanted = settings != nullptr && settings->GetPreloadTranslations();
  if (settings) settings->MvRelease();
  if (!wanted) return;
  // The class list is fetched before the subscriber lock is taken, so the history read does not
  // hold up threads that change the subscribers. The shared lock then keeps the map unchanged
  // while the subscriber found in it is used.
  std::vector<_GUID> classes = m_history->GetLoggedEventClasses();
  std::shared_lock<std::shared_mutex> lock(m_subscriberLock);
  auto it = m_subscribers.find(addr);
  if (it != m_subscribers.end()) it->second->PreloadEventClasses(classes);
}

// ---- write ----

void MvEventPublisher::AdsWriteInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                   uint32_t, uint32_t length, void* data, bool& handled) {
  handled = true;
  if (group == kGroupClearHistory) {
    // A null response has two causes here, a missing handler or a failed allocation, and the error
    // below tells them apart by testing the handler again.
    Response* r =
        m_handler ? NewResponse(addr, invokeId, group, 0, 0, Response::kNoCommand) : nullptr;
    if (r == nullptr) {
      m_adapter->AdsWriteRes(addr, invokeId,
                             m_handler ? ADSERR_DEVICE_NOMEMORY : ADSERR_DEVICE_ERROR);
      return;
    }
    // When the worker accepts, nothing is answered here. The write response follows from
    // CmdResponse, through the clear-history group stored in the response.
    int32_t rc = m_handler->ClearLoggedEvents2(r, 0, 0, nullptr);
    if (rc != 0) m_adapter->AdsWriteRes(addr, invokeId, RefusedError(rc));
    r->MvRelease();
    return;
  }
  if (group != kGroupAlarms) {
    m_adapter->AdsWriteRes(addr, invokeId, ADSERR_DEVICE_INVALIDGRP);
    return;
  }
  MvPublisherRequest req;
  if (ParsePublisherRequest(data, length, req) != 0 || m_proxy == nullptr) {
    m_adapter->AdsWriteRes(addr, invokeId, ADSERR_DEVICE_INVALIDDATA);
    return;
  }
  uint32_t result = 0;
  // The four direct commands are answered right after the proxy call. Result 0 says that the
  // request was well formed and handed on, not that the logger has carried it out.
  switch (req.command) {
    case kCmdConfirmAlarm: {
      if (req.available < sizeof(MvEventKey)) {
        result = ADSERR_DEVICE_INVALIDDATA;
        break;
      }
      MvEventKey key;
      std::memcpy(&key, req.payload, sizeof(key));
      m_proxy->ConfirmAlarm(&key);
      break;
    }
    case kCmdConfirmAllAlarms: m_proxy->ConfirmAllAlarms(); break;
    case kCmdClearAllAlarms:
      // One byte is needed, and only the value 1 passes true: 0 and 2 both pass false.
      if (req.available < 1) {
        result = ADSERR_DEVICE_INVALIDDATA;
        break;
      }
      m_proxy->ClearAllAlarms(req.payload[0] == 1);
      break;
    case kCmdSendMessage: {
      // The check finds the event's size within the bytes sent, and only then are that many bytes
      // copied. The event stays null when either step fails. The copy belongs to this method,
      // which frees it after the call.
      uint64_t size = 0;
      MvEventEntity* event = nullptr;
      if (MvEventEntityCheck(req.payload, req.available, &size))
        event = MvEventEntityCopyBytes(req.payload, size);
      if (event == nullptr) {
        result = ADSERR_DEVICE_INVALIDDATA;
        break;
      }
      m_proxy->SendMessage(event);
      std::free(event);
      break;
    }
    default:
      // These writes are answered later by CmdResponse, or here when refused. The method must
      // return without reaching the common answer at the end, or the client would be answered
      // twice.
      if (req.command >= 401 && req.command <= 404) {
        Response* r = NewResponse(addr, invokeId, group, 0, 0, req.command);
        if (r == nullptr) {
          result = ADSERR_DEVICE_NOMEMORY;
          break;
        }
        int32_t rc = m_proxy->Write(r, req.command, req.format, req.payloadLength, req.payload);
        if (rc != 0) m_adapter->AdsWriteRes(addr, invokeId, RefusedError(rc));
        r->MvRelease();
        return;
      }
      result = ADSERR_DEVICE_INVALIDDATA;
  }
  m_adapter->AdsWriteRes(addr, invokeId, result);
}

// ---- read ----

void MvEventPublisher::AdsReadInd(const AmsAddr_& addr, uint32_t invokeId, uint32_t group,
                                  uint32_t offset, uint32_t length, bool& handled) {
  handled = true;
  // Active alarms are read from the history group, where 1 is the only offset accepted.
  if (group == kGroupHistory) {
    if (offset != 1) {
      m_adapter->AdsReadRes(addr, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
      return;
    }
    ActiveAlarms(addr, invokeId, length);
    return;
  }
  if (group == kGroupFeatures) {
    SerializedStream record =
        MvEventStreamSerializer::CreateResponseFeatureStream(GetFeatures(), 0);
    // Unlike SendData, a read that is too short gets no hint of the needed size, only the error.
    if (record.m_buffer == nullptr)
      m_adapter->AdsReadRes(addr, invokeId, kFeatureNoMemory, 0, nullptr);
    else if (record.m_length > length)
      m_adapter->AdsReadRes(addr, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    else
      m_adapter->AdsReadRes(addr, invokeId, 0, static_cast<uint32_t>(record.m_length),
                            record.m_buffer);
    return;
  }
  m_adapter->AdsReadRes(addr, invokeId, ADSERR_DEVICE_INVALIDGRP, 0, nullptr);
}

void MvEventPublisher::ActiveAlarms(const AmsAddr_& addr, uint32_t invokeId, uint32_t length) {
  std::vector<MvEventEntityPtr> alarms;
  // Without a handler the list stays empty, and the client gets a valid answer of 16 zero bytes.
  if (m_handler) alarms = m_handler->GetActiveEventEntities();
  uint64_t total = 0;
  for (const auto& a : alarms) total += MvEventEntity::RecordSize(*a);
  // The answer is a 12-byte head, the records and 4 zero bytes. Records of 100 and 60 bytes give a
  // total of 160 and 176 bytes sent, with the records at offsets 12 and 112. The sum is 64 bits
  // wide, and as it may not exceed the 32-bit length, the casts below lose nothing.
  uint64_t sent = 16 + total;
  if (sent > length) {
    m_adapter->AdsReadRes(addr, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
    return;
  }
  std::unique_ptr<char[]> b(new (std::nothrow) char[sent]);
  if (!b) {
    // No buffer for the answer is a failure, not an empty list.
    m_adapter->AdsReadRes(addr, invokeId, ADSERR_DEVICE_NOMEMORY, 0, nullptr);
    return;
  }
  // Clears the first 4 bytes and the last 4, which nothing below writes.
  std::memset(b.get(), 0, sent);
  uint32_t count = static_cast<uint32_t>(alarms.size()), size = static_cast<uint32_t>(total);
  std::memcpy(b.get() + 4, &count, 4);
  std::memcpy(b.get() + 8, &size, 4);
  char* p = b.get() + 12;
  // The records follow one another without gaps, each measured as in the sum above, so p ends 4
  // bytes before the end of the buffer.
  for (const auto& a : alarms) {
    uint64_t n = MvEventEntity::RecordSize(*a);
    std::memcpy(p, a.get(), n);
    p += n;
  }
  m_adapter->AdsReadRes(addr, invokeId, 0, static_cast<uint32_t>(sent), b.get());
}

}  // namespace MvEventLoggerUm
