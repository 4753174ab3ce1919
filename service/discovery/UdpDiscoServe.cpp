// The server role of the discovery socket: the checks of a received datagram, the credentials,
// the search match, and the services identify (1), add route (6), delete route (7) and route
// entry (8); the last three are handed to the serving thread of the slow requests.
#include <arpa/inet.h>

#include <cstring>
#include <new>

#include "platform/OsUserSysInfo.h"
#include "service/base/SysAdsCodes.h"
#include "service/discovery/UdpDiscoSocket.h"

namespace {
// Takes a datagram from reception to answer. ReceivedFrom filters it and either serves it at once
// or queues a copy, which ServeQueued parses again; both ways meet in ServeRequest. There the
// credentials are unmasked and checked before BuildAnswer runs the service, and the answer goes
// out only if BuildAnswer agrees. Route changes and route data come from m_owner, and the route
// entries are kept in m_routeCache between requests.
constexpr size_t kHostNameSize = 200;
constexpr size_t kFingerprintSize = 65;
constexpr uint32_t kRouteFlags = 0x40;
constexpr uint32_t kRouteFlagBit0 = 0x01;
constexpr uint16_t kTransportTcp = 1;
constexpr uint32_t kRouteRecordSize = 58;

// A received tag's bytes overwritten with zeros.
void Wipe(const UdpDiscoTagRef* tag) {
  if (tag && tag->data && tag->length) {
    // Writing through a volatile pointer keeps the compiler from dropping the zeros as stores
    // nobody reads.
    volatile uint8_t* p = tag->data;
    for (uint16_t i = 0; i < tag->length; ++i) p[i] = 0;
  }
}

// IPv4-mapped senders come out in dotted form, like plain IPv4 ones; other families than these and
// IPv6 give an empty text.
std::string AddressText(const sockaddr_storage& sender) {
  char text[INET6_ADDRSTRLEN] = {};
  uint32_t v4 = 0;
  if (UdpDiscoIpv4Of(sender, v4)) {
    inet_ntop(AF_INET, &v4, text, sizeof(text));
  } else if (sender.ss_family == AF_INET6) {
    inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6&>(sender).sin6_addr, text,
              sizeof(text));
  }
  return text;
}
}  // namespace

void CUdpDiscoSocket::ReceivedFrom(const sockaddr_storage& sender, uint8_t* data, uint32_t length) {
  CUdpDiscoRequest request;
  if (!request.ParseHeader(data, length)) return;
  // Tested before m_clientOnly, since a client-only socket must still receive the answers to its
  // own requests.
  if (request.IsAnswer()) {
    OnAnswer(sender, data, length, request.InvokeId());
    return;
  }
  if (m_clientOnly) return;
  if (!request.ParseTags()) return;
  if (m_refresh.load()) UpdateOwnIpAddresses();
  sockaddr_in6 mapped;
  if (!UdpDiscoMappedAddress(sender, mapped)) return;
  Address16 address;
  // The set holds 16-byte addresses, so an IPv4 sender is looked up in its mapped form. The port
  // plays no part in the comparison.
  std::memcpy(address.data(), &mapped.sin6_addr, 16);
  if (m_ownAddresses.count(address)) return;  // our own broadcast
  uint32_t service = request.ServiceId();
  bool slow = service == UDPDISCO_ADD_ROUTE || service == UDPDISCO_DEL_ROUTE ||
              service == UDPDISCO_ROUTE_ENTRY;
  // If the serving thread does not run, slow requests fall through and are served on the calling
  // thread.
  if (slow && m_slowRequests.Running()) {
    // Served on the serving thread from a copy; dropped when its queue is full.
    m_slowRequests.Push(sender, data, length);
    return;
  }
  ServeRequest(sender, request);
}

void CUdpDiscoSocket::ServeQueued(CUdpDiscoQueue::Item& item) {
  CUdpDiscoRequest request;
  // Parsed anew because the tag references must point into the queued copy; the receive buffer
  // they first pointed to may hold another datagram by now.
  if (!request.ParseHeader(item.datagram.data(), item.datagram.size()) || !request.ParseTags())
    return;
  ServeRequest(item.sender, request);
}

