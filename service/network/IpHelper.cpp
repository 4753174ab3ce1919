// Win32 IP Helper emulation and the ADS adapter list (see IpHelper.h).
#include "service/network/IpHelper.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "ams/defs/AdsDef.h"
#include "platform/OsNetConfig.h"
#include "platform/OsUserHostName.h"

namespace {

// Win32-style address calls are answered here from the platform's interface, address and route
// lists, which are read anew for each call. Callers of GetAdaptersInfo ask twice, first for the
// size and then for the records, and the ADS conversion likewise runs once to measure and once to
// write. Address writes find the adapter by its MAC, remove addresses and then add the new one.
// AddIPAddress and DeleteIPAddress share one context number: the interface index in the low 16
// bits and the position among that interface's addresses in the high 16.
constexpr uint32_t kAdsErrNotFound = 1804;

// The address is in network byte order. Sixteen bytes hold the longest dotted text, 15 characters,
// and its terminator.
void AddressText(uint32_t address, char (&text)[16]) {
  in_addr a{};
  a.s_addr = address;
  std::memset(text, 0, sizeof(text));
  inet_ntop(AF_INET, &a, text, sizeof(text));
}

// Cuts the name to size - 1 bytes so that a zero always ends it: a 132-byte description takes at
// most 131 characters. The size must not be 0.
void CopyName(char* out, size_t size, const std::string& name) {
  std::memset(out, 0, size);
  std::memcpy(out, name.data(), name.size() < size - 1 ? name.size() : size - 1);
}

// One dump of the gateway routes, read on first use and kept for the object's lifetime.
class CRoutingTable {
 public:
  // Writes the gateway of the last gateway route through that interface; -1 when the routes
  // cannot be read.
  int GetDefaultGateway(uint32_t index, _IP_ADAPTER_INFO* adapter) {
    // m_read is set even when the listing fails, so a failure is not tried again for each adapter.
    if (!m_read) {
      m_ok = OsNetListGateways(m_gateways);
      m_read = true;
    }
    if (!m_ok) return -1;
    for (const OsNetGateway& g : m_gateways)
      if (g.index == index) AddressText(g.gateway, adapter->GatewayList.IpAddress);
    return 0;
  }

 private:
  bool m_read = false;
  bool m_ok = false;
  std::vector<OsNetGateway> m_gateways;
};

// The IPv4 rows of the address table: non-loopback interfaces whose index can be read.
bool AddressRows(std::vector<OsNetIpv4>& rows) {
  std::vector<OsNetIpv4> all;
  if (!OsNetListIpv4(all)) return false;
  rows.clear();
  for (const OsNetIpv4& a : all)
    if (!a.loopback && a.index != 0) rows.push_back(a);
  return true;
}

// Stores the number in host byte order; memcpy asks no alignment of p.
void PutU32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }

// Writes one address entry of the ADS form: next offset, address text, mask text, context.
void PutEntry(uint8_t* p, const IP_ADDR_STRING& e, uint32_t next) {
  PutU32(p, next);
  std::memcpy(p + 4, e.IpAddress, 16);
  std::memcpy(p + 20, e.IpMask, 16);
  PutU32(p + 36, e.Context);
}

// Only "no such interface" keeps a code of its own; the other failures become the general device
// error.
uint32_t AddResultToAds(uint32_t rc) {
  if (rc == 0) return 0;
  return rc == MV_WIN32_NOT_FOUND ? kAdsErrNotFound : ADSERR_DEVICE_ERROR;
}

}  // namespace

uint32_t GetAdaptersInfo(_IP_ADAPTER_INFO* adapters, uint32_t* size) {
  if (!size) return MV_WIN32_INVALID_PARAMETER;
  std::vector<OsNetLink> links;
  if (!OsNetListLinks(links)) return MV_WIN32_NO_DATA;
  std::vector<OsNetLink> used;
  for (const OsNetLink& l : links)
    if (!l.loopback) used.push_back(l);
  uint64_t need = uint64_t{sizeof(_IP_ADAPTER_INFO)} * used.size();
  // A null buffer takes this path whatever the size says, which is how the callers below ask for
  // the size. Three links of which one is the loopback need 2 * 704 = 1408 bytes.
  if (!adapters || *size < need) {
    *size = static_cast<uint32_t>(need);
    return MV_WIN32_BUFFER_OVERFLOW;
  }
  CRoutingTable routes;
  for (size_t i = 0; i < used.size(); ++i) {
    _IP_ADAPTER_INFO* a = adapters + i;
    std::memset(a, 0, sizeof(*a));
    // The links point into the caller's buffer, so a copy of the records would still lead back to
    // the old ones.
    a->Next = i + 1 < used.size() ? adapters + i + 1 : nullptr;
    CopyName(a->AdapterName, sizeof(a->AdapterName), used[i].name);
    CopyName(a->Description, sizeof(a->Description), used[i].name);
    a->AddressLength = 6;
    std::memcpy(a->Address, used[i].mac, 6);
    a->Index = used[i].index;
    a->Type = 6;  // Ethernet
    // The lookup goes by the name just copied into the record, so AdapterName must be filled
    // first.
    GetIpAddressList(a->AdapterName, a);
    // The result is not needed: without readable routes the gateway text stays empty from the
    // memset.
    routes.GetDefaultGateway(a->Index, a);
  }
  return 0;
}

