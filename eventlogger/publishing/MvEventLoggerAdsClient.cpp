// One subscriber of port 132: its jobs, its worker that packs them into device notifications,
// and the translation preload.
#include "eventlogger/publishing/MvEventLoggerAdsClient.h"

#include <zlib.h>

#include <algorithm>
#include <cstring>
#include <new>
#include <string>

namespace MvEventLoggerUm {

using MvEventLoggerCommon::EventCategory;
using MvEventLoggerCommon::IMvFormatter;
using MvEventLoggerCommon::IXmlWriter;
using MvEventLoggerCommon::MvStreamBuffer;
using MvEventLoggerCommon::SerializedStream;
using Buffer = MvStreamBuffer<unsigned int>;

// Turns what one client is to receive into queued jobs and packs their output into device
// notifications. The two Execute overloads and NotifyTranslationsChanged run on the caller's
// thread and enqueue jobs; the queue hands batches to OnNotification, where a job writes its
// record behind a gap that the loop then fills with handle and size. The preload bookkeeping is
// shared by both sides and guarded by m_preloadLock, while m_buffer belongs to the worker until
// the queue is gone. A job that yields 0 bytes is dropped and its error callback runs, which for
// preload jobs switches preloading off. PreloadEventClasses bypasses the queue and sends from its
// own buffer.
size_t GuidHash::operator()(const _GUID& g) const {
  uint64_t a, b;
  std::memcpy(&a, &g, 8);
  std::memcpy(&b, reinterpret_cast<const char*>(&g) + 8, 8);
  // Without the multiplication, a GUID whose two halves are equal would always feed 0 into the
  // hash, since a ^ a is 0.
  return std::hash<uint64_t>()(a ^ (b * 0x9E3779B97F4A7C15ull));
}

// Compares the same 16 bytes that GuidHash reads, so equal GUIDs have equal hashes, as the
// unordered set requires.
bool GuidEq::operator()(const _GUID& a, const _GUID& b) const {
  return std::memcmp(&a, &b, sizeof(_GUID)) == 0;
}

namespace {

// Shared by translation and class records; the 16-bit field at offset 6 tells them apart, 16 for
// translations and 0 for classes.
constexpr uint16_t kXmlRecord = 850;
// This code and the next go into the result field of a translation record, so the client learns
// why no document came.
constexpr uint32_t kErrTooLarge = 1797;
constexpr uint32_t kErrCompress = 1792;
constexpr char kSourcesOpen[] = "<MvEventSources>";
constexpr char kSourcesClose[] = "</MvEventSources>";

// Copies bytes instead of storing through a cast pointer, because records have arbitrary lengths
// and the next sample can start at an unaligned offset.
void PutU32(char* p, uint32_t v) { std::memcpy(p, &v, 4); }
void PutU16(char* p, uint16_t v) { std::memcpy(p, &v, 2); }

// Writes bytes at the buffer's position; false when the buffer cannot take them.
bool Append(Buffer& b, const void* data, size_t n) {
  // An empty write succeeds without touching the buffer or the data pointer.
  if (n == 0) return true;
  char* p = b.AddType(n);
  if (p == nullptr) return false;
  std::memcpy(p, data, n);
  return true;
}

// A category outside the list maps to 0xFFFF; the event is still written, with that value as its
// type.
uint16_t RecordType(EventCategory category) {
  switch (category) {
    case MvEventLoggerCommon::MessageSent: return 0;
    case MvEventLoggerCommon::AlarmRaised: return 1;
    case MvEventLoggerCommon::AlarmCleared: return 2;
    case MvEventLoggerCommon::AlarmDisposed: return 7;
    case MvEventLoggerCommon::AlarmConfirmed: return 6;
    default: return 0xFFFF;
  }
}

// Holds a share of the event, so the entity outlives the fan-out call until this subscriber's job
// is destroyed.
class EventHandling : public JobItemBase {
 public:
  EventHandling(EventCategory category, std::shared_ptr<MvEventEntity> event)
      : m_category(category), m_event(std::move(event)) {}
  uint32_t Execute(Buffer& b) override {
    uint64_t n = MvEventEntity::RecordSize(*m_event);
    // Record size and return value are 32 bits wide, so the event plus its 16 extra bytes must
    // fit. 0 makes the packing loop drop the job.
    if (n > 0xFFFFFFFFull - 16) return 0;
    char* p = b.AddType(n + 16);
    if (p == nullptr) return 0;
    PutU32(p, 1);
    PutU16(p + 4, RecordType(m_category));
    PutU16(p + 6, 0);
    // Counts the event bytes alone. For n = 100 the record takes 116 bytes: 12 of header, 100 of
    // event, then 4 zero bytes from offset 112.
    PutU32(p + 8, static_cast<uint32_t>(n));
    // Relies on the entity being one contiguous block of RecordSize bytes.
    std::memcpy(p + 12, m_event.get(), n);
    std::memset(p + 12 + n, 0, 4);
    return static_cast<uint32_t>(n + 16);
  }