std::string CUdpDiscoSocket::HostName() {
  std::string host;
  if (!ReadHostName(host) || host.empty()) host = "Unknown";
  // Cut to 199 characters, so that the name with its NUL fits in 200 bytes.
  if (host.size() >= kHostNameSize) host.resize(kHostNameSize - 1);
  return UdpDiscoReportedHostName(host, m_redundancyMode.load());
}

void CUdpDiscoSocket::ServeRequest(const sockaddr_storage& sender, CUdpDiscoRequest& request) {
  // The masked tag wins over the plain one when both are present. It is unmasked inside the
  // datagram, so a later Find of the same tag returns the clear text.
  const UdpDiscoTagRef* password = request.Find(UDPDISCO_TAG_PASSWORD_ENC);
  if (password)
    UdpDiscoDecrypt(m_mask, password->data, password->length);
  else
    password = request.Find(UDPDISCO_TAG_PASSWORD);
  const UdpDiscoTagRef* user = request.Find(UDPDISCO_TAG_USER_ENC);
  if (user)
    UdpDiscoDecrypt(m_mask, user->data, user->length);
  else
    user = request.Find(UDPDISCO_TAG_USER);
  int credentials = CheckPassword(user, password, request.ServiceId());
  // The password is not needed after the check and is wiped before any answer is built. The user
  // name stays until BuildAnswer has returned, because AddRoute passes it on.
  Wipe(password);
  if (credentials < 0) {
    Wipe(user);
    return;  // throttled: no answer at all
  }
  try {
    AmsAddr_ own = m_owner ? m_owner->GetAmsAddr() : AmsAddr_();
    own.netId.SetRedundancyMode(m_redundancyMode.load());
    CUdpDiscoAnswer answer(request.InvokeId(), request.ServiceId(), own);
    bool built = BuildAnswer(sender, request, answer, credentials);
    Wipe(user);
    if (built) SendToSender(sender, answer.Data(), answer.Size());
  } catch (const std::bad_alloc&) {
    Wipe(user);  // no answer buffer: the request is dropped
  }
}

bool CUdpDiscoSocket::BuildAnswer(const sockaddr_storage& sender, const CUdpDiscoRequest& request,
                                  CUdpDiscoAnswer& answer, int credentials) {
  // The ordinary magic is answered without a search match; the search magic needs one of the
  // matches below.
  bool answerIt = request.Magic() == UDPDISCO_MAGIC;
  std::string host = HostName();
  const UdpDiscoTagRef* search = request.Find(UDPDISCO_TAG_SEARCH);
  if (search && search->length != 0 && search->IsText()) {
    const char* text = search->Text();
    char fingerprint[kFingerprintSize] = {};
    // Three ways to match: part of the host name, the start of the certificate fingerprint, or the
    // owner's own test. A text under 4 characters skips the fingerprint, as so short a prefix
    // would match too easily.
    if (UdpDiscoContainsNoCase(host.c_str(), text) ||
        (std::strlen(text) >= 4 && m_owner &&
         m_owner->GetSsCertFingerprint(sizeof(fingerprint), fingerprint) &&
         UdpDiscoStartsWithNoCase(fingerprint, text)) ||
        (m_owner && m_owner->DiscoverySearchMatch(text)))
      answerIt = true;
  }
  uint32_t service = request.ServiceId();
  if (service == UDPDISCO_IDENTIFY) {
    BuildIdentify(answer, host);
    return answerIt;
  }
  if (service != UDPDISCO_ADD_ROUTE && service != UDPDISCO_DEL_ROUTE &&
      service != UDPDISCO_ROUTE_ENTRY)
    return false;
  // Tag 1 first, its result filled in when the service has run.
  answer.AddU32(UDPDISCO_TAG_RESULT, 0);
  // The data of the first tag starts at 24 + 4 = 28. This holds only while the result tag is added
  // before all others.
  const size_t resultAt = UDPDISCO_HEADER_SIZE + sizeof(TUdpDiscoTag);
  uint32_t result;
  // Route entries are served without regard to credentials, in line with CheckPassword, which
  // returns 1 for this service.
  if (service == UDPDISCO_ROUTE_ENTRY) {
    result = RouteEntry(request, answer);
  } else if (credentials == 0) {
    result = ADSERR_DEVICE_INVALIDACCESS;
  } else if (service == UDPDISCO_ADD_ROUTE) {
    // Same order of preference as in ServeRequest, so the name passed on is the one whose password
    // was checked.
    const UdpDiscoTagRef* user = request.Find(UDPDISCO_TAG_USER_ENC);
    if (!user) user = request.Find(UDPDISCO_TAG_USER);
    result = AddRoute(sender, request, user && user->IsText() ? user->Text() : nullptr);
  } else {
    result = DeleteRoute(request);
  }
  answer.SetU32At(resultAt, result);
  return answerIt;
}