// Takes the first address listed for the name. An interface without one keeps its zeroed entry and
// a null CurrentIpAddress.
void GetIpAddressList(const char* name, _IP_ADAPTER_INFO* adapter) {
  std::vector<OsNetIpv4> all;
  if (!name || !adapter || !OsNetListIpv4(all)) return;
  for (const OsNetIpv4& a : all) {
    if (a.name != name || a.index == 0) continue;
    AddressText(a.address, adapter->IpAddressList.IpAddress);
    AddressText(a.mask, adapter->IpAddressList.IpMask);
    // High bits 0xFFFF are what DeleteIPAddress reads as "every address": index 3 gives
    // 0xFFFF0003.
    adapter->IpAddressList.Context = 0xFFFF0000u | a.index;
    adapter->CurrentIpAddress = &adapter->IpAddressList;
    return;
  }
}

uint32_t GetIpAddrTable(MIB_IPADDRTABLE* table, uint32_t* size, int) {
  if (!size) return MV_WIN32_INVALID_PARAMETER;
  std::vector<OsNetIpv4> rows;
  if (!AddressRows(rows)) return MV_WIN32_NO_DATA;
  // Four bytes for the count and 24 for each row: two rows need 52.
  uint64_t need = 4 + uint64_t{sizeof(MIB_IPADDRROW)} * rows.size();
  if (!table || *size < need) {
    *size = static_cast<uint32_t>(need);
    return MV_WIN32_INSUFFICIENT_BUFFER;
  }
  table->dwNumEntries = static_cast<uint32_t>(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    MIB_IPADDRROW row{};
    row.dwAddr = rows[i].address;
    row.dwIndex = rows[i].index;
    row.dwMask = rows[i].mask;
    row.dwBCastAddr = rows[i].broadcast;
    row.wType = 1;
    // The struct declares a single row, so later rows are placed by byte offset: row 1 starts at
    // 28.
    std::memcpy(reinterpret_cast<uint8_t*>(table) + 4 + i * sizeof(row), &row, sizeof(row));
  }
  return 0;
}

uint32_t GetBestInterface(uint32_t destination, uint32_t* index) {
  if (!index) return MV_WIN32_INVALID_PARAMETER;
  std::vector<OsNetIpv4> rows;
  if (!AddressRows(rows)) return MV_WIN32_NO_DATA;
  // The first matching row wins, not the one with the longest mask. Without a match *index keeps
  // what the caller put there and the result is still 0, so callers must set it to 0 beforehand.
  for (const OsNetIpv4& r : rows) {
    if ((r.address & r.mask) == (destination & r.mask)) {
      *index = r.index;
      break;
    }
  }
  return 0;
}

uint32_t GetIpAddrByName(const char* name) { return OsUserGetIpAddrByName(name); }

uint32_t AddIPAddress(uint32_t address, uint32_t mask, uint32_t index, uint32_t* context,
                      uint32_t* instance) {
  std::vector<OsNetLink> links;
  if (!OsNetListLinks(links)) return MV_WIN32_OUTOFMEMORY;
  bool found = false;
  for (const OsNetLink& l : links) found = found || l.index == index;
  if (!found) return MV_WIN32_NOT_FOUND;
  if (OsNetAddIpv4(index, address, mask) != 0) return MV_WIN32_INVALID_DATA;
  // This value stays when the new address cannot be found in the list afterwards; the call still
  // succeeds, because the address was added.
  uint32_t ctx = 0xFFFFFFFFu;
  std::vector<OsNetIpv4> all;
  if (OsNetListIpv4(all)) {
    uint32_t position = 0;
    for (const OsNetIpv4& a : all) {
      if (a.index != index) continue;
      if (a.address == address) {
        // The position counts only this interface's addresses: the third one on interface 4 gives
        // (2 << 16) | 4 = 0x20004. It holds only as long as the addresses listed before it stay.
        ctx = (position << 16) | (index & 0xFFFF);
        break;
      }
      ++position;
    }
  }
  if (context) *context = ctx;
  if (instance) *instance = 0xFFFFFFFFu;
  return 0;
}

