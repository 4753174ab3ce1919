// Binary conventions between this driver library and the kernel image: the Microsoft x64
// calling convention of every call into and out of the image, the interface descriptor that
// offers an access table, and the instance layout of a table (first word addresses the slot
// array that follows it directly).
#pragma once

#include <cstddef>
#include <cstdint>

#define MV_MSABI __attribute__((ms_abi))
#define MV_EXPORT __attribute__((visibility("default")))

// One interface descriptor of the list handed to the image (24 bytes).
struct PalItfDesc {
  uint32_t id;
  uint32_t version;
  void* instance;
  uint64_t size;
};
static_assert(sizeof(PalItfDesc) == 24);

// An access-table instance with N slots: word 0 holds the address of word 1.
template <std::size_t N>
struct PalInstance {
  void* const* table;
  void* slots[N];
};

// Slot address as stored in an instance word (an address constant: instances are initialised
// before any code runs).
#define PalSlot(f) reinterpret_cast<void*>(&(f))

// Declares an instance object `inst` whose first word points at its own slot array.
#define PAL_INSTANCE(inst, n, ...) PalInstance<n> inst = {inst.slots, {__VA_ARGS__}}

// Descriptor of an instance with id and version.
#define PAL_DESC(inst, itfId, itfVersion) \
  PalItfDesc { itfId, itfVersion, &inst, sizeof(inst) }

// The full-register results of the fixed-result slots: a 32-bit -1 keeps the upper half zero.
constexpr uint64_t kPalResultMinus1 = 0xFFFFFFFFull;