 private:
  EventCategory m_category;
  std::shared_ptr<MvEventEntity> m_event;
};

// The stream already holds a complete record, so it is copied as it is, with no header added. Its
// storage is shared with the other subscribers and must not be changed here.
class StreamCommand : public JobItemBase {
 public:
  explicit StreamCommand(std::shared_ptr<SerializedStream> stream) : m_stream(std::move(stream)) {}
  uint32_t Execute(Buffer& b) override {
    if (!m_stream || m_stream->m_buffer == nullptr || m_stream->m_length > 0xFFFFFFFFull) return 0;
    if (!Append(b, m_stream->m_buffer, m_stream->m_length)) return 0;
    return static_cast<uint32_t>(m_stream->m_length);
  }

 private:
  std::shared_ptr<SerializedStream> m_stream;
};

// Takes the translation document and writes the compressed translations record.
class TranslationWriter : public IXmlWriter {
 public:
  TranslationWriter(Buffer& b, bool reload) : m_buffer(b), m_reload(reload) {}
  void Write(const char* data, size_t size) override {
    if (m_written != 0) return;  // the formatter hands over one document
    // The limit of 0x10000000 also keeps the size within 32 bits, so the casts to uLong below lose
    // nothing.
    if (size > MvEventLoggerAdsClient::kMaxXml) {
      ErrorRecord(kErrTooLarge);
      return;
    }
    uLongf bound = compressBound(static_cast<uLong>(size));
    std::unique_ptr<Bytef[]> z(new (std::nothrow) Bytef[bound]);
    // bound goes in as the capacity of z and comes back as the compressed length, which is what
    // Record must be given.
    if (!z || compress2(z.get(), &bound, reinterpret_cast<const Bytef*>(data),
                        static_cast<uLong>(size), 9) != Z_OK) {
      ErrorRecord(kErrCompress);
      return;
    }
    Record(m_reload ? 1 : 0, 0, static_cast<uint32_t>(size), z.get(), bound);
  }
  uint32_t Written() const { return m_written; }
  bool Failed() const { return m_failed; }

 private:
  // A failure still produces a record, so the client is told, while m_failed lets the handler
  // switch preloading off.
  void ErrorRecord(uint32_t error) {
    m_failed = true;
    Record(1, error, 0, nullptr, 0);
  }
  void Record(uint32_t reload, uint32_t result, uint32_t raw, const void* z, uint64_t c) {
    // 28 is 12 bytes of header, 12 of fields (reload, result, uncompressed size) and 4 trailing
    // zeros. With c = 100 the record takes 128 bytes and its size field holds 112, leaving out
    // header and trailer.
    char* p = m_buffer.AddType(c + 28);
    if (p == nullptr) {
      m_failed = true;
      return;
    }
    PutU32(p, 1);
    PutU16(p + 4, kXmlRecord);
    PutU16(p + 6, 16);
    PutU32(p + 8, static_cast<uint32_t>(12 + c));
    PutU32(p + 12, reload);
    PutU32(p + 16, result);
    PutU32(p + 20, raw);
    // Error records pass a null z, which memcpy must not get even for a length of 0.
    if (c != 0) std::memcpy(p + 24, z, c);
    std::memset(p + 24 + c, 0, 4);
    // At least 28, so any record written also makes further Write calls return at once.
    m_written = static_cast<uint32_t>(c + 28);
  }

  Buffer& m_buffer;
  bool m_reload;
  bool m_failed = false;
  uint32_t m_written = 0;
};

class TranslationHandler : public JobItemBase {
 public:
  // The formatter pointer carries no reference of its own; the client holds one and destroys the
  // queue before releasing it.
  TranslationHandler(IMvFormatter* formatter, bool reload, std::function<void()> onError)
      : JobItemBase(std::move(onError)), m_formatter(formatter), m_reload(reload) {}
  uint32_t Execute(Buffer& b) override {
    TranslationWriter w(b, m_reload);
    m_formatter->SerializeTranslations(&w);
    if (w.Failed()) OnError();
    // If the formatter never calls Write, this is 0 and the packing loop reports the error
    // instead.
    return w.Written();
  }

