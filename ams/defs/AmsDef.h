// AMS value types: the 6-byte NetId, the 8-byte address (NetId and port), the 32-byte frame
// header, a frame in memory, and the records with which a process registers an AMS port at the
// router. Every layout here is byte-exact little endian, as it travels on the wire and through
// the driver device; the static asserts at the end pin the sizes and offsets.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cwchar>

// Kind of an AMS port as the router knows it: 1 for every user-mode port, 5 for a transport port.
typedef int32_t AMSPORT_TYPE;
constexpr AMSPORT_TYPE AMSPORT_TYPE_INVALID = -1;
constexpr AMSPORT_TYPE AMSPORT_TYPE_R3 = 1;
constexpr AMSPORT_TYPE AMSPORT_TYPE_TRANSPORT = 5;

// Redundancy mode held in the low two bits of byte 3 of a redundancy NetId; -1 is "no mode".
typedef int32_t AMS_REDUNDANCYMODE;
constexpr AMS_REDUNDANCYMODE AMS_REDUNDANCYMODE_NONE = -1;

// State flags of the AMS header.
constexpr uint16_t AMSCMDSF_RESPONSE = 0x0001;
constexpr uint16_t AMSCMDSF_ADSCMD = 0x0004;
constexpr uint16_t AMSCMDSF_SYSCMD = 0x0008;

// Upper bound of one AMS frame (header plus data) on every transport and in every decoder:
// nothing is allocated or accepted for a declared length above it.
constexpr uint32_t AMS_MAX_FRAME_SIZE = 8u * 1024u * 1024u;

static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "AMS layouts are little endian");

#pragma pack(push, 1)

// Six bytes b0..b5, text "b0.b1.b2.b3.b4.b5". No value-setting constructor: a default id holds
// whatever its storage holds (Clear() zeroes it).
struct AmsNetId_ {
  uint8_t b[6];

  void Clear() {
    for (uint8_t& x : b) x = 0;
  }
  bool IsValid() const { return b[4] != 0 && b[5] != 0; }
  bool IsRelative() const { return b[0] == 0 && b[1] == 0 && b[2] == 0 && b[3] == 0 && IsValid(); }
  void SetRelative() { b[0] = b[1] = b[2] = b[3] = 0; }
  bool SetRelative(const AmsNetId_& base);
  void ClearRelative(const AmsNetId_& base);
  AmsNetId_ GetAbsolute(const AmsNetId_& base) const;

  bool IsRedundancyNetId() const { return b[0] == 127 && b[1] == 254; }
  AMS_REDUNDANCYMODE GetRedundancyMode() const;
  AmsNetId_ GetActiveRedundancy() const;
  bool SetRedundancyMode(AMS_REDUNDANCYMODE mode);

  // b2 modulo n (a cheap hash of the id).
  unsigned operator%(unsigned n) const { return b[2] % n; }

  bool operator==(const AmsNetId_& o) const;
  bool operator!=(const AmsNetId_& o) const { return !(*this == o); }
  bool operator<(const AmsNetId_& o) const;
  bool operator>(const AmsNetId_& o) const { return o < *this; }

  // snprintf semantics: returns the length the full text needs.
  int Id2String(char* buf, size_t size) const;
  // A relative id is written with base's first four bytes in square brackets.
  int Id2String(char* buf, size_t size, const AmsNetId_& base) const;

  // Parses "a.b.c.d.e.f" or the relative "[a.b.c.d].e.f"; anything else gives 0.0.0.0.0.0.
  AmsNetId_& operator=(const char* text);
  AmsNetId_& operator=(const wchar_t* text);
};

// An AMS address: NetId (bytes 0-5) and port (bytes 6-7, little endian). Ordering reads the
// eight bytes as one signed little-endian 64-bit number, so the port dominates and a port of
// 0x8000 or above sorts below every port under 0x8000.
struct AmsAddr_ {
  AmsNetId_ netId;
  uint16_t port;

  AmsAddr_() { Clear(); }
  AmsAddr_(const AmsNetId_& id, uint16_t p) : netId(id), port(p) {}
  AmsAddr_(const char* text, uint16_t p) {
    netId = text;
    port = p;
  }
  void Clear() {
    netId.Clear();
    port = 0;
  }
  int64_t AsInt64() const;
  bool operator==(const AmsAddr_& o) const { return AsInt64() == o.AsInt64(); }
  bool operator!=(const AmsAddr_& o) const { return AsInt64() != o.AsInt64(); }
  bool operator<(const AmsAddr_& o) const { return AsInt64() < o.AsInt64(); }
  bool operator>(const AmsAddr_& o) const { return AsInt64() > o.AsInt64(); }
};

