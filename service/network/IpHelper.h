// The address services of the system ADS server: a small emulation of the Win32 IP Helper calls
// (adapter list, IPv4 address table, best interface, adding and removing addresses) over the
// platform's network configuration (platform/OsNetConfig.h), so that the ADS data of index group
// 701 keeps the Win32 record layouts; the conversion of the adapter list into its ADS form, in
// which every link is a byte offset from the start of the buffer; and CIpHelper, the object of
// the system service that the address writes go through.
//
// Internal results are Win32 numbers (87 invalid parameter, 111 buffer overflow, 122 buffer too
// small, 232 no data; 2, 13, 14 for the address calls); the index groups map them to ADS codes.
// UDP discovery uses GetAdaptersInfo too.
#pragma once

#include <cstdint>
#include <string>

// Win32 results of the emulation.
constexpr uint32_t MV_WIN32_NOT_FOUND = 2;
constexpr uint32_t MV_WIN32_INVALID_DATA = 13;
constexpr uint32_t MV_WIN32_OUTOFMEMORY = 14;
constexpr uint32_t MV_WIN32_INVALID_PARAMETER = 87;
constexpr uint32_t MV_WIN32_BUFFER_OVERFLOW = 111;
constexpr uint32_t MV_WIN32_INSUFFICIENT_BUFFER = 122;
constexpr uint32_t MV_WIN32_NO_DATA = 232;

struct IP_ADDR_STRING {
  IP_ADDR_STRING* Next;
  char IpAddress[16];
  char IpMask[16];
  uint32_t Context;
};

struct _IP_ADAPTER_INFO {
  _IP_ADAPTER_INFO* Next;
  uint32_t ComboIndex;
  char AdapterName[260];
  char Description[132];
  uint32_t AddressLength;
  uint8_t Address[8];
  uint32_t Index;
  uint32_t Type;
  uint32_t DhcpEnabled;
  IP_ADDR_STRING* CurrentIpAddress;
  IP_ADDR_STRING IpAddressList;
  IP_ADDR_STRING GatewayList;
  IP_ADDR_STRING DhcpServer;
  int32_t HaveWins;
  IP_ADDR_STRING PrimaryWinsServer;
  IP_ADDR_STRING SecondaryWinsServer;
  int64_t LeaseObtained;
  int64_t LeaseExpires;
};
static_assert(sizeof(_IP_ADAPTER_INFO) == 704, "adapter record of the emulation is 704 bytes");

#pragma pack(push, 1)
struct MIB_IPADDRROW {
  uint32_t dwAddr;
  uint32_t dwIndex;
  uint32_t dwMask;
  uint32_t dwBCastAddr;
  uint32_t dwReasmSize;
  uint16_t unused1;
  uint16_t wType;
};
struct MIB_IPADDRTABLE {
  uint32_t dwNumEntries;
  MIB_IPADDRROW table[1];
};

// The request of the address writes (index group 701, offsets 12, 13, 15).
struct TAdsSetIpAddress {
  uint8_t reserved0[4];
  uint32_t address;  // network byte order
  uint32_t mask;
  uint8_t reserved1[8];
  uint32_t address2;  // 0 = none
  uint32_t mask2;
  uint8_t reserved2[4];
  uint8_t mac[6];
};
#pragma pack(pop)
static_assert(sizeof(MIB_IPADDRROW) == 24, "address row is 24 bytes");
static_assert(sizeof(TAdsSetIpAddress) == 38, "address write request is 38 bytes");

// Size of one adapter record and one address entry of the ADS adapter list.
constexpr uint32_t MV_ADAPTER_RECORD_SIZE = 648;
constexpr uint32_t MV_ADDR_ENTRY_SIZE = 40;

// The adapters: 87 for a null size, 232 when the interfaces cannot be listed, 111 with the
// needed size (704 per adapter, 0 when there is none but the loopback) when adapters is null or
// size is smaller; else fills the chained records and gives 0.
uint32_t GetAdaptersInfo(_IP_ADAPTER_INFO* adapters, uint32_t* size);
// Fills the adapter's first address entry from the interface's first IPv4 address.
void GetIpAddressList(const char* name, _IP_ADAPTER_INFO* adapter);
// The IPv4 addresses of the non-loopback interfaces: 87 for a null size, 122 with the needed size
// when the table is null or too small; else fills and gives 0. The order argument is ignored.
uint32_t GetIpAddrTable(MIB_IPADDRTABLE* table, uint32_t* size, int order);
// The interface whose network contains the destination (network byte order); index stays 0 when
// none does. 87 for a null output.
uint32_t GetBestInterface(uint32_t destination, uint32_t* index);
// The first IPv4 address of a name (network byte order), 0 when none.
uint32_t GetIpAddrByName(const char* name);
// Adds the address with its mask to the interface with that index: 0, 2 when there is no such
// interface, 14 when the interfaces cannot be listed, 13 when the address cannot be added.
uint32_t AddIPAddress(uint32_t address, uint32_t mask, uint32_t index, uint32_t* context,
                      uint32_t* instance);
// Removes the addresses of a context: the low 16 bits are the interface index; high bits 0xFFFF
// remove every IPv4 address of it, else only the one at that position. Always 0.
uint32_t DeleteIPAddress(uint32_t context);

// Length of the ADS form of an adapter chain; with a buffer it also writes it there.
uint32_t IpAdapterInfo2MvIpAdapterInfo(const _IP_ADAPTER_INFO* adapters, uint8_t* buffer);
// The ADS adapter list: with a null output only the size. 1798 when the adapters cannot be sized,
// 1802 out of memory, 1797 when they cannot be read or size is smaller than needed; else 0 with
// size set to the length (the caller frees *records with free; an empty list has no records).
uint32_t GetMvAdaptersInfo(uint8_t** records, uint32_t* size);

class CIpHelperImpl {
 public:
  enum Mode { Set = 0, Add = 1, Delete = 2 };
  // The address write of a mode; ADS results.
  uint32_t SetIpAddress(const TAdsSetIpAddress* request, Mode mode);
};

class CIpHelper {
 public:
  CIpHelper();
  ~CIpHelper();
  CIpHelper(const CIpHelper&) = delete;
  CIpHelper& operator=(const CIpHelper&) = delete;

  uint32_t SetIpAddress(const TAdsSetIpAddress* request);
  uint32_t AddIpAddress(const TAdsSetIpAddress* request);
  uint32_t DeleteIpAddress(const TAdsSetIpAddress* request);
  // The host name, or with fullyQualified its canonical name; false when there is none.
  bool GetHostName(bool fullyQualified, std::string& text);

 private:
  CIpHelperImpl* m_impl;
};
