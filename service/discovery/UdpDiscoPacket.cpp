// Discovery datagram handling: header and tag checks of received datagrams, the answer
// builder, the address prefixes of group 141 and the reported host name.
#include "service/discovery/UdpDiscoPacket.h"

#include <strings.h>

#include <cctype>
#include <cstring>

// Turns raw datagrams into checked views and builds the answers. A request is read in two steps,
// ParseHeader and then ParseTags, which records references into the caller's buffer, so that
// buffer must outlive the request object. An answer grows tag by tag in a fixed buffer. The
// remaining functions convert sender addresses between IPv4, IPv4-mapped and IPv6 forms, pack them
// into prefixes, and compare or trim names.
bool UdpDiscoTagRef::IsText() const {
  return data && length > 0 && std::memchr(data, 0, length) != nullptr;
}

bool UdpDiscoTagRef::GetU32(uint32_t& value) const {
  if (!data || length != 4) return false;
  // Copied rather than cast, because a tag can start at an address that is not aligned for 32
  // bits.
  std::memcpy(&value, data, 4);
  return true;
}

bool CUdpDiscoRequest::ParseHeader(uint8_t* data, size_t length) {
  m_tags.clear();
  if (!data || length < UDPDISCO_HEADER_SIZE) return false;
  std::memcpy(&m_header, data, sizeof(m_header));
  if (m_header.magic != UDPDISCO_MAGIC && m_header.magic != UDPDISCO_MAGIC_SEARCH) return false;
  // Stored only after the checks, so on a fresh object ParseTags fails until a header has been
  // accepted.
  m_data = data;
  m_length = length;
  return true;
}

bool CUdpDiscoRequest::ParseTags() {
  m_tags.clear();
  if (!m_data) return false;
  // Each tag takes at least 4 bytes, so a 40-byte datagram can hold at most (40 - 24) / 4 = 4
  // tags. The check also keeps a forged count from driving the reserve below.
  if (m_header.tagCount > (m_length - UDPDISCO_HEADER_SIZE) / 4) return false;
  m_tags.reserve(m_header.tagCount);
  size_t pos = UDPDISCO_HEADER_SIZE;
  for (uint32_t i = 0; i < m_header.tagCount; ++i) {
    // pos never passes m_length, so the subtraction cannot wrap; adding to pos is left until the
    // remaining space is known.
    if (m_length - pos < sizeof(TUdpDiscoTag)) return false;
    TUdpDiscoTag tag;
    std::memcpy(&tag, m_data + pos, sizeof(tag));
    pos += sizeof(tag);
    if (m_length - pos < tag.length) return false;
    m_tags.push_back(UdpDiscoTagRef{tag.id, tag.length, m_data + pos});
    pos += tag.length;
  }
  return true;
}

const UdpDiscoTagRef* CUdpDiscoRequest::Find(uint16_t id) const {
  for (const UdpDiscoTagRef& t : m_tags)
    if (t.id == id) return &t;
  return nullptr;
}

CUdpDiscoAnswer::CUdpDiscoAnswer(uint32_t invokeId, uint32_t serviceId, const AmsAddr_& own)
    : m_buffer(UDPDISCO_ANSWER_SIZE, 0), m_size(UDPDISCO_HEADER_SIZE) {
  TUdpDiscoHeader h{};
  h.magic = UDPDISCO_MAGIC;
  h.invokeId = invokeId;
  h.serviceId = serviceId | UDPDISCO_ANSWER_FLAG;
  h.sender = own;
  std::memcpy(m_buffer.data(), &h, sizeof(h));
}

bool CUdpDiscoAnswer::AddTag(uint16_t id, const void* data, uint16_t length) {
  // With only the header written, 1534 - 24 = 1510 bytes are left, which fits a tag of up to 1506
  // data bytes.
  if (m_buffer.size() - m_size < sizeof(TUdpDiscoTag) + length) return false;
  TUdpDiscoTag tag{id, length};
  std::memcpy(m_buffer.data() + m_size, &tag, sizeof(tag));
  if (length) std::memcpy(m_buffer.data() + m_size + sizeof(tag), data, length);
  m_size += sizeof(tag) + length;
  ++m_count;
  // The header's count is rewritten with each tag, so the buffer is a complete answer after every
  // call.
  std::memcpy(m_buffer.data() + offsetof(TUdpDiscoHeader, tagCount), &m_count, 4);
  return true;
}

void CUdpDiscoAnswer::SetU32At(size_t offset, uint32_t value) {
  // An offset beyond the bytes already written is ignored, so this can change existing tags but
  // not extend the answer.
  if (offset + 4 <= m_size) std::memcpy(m_buffer.data() + offset, &value, 4);
}

