// The network family of port 10000 (CSysServiceNetwork): index group 701 (adapter list, address
// writes, own address towards a destination, NetId of a route name, address of a host name, address
// of an adapter) and index group 1700 (tap interfaces). The work is done by the address services
// (IpHelper.h) and the tap services (MvTapConfig.h); here are the length checks and the mapping of
// their results to ADS answers. Error answers carry no data.
#include "service/network/SysServiceNetwork.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "service/base/SysAdsCodes.h"
#include "service/network/IpHelper.h"
#include "service/network/MvTapConfig.h"
#include "transport/TcpIpConnection.h"

namespace {

// A NUL-terminated copy of a name text of the request.
std::string NameOf(const void* data, uint32_t length) {
  const char* p = static_cast<const char*>(data);
  // strnlen stops at the request's length, so a name sent without a NUL is taken whole; null data
  // gives an empty name.
  return p ? std::string(p, strnlen(p, length)) : std::string();
}

}  // namespace

// Serves the adapter list at offset 1 in two forms: a read length of exactly 4 asks for the size
// of the list, and any other length asks for the records, so a requester can learn the size first
// and then read with it.
void CSysServiceNetwork::Read(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, offset = request.offset, length = request.readLength;
  if (offset != 1) {
    m_answer.AdsReadRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
    return;
  }
  if (length == 4) {
    uint32_t size = 0;
    uint32_t rc = GetMvAdaptersInfo(nullptr, &size);
    m_answer.AdsReadRes(source, invokeId, rc, rc ? 0 : 4, rc ? nullptr : &size);
    return;
  }
  uint8_t* records = nullptr;
  // The requested length is capped before it becomes the limit handed to GetMvAdaptersInfo; the
  // same variable afterwards gives the length of the answer.
  uint32_t size = length > MV_MAX_ADS_ANSWER ? MV_MAX_ADS_ANSWER : length;
  uint32_t rc = GetMvAdaptersInfo(&records, &size);
  if (rc != 0)
    m_answer.AdsReadRes(source, invokeId, rc, 0, nullptr);
  else
    m_answer.AdsReadRes(source, invokeId, 0, size, records);
  // One free serves both outcomes, since records starts as null and freeing null does nothing. It
  // has to follow the answer, which is given the pointer.
  std::free(records);
}

// The offset is checked before the record, so an unknown offset with a wrong length is answered
// with the offset error.
uint32_t CSysServiceNetwork::Write(uint32_t offset, uint32_t length, void* data) {
  if (offset != 12 && offset != 13 && offset != 15) return ADSERR_DEVICE_INVALIDOFFSET;
  if (length != sizeof(TAdsSetIpAddress) || !data) return ADSERR_DEVICE_INVALIDSIZE;
  // The record is copied into a local, so the request bytes need no particular alignment.
  TAdsSetIpAddress request;
  std::memcpy(&request, data, sizeof(request));
  switch (offset) {
    case 12: return m_ipHelper.AddIpAddress(&request);
    case 13: return m_ipHelper.SetIpAddress(&request);
    // Only 15 can arrive here because the first check lets just 12, 13 and 15 pass. A new offset
    // needs its own case as well as a place in that check, or it would delete an address.
    default: return m_ipHelper.DeleteIpAddress(&request);
  }
}