 private:
  IMvFormatter* m_formatter;
  bool m_reload;
};

// Collects the XML of class descriptions and refuses more than the limit.
class ClassWriter : public IXmlWriter {
 public:
  void Write(const char* data, size_t size) override {
    // Once a piece is refused, later ones are too; otherwise a shorter piece could be appended
    // after a gap in the XML.
    if (m_failed) return;
    // Subtracts rather than adds: the collected size never exceeds the limit, so the difference
    // cannot wrap, while a sum with a huge size could.
    if (size > MvEventLoggerAdsClient::kMaxXml - m_xml.size()) {
      m_failed = true;
      return;
    }
    m_xml.append(data, size);
  }
  bool m_failed = false;
  std::string m_xml;
};

// Writes one class record of the given classes at the buffer's position; its size, 0 on failure.
uint32_t WriteClassRecord(Buffer& b, IMvFormatter* formatter, const std::vector<_GUID>& classes) {
  ClassWriter w;
  try {
    w.Write(kSourcesOpen, sizeof(kSourcesOpen) - 1);
    for (const _GUID& g : classes) formatter->SerializeEventClass(g, &w);
    w.Write(kSourcesClose, sizeof(kSourcesClose) - 1);
  } catch (const std::bad_alloc&) {
    // Nothing has been written to the buffer yet, so giving up here leaves no partial record.
    return 0;
  }
  if (w.m_failed) return 0;
  uint64_t x = w.m_xml.size();
  // No trailing zeros here, unlike the translation record. With no class output the XML is the two
  // tags, 16 + 17 = 33 characters, and the record is 45 bytes.
  char* p = b.AddType(12 + x);
  if (p == nullptr) return 0;
  PutU32(p, 1);
  PutU16(p + 4, kXmlRecord);
  PutU16(p + 6, 0);
  PutU32(p + 8, static_cast<uint32_t>(x));
  std::memcpy(p + 12, w.m_xml.data(), x);
  return static_cast<uint32_t>(12 + x);
}

// Reports failure just by returning 0; the packing loop then calls OnError, which leads to
// OnClassError for this class.
class LocalizationHandler : public JobItemBase {
 public:
  LocalizationHandler(IMvFormatter* formatter, const _GUID& cls, std::function<void()> onError)
      : JobItemBase(std::move(onError)), m_formatter(formatter), m_class(cls) {}
  uint32_t Execute(Buffer& b) override { return WriteClassRecord(b, m_formatter, {m_class}); }