bool UdpDiscoMappedAddress(const sockaddr_storage& from, sockaddr_in6& mapped) {
  std::memset(&mapped, 0, sizeof(mapped));
  if (from.ss_family == AF_INET6) {
    std::memcpy(&mapped, &from, sizeof(mapped));
    return true;
  }
  if (from.ss_family != AF_INET) return false;
  const auto& v4 = reinterpret_cast<const sockaddr_in&>(from);
  mapped.sin6_family = AF_INET6;
  mapped.sin6_port = v4.sin_port;
  // Bytes 10 and 11 set to 0xFF after ten zeros form the IPv4-mapped prefix ::ffff:0:0/96.
  mapped.sin6_addr.s6_addr[10] = 0xFF;
  mapped.sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&mapped.sin6_addr.s6_addr[12], &v4.sin_addr, 4);
  return true;
}

bool UdpDiscoIpv4Of(const sockaddr_storage& from, uint32_t& address) {
  if (from.ss_family == AF_INET) {
    address = reinterpret_cast<const sockaddr_in&>(from).sin_addr.s_addr;
    return true;
  }
  if (from.ss_family != AF_INET6) return false;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
  // A native IPv6 sender has no IPv4 address; callers take the false as the sign to use the IPv6
  // form.
  if (!IN6_IS_ADDR_V4MAPPED(&v6.sin6_addr)) return false;
  std::memcpy(&address, &v6.sin6_addr.s6_addr[12], 4);
  return true;
}

size_t UdpDiscoParsePrefix(const uint8_t* data, size_t length, sockaddr_in6& target) {
  std::memset(&target, 0, sizeof(target));
  target.sin6_family = AF_INET6;
  if (!data || length < 16) return 0;
  // Only the family byte chooses the layout; any value other than 28 is read as the 16-byte IPv4
  // form.
  if (data[1] == 28) {
    if (data[0] != 28 || length < 28) return 0;
    std::memcpy(&target.sin6_port, data + 2, 2);
    std::memcpy(&target.sin6_flowinfo, data + 4, 4);
    std::memcpy(&target.sin6_addr, data + 8, 16);
    std::memcpy(&target.sin6_scope_id, data + 24, 4);
    return 28;
  }
  std::memcpy(&target.sin6_port, data + 2, 2);
  target.sin6_addr.s6_addr[10] = 0xFF;
  target.sin6_addr.s6_addr[11] = 0xFF;
  std::memcpy(&target.sin6_addr.s6_addr[12], data + 4, 4);
  return 16;
}

size_t UdpDiscoMakePrefix(const sockaddr_storage& from, uint8_t (&out)[28]) {
  std::memset(out, 0, sizeof(out));
  uint32_t v4 = 0;
  if (UdpDiscoIpv4Of(from, v4)) {
    // An IPv4-mapped sender keeps its port in the IPv6 structure, so the port is read according to
    // the real family.
    uint16_t port = from.ss_family == AF_INET
                        ? reinterpret_cast<const sockaddr_in&>(from).sin_port
                        : reinterpret_cast<const sockaddr_in6&>(from).sin6_port;
    out[1] = 2;
    std::memcpy(out + 2, &port, 2);
    std::memcpy(out + 4, &v4, 4);
    return 16;
  }
  if (from.ss_family != AF_INET6) return 0;
  const auto& v6 = reinterpret_cast<const sockaddr_in6&>(from);
  out[0] = 28;
  out[1] = 28;
  std::memcpy(out + 2, &v6.sin6_port, 2);
  std::memcpy(out + 4, &v6.sin6_flowinfo, 4);
  std::memcpy(out + 8, &v6.sin6_addr, 16);
  std::memcpy(out + 24, &v6.sin6_scope_id, 4);
  return 28;
}

namespace {
bool EndsWith(const std::string& s, const char* tail) {
  size_t n = std::strlen(tail);
  return s.size() >= n && s.compare(s.size() - n, n, tail) == 0;
}
}  // namespace

std::string UdpDiscoReportedHostName(const std::string& host, int redundancyMode) {
  const char* one = nullptr;
  const char* two = nullptr;
  if (redundancyMode == 1) {
    one = "1";
    two = "-P";
  } else if (redundancyMode == 2) {
    one = "2";
    two = "-S";
  } else {
    return host;
  }
  // At most one suffix is cut, the digit first: in mode 1 "CX1" becomes "CX" and "CX-P" becomes
  // "CX", but "CX-P1" becomes "CX-P".
  if (EndsWith(host, one)) return host.substr(0, host.size() - 1);
  if (EndsWith(host, two)) return host.substr(0, host.size() - 2);
  return host;
}

bool UdpDiscoContainsNoCase(const char* host, const char* text) {
  if (!host || !text) return false;
  size_t n = std::strlen(text);
  for (const char* p = host; *p; ++p)
    if (strncasecmp(p, text, n) == 0) return true;
  // Reached with an empty host or no match; an empty text is then still found in an empty host.
  return n == 0;
}

bool UdpDiscoStartsWithNoCase(const char* text, const char* prefix) {
  return text && prefix && strncasecmp(text, prefix, std::strlen(prefix)) == 0;
}