// The 32-byte AMS header.
struct AmsHead {
  AmsAddr_ target;
  AmsAddr_ source;
  uint16_t cmdId;
  uint16_t stateFlags;
  uint32_t cbData;
  uint32_t errCode;
  uint32_t invokeId;
};

// One frame in memory: the header immediately followed by cbData bytes.
struct AmsCmd {
  AmsHead head;
  uint8_t* Data() { return reinterpret_cast<uint8_t*>(this) + sizeof(AmsHead); }
  const uint8_t* Data() const { return reinterpret_cast<const uint8_t*>(this) + sizeof(AmsHead); }
};

// Input of a port registration (48 bytes).
struct AmsRegisterPort {
  int32_t usePort;  // 1 asks for the given port, 0 lets the router choose
  uint16_t port;
  uint16_t queueSize;
  uint32_t type;
  uint32_t flags;
  char name[32];  // NUL-terminated, at most 31 characters

  AmsRegisterPort();
  AmsRegisterPort(uint16_t port, const char* name, int32_t usePort = 0, uint16_t queueSize = 80,
                  uint32_t type = 0xFFFFFFFFu, uint32_t flags = 0);
};

// Input of the user-mode port registration request 0x222222 (52 bytes): the 48 bytes of
// AmsRegisterPort and the unregister flag (1 removes the registration of the port field).
struct AmsRegisterR3PortIn {
  int32_t usePort;
  uint16_t port;
  uint16_t queueSize;
  uint32_t type;
  uint32_t flags;
  char name[32];
  int32_t unregister;

  // Only the last name byte is set; the sender fills the name.
  AmsRegisterR3PortIn();
  AmsRegisterR3PortIn(uint16_t port, const char* name, int32_t usePort = 0, int32_t unregister = 0,
                      uint16_t queueSize = 80, uint32_t type = AMSPORT_TYPE_R3, uint32_t flags = 4);
};

// Input of the transport port registration request 0x22221A (58 bytes): the 52 bytes of
// AmsRegisterR3PortIn and the NetId that the transport port serves.
struct AmsRegisterTpPortIn {
  int32_t usePort;
  uint16_t port;
  uint16_t queueSize;
  uint32_t type;
  uint32_t flags;
  char name[32];
  int32_t unregister;
  AmsNetId_ netId;

  // Only the last name byte is set and the NetId is left as it is.
  AmsRegisterTpPortIn();
  AmsRegisterTpPortIn(uint16_t port, const AmsNetId_& netId, const char* name, int32_t usePort = 0,
                      int32_t unregister = 0, uint16_t queueSize = 80,
                      uint32_t type = AMSPORT_TYPE_TRANSPORT, uint32_t flags = 2);
};

// Answer of request 0x222222: the assigned port and the result (0 success; 1290 registered but
// the router is not active yet, the port starts disabled; anything else the AMS error).
struct AmsRegisterR3PortOut {
  uint16_t port;
  uint16_t result;
};

#pragma pack(pop)

constexpr uint16_t AMS_REGISTER_NOT_ACTIVE = 1290;

static_assert(sizeof(AmsNetId_) == 6);
static_assert(sizeof(AmsAddr_) == 8);
static_assert(sizeof(AmsHead) == 32);
static_assert(sizeof(AmsCmd) == 32);
static_assert(offsetof(AmsHead, cmdId) == 16 && offsetof(AmsHead, cbData) == 20 &&
              offsetof(AmsHead, errCode) == 24 && offsetof(AmsHead, invokeId) == 28);
static_assert(sizeof(AmsRegisterPort) == 48 && offsetof(AmsRegisterPort, name) == 16);
static_assert(sizeof(AmsRegisterR3PortIn) == 52 && offsetof(AmsRegisterR3PortIn, unregister) == 48);
static_assert(sizeof(AmsRegisterTpPortIn) == 58 && offsetof(AmsRegisterTpPortIn, netId) == 52);
static_assert(sizeof(AmsRegisterR3PortOut) == 4);