void CUdpDiscoSocket::BuildIdentify(CUdpDiscoAnswer& answer, const std::string& host) {
  answer.AddTag(UDPDISCO_TAG_HOST, host.c_str(), static_cast<uint16_t>(host.size() + 1));
  _OSVERSIONINFOA os{};
  if (OsUserGetVersionInfo(&os)) answer.AddTag(UDPDISCO_TAG_OS_VERSION, &os, sizeof(os));
  AdsVersion version{};
  // When the version cannot be read, the tag is still sent, filled with zeros.
  if (!m_owner || m_owner->GetAdsVersion(version) != 0) version = AdsVersion{};
  answer.AddTag(UDPDISCO_TAG_ADS_VERSION, &version, sizeof(version));
  char fingerprint[kFingerprintSize] = {};
  if (m_owner && m_owner->GetSsCertFingerprint(sizeof(fingerprint), fingerprint))
    answer.AddTag(UDPDISCO_TAG_FINGERPRINT, fingerprint,
                  static_cast<uint16_t>(std::strlen(fingerprint) + 1));
}

uint32_t CUdpDiscoSocket::AddRoute(const sockaddr_storage& sender, const CUdpDiscoRequest& request,
                                   const char* user) {
  const UdpDiscoTagRef* name = request.Find(UDPDISCO_TAG_ROUTE_NAME);
  const UdpDiscoTagRef* netId = request.Find(UDPDISCO_TAG_NETID);
  const UdpDiscoTagRef* address = request.Find(UDPDISCO_TAG_HOST);
  // The net id must have its exact size because its bytes are copied below without another check.
  if (!name || !netId || !address || netId->length != sizeof(AmsNetId_) || !name->IsText() ||
      !address->IsText())
    return ADSERR_DEVICE_INVALIDDATA;
  std::string routeAddress = address->Text();
  in_addr dotted{};
  uint32_t senderV4 = 0;
  // Only a dotted IPv4 address is replaced; a host name such as "plc-7" fails inet_pton and is
  // kept.
  if (m_natDiscovery && inet_pton(AF_INET, routeAddress.c_str(), &dotted) == 1 &&
      UdpDiscoIpv4Of(sender, senderV4)) {
    // Behind a NAT the tool knows only its inner address: the address it is seen from counts.
    char text[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &senderV4, text, sizeof(text));
    // A loopback sender says nothing about where the peer can be reached, so the address given in
    // the request stays.
    if (std::strcmp(text, "127.0.0.1") != 0) routeAddress = text;
  }
  uint32_t flags = kRouteFlags;
  uint32_t value = 0;
  const UdpDiscoTagRef* flagTag = request.Find(UDPDISCO_TAG_ROUTE_FLAGS);
  // Only a 4-byte tag holding exactly 1 sets the extra bit, giving 0x40 | 0x01 = 0x41.
  if (flagTag && flagTag->GetU32(value) && value == 1) flags |= kRouteFlagBit0;
  uint32_t maxFragment = 0;
  const UdpDiscoTagRef* fragment = request.Find(UDPDISCO_TAG_MAX_FRAGMENT);
  // GetU32 leaves the value alone when the tag has another length, so the fragment size then stays
  // 0.
  if (fragment) fragment->GetU32(maxFragment);

  // TAdsSysAddRemote: 44-byte head {NetId, u16 transport, u32 flags, u32 timeout, u32 maximum
  // fragment size, ..., u32 address length, u32 name length, u32 sub-route count}, then the two
  // texts with their NULs.
  uint32_t addressLength = static_cast<uint32_t>(routeAddress.size() + 1);
  uint32_t nameLength = static_cast<uint32_t>(std::strlen(name->Text()) + 1);
  std::vector<uint8_t> record;
  try {
    record.assign(addressLength + nameLength + 46, 0);
  } catch (const std::bad_alloc&) {
    return ADSERR_DEVICE_NOMEMORY;
  }
  uint16_t transport = kTransportTcp;
  std::memcpy(record.data(), netId->data, 6);
  std::memcpy(record.data() + 6, &transport, 2);
  std::memcpy(record.data() + 8, &flags, 4);
  std::memcpy(record.data() + 16, &maxFragment, 4);
  std::memcpy(record.data() + 32, &addressLength, 4);
  std::memcpy(record.data() + 36, &nameLength, 4);
  std::memcpy(record.data() + 44, routeAddress.c_str(), addressLength);
  std::memcpy(record.data() + 44 + addressLength, name->Text(), nameLength);
  if (!m_owner) return ADSERR_DEVICE_NOTREADY;
  std::string senderText = AddressText(sender);
  return m_owner->AddRoute(reinterpret_cast<TAdsSysAddRemote*>(record.data()), user,
                           senderText.c_str());
}

