// Test helpers of the discovery socket: request packets built tag by tag, answers parsed into
// their tags, a recording owner (SUdpDiscoServer), a socket whose host name and own addresses the
// test sets, and the python3 peer (tests/service/data/disco_peer.py) that talks to it on
// loopback.
#pragma once

#include <grp.h>
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "service/discovery/UdpDiscoSocket.h"

namespace disco {

using Bytes = std::vector<uint8_t>;

// Whether one of the administrator groups exists on this machine, asked of the group database
// itself (not of the discovery code under test).
inline bool MachineHasAdminGroup() {
  // The candidate names still come from the class under test; only their presence is looked up
  // independently.
  for (const std::string& g : CUdpDiscoSocket::AdminGroups())
    if (getgrnam(g.c_str()) != nullptr) return true;
  return false;
}

// Two lower-case digits per byte, high half first (0x1f becomes "1f"), so a packet travels as one
// word on the peer's command line.
inline std::string Hex(const Bytes& b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += digits[c >> 4];
    s += digits[c & 15];
  }
  return s;
}

inline Bytes Unhex(const std::string& s) {
  Bytes b;
  // Takes digits in pairs, so "0aff" gives 0x0a, 0xff; an odd last digit is dropped, and a pair
  // such as "zz" makes stoi throw.
  for (size_t i = 0; i + 1 < s.size(); i += 2) b.push_back(std::stoi(s.substr(i, 2), nullptr, 16));
  return b;
}

// A request built by chained calls. On the wire it is a 24-byte header (magic, invoke id, service,
// sender address, tag count) and then each tag as id, length and data, so a single U32 tag makes
// 24 + 4 + 4 = 32 bytes. Numbers are in host byte order.
struct Packet {
  uint32_t magic = UDPDISCO_MAGIC;
  uint32_t invokeId = 0x1234;
  uint32_t service = UDPDISCO_IDENTIFY;
  std::vector<std::pair<uint16_t, Bytes>> tags;

  Packet& Tag(uint16_t id, Bytes data) {
    // Tags are sent in the order added, and repeated ids are kept, so a test can send duplicates.
    tags.emplace_back(id, std::move(data));
    return *this;
  }
  Packet& Text(uint16_t id, const std::string& text) {
    Bytes b(text.begin(), text.end());
    // The terminator counts in the tag length: "ab" is sent as 3 bytes.
    b.push_back(0);
    return Tag(id, b);
  }
  Packet& U32(uint16_t id, uint32_t v) {
    Bytes b(4);
    std::memcpy(b.data(), &v, 4);
    return Tag(id, b);
  }
  Bytes Build() const {
    // Zero filling matters for bytes 18 and 19, the port of the sender address, which are not
    // written below.
    Bytes out(24, 0);
    std::memcpy(out.data(), &magic, 4);
    std::memcpy(out.data() + 4, &invokeId, 4);
    std::memcpy(out.data() + 8, &service, 4);
    out[12] = 10, out[13] = 1, out[14] = 2, out[15] = 3, out[16] = 1, out[17] = 1;
    uint32_t n = static_cast<uint32_t>(tags.size());
    std::memcpy(out.data() + 20, &n, 4);
    for (const auto& [id, data] : tags) {
      // The length field has 16 bits, so a tag's data must stay below 65536 bytes for the two to
      // agree.
      uint16_t h[2] = {id, static_cast<uint16_t>(data.size())};
      const auto* p = reinterpret_cast<const uint8_t*>(h);
      out.insert(out.end(), p, p + 4);
      out.insert(out.end(), data.begin(), data.end());
    }
    return out;
  }
};

// order lists every tag id as received, repeats included, while tags keeps only the first data for
// an id, since emplace does not overwrite. Compare the two to detect duplicates.
struct Answer {
  Bytes raw;
  uint32_t magic = 0, invokeId = 0, service = 0, tagCount = 0;
  AmsAddr_ sender;
  std::vector<uint16_t> order;
  std::map<uint16_t, Bytes> tags;

