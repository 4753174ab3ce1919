// The entry points of the device-diagnostics library "libDgxApi.so", which lies outside the
// system and serves the controller's diagnostics objects. An object is named by a 16-bit index,
// an 8-bit subindex and 8 bits of flags; results are the library's codes (0 success).
#pragma once

#include <cstdint>

extern "C" {
typedef uint32_t (*PDGXOpen)();
typedef uint32_t (*PDGXClose)();
typedef uint32_t (*PDGXSyncRead)(uint16_t index, uint8_t subIndex, uint8_t flags, uint32_t length,
                                 void* buffer, uint32_t* lengthRead);
typedef uint32_t (*PDGXSyncWrite)(uint16_t index, uint8_t subIndex, uint8_t flags, uint32_t length,
                                  const void* data);
}

constexpr const char* MV_DGX_LIBRARY = "libDgxApi.so";

// The parts of an object address (index offset of 0xF302 and of each sum entry).
inline uint16_t DgxIndex(uint32_t address) { return static_cast<uint16_t>(address >> 16); }
inline uint8_t DgxFlags(uint32_t address) { return static_cast<uint8_t>(address >> 8); }
inline uint8_t DgxSubIndex(uint32_t address) { return static_cast<uint8_t>(address); }