uint32_t CUdpDiscoSocket::DeleteRoute(const CUdpDiscoRequest& request) {
  const UdpDiscoTagRef* netId = request.Find(UDPDISCO_TAG_NETID);
  const UdpDiscoTagRef* name = request.Find(UDPDISCO_TAG_ROUTE_NAME);
  if (!netId || netId->length != sizeof(AmsNetId_) || !name || !name->IsText())
    return ADSERR_DEVICE_INVALIDDATA;
  if (!m_owner) return ADSERR_DEVICE_NOTREADY;
  AmsNetId_ id;
  std::memcpy(&id, netId->data, sizeof(id));
  return m_owner->DelRoute(name->Text(), &id, 0, nullptr, nullptr);
}

uint32_t CUdpDiscoSocket::RouteEntry(const CUdpDiscoRequest& request, CUdpDiscoAnswer& answer) {
  const UdpDiscoTagRef* indexTag = request.Find(UDPDISCO_TAG_ROUTE_INDEX);
  uint32_t index = 0;
  if (!indexTag || !indexTag->GetU32(index)) return ADSERR_DEVICE_ERROR;
  // Index 0 starts a new listing and reloads the cache; higher indexes read the same snapshot, so
  // the entries do not shift while a peer steps through them.
  if (index == 0 || !m_routeCacheValid) {
    m_routeCache.clear();
    m_routeCacheValid = false;
    uint32_t count = 0;
    // The first call, without a buffer, only obtains the count, which is bounded before memory is
    // allocated for it.
    if (m_owner && m_owner->LoadRouteInfo(nullptr, count) && count > 0 &&
        count <= AMS_MAX_FRAME_SIZE / kRouteRecordSize) {
      try {
        m_routeCache.resize(count);
        std::memset(static_cast<void*>(m_routeCache.data()), 0,
                    count * sizeof(AmsRegisterTpPortIn));
        if (m_owner->LoadRouteInfo(m_routeCache.data(), count)) {
          // Fits the cache to count as it stands after the second call, so the index check below
          // uses that size.
          m_routeCache.resize(count);
          m_routeCacheValid = true;
        } else {
          m_routeCache.clear();
        }
      } catch (const std::bad_alloc&) {
        m_routeCache.clear();
      }
    }
  }
  // Also reached when there is no owner, the route list is empty or loading failed.
  if (!m_routeCacheValid) return ADSERR_DEVICE_NOMEMORY;
  // Marks the end of a listing: with 3 routes, indexes 0 to 2 return records and index 3 gets this
  // code.
  if (index >= m_routeCache.size()) return ADSERR_DEVICE_NOMOREHDLS;
  answer.AddTag(UDPDISCO_TAG_ROUTE_RECORD, &m_routeCache[index], sizeof(AmsRegisterTpPortIn));
  return 0;
}