uint32_t DeleteIPAddress(uint32_t context) {
  uint32_t index = context & 0xFFFF;
  uint32_t wanted = context >> 16;
  std::vector<OsNetIpv4> all;
  if (!OsNetListIpv4(all)) return 0;
  uint32_t position = 0;
  // The loop runs over a list read beforehand, so a removal does not shift the positions still to
  // come.
  for (const OsNetIpv4& a : all) {
    if (a.index != index) continue;
    // DeleteIPAddress answers 0 whatever the removals did, as the Win32 call it stands for.
    if (wanted == 0xFFFF) {
      (void)OsNetDeleteIpv4(index, a.address, a.mask);
    } else if (position == wanted) {
      (void)OsNetDeleteIpv4(index, a.address, a.mask);
      break;
    }
    ++position;
  }
  return 0;
}

// Each record is followed by its overflow entries and then by the next record. Two adapters with
// one current address each and no further entries take 2 * (648 + 40) = 1376 bytes: the first
// record's entry is at 648 and the second record at 688. Without a buffer the same walk only
// counts.
uint32_t IpAdapterInfo2MvIpAdapterInfo(const _IP_ADAPTER_INFO* adapters, uint8_t* buffer) {
  uint32_t pos = 0;
  for (const _IP_ADAPTER_INFO* a = adapters; a; a = a->Next) {
    uint32_t record = pos;
    pos += MV_ADAPTER_RECORD_SIZE;
    // Writes a chain of overflow entries behind the record; the offset of its first entry.
    auto chain = [&](const IP_ADDR_STRING* first) -> uint32_t {
      uint32_t head = 0, previous = 0;
      for (const IP_ADDR_STRING* e = first; e; e = e->Next) {
        uint32_t at = pos;
        pos += MV_ADDR_ENTRY_SIZE;
        if (buffer) {
          PutEntry(buffer + at, *e, 0);
          if (previous) PutU32(buffer + previous, at);
        }
        // Offset 0 can stand for "none" because a record always lies in front of the first entry.
        if (!head) head = at;
        previous = at;
      }
      return head;
    };
    // The order of these six calls fixes where the entries lie. Both passes make them before the
    // buffer check, or the measured size would not fit what is written.
    uint32_t current = chain(a->CurrentIpAddress);
    uint32_t addressNext = chain(a->IpAddressList.Next);
    uint32_t gatewayNext = chain(a->GatewayList.Next);
    uint32_t dhcpNext = chain(a->DhcpServer.Next);
    uint32_t primaryNext = chain(a->PrimaryWinsServer.Next);
    uint32_t secondaryNext = chain(a->SecondaryWinsServer.Next);
    if (!buffer) continue;
    uint8_t* r = buffer + record;
    std::memset(r, 0, MV_ADAPTER_RECORD_SIZE);
    // By now pos is behind this adapter's last entry, which is where the next record begins; taken
    // before the chains it would point into them.
    PutU32(r, a->Next ? pos : 0);
    PutU32(r + 4, a->ComboIndex);
    std::memcpy(r + 8, a->AdapterName, 260);
    std::memcpy(r + 268, a->Description, 132);
    PutU32(r + 400, a->AddressLength);
    std::memcpy(r + 404, a->Address, 8);
    PutU32(r + 412, a->Index);
    PutU32(r + 416, a->Type);
    PutU32(r + 420, a->DhcpEnabled);
    PutU32(r + 424, current);
    // The first entry of each list is part of the record itself; only the entries after it are
    // written behind the record.
    PutEntry(r + 428, a->IpAddressList, addressNext);
    PutEntry(r + 468, a->GatewayList, gatewayNext);
    PutEntry(r + 508, a->DhcpServer, dhcpNext);
    PutU32(r + 548, static_cast<uint32_t>(a->HaveWins));
    PutEntry(r + 552, a->PrimaryWinsServer, primaryNext);
    PutEntry(r + 592, a->SecondaryWinsServer, secondaryNext);
    std::memcpy(r + 632, &a->LeaseObtained, 8);
    std::memcpy(r + 640, &a->LeaseExpires, 8);
  }
  return pos;
}

