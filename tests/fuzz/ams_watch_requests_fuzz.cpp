// Fuzz target of the watch server's notification and sum-read requests: the input is a sequence of
// operations (AddDeviceNotification with any attributes, DelDeviceNotification, sum reads with any
// items, has-notifications queries, returned notifications with any result, update passes at any
// time) against a fixed table. Every notification stream sent must be well formed.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "ams/watch/AdsWatchServer.h"
#include "tests/ams/SymbolTableBuilder.h"

using namespace symtest;

namespace {

class FuzzServer : public CAdsWatchServerR3 {
 public:
  uint8_t mem[256] = {};
  // Time as the server sees it through AdsGetTime; it moves only when an operation advances it, so
  // an input replays identically.
  long long now = 0;
  uint32_t result = 0;
  int AdsGetTime(long long& t) override {
    t = now;
    return 0;
  }
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t&) override {
    return group == 0x4020 && offset < sizeof mem ? mem + offset : nullptr;
  }
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t cmd, uint32_t length, void* body) override {
    // {u32 length, stream}: walk the stamps and samples; they must end exactly at the length.
    if (cmd != ADSSRVID_DEVICENOTE || length < 8) abort();
    // After the length come a 4-byte stamp count, then per stamp 12 bytes ending in its sample
    // count, then per sample an 8-byte header ending in its data size. One stamp with one 4-byte
    // sample gives 8 + 12 + 8 + 4 = 32, so n must be 28.
    const uint8_t* p = static_cast<uint8_t*>(body);
    uint32_t n, stamps;
    memcpy(&n, p, 4);
    if (n + 4 != length) abort();
    memcpy(&stamps, p + 4, 4);
    // 64 bits wide, so that a sample size near 4 GiB cannot wrap the position back inside the
    // stream.
    uint64_t at = 8;
    for (uint32_t s = 0; s < stamps; ++s) {
      uint32_t samples;
      if (at + 12 > length) abort();
      memcpy(&samples, p + at + 8, 4);
      at += 12;
      for (uint32_t k = 0; k < samples; ++k) {
        uint32_t size;
        if (at + 8 > length) abort();
        memcpy(&size, p + at + 4, 4);
        at += 8 + uint64_t{size};
      }
    }
    // Catches a last sample that overshoots as well as bytes left over behind it.
    if (at != length) abort();
    return 0;
  }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 0;
  }
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void* body) override {
    memcpy(&result, body, 4);
    return 0;
  }
};

// Takes up to four bytes and advances p, never past end. Missing bytes count as zero, so an
// exhausted input yields 0.
uint32_t Take32(const uint8_t*& p, const uint8_t* end) {
  uint32_t v = 0;
  size_t n = end - p < 4 ? static_cast<size_t>(end - p) : 4;
  memcpy(&v, p, n);
  p += n;
  return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4000) return 0;
  // A new server for each input, so no notification or handle carries over.
  FuzzServer s;
  Bytes table = Table({{"MAIN.A", "DINT", "", 0x4020, 0, 4, 3, 0},
                       {"MAIN.OV", "TOV", "", 0x4020, 16, 16, 65, 0},
                       {"MAIN.S", "INT", "", 0x4020, 8, 2, 2, 0}},
                      {D("TOV", "DINT", 16, 0, ADSDATATYPEFLAG_DATATYPE, {{0, 4}})}, 16);
  AmsAddr_ me{"1.2.3.4.1.1", 30000};
  s.AdsWriteInd(me, 1, ADSIGRP_SYM_DOWNLOAD, 0, static_cast<uint32_t>(table.size()), table.data());
  if (s.result || s.InitWatchServer(0, 3)) abort();
  char ov[] = "MAIN.OV[T]";
  s.AdsReadWriteInd(me, 1, ADSIGRP_SYM_HNDBYNAME, 0, 4, sizeof ov - 1, ov);

  const uint8_t* p = data;
  const uint8_t* end = data + size;
  while (p < end) {
    // The low three bits pick the operation, bit 3 a variant, the high four bits the client's
    // port: 0x2B is a READEX sum read with client port 802.
    uint8_t op = *p++;
    AmsAddr_ client{"10.0.0.1.1.1", static_cast<uint16_t>(800 + (op >> 4))};
    switch (op & 7) {
      case 0: {  // AddDeviceNotification
        uint32_t group = (op & 8) ? ADSIGRP_SYM_VERSION : ADSIGRP_SYM_VALBYHND;
        uint32_t handle = Take32(p, end);
        AdsNotificationAttrib a{};
        a.cbLength = Take32(p, end) & 0x1FFFFF;
        a.nTransMode = Take32(p, end) % 8;
        a.nMaxDelay = Take32(p, end) % 64;
        a.nCycleTime = Take32(p, end) % 8;
        s.AdsAddDeviceNotificationInd(client, 1, group, handle, a);
        break;
      }
      case 1: s.AdsDelDeviceNotificationInd(client, 1, Take32(p, end) % 16); break;
      case 2:
      case 3: {  // sum read: offset, read length, then up to 8 items
        // Chosen apart from the items, so it can disagree with the number of items that follow.
        uint32_t offset = Take32(p, end) % 10;
        uint32_t readLength = Take32(p, end) % 512;
        uint8_t items[96] = {};
        size_t n = static_cast<size_t>(end - p) < sizeof items ? static_cast<size_t>(end - p)
                                                               : sizeof items;
        // Whole 12-byte items only: with 30 bytes left, 24 are taken and 6 stay for the next
        // operations.
        n -= n % 12;
        memcpy(items, p, n);
        p += n;
        s.AdsReadWriteInd(me, 1, (op & 1) ? ADSIGRP_SUMUP_READEX : ADSIGRP_SUMUP_READ, offset,
                          readLength, static_cast<uint32_t>(n), n ? items : nullptr);
        break;
      }
      case 4: {
        uint8_t addr[8];
        // The address is packed as six NetId bytes followed by the two-byte port.
        memcpy(addr, client.netId.b, 6);
        memcpy(addr + 6, &client.port, 2);
        s.AdsReadWriteInd(me, 1, ADSIGRP_HAS_NOTIFICATIONS, 0, 4, 8, addr);
        break;
      }
      case 5: s.AdsDeviceNotificationCon(client, 0, (op & 8) ? 1282 : Take32(p, end)); break;
      // Inverting the byte guarantees a change for a later update pass to find.
      case 6: s.mem[Take32(p, end) % sizeof s.mem] ^= 0xFF; break;
      // Time advances by 0 to 199 before the pass, never backwards.
      default: s.now += Take32(p, end) % 200; s.AdsUpdateWatches(0, (op >> 3) % 4);
    }
  }
  s.ShutdownWatchServer();
  return 0;
}
