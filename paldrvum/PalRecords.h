// Records that cross the library boundary: the driver requests of the host and the records
// handed to the kernel image. All little endian; offsets are binding and checked below.
#pragma once

#include <cstddef>
#include <cstdint>

// Request 2: buffer size in, buffer address out.
struct IocAllocModuleMem {
  uint64_t value;
};

// The module-init record in the 104-byte form this library accepts.
struct PalModuleInit {
  uint32_t version;
  uint8_t controlNetId[6];
  uint16_t heapFlags;
  uint32_t reserved;
  uint64_t imageBase;
  uint64_t imageSize;
  uint64_t entry;
  uint64_t init;
  uint64_t heapSize;
  uint64_t registryText;
  uint64_t registryLength;
  uint8_t reserved3[16];
  uint8_t hostSystemId[16];
};
static_assert(sizeof(PalModuleInit) == 104);
static_assert(offsetof(PalModuleInit, controlNetId) == 4);
static_assert(offsetof(PalModuleInit, heapFlags) == 10);
static_assert(offsetof(PalModuleInit, imageBase) == 16);
static_assert(offsetof(PalModuleInit, entry) == 32);
static_assert(offsetof(PalModuleInit, init) == 40);
static_assert(offsetof(PalModuleInit, heapSize) == 48);
static_assert(offsetof(PalModuleInit, registryText) == 56);
static_assert(offsetof(PalModuleInit, registryLength) == 64);
static_assert(offsetof(PalModuleInit, hostSystemId) == 88);

// Heap flags of the module-init record.
constexpr uint16_t kPalHeapSettingPresent = 1;
constexpr uint16_t kPalHeapDynamicEnabled = 2;
constexpr uint16_t kPalHeapSizeConfigured = 4;

// The init-data record handed to the image's init function (120 bytes).
struct PalInitData {
  uint64_t magic;  // 79
  uint64_t size;   // 120
  uint64_t heapBase;
  uint64_t heapSize;
  uint64_t registryCopy;
  uint64_t hwInfoSize;
  uint64_t hwInfo;
  uint64_t msCallback;
  uint64_t router;
  uint64_t control;
  uint64_t unused;
  uint64_t trace;
  uint64_t itfDescList;
  uint64_t testReport;
  uint32_t testReportCount;
  uint32_t padding;
};
static_assert(sizeof(PalInitData) == 120);
static_assert(offsetof(PalInitData, msCallback) == 56);
static_assert(offsetof(PalInitData, trace) == 88);
static_assert(offsetof(PalInitData, testReportCount) == 112);

// Start parameters, passed on unread (72 bytes).
struct PalModuleStartParam {
  uint8_t data[72];
};

// Router request; the inline form is 128 bytes, the large form only the first 64.
struct IocSendIoctl {
  uint32_t code;
  uint32_t reserved;
  uint64_t input;
  uint32_t inputLength;
  uint32_t reserved2;
  uint64_t output;
  uint32_t outputLength;
  uint8_t reserved3[28];
  uint8_t inlineData[64];
};
static_assert(sizeof(IocSendIoctl) == 128);
static_assert(offsetof(IocSendIoctl, output) == 24);
static_assert(offsetof(IocSendIoctl, outputLength) == 32);
static_assert(offsetof(IocSendIoctl, inlineData) == 64);
constexpr uint32_t kIocInlineSize = 64;
constexpr uint32_t kIocLargeRecordSize = 64;

// Router read, built by mv_pal_pread (40 bytes).
struct PalReadRequest {
  uint64_t buffer;
  uint32_t length;
  uint32_t offset;
  uint64_t count;
  uint64_t status;
  uint64_t reserved;
};
static_assert(sizeof(PalReadRequest) == 40);

// Router write, built by mv_pal_write (24 bytes).
struct PalWriteRequest {
  uint64_t data;
  uint32_t length;
  uint32_t padding;
  uint64_t count;
};
static_assert(sizeof(PalWriteRequest) == 24);

// One entry of the self-test report the image fills during its first init call.
struct PalTestReportEntry {
  uint32_t capacity;
  uint32_t failures;
  char name[16];
  uint32_t lines[256];
  uint32_t results[256];
};
static_assert(sizeof(PalTestReportEntry) == 2072);
constexpr uint32_t kPalTestReportEntries = 20;
