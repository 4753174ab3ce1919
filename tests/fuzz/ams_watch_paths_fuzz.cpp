// Fuzz target of the watch server's path parser: the input is a path (first byte: which by-name
// group asks, and how many answer bytes are wanted), resolved against a fixed table with
// members, arrays, pointers, references and bit members; every handle made is released again, so
// the free list must end as full as it started.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "ams/watch/AdsWatchServer.h"
#include "tests/ams/SymbolTableBuilder.h"

using namespace symtest;

namespace {

class FuzzServer : public CAdsWatchServerR3 {
 public:
  uint8_t mem[128] = {};
  uint32_t result = 0;
  uint32_t handle = 0;
  int AdsGetTime(long long& t) override {
    t = 0;
    return 0;
  }
  void* AdsInterpretGroupOffsetLength(uint32_t group, uint32_t offset, uint32_t&) override {
    return group == 0x4020 && offset < sizeof mem ? mem + offset : nullptr;
  }
  int AdsRequest(const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override { return 0; }
  int AdsForward(const AmsAddr_&, const AmsAddr_&, uint32_t, uint16_t, uint32_t, void*) override {
    return 0;
  }
  int AdsResponse(const AmsAddr_&, uint32_t, uint16_t cmd, uint32_t, void* body) override {
    auto* p = static_cast<uint8_t*>(body);
    memcpy(&result, p, 4);
    handle = 0;
    uint32_t n = 0;
    if (cmd == ADSSRVID_READWRITE) memcpy(&n, p + 4, 4);
    if (result == 0 && n >= 4) memcpy(&handle, p + 8, 4);
    return 0;
  }
  uint32_t InUse() const { return m_nDynSymbolsInUse; }
};

FuzzServer* Server() {
  static FuzzServer* s = [] {
    auto* srv = new FuzzServer;
    const uint32_t item = ADSDATATYPEFLAG_DATAITEM;
    Bytes table =
        Table({{"MAIN.ARR", "ARR2D", "", 0x4020, 0, 12, 65, 0},
               {"MAIN.FL", "TFLAGS", "", 0x4020, 64, 1, 65, 0},
               {"MAIN.OV", "TOV", "", 0x4020, 72, 16, 65, 0},
               {"MAIN.P", "POINTER TO ST", "", 0x4020, 40, 8, 65, 0},
               {"MAIN.PP", "POINTER TO POINTER TO ST", "", 0x4020, 48, 8, 65, 0},
               {"MAIN.R", "REFERENCE TO ST", "", 0x4020, 56, 8, 65, ADSSYMBOLFLAG_REFERENCE},
               {"MAIN.S", "ST", "", 0x4020, 88, 16, 65, 0}},
              {D("ARR2D", "INT", 12, 0, ADSDATATYPEFLAG_DATATYPE, {{1, 2}, {1, 3}}),
               D("ST", "", 16, 0, ADSDATATYPEFLAG_DATATYPE, {},
                 {D("X", "DINT", 4, 0, item), D("A", "ARR2D", 12, 4, item, {{1, 2}, {1, 3}})}),
               D("TFLAGS", "", 1, 0, ADSDATATYPEFLAG_DATATYPE, {},
                 {D("F0", "BIT", 1, 0, item | ADSDATATYPEFLAG_BITVALUES)}),
               D("TOV", "ST", 64, 0, ADSDATATYPEFLAG_DATATYPE, {{0, 4}})},
              64);
    AmsAddr_ src{"1.2.3.4.1.1", 30000};
    srv->AdsWriteInd(src, 1, ADSIGRP_SYM_DOWNLOAD, 0, static_cast<uint32_t>(table.size()),
                     table.data());
    if (srv->result != 0) abort();
    return srv;
  }();
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 2000) return 0;
  FuzzServer* s = Server();
  static const uint32_t groups[] = {ADSIGRP_SYM_HNDBYNAME, ADSIGRP_SYM_INFOBYNAME,
                                    ADSIGRP_SYM_DT_INFOBYNAMEEX, ADSIGRP_SYM_INFOBYNAMEEX};
  uint32_t group = groups[data[0] % 4];
  uint32_t want = (data[0] >> 2) * 4;
  std::string path(reinterpret_cast<const char*>(data + 1), size - 1);
  AmsAddr_ src{"1.2.3.4.1.1", 30000};
  uint32_t before = s->InUse();
  s->AdsReadWriteInd(src, 1, group, 0, want, static_cast<uint32_t>(path.size()), path.data());
  if (group == ADSIGRP_SYM_HNDBYNAME && s->result == 0) {
    s->AdsReadInd(src, 1, ADSIGRP_SYM_VALBYHND, s->handle, 16);
    s->AdsWriteInd(src, 1, ADSIGRP_SYM_RELEASEHND, s->handle, 0, nullptr);
  }
  // A long form that did not fit keeps its handle referenced; nothing else may leak an entry.
  if (group != ADSIGRP_SYM_HNDBYNAME && s->InUse() != before) abort();
  return 0;
}