uint32_t GetMvAdaptersInfo(uint8_t** records, uint32_t* size) {
  if (!size) return ADSERR_DEVICE_INVALIDPARM;
  uint32_t bytes = 0;
  if (GetAdaptersInfo(nullptr, &bytes) != MV_WIN32_BUFFER_OVERFLOW)
    return ADSERR_DEVICE_INVALIDDATA;
  if (bytes < sizeof(_IP_ADAPTER_INFO)) {
    // No adapter but the loopback: an empty list, and no record to read.
    if (records) *records = nullptr;
    *size = 0;
    return 0;
  }
  auto* adapters = static_cast<_IP_ADAPTER_INFO*>(std::calloc(1, bytes));
  if (!adapters) return ADSERR_DEVICE_NOMEMORY;
  uint32_t rc = 0;
  // The interfaces may change between the two calls. If the list has grown, the buffer is too
  // small and the result is ADSERR_DEVICE_INVALIDSIZE; if it has shrunk, the chain simply ends
  // earlier.
  if (GetAdaptersInfo(adapters, &bytes) != 0) {
    rc = ADSERR_DEVICE_INVALIDSIZE;
  } else {
    uint32_t need = IpAdapterInfo2MvIpAdapterInfo(adapters, nullptr);
    if (!records) {
      *size = need;
    } else if (*size < need) {
      rc = ADSERR_DEVICE_INVALIDSIZE;
    } else {
      auto* out = static_cast<uint8_t*>(std::calloc(1, need ? need : 1));
      if (!out) {
        rc = ADSERR_DEVICE_NOMEMORY;
      } else {
        IpAdapterInfo2MvIpAdapterInfo(adapters, out);
        *records = out;
        *size = need;
      }
    }
  }
  // Frees the Win32 records on success and failure alike; the ADS form holds offsets and copies,
  // so nothing in it points here.
  std::free(adapters);
  return rc;
}

uint32_t CIpHelperImpl::SetIpAddress(const TAdsSetIpAddress* request, Mode mode) {
  if (!request) return ADSERR_DEVICE_INVALIDPARM;
  uint32_t bytes = 0;
  if (GetAdaptersInfo(nullptr, &bytes) != MV_WIN32_BUFFER_OVERFLOW) return ADSERR_DEVICE_NOMEMORY;
  std::vector<_IP_ADAPTER_INFO> adapters(bytes / sizeof(_IP_ADAPTER_INFO));
  if (adapters.empty()) return ADSERR_DEVICE_INVALIDPARM;  // no adapter has that MAC
  if (GetAdaptersInfo(adapters.data(), &bytes) != 0) return ADSERR_DEVICE_ERROR;
  const _IP_ADAPTER_INFO* adapter = nullptr;
  // Compares the six MAC bytes; if links share a MAC, only the first is changed.
  for (const _IP_ADAPTER_INFO& a : adapters)
    if (std::memcmp(a.Address, request->mac, 6) == 0) {
      adapter = &a;
      break;
    }
  if (!adapter) return ADSERR_DEVICE_INVALIDPARM;
  uint32_t index = adapter->Index;

  if (mode == Set) {
    // Setting replaces every IPv4 address of the adapter.
    DeleteIPAddress(0xFFFF0000u | (index & 0xFFFF));
  } else {
    // Adding and deleting remove only the addresses they name, whichever position they hold.
    // An address that cannot be listed or removed shows when the new one is added.
    std::vector<OsNetIpv4> all;
    (void)OsNetListIpv4(all);
    for (const OsNetIpv4& a : all) {
      if (a.index != index) continue;
      // Add removes an address that is already there so that it can be added again with the
      // requested mask. Delete goes by address2 and does not look at address.
      bool remove = mode == Add ? a.address == request->address ||
                                      (request->address2 != 0 && a.address == request->address2)
                                : a.address == request->address2;
      if (remove) (void)OsNetDeleteIpv4(index, a.address, a.mask);
    }
  }
  if (mode == Delete) return 0;

  uint32_t context = 0, instance = 0;
  uint32_t rc = AddIPAddress(request->address, request->mask, index, &context, &instance);
  if (rc == 0) return 0;
  // The second address is a fallback, tried only when the first could not be added. Even if it is
  // accepted the result is ADSERR_DEVICE_INVALIDPARM, so 0 always means that the first address was
  // set.
  if (request->address2 != 0 && (request->address != 0 || request->mask != 0)) {
    uint32_t rc2 = AddIPAddress(request->address2, request->mask2, index, &context, &instance);
    return rc2 == 0 ? ADSERR_DEVICE_INVALIDPARM : AddResultToAds(rc2);
  }
  return AddResultToAds(rc);
}

CIpHelper::CIpHelper() : m_impl(new CIpHelperImpl) {}
CIpHelper::~CIpHelper() { delete m_impl; }

uint32_t CIpHelper::SetIpAddress(const TAdsSetIpAddress* request) {
  return m_impl->SetIpAddress(request, CIpHelperImpl::Set);
}
uint32_t CIpHelper::AddIpAddress(const TAdsSetIpAddress* request) {
  return m_impl->SetIpAddress(request, CIpHelperImpl::Add);
}
uint32_t CIpHelper::DeleteIpAddress(const TAdsSetIpAddress* request) {
  return m_impl->SetIpAddress(request, CIpHelperImpl::Delete);
}

// An empty name counts as none, even when the platform call succeeds.
bool CIpHelper::GetHostName(bool fullyQualified, std::string& text) {
  return OsUserGetHostName(text, fullyQualified) && !text.empty();
}
