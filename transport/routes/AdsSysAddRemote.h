// TAdsSysAddRemote: the variable-length record that describes one route. The system ADS server
// and UDP discovery hand it to the connection owner to add a route, and the owner writes it back
// when the route list is read. The raw record is little endian: a 44-byte head, the address and
// name texts, the sub-route entries, then optional sections (TLS, remote NetId, MQTT) announced
// by the flag word. ParseAdsSysAddRemote checks every length against the record before it reads
// and gives the parsed form, AddRemoteRecord, with the TLS fields already unmasked;
// BuildAdsSysAddRemote writes a record from that form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ams/defs/AmsDef.h"

#pragma pack(push, 1)
struct TAdsSysAddRemote {
  AmsNetId_ netId;
  uint16_t transport;
  uint32_t flags;
  uint32_t timeout;
  uint32_t maxFragment;
  uint8_t reserved[12];
  uint32_t addressLength;  // including the NUL
  uint32_t nameLength;     // including the NUL
  uint32_t subRouteCount;
  // address text, name text, sub-route entries, sections
};
#pragma pack(pop)
static_assert(sizeof(TAdsSysAddRemote) == 44);

// Transports of a record.
constexpr uint16_t MV_ADDROUTE_TRANSPORT_TCP = 1;
constexpr uint16_t MV_ADDROUTE_TRANSPORT_MQTT = 14;

// Flag word of a record.
constexpr uint32_t MV_ADDROUTE_TEMPORARY = 0x01;
constexpr uint32_t MV_ADDROUTE_HOSTNAME = 0x02;
constexpr uint32_t MV_ADDROUTE_KEEP = 0x04;
constexpr uint32_t MV_ADDROUTE_TLS = 0x08;
constexpr uint32_t MV_ADDROUTE_OWN_FILE = 0x10;
constexpr uint32_t MV_ADDROUTE_BY_ADDRESS = 0x20;
constexpr uint32_t MV_ADDROUTE_DISCOVERY = 0x40;
constexpr uint32_t MV_ADDROUTE_UNIDIRECTIONAL = 0x80;
constexpr uint32_t MV_ADDROUTE_REMOTE_NETID = 0x100;
constexpr uint32_t MV_ADDROUTE_MQTT = 0x200;
// Bits that describe the record's sections, not the route; neither masked nor written to files.
constexpr uint32_t MV_ADDROUTE_SECTION_BITS =
    MV_ADDROUTE_TLS | MV_ADDROUTE_OWN_FILE | MV_ADDROUTE_REMOTE_NETID;

// TLS flags of the TLS section.
constexpr uint32_t MV_ADDROUTE_TLS_CASE_SENSITIVE = 0x01;
constexpr uint32_t MV_ADDROUTE_TLS_REQ_TRUSTED = 0x04;
constexpr uint32_t MV_ADDROUTE_TLS_IGNORE_CN = 0x40;
// TLS kinds (bits 4-5 of the TLS flags).
constexpr uint32_t MV_TLS_KIND_KEEP = 0;
constexpr uint32_t MV_TLS_KIND_SELF_SIGNED = 1;
constexpr uint32_t MV_TLS_KIND_PSK = 2;
constexpr uint32_t MV_TLS_KIND_CA = 3;

constexpr size_t MV_ADDROUTE_SUBROUTE_HEAD = 24;
constexpr size_t MV_ADDROUTE_TLS_HEAD = 16;

struct AddRemoteSubRoute {
  AmsNetId_ netId;
  std::string name;
};

// The TLS section with its fields unmasked. Texts in fields 1 and 2 keep their NUL.
struct AddRemoteTls {
  uint32_t flags = 0;
  std::vector<uint8_t> field[5];

  uint32_t Kind() const { return (flags >> 4) & 3; }
  // Field 1 or 2 as text, up to its first NUL.
  std::string Text(int i) const;
};

struct AddRemoteRecord {
  AmsNetId_ netId{};
  uint16_t transport = 0;
  uint32_t flags = 0;
  uint32_t timeout = 0;
  uint32_t maxFragment = 0;
  std::string address;
  std::string name;
  std::vector<AddRemoteSubRoute> subRoutes;
  bool hasTls = false;
  AddRemoteTls tls;
  bool hasRemoteNetId = false;
  AmsNetId_ remoteNetId{};
  // The MQTT section (flag 0x200): its offset in the record and its bytes up to the record's end.
  // The MQTT transport reads its layout.
  size_t mqttOffset = 0;
  std::vector<uint8_t> mqtt;
};

// 0, or ADSERR_DEVICE_INVALIDSIZE (1797) when a length reaches beyond the record, or
// ADSERR_DEVICE_INVALIDDATA (1798) when a text is not terminated where its length says or a
// section is malformed. The record is not changed.
uint32_t ParseAdsSysAddRemote(const void* data, size_t length, AddRemoteRecord& out);

// The size a record's own lengths claim for head, texts and sub-routes; 0 when it does not
// fit in length.
size_t AddRemoteBaseSize(const void* data, size_t length);

// XORs the TLS fields 0 to 3 (bytes [fields, fields + n)) with the digest of the record's first
// tlsOffset bytes, taken with the section bits of the flag word cleared. Masking twice restores
// the bytes.
void MaskAddRemoteTls(const uint8_t* record, size_t tlsOffset, uint8_t* fields, size_t n);

// Writes a record; the TLS section is masked, the MQTT bytes are appended as they are. Sections
// are written when their flag is set in record.flags.
std::vector<uint8_t> BuildAdsSysAddRemote(const AddRemoteRecord& record);