 private:
  IMvFormatter* m_formatter;
  _GUID m_class;
};

}  // namespace

MvEventLoggerAdsClient::MvEventLoggerAdsClient(
    const AmsAddr_& address, uint32_t handle, IAdsAdapter* adapter, IMvFormatter* formatter,
    MvEventLoggerCommon::IMvAdsNotificationSettings* settings,
    MvEventLoggerCommon::IMvInternalLogger* logger)
    : m_address(address),
      m_handle(handle),
      m_adapter(adapter),
      m_formatter(formatter),
      m_settings(settings),
      m_logger(logger),
      m_buffer(new SerializedStream(4096)) {
  // The client keeps its own reference to each interface it was given, and any of them may be
  // null.
  if (m_adapter) m_adapter->MvAddRef();
  if (m_formatter) m_formatter->MvAddRef();
  if (m_settings) m_settings->MvAddRef();
  if (m_logger) m_logger->MvAddRef();
  // The queue comes last because its callback uses the members above. When a constructor throws,
  // the destructor does not run, so the handler has to undo everything by hand.
  try {
    m_queue = std::make_unique<MvEventLoggerCommon::JobQueueGeneric<Job>>(
        [this](std::deque<Job> batch) { OnNotification(std::move(batch)); }, kQueueCapacity);
  } catch (...) {
    delete m_buffer;
    if (m_logger) m_logger->MvRelease();
    if (m_settings) m_settings->MvRelease();
    if (m_formatter) m_formatter->MvRelease();
    if (m_adapter) m_adapter->MvRelease();
    throw;
  }
}

MvEventLoggerAdsClient::~MvEventLoggerAdsClient() {
  // The worker drains or drops what is pending before anything it uses goes.
  m_queue.reset();
  delete m_buffer;
  m_buffer = nullptr;
  if (m_logger) m_logger->MvRelease();
  if (m_settings) m_settings->MvRelease();
  if (m_formatter) m_formatter->MvRelease();
  if (m_adapter) m_adapter->MvRelease();
  m_logger = nullptr;
  m_settings = nullptr;
  m_formatter = nullptr;
  m_adapter = nullptr;
}

// The setting is read again on each call, whereas m_preloadDisabled stays set for the client's
// lifetime once a preload job has failed.
bool MvEventLoggerAdsClient::PreloadOn() const {
  return m_settings != nullptr && m_formatter != nullptr && m_settings->GetPreloadTranslations() &&
         !m_preloadDisabled.load();
}

void MvEventLoggerAdsClient::Execute(EventCategory category, std::shared_ptr<MvEventEntity> event) {
  if (!event || !m_queue) return;
  if (m_settings != nullptr) {
    if (auto* filter = m_settings->GetFilter()) {
      bool pass = false;
      // A filter error counts as a rejection. This comes before the preload step, so a rejected
      // event does not trigger its class description either.
      if (filter->Execute(event.get(), nullptr, pass) != 0 || !pass) return;
    }
  }
  if (PreloadOn()) {
    std::lock_guard<std::mutex> lock(m_preloadLock);
    if (!m_translationsQueued) {
      // Keeps the result of Enqueue, so translations refused by a full queue are tried again with
      // the next event.
      m_translationsQueued = m_queue->Enqueue(std::make_unique<TranslationHandler>(
          m_formatter, false, [this] { OnTranslationsError(); }));
    }
    // A copy, because the error callback runs later on the worker, when the event may be gone.
    _GUID cls = event->eventClass;
    if (m_knownClasses.insert(cls).second) {
      m_queue->Enqueue(std::make_unique<LocalizationHandler>(m_formatter, cls,
                                                             [this, cls] { OnClassError(cls); }));
    }
  }
  // A full queue loses the event for this subscriber only.
  m_queue->Enqueue(std::make_unique<EventHandling>(category, std::move(event)));
}

// Broadcast records skip both the filter and the preload step.
void MvEventLoggerAdsClient::Execute(std::shared_ptr<SerializedStream> stream) {
  if (!stream || !m_queue) return;
  m_queue->Enqueue(std::make_unique<StreamCommand>(std::move(stream)));
}

void MvEventLoggerAdsClient::NotifyTranslationsChanged(bool reload) {
  if (!PreloadOn() || !m_queue) return;
  std::lock_guard<std::mutex> lock(m_preloadLock);
  // Forgetting the classes makes each description go out again with the next event of its class,
  // after the new translations.
  m_knownClasses.clear();
  m_translationsQueued = m_queue->Enqueue(
      std::make_unique<TranslationHandler>(m_formatter, reload, [this] { OnTranslationsError(); }));
}

// Sends on the caller's thread and does not consult PreloadOn. Classes already known are left out,
// and with none left nothing is sent.
void MvEventLoggerAdsClient::PreloadEventClasses(const std::vector<_GUID>& classes) {
  if (m_formatter == nullptr || m_adapter == nullptr) return;
  std::vector<_GUID> fresh;
  {
    std::lock_guard<std::mutex> lock(m_preloadLock);
    for (const _GUID& g : classes)
      if (m_knownClasses.insert(g).second) fresh.push_back(g);
  }
  if (fresh.empty()) return;
  SerializedStream* rec = new (std::nothrow) SerializedStream(4096);
  if (rec == nullptr) return;
  std::unique_ptr<SerializedStream> own(rec);
  if (rec->m_buffer == nullptr) return;
  // Reserves 24 bytes: 16 for the notification header and 8 for the handle and size of its single
  // sample. They are filled in once the record's size is known.
  std::memset(rec->m_buffer, 0, 24);
  rec->m_length = 24;
  Buffer b(rec, 24);
  uint32_t size = WriteClassRecord(b, m_formatter, fresh);
  if (size == 0) return;
  int64_t time = m_adapter->GetAdsTime();
  PutU32(rec->m_buffer, 1);
  std::memcpy(rec->m_buffer + 4, &time, 8);
  PutU32(rec->m_buffer + 12, 1);
  PutU32(rec->m_buffer + 16, m_handle);
  PutU32(rec->m_buffer + 20, size);
  m_adapter->AdsDeviceNotificationReq(
      m_address, 0, static_cast<uint32_t>(rec->m_length),
      reinterpret_cast<const AdsNotificationStream*>(rec->m_buffer));
}

// Runs on the worker as a translation job's error callback. The flag is set before the bookkeeping
// is cleared, so calls that test PreloadOn afterwards queue no more preload jobs.
void MvEventLoggerAdsClient::OnTranslationsError() {
  if (m_logger)
    m_logger->Error(
        "MvEventLoggerAdsClient: failed to serialize translations for preloading; disabling "
        "translation preload for this subscriber.");
  m_preloadDisabled.store(true);
  std::lock_guard<std::mutex> lock(m_preloadLock);
  m_knownClasses.clear();
  m_translationsQueued = false;
}

void MvEventLoggerAdsClient::OnClassError(const _GUID& cls) {
  if (m_logger)
    m_logger->Warning(
        "MvEventLoggerAdsClient: failed to serialize an event class for preloading; disabling "
        "translation preload for this subscriber.");
  // One failing class ends preloading for the whole subscriber, though just that class is
  // forgotten.
  m_preloadDisabled.store(true);
  std::lock_guard<std::mutex> lock(m_preloadLock);
  m_knownClasses.erase(cls);
}

// The caller must set m_length first, as it decides how many bytes go out; the sample count sits
// at offset 12 of the header.
void MvEventLoggerAdsClient::Send(uint32_t samples) {
  PutU32(m_buffer->m_buffer + 12, samples);
  if (m_adapter == nullptr) return;
  m_adapter->AdsDeviceNotificationReq(
      m_address, 0, static_cast<uint32_t>(m_buffer->m_length),
      reinterpret_cast<const AdsNotificationStream*>(m_buffer->m_buffer));
}

void MvEventLoggerAdsClient::OnNotification(std::deque<Job> batch) {
  constexpr uint64_t kHeader = 16, kEmpty = 25;
  if (m_buffer->m_buffer == nullptr || m_buffer->m_capacity < kEmpty) {
    // Starts from 1024 when the capacity is 0, since doubling 0 would never end. A capacity of 10
    // grows to 20, then 40.
    uint64_t cap = m_buffer->m_capacity ? m_buffer->m_capacity : 1024;
    while (cap < kEmpty) cap *= 2;
    auto* fresh = new (std::nothrow) SerializedStream(cap);
    if (fresh == nullptr || fresh->m_buffer == nullptr) {
      delete fresh;
      return;  // no memory: this batch is lost for the subscriber
    }
    delete m_buffer;
    m_buffer = fresh;
  }
  int64_t time = m_adapter ? m_adapter->GetAdsTime() : 0;
  std::memset(m_buffer->m_buffer, 0, kEmpty);
  PutU32(m_buffer->m_buffer, 1);
  std::memcpy(m_buffer->m_buffer + 4, &time, 8);
  m_buffer->m_length = kEmpty;

  uint64_t c = kHeader;
  uint32_t samples = 0;
  for (Job& job : batch) {
    // Writes 8 bytes past c, leaving room for handle and size. A failed job does not advance c, so
    // the next one overwrites whatever it left.
    Buffer b(m_buffer, c + 8);
    uint32_t m = job->Execute(b);
    if (m == 0 || m_buffer->m_buffer == nullptr) {
      job->OnError();
      continue;
    }
    // The size is known just after writing, so an overflowing sample is already in the buffer. The
    // test on samples lets a single sample above the limit go out alone instead of sending an
    // empty notification first.
    if (samples != 0 && c + 8 + m > kMaxNotification) {
      // The notification is full: what came before goes now, this sample starts the next one.
      m_buffer->m_length = c;
      Send(samples);
      // Must follow Send, as it overwrites the samples just sent. With c = 124 and m = 50, the
      // bytes at 132 move to 24. The ranges can overlap, hence memmove; the header with its time
      // stays for the next notification.
      std::memmove(m_buffer->m_buffer + kHeader + 8, m_buffer->m_buffer + c + 8, m);
      c = kHeader;
      samples = 0;
      m_buffer->m_length = std::max<uint64_t>(kHeader + 8 + m, kEmpty);
    }
    PutU32(m_buffer->m_buffer + c, m_handle);
    PutU32(m_buffer->m_buffer + c + 4, m);
    ++samples;
    c += 8 + m;
  }
  // Also runs when no job produced a sample; the notification then carries a count of 0.
  Send(samples);
}

}  // namespace MvEventLoggerUm