  // Gives nothing for input shorter than the header or a tag that runs past the end. The magic is
  // not checked, and bytes behind the last counted tag remain visible only in raw.
  static std::optional<Answer> Parse(const Bytes& b) {
    if (b.size() < 24) return std::nullopt;
    Answer a;
    a.raw = b;
    std::memcpy(&a.magic, b.data(), 4);
    std::memcpy(&a.invokeId, b.data() + 4, 4);
    std::memcpy(&a.service, b.data() + 8, 4);
    std::memcpy(&a.sender, b.data() + 12, 8);
    std::memcpy(&a.tagCount, b.data() + 20, 4);
    size_t pos = 24;
    for (uint32_t i = 0; i < a.tagCount; ++i) {
      if (pos + 4 > b.size()) return std::nullopt;
      uint16_t id, len;
      std::memcpy(&id, b.data() + pos, 2);
      std::memcpy(&len, b.data() + pos + 2, 2);
      pos += 4;
      // Ending exactly at the end is valid: in a 32-byte answer the first tag's data starts at 28,
      // so length 4 passes and length 5 fails. This also stops an oversized tag count.
      if (pos + len > b.size()) return std::nullopt;
      a.order.push_back(id);
      a.tags.emplace(id, Bytes(b.begin() + pos, b.begin() + pos + len));
      pos += len;
    }
    return a;
  }
  uint32_t Result() const {
    // Returned when the result tag is missing or not 4 bytes long, so neither case reads as 0.
    uint32_t v = 0xFFFFFFFF;
    auto it = tags.find(UDPDISCO_TAG_RESULT);
    if (it != tags.end() && it->second.size() == 4) std::memcpy(&v, it->second.data(), 4);
    return v;
  }
  std::string Text(uint16_t id) const {
    auto it = tags.find(id);
    // A missing tag and an empty text both give ""; look in tags to tell them apart.
    return it == tags.end() ? "" : std::string(reinterpret_cast<const char*>(it->second.data()));
  }
};

// The owner: records what the socket asks of the system ADS server.
class FakeOwner : public SUdpDiscoServer {
 public:
  AmsAddr_ own{"5.6.7.8.1.1", 10000};
  std::string fingerprint;
  std::string searchMatch;
  uint32_t addResult = 0, delResult = 0;
  std::vector<AmsRegisterTpPortIn> routes;

  struct Added {
    Bytes record;
    std::string user, sender;
  };
  struct ReadWrite {
    AmsAddr_ target;
    uint32_t invokeId, result;
    Bytes data;
  };
  // Guards the records and holdLoads, because the socket may call the owner from another thread
  // than the test's.
  std::mutex m;
  std::condition_variable cv;
  std::vector<Added> added;
  std::vector<std::string> deleted;
  std::vector<ReadWrite> answers;
  std::vector<std::pair<AmsAddr_, Bytes>> notifications;
  int loadCalls = 0;
  // While set (under m), every route-table read waits, as for a router that does not answer.
  bool holdLoads = false;

  AmsAddr_ GetAmsAddr() override { return own; }
  int GetAdsVersion(AdsVersion& v) override {
    v = AdsVersion{3, 1, 4024};
    return 0;
  }
  int SendAdsDeviceNotificationReq(const AmsAddr_& target, uint32_t, uint32_t length,
                                   AdsNotificationStream* stream) override {
    const auto* p = reinterpret_cast<const uint8_t*>(stream);
    std::lock_guard<std::mutex> lk(m);
    notifications.emplace_back(target, Bytes(p, p + length));
    cv.notify_all();
    return 0;
  }
  int SendAdsReadWriteRes(const AmsAddr_& target, uint32_t invokeId, uint32_t result,
                          uint32_t length, const void* data) override {
    const auto* p = static_cast<const uint8_t*>(data);
    std::lock_guard<std::mutex> lk(m);
    answers.push_back({target, invokeId, result, p ? Bytes(p, p + length) : Bytes()});
    cv.notify_all();
    return 0;
  }
  uint32_t AddRoute(TAdsSysAddRemote* record, const char* user, const char* sender) override {
    const auto* p = reinterpret_cast<const uint8_t*>(record);
    // The record has 44 fixed bytes followed by two variable parts, whose lengths are at offsets
    // 32 and 36. Lengths 10 and 12 copy 44 + 10 + 12 = 66 bytes, all of which must be readable.
    uint32_t a, n;
    std::memcpy(&a, p + 32, 4);
    std::memcpy(&n, p + 36, 4);
    std::lock_guard<std::mutex> lk(m);
    added.push_back({Bytes(p, p + 44 + a + n), user ? user : "(null)", sender ? sender : ""});
    return addResult;
  }
  uint32_t DelRoute(const char* name, const AmsNetId_*, int, const char*, const char*) override {
    std::lock_guard<std::mutex> lk(m);
    deleted.push_back(name);
    return delResult;
  }
  bool LoadRouteInfo(AmsRegisterTpPortIn* records, uint32_t& count) override {
    std::unique_lock<std::mutex> lk(m);
    ++loadCalls;
    // Announced before the wait below, so a test can use WaitFor on loadCalls to know that a read
    // is being held.
    cv.notify_all();
    // Waiting releases m, so other calls still get through. After clearing holdLoads the test
    // notifies cv to free the reader at once; the 20-second limit keeps a forgotten hold from
    // hanging the run, and the read then answers normally.
    cv.wait_for(lk, std::chrono::seconds(20), [&] { return !holdLoads; });
    // A null buffer asks only for the number of routes.
    if (!records) {
      count = static_cast<uint32_t>(routes.size());
      return true;
    }
    // count is the buffer's capacity on entry and the number copied on return: with 3 routes and a
    // count of 2, two are copied and count stays 2.
    count = std::min<uint32_t>(count, static_cast<uint32_t>(routes.size()));
    std::memcpy(static_cast<void*>(records), routes.data(), count * sizeof(routes[0]));
    return true;
  }
  bool GetSsCertFingerprint(uint32_t size, char* text) override {
    // The terminator needs room too: 64 characters fit in a size of 65, not 64. An empty
    // fingerprint plays a server without one.
    if (fingerprint.empty() || fingerprint.size() >= size) return false;
    std::memcpy(text, fingerprint.c_str(), fingerprint.size() + 1);
    return true;
  }
  bool DiscoverySearchMatch(const char* text) override {
    // An unset searchMatch matches nothing, not even an empty search text.
    return !searchMatch.empty() && searchMatch == text;
  }