void CSysServiceNetwork::ReadWrite(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, offset = request.offset;
  uint32_t readLength = request.readLength, writeLength = request.writeLength;
  void* data = request.data;
  // A nonzero rc forces length 0 and null data, so the cases below can pass the address of their
  // result without testing rc first.
  auto answer = [&](uint32_t rc, uint32_t length, const void* bytes) {
    m_answer.AdsReadWriteRes(source, invokeId, rc, rc ? 0 : length, rc ? nullptr : bytes);
  };
  switch (offset) {
    case 2: {
      if (readLength != 4 || writeLength != 4 || !data) {
        answer(ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      uint32_t destination;
      std::memcpy(&destination, data, 4);
      uint32_t index = 0;
      if (GetBestInterface(destination, &index) != 0) {
        answer(ADSERR_DEVICE_ERROR, 0, nullptr);
        return;
      }
      uint32_t size = 0;
      // The call without a buffer is expected to return 122 and leave the needed bytes in size;
      // any other result, even 0, is treated as a failure.
      if (GetIpAddrTable(nullptr, &size, 0) != 122) {
        answer(ADSERR_DEVICE_ERROR, 0, nullptr);
        return;
      }
      // The table is released through free on each of the returns that follow.
      std::unique_ptr<uint8_t, decltype(&std::free)> table(
          static_cast<uint8_t*>(std::calloc(1, size)), &std::free);
      if (!table) {
        answer(ADSERR_DEVICE_NOMEMORY, 0, nullptr);
        return;
      }
      auto* t = reinterpret_cast<MIB_IPADDRTABLE*>(table.get());
      if (GetIpAddrTable(t, &size, 0) != 0) {
        answer(ADSERR_DEVICE_ERROR, 0, nullptr);
        return;
      }
      for (uint32_t i = 0; i < t->dwNumEntries; ++i) {
        MIB_IPADDRROW row;
        // Rows start 4 bytes into the table, behind the entry count, so row 2 lies at 4 + 2 *
        // sizeof(row). When an interface has several addresses, the first matching row is the one
        // answered.
        std::memcpy(&row, table.get() + 4 + i * sizeof(row), sizeof(row));
        if (row.dwIndex == index) {
          answer(0, 4, &row.dwAddr);
          return;
        }
      }
      answer(ADSERR_DEVICE_NOTFOUND, 0, nullptr);
      return;
    }
    case 3: {
      if (readLength < sizeof(AmsNetId_)) {
        answer(ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      std::string name = NameOf(data, writeLength);
      AmsNetId_ id{};
      uint32_t rc;
      // The cast gives null both when there is no connection owner and when the owner is of
      // another type; the connection provider is then asked instead.
      auto* owner = dynamic_cast<CTcpIpConnection*>(m_host.GetTcpIpConnection());
      if (owner) {
        rc = owner->GetComputerAmsNetId(name.c_str(), id);
      } else {
        rc = m_host.GetNetIdFromConnectionProvider(name.c_str(), id);
        AmsNetId_ none{};
        // A provider may report success and still leave the NetId all zero; that counts as an
        // unknown name.
        if (rc == 0 && std::memcmp(&id, &none, sizeof(id)) == 0) rc = ADSERR_DEVICE_NOTFOUND;
      }
      answer(rc, sizeof(id), &id);
      return;
    }
    case 4: {
      if (readLength < 4) {
        answer(ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      std::string name = NameOf(data, writeLength);
      uint32_t address = GetIpAddrByName(name.c_str());
      answer(address ? 0 : ADSERR_DEVICE_NOTFOUND, 4, &address);
      return;
    }
    case 7: {
      if (readLength < 4) {
        answer(ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      std::string name = NameOf(data, writeLength);
      uint32_t size = 0;
      // Same two-step pattern as the address table of offset 2, but the size query is recognised
      // by 111 here, not 122.
      if (GetAdaptersInfo(nullptr, &size) != 111) {
        answer(ADSERR_DEVICE_INVALIDDATA, 0, nullptr);
        return;
      }
      // size is in bytes, so it is divided into a number of records for the vector.
      std::vector<_IP_ADAPTER_INFO> adapters(size / sizeof(_IP_ADAPTER_INFO));
      if (GetAdaptersInfo(adapters.data(), &size) != 0) {
        answer(ADSERR_DEVICE_NOTFOUND, 0, nullptr);
        return;
      }
      for (const _IP_ADAPTER_INFO& a : adapters) {
        if (name != a.AdapterName) continue;
        uint32_t address = ntohl(inet_addr(a.IpAddressList.IpAddress));
        answer(0, 4, &address);
        return;
      }
      answer(ADSERR_DEVICE_NOTFOUND, 0, nullptr);
      return;
    }
    default: answer(ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr); return;
  }
}

// Both operations take a description that must end with a NUL as the last byte written and pass
// IsSafeIfconfigDescription before any tap service is called with it.
void CSysServiceNetwork::TapReadWrite(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, offset = request.offset;
  uint32_t readLength = request.readLength, writeLength = request.writeLength;
  void* data = request.data;
  const auto* bytes = static_cast<const uint8_t*>(data);
  switch (offset) {
    case 0: {
      // The zero-length test has to come before bytes[writeLength - 1], where the unsigned index
      // would otherwise wrap around to 0xFFFFFFFF.
      if (readLength != 4 || writeLength == 0 || !bytes || bytes[writeLength - 1] != 0 ||
          !IsSafeIfconfigDescription(reinterpret_cast<const char*>(bytes), writeLength)) {
        m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      int32_t unit = 0;
      uint32_t rc = CreateAndConfigMvTapDevice(reinterpret_cast<const char*>(bytes), unit);
      m_answer.AdsReadWriteRes(source, invokeId, rc, rc ? 0 : 4, rc ? nullptr : &unit);
      return;
    }
    case 1: {
      // The data is a 4-byte unit followed by the description, so 5 bytes is the least that holds
      // a unit and a NUL. Unit 3 with "plc1" takes 4 + 5 = 9 bytes, with the NUL at bytes[8].
      if (readLength != 0 || writeLength < 5 || !bytes || bytes[writeLength - 1] != 0 ||
          !IsSafeIfconfigDescription(reinterpret_cast<const char*>(bytes + 4), writeLength - 4)) {
        m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDSIZE, 0, nullptr);
        return;
      }
      int32_t unit;
      std::memcpy(&unit, bytes, 4);
      SetMvTapDeviceDescription(reinterpret_cast<const char*>(bytes + 4), unit);
      // SetMvTapDeviceDescription returns nothing, so result 0 tells the requester only that the
      // request was well formed and handed on.
      m_answer.AdsReadWriteRes(source, invokeId, 0, 0, nullptr);
      return;
    }
    default:
      m_answer.AdsReadWriteRes(source, invokeId, ADSERR_DEVICE_INVALIDOFFSET, 0, nullptr);
      return;
  }
}
