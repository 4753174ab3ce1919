// Discovery datagrams of UDP port 48899: the 24-byte header, the tags behind it, the checked
// view of a received request, the answer builder, the address prefixes that carry socket
// addresses through index group 141 (in the controller's BSD layout: byte 0 length, byte 1
// family 2 or 28), and the host name as the redundancy mode reports it. Everything here is pure
// data handling on caller buffers; the socket itself is CUdpDiscoSocket.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "ams/defs/AmsDef.h"

constexpr uint16_t UDPDISCO_PORT = 48899;
constexpr uint32_t UDPDISCO_MAGIC = 0x71146603;
constexpr uint32_t UDPDISCO_MAGIC_SEARCH = 0xDE40F297;  // answered only on a search match
constexpr uint32_t UDPDISCO_ANSWER_FLAG = 0x80000000;
constexpr uint32_t UDPDISCO_HEADER_SIZE = 24;
constexpr uint32_t UDPDISCO_MAX_DATAGRAM = 1536;
constexpr uint32_t UDPDISCO_ANSWER_SIZE = 1534;

// Services.
constexpr uint32_t UDPDISCO_IDENTIFY = 1;
constexpr uint32_t UDPDISCO_ADD_ROUTE = 6;
constexpr uint32_t UDPDISCO_DEL_ROUTE = 7;
constexpr uint32_t UDPDISCO_ROUTE_ENTRY = 8;

// Tags.
constexpr uint16_t UDPDISCO_TAG_RESULT = 1;
constexpr uint16_t UDPDISCO_TAG_PASSWORD = 2;
constexpr uint16_t UDPDISCO_TAG_ADS_VERSION = 3;
constexpr uint16_t UDPDISCO_TAG_OS_VERSION = 4;
constexpr uint16_t UDPDISCO_TAG_HOST = 5;  // route address in requests, host name in answers
constexpr uint16_t UDPDISCO_TAG_NETID = 7;
constexpr uint16_t UDPDISCO_TAG_ROUTE_FLAGS = 9;
constexpr uint16_t UDPDISCO_TAG_ROUTE_INDEX = 10;
constexpr uint16_t UDPDISCO_TAG_ROUTE_RECORD = 11;
constexpr uint16_t UDPDISCO_TAG_ROUTE_NAME = 12;
constexpr uint16_t UDPDISCO_TAG_USER = 13;
constexpr uint16_t UDPDISCO_TAG_PASSWORD_ENC = 14;
constexpr uint16_t UDPDISCO_TAG_USER_ENC = 15;
constexpr uint16_t UDPDISCO_TAG_MAX_FRAGMENT = 16;
constexpr uint16_t UDPDISCO_TAG_FINGERPRINT = 18;
constexpr uint16_t UDPDISCO_TAG_SEARCH = 19;

#pragma pack(push, 1)
struct TUdpDiscoHeader {
  uint32_t magic;
  uint32_t invokeId;
  uint32_t serviceId;
  AmsAddr_ sender;
  uint32_t tagCount;
};
struct TUdpDiscoTag {
  uint16_t id;
  uint16_t length;
};
#pragma pack(pop)
static_assert(sizeof(TUdpDiscoHeader) == UDPDISCO_HEADER_SIZE, "discovery header is 24 bytes");

// One tag of a received request; data points into the datagram.
struct UdpDiscoTagRef {
  uint16_t id = 0;
  uint16_t length = 0;
  uint8_t* data = nullptr;

  // A NUL-terminated text inside the tag (length above 0).
  bool IsText() const;
  const char* Text() const { return reinterpret_cast<const char*>(data); }
  // A 32-bit value when the tag holds exactly 4 bytes.
  bool GetU32(uint32_t& value) const;
};

// A received datagram checked as a request or answer: header fields, and for requests the tags.
class CUdpDiscoRequest {
 public:
  // False for datagrams under 24 bytes or with another magic.
  bool ParseHeader(uint8_t* data, size_t length);
  // False when the tag count exceeds (length - 24) / 4 or a tag runs past the datagram.
  bool ParseTags();

  uint32_t Magic() const { return m_header.magic; }
  uint32_t InvokeId() const { return m_header.invokeId; }
  uint32_t ServiceId() const { return m_header.serviceId; }
  bool IsAnswer() const { return (m_header.serviceId & UDPDISCO_ANSWER_FLAG) != 0; }
  // The first tag of an id, or null.
  const UdpDiscoTagRef* Find(uint16_t id) const;
  const std::vector<UdpDiscoTagRef>& Tags() const { return m_tags; }

 private:
  uint8_t* m_data = nullptr;
  size_t m_length = 0;
  TUdpDiscoHeader m_header{};
  std::vector<UdpDiscoTagRef> m_tags;
};

// Builds an answer in a zeroed buffer of 1534 bytes: header, then tags appended in order.
class CUdpDiscoAnswer {
 public:
  CUdpDiscoAnswer(uint32_t invokeId, uint32_t serviceId, const AmsAddr_& own);
  // False (and nothing added) when the tag does not fit.
  bool AddTag(uint16_t id, const void* data, uint16_t length);
  bool AddU32(uint16_t id, uint32_t value) { return AddTag(id, &value, sizeof(value)); }
  // Overwrites the data of the tag at offset (as returned by TagOffset) with a 32-bit value.
  void SetU32At(size_t offset, uint32_t value);
  size_t Size() const { return m_size; }
  uint32_t TagCount() const { return m_count; }
  const uint8_t* Data() const { return m_buffer.data(); }

 private:
  std::vector<uint8_t> m_buffer;
  size_t m_size;
  uint32_t m_count = 0;
};

// Sender of a datagram in IPv6 form (IPv4 senders IPv4-mapped); false for other families.
bool UdpDiscoMappedAddress(const sockaddr_storage& from, sockaddr_in6& mapped);
// The IPv4 address (network order) of an IPv4 or IPv4-mapped sender.
bool UdpDiscoIpv4Of(const sockaddr_storage& from, uint32_t& address);

// Request prefix of group 141: byte 1 = 28 marks a 28-byte IPv6 socket address (byte 0 must be
// 28 too); otherwise 16 bytes of an IPv4 socket address (port in network order at bytes 2-3,
// address at 4-7). The target comes out in IPv6 form (IPv4 mapped). Returns the prefix length,
// or 0 when the data is too short or the IPv6 length byte is wrong.
size_t UdpDiscoParsePrefix(const uint8_t* data, size_t length, sockaddr_in6& target);
// Answer prefix of a sender: 16 bytes {0, 2, port, IPv4 address, 8 zero bytes} for IPv4 and
// IPv4-mapped senders, else the 28-byte IPv6 socket address {28, 28, port, flow, address,
// scope}. Returns the length, 0 for other families.
size_t UdpDiscoMakePrefix(const sockaddr_storage& from, uint8_t (&out)[28]);

// The host name as answers report it: in redundancy mode 1 a trailing "1", else a trailing
// "-P" is cut; in mode 2 a trailing "2", else a trailing "-S".
std::string UdpDiscoReportedHostName(const std::string& host, int redundancyMode);
// Whether text occurs in host without regard to case.
bool UdpDiscoContainsNoCase(const char* host, const char* text);
// Whether text begins with prefix without regard to case.
bool UdpDiscoStartsWithNoCase(const char* text, const char* prefix);
