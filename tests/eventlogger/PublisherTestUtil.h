// Stand-ins around the client publisher: a formatter whose answers show what was asked, a
// real-time proxy that records relays and keeps their responses, and readers of the device
// notifications that subscribers receive.
#pragma once

#include <zlib.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "LoggerTestUtil.h"
#include "eventlogger/base/IMvEventLoggerRtProxy.h"
#include "eventlogger/base/MvFormatterInterfaces.h"
#include "eventlogger/base/StringHelpers.h"

namespace MvTest {

// Texts name their request: "text:<class>:<id>:<lcid>", "name:<class>:<lcid>", "tr:<id>:<lcid>".
class TestFormatter : public Counted<MvEventLoggerCommon::IMvFormatter> {
 public:
  using CauseRemedy = MvEventLoggerCommon::CauseRemedy;
  using Detail = MvEventLoggerCommon::Detail;
  using ICommandResponse = MvEventLoggerCommon::ICommandResponse;

  std::string GetTranslation(const std::string& id, unsigned lcid) override {
    if (emptyTranslations) return "";
    return "tr:" + id + ":" + std::to_string(lcid);
  }
  std::string GetLocalizationText(const std::string&, unsigned, unsigned) override { return ""; }
  std::string GetMessageString(const MvEventKey& key, const MvEventArguments& args,
                               const void* base, size_t size, unsigned lcid) override {
    std::string t = "text:" + Cls(key.eventClass) + ":" + std::to_string(key.eventId) + ":" +
                    std::to_string(lcid);
    // The first argument's bytes, when the block lies inside the base, show where it was read.
    if (args.count != 0 && uint64_t{args.dataOffset} + args.dataLength <= size && args.dataLength)
      t += ":" + std::string(static_cast<const char*>(base) + args.dataOffset, args.dataLength);
    return t;
  }
  std::string GetEventClassName(const std::string& cls, unsigned lcid) override {
    return "name:" + cls + ":" + std::to_string(lcid);
  }
  int32_t IsVolatile(const std::string&, bool& v) override { return v = false, 0; }
  int32_t GetEventClassNames(const std::string&, MvEventLoggerCommon::LcidTexts&) override {
    return 0;
  }
  int32_t GetEventTexts(const std::string&, unsigned, MvEventLoggerCommon::LcidTexts&) override {
    return 0;
  }
  int32_t RegisterTextProvider(MvEventLoggerCommon::IMvTextProvider*) override { return 0; }
  int32_t UnregisterTextProvider(MvEventLoggerCommon::IMvTextProvider*) override { return 0; }
  int32_t GetCauseRemedy(const std::string& cls, unsigned id, unsigned,
                         std::vector<CauseRemedy>& list) override {
    list = {{"1", cls, std::to_string(id)}};
    return 0;
  }
  bool GetCauseRemedyDefinition(const std::string&, unsigned,
                                std::vector<MvEventLoggerCommon::CauseRemedyDefinition>&) override {
    return false;
  }
  int32_t GetEventClassDetails(const std::string& cls, unsigned, std::vector<Detail>& l) override {
    l = {{"class", cls, ""}};
    return 0;
  }
  bool GetEventClassDetailsDefinition(
      const std::string&, std::vector<MvEventLoggerCommon::DetailDefinition>&) override {
    return false;
  }
  int32_t GetEventDetails(const std::string& cls, unsigned id, unsigned,
                          std::vector<Detail>& l) override {
    l = {{"event", cls, std::to_string(id)}, {"", "", ""}};
    return 0;
  }
  bool GetEventDetailsDefinition(const std::string&, unsigned,
                                 std::vector<MvEventLoggerCommon::DetailDefinition>&) override {
    return false;
  }
  int32_t ClearSourceCache() override {
    ++sourceCacheClears;
    return 0;
  }
  void ClearResourceCache(ICommandResponse* r) override { r->Response(0, 0, nullptr); }
  void LoadResourceFile(ICommandResponse* r, const char* path, size_t n) override {
    std::string p(path, n);
    r->Response(p == "good.xml" ? 0 : 1804, p.size(), p.data());
  }
  void UnloadResourceFile(ICommandResponse* r, const char*, size_t) override {
    r->Response(0, 0, nullptr);
  }
  std::string GetResourceString(const char*, int64_t, const AdsLogHeader*, size_t) override {
    return "";
  }
  std::vector<MvEventLoggerCommon::PropertyType> GetClassProperties(const std::string&) override {
    return {};
  }
  bool SerializeEventClass(const _GUID& cls, MvEventLoggerCommon::IXmlWriter* w) override {
    std::string x = "<EventClass Id=\"" + Cls(cls) + "\"/>";
    // In two pieces, as a formatter may write it.
    w->Write(x.data(), 5);
    w->Write(x.data() + 5, x.size() - 5);
    return true;
  }
  void SerializeTranslations(MvEventLoggerCommon::IXmlWriter* w) override {
    w->Write(translations.data(), translations.size());
  }
  void LoadTranslationsAsync() override {}
  void Init(MvEventLoggerCommon::IMvEventPublisher* p) override { publisher = p; }

  static std::string Cls(const _GUID& g) {
    return MvEventLoggerCommon::StringHelpers::GuidToString(
        g, MvEventLoggerCommon::StringHelpers::Upper);
  }

