// Module and system requests of group 'H' on the real-time driver device, with the records they
// carry. The codes are the device's own numbers (number in bits 0-7, group in bits 8-15, record
// size in bits 16-28, direction in bits 29-31: 0x20000000 none, 0x40000000 out, 0x80000000 in,
// 0xC0000000 in and out) and are kept as literals: the host's own ioctl macros encode
// differently.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr unsigned long MV_DRV_IOC_DELETE_BUFFER = 0x20004801ul;    // 1, none
constexpr unsigned long MV_DRV_IOC_ALLOCATE_BUFFER = 0xC0084802ul;  // 2, in and out, 8
constexpr unsigned long MV_DRV_IOC_QUERY_TICK = 0x40084803ul;       // 3, out, 8
constexpr unsigned long MV_DRV_IOC_INIT_MODULE = 0x80484804ul;      // 4, in, 72
constexpr unsigned long MV_DRV_IOC_SHUTDOWN_MODULE = 0x20004805ul;  // 5, none
constexpr unsigned long MV_DRV_IOC_START_SYS_PREP = 0x80484808ul;   // 8, in, 72
constexpr unsigned long MV_DRV_IOC_START_SYS_COMPL = 0x80044809ul;  // 9, in, 4
constexpr unsigned long MV_DRV_IOC_STOP_SYS_PREP = 0x2000480Bul;    // 11, none
constexpr unsigned long MV_DRV_IOC_STOP_SYS = 0x2000480Cul;         // 12, none
constexpr unsigned long MV_DRV_IOC_LOAD_EXTMOD = 0x8400480Dul;      // 13, in, 1024
constexpr unsigned long MV_DRV_IOC_DEBUG_PRINT = 0x8209480Ful;      // 15, in, 521

constexpr size_t MV_DRV_EXTMOD_LIST_SIZE = 1024;
constexpr size_t MV_DRV_DEBUG_TEXT_SIZE = 521;

// Request 2: the buffer size on the way in, the buffer's address in driver memory on the way out.
struct __attribute__((packed)) IocAllocModuleMem {
  uint64_t value;
};

// Request 4: the module-init record, little endian.
struct __attribute__((packed)) PalModuleInit {
  uint32_t version;  // 2
  uint8_t netId[6];  // AmsNetId_ of the controller
  uint16_t heapFlags;
  uint32_t reserved;  // 0
  uint64_t imageBase;
  uint64_t imageSize;
  uint64_t dllMainEntry;
  uint64_t mvOsInitEntry;
  uint64_t heapSize;
  uint64_t registryXml;  // address of the registry XML text
  uint64_t registryXmlLength;
};

// Request 8: the start parameters, little endian.
struct __attribute__((packed)) PalModuleStartParam {
  uint32_t version;  // 2
  uint32_t targetState;
  uint32_t processorCount;
  uint32_t reserved0;  // 0
  uint64_t affinityMask;
  uint64_t comSrvAffinityMask;  // the MvComSrvAffinity setting
  uint32_t rtParamCount;
  uint32_t rtParams[8];
  uint32_t reserved1;  // 0
};

static_assert(sizeof(IocAllocModuleMem) == 8);
static_assert(sizeof(PalModuleInit) == 72);
static_assert(offsetof(PalModuleInit, netId) == 4 && offsetof(PalModuleInit, heapFlags) == 10 &&
              offsetof(PalModuleInit, imageBase) == 16 && offsetof(PalModuleInit, heapSize) == 48 &&
              offsetof(PalModuleInit, registryXmlLength) == 64);
static_assert(sizeof(PalModuleStartParam) == 72);
static_assert(offsetof(PalModuleStartParam, affinityMask) == 16 &&
              offsetof(PalModuleStartParam, rtParamCount) == 32 &&
              offsetof(PalModuleStartParam, rtParams) == 36 &&
              offsetof(PalModuleStartParam, reserved1) == 68);
// The request codes carry the record sizes.
static_assert(((MV_DRV_IOC_INIT_MODULE >> 16) & 0x1FFF) == sizeof(PalModuleInit));
static_assert(((MV_DRV_IOC_START_SYS_PREP >> 16) & 0x1FFF) == sizeof(PalModuleStartParam));
static_assert(((MV_DRV_IOC_ALLOCATE_BUFFER >> 16) & 0x1FFF) == sizeof(IocAllocModuleMem));
static_assert(((MV_DRV_IOC_LOAD_EXTMOD >> 16) & 0x1FFF) == MV_DRV_EXTMOD_LIST_SIZE);
static_assert(((MV_DRV_IOC_DEBUG_PRINT >> 16) & 0x1FFF) == MV_DRV_DEBUG_TEXT_SIZE);