  // The predicate runs with m held, so it reads the records directly and must not call a method
  // that locks m.
  template <typename Pred>
  bool WaitFor(Pred pred, int ms = 8000) {
    std::unique_lock<std::mutex> lk(m);
    return cv.wait_for(lk, std::chrono::milliseconds(ms), pred);
  }
};

// A socket whose host name and own addresses the test chooses.
class TestSocket : public CUdpDiscoSocket {
 public:
  TestSocket(SUdpDiscoServer* owner, bool nat, bool clientOnly)
      : CUdpDiscoSocket(owner, nat, clientOnly) {
    // Port 0 lets the system pick a free port, so tests do not collide with a running service or
    // each other; requests must go to the port actually bound.
    SetPort(0);
  }
  // Closed here while host, own and the overrides still exist, since the base destructor runs
  // after they are gone.
  ~TestSocket() override { CloseSocket(); }
  std::string host = "my-plc-01";
  std::vector<uint32_t> own;

 protected:
  bool ReadOwnIpv4Addresses(std::vector<uint32_t>& addresses) override {
    addresses = own;
    return true;
  }
  bool ReadHostName(std::string& name) override {
    name = host;
    return true;
  }
};

inline std::string PeerScript() {
  return std::string(MV_SOURCE_DIR) + "/tests/service/data/disco_peer.py";
}

// Standard error is not captured, so a script's error text cannot mix with the hex. The exit
// status is dropped: a command that fails silently looks like one with no output.
inline std::string RunCommand(const std::string& command) {
  std::string out;
  FILE* f = popen(command.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof(buf), f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// One request from the python3 peer at bind; the answer, or nothing.
inline std::optional<Answer> Ask(uint16_t port, const Packet& p, const char* bind = "127.0.0.2",
                                 int waitMs = 4000) {
  // Blocks until the peer exits, so the socket must be served by another thread meanwhile.
  std::string out =
      RunCommand(std::string(MV_PYTHON3) + " " + PeerScript() + " send " + bind + " " + std::to_string(port) + " " +
                 Hex(p.Build()) + " " + std::to_string(waitMs));
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  // A peer that failed to run and one that got no answer both end here, and an answer that does
  // not parse gives nothing as well.
  if (out.empty() || out == "NONE") return std::nullopt;
  return Answer::Parse(Unhex(out));
}

// Several requests back to back; every answer that arrives within waitMs.
inline std::vector<Answer> Burst(uint16_t port, const std::vector<Packet>& packets,
                                 int waitMs = 4000) {
  std::string cmd = std::string(MV_PYTHON3) + " " + PeerScript() + " burst 127.0.0.2 " + std::to_string(port) + " " +
                    std::to_string(waitMs);
  for (const Packet& p : packets) cmd += " " + Hex(p.Build());
  std::istringstream lines(RunCommand(cmd));
  std::vector<Answer> answers;
  std::string line;
  // Each output line is one answer. Those that do not parse are skipped, so the size of the result
  // counts well-formed answers only.
  while (std::getline(lines, line))
    if (auto a = Answer::Parse(Unhex(line))) answers.push_back(*a);
  return answers;
}

}  // namespace disco