  std::string translations = "<Translations><T Id=\"a\">A</T></Translations>";
  bool emptyTranslations = false;
  int sourceCacheClears = 0;
  MvEventLoggerCommon::IMvEventPublisher* publisher = nullptr;
};

// Records relays and keeps the last response for the test to answer.
class TestProxy : public Counted<MvEventLoggerUm::IMvEventLoggerRtProxy> {
 public:
  int32_t ConfirmAllAlarms() override { return Add("confirmAll"); }
  int32_t ConfirmAlarm(MvEventKey* key) override {
    lastKey = *key;
    return Add("confirm");
  }
  int32_t ClearAllAlarms(bool flag) override { return Add(flag ? "clearAll:1" : "clearAll:0"); }
  int32_t SendMessage(MvEventEntity* e) override {
    lastEventId = e->eventId;
    return Add("message");
  }
  int32_t AdsLogMessage(uint16_t, const AdsLogHeader*, uint32_t) override { return 0; }
  int32_t ReadWrite(ICommandResponse* r, MvEventLoggerUm::MvEventLoggerCommand c, int32_t,
                    uint64_t n, const void*) override {
    int32_t rc = Add("readwrite:" + std::to_string(c) + ":" + std::to_string(n));
    Keep(r);  // after the call is recorded, so a test woken by it finds the call
    return rc;
  }
  int32_t Write(ICommandResponse* r, MvEventLoggerUm::MvEventLoggerCommand c, int32_t, uint64_t n,
                const void*) override {
    int32_t rc = Add("write:" + std::to_string(c) + ":" + std::to_string(n));
    Keep(r);  // after the call is recorded, so a test woken by it finds the call
    return rc;
  }
  ~TestProxy() { Drop(); }
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lk(m);
    return calls;
  }
  // Waits (bounded) until a relayed request is kept; true when one is.
  bool WaitResponse(int ms = 3000) {
    std::unique_lock<std::mutex> lk(m);
    return kept.wait_for(lk, std::chrono::milliseconds(ms), [&] { return response != nullptr; });
  }
  // Answers the kept request once.
  void Answer(uint32_t error, uint16_t code, const std::string& data) {
    ICommandResponse* r = Take();
    ASSERT_NE(r, nullptr);
    r->Response(error, code, data.size(), data.data());
    r->MvRelease();
  }
  // Releases the kept request unanswered.
  void Drop() {
    if (ICommandResponse* r = Take()) r->MvRelease();
  }

  MvEventKey lastKey{};
  uint32_t lastEventId = 0;

 private:
  // The relay runs on the port's receive thread; the test answers from its own.
  void Keep(ICommandResponse* r) {
    r->MvAddRef();
    ICommandResponse* old;
    {
      std::lock_guard<std::mutex> lk(m);
      old = response;
      response = r;
    }
    kept.notify_all();
    if (old) old->MvRelease();
  }
  ICommandResponse* Take() {
    std::lock_guard<std::mutex> lk(m);
    ICommandResponse* r = response;
    response = nullptr;
    return r;
  }
  int32_t Add(const std::string& s) {
    std::lock_guard<std::mutex> lk(m);
    calls.push_back(s);
    return 0;
  }
  std::mutex m;
  std::condition_variable kept;
  ICommandResponse* response = nullptr;  // guarded by m
  std::vector<std::string> calls;
};

// One sample of a device notification.
struct Sample {
  uint32_t handle = 0;
  std::vector<uint8_t> bytes;
  uint32_t U32(size_t at) const {
    uint32_t v = 0;
    if (at + 4 <= bytes.size()) std::memcpy(&v, bytes.data() + at, 4);
    return v;
  }
  uint16_t Code() const {
    uint16_t v = 0;
    if (bytes.size() >= 6) std::memcpy(&v, bytes.data() + 4, 2);
    return v;
  }
  std::string Text(size_t at, size_t n) const {
    return at + n <= bytes.size() ? std::string(bytes.begin() + at, bytes.begin() + at + n)
                                  : std::string();
  }
};

// The samples of a DeviceNotification frame's data ({u32 length, stream}); empty when the
// frame is malformed (the test then fails on what it expected).
inline std::vector<Sample> Samples(const std::vector<uint8_t>& d) {
  std::vector<Sample> out;
  auto u32 = [&](size_t at) {
    uint32_t v = 0;
    if (at + 4 <= d.size()) std::memcpy(&v, d.data() + at, 4);
    return v;
  };
  if (d.size() < 4 + 16 || u32(0) != d.size() - 4 || u32(4) != 1) return out;
  uint32_t n = u32(16);
  size_t at = 20;
  for (uint32_t i = 0; i < n; ++i) {
    if (at + 8 > d.size()) return {};
    Sample s;
    s.handle = u32(at);
    uint32_t size = u32(at + 4);
    if (at + 8 + size > d.size()) return {};
    s.bytes.assign(d.begin() + static_cast<long>(at + 8),
                   d.begin() + static_cast<long>(at + 8 + size));
    out.push_back(std::move(s));
    at += 8 + size;
  }
  return out;
}

// The XML of a translations sample, inflated.
inline std::string Inflate(const Sample& s) {
  uint32_t raw = s.U32(20);
  std::vector<uint8_t> out(raw + 1);
  uLongf n = raw + 1;
  size_t c = s.bytes.size() - 28;
  if (uncompress(out.data(), &n, s.bytes.data() + 24, c) != Z_OK) return "<bad>";
  return std::string(out.begin(), out.begin() + static_cast<long>(n));
}

}  // namespace MvTest
