// The COM-like object model of the ADS component API: result codes, the by-value argument record,
// the IUnknown root of every interface, the conversions between results and ADS error codes, and
// the length-prefixed strings that cross an interface to be freed by the other side. Programs
// built outside the system use these layouts, so they are fixed: interfaces are pure abstract
// classes without virtual destructors, one base chain each.
#pragma once

#include <cstdint>

#include "platform/OsUserGuid.h"

typedef int32_t HRESULT;

constexpr HRESULT S_OK = 0;
constexpr HRESULT S_FALSE = 1;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);

// The 16-byte by-value argument: type tag, three reserved words, 8-byte value.
struct tagVARIANT {
  uint16_t vt;
  uint16_t wReserved1;
  uint16_t wReserved2;
  uint16_t wReserved3;
  union {
    int64_t llVal;
    int32_t lVal;
    double dblVal;
    void* byref;
  };
};
static_assert(sizeof(tagVARIANT) == 16);
typedef tagVARIANT VARIANT;

constexpr uint16_t VT_EMPTY = 0;
constexpr uint16_t VT_I4 = 3;
constexpr uint16_t VT_ERROR = 10;

// A size argument: tags 0 (empty) and 10 (omitted) count as 0, any other tag gives the low 32
// bits of the value as a signed integer.
inline int VariantToInt(const tagVARIANT& v) {
  if (v.vt == VT_EMPTY || v.vt == VT_ERROR) return 0;
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(v.llVal)));
}

// ADS or AMS error -> HRESULT: 0 stays 0, e becomes (e | 0x18110000) ^ 0x80000000.
inline HRESULT AdsErrorToHResult(uint32_t e) {
  if (e == 0) return S_OK;
  return static_cast<HRESULT>((e | 0x18110000u) ^ 0x80000000u);
}

// HRESULT -> ADS error: success is 0; an ADS-form failure gives its low 16 bits; every other
// failure is 1792.
inline uint32_t HResultToAdsError(HRESULT hr) {
  if (hr >= 0) return 0;
  uint32_t u = static_cast<uint32_t>(hr);
  if (((u >> 16) & 0x7FFFu) == 0x1811u) return u & 0xFFFFu;
  return 1792;
}

class IUnknown {
 public:
  virtual HRESULT QueryInterface(const _GUID& iid, void** out) = 0;
  virtual uint32_t AddRef() = 0;
  virtual uint32_t Release() = 0;
};

class IStorage;

inline bool IsEqualGUID(const _GUID& a, const _GUID& b) {
  const auto* x = reinterpret_cast<const uint8_t*>(&a);
  const auto* y = reinterpret_cast<const uint8_t*>(&b);
  for (int i = 0; i < 16; ++i)
    if (x[i] != y[i]) return false;
  return true;
}

// Length-prefixed strings: one malloc block {u32 length, characters, NUL}; the pointer handed
// over points at the characters, and the block is freed at the pointer minus 4. Null when the
// block cannot be allocated (or for a null source).
char* MvAllocLengthPrefixedString(const char* text);
char* MvAllocLengthPrefixedString(const char* text, uint32_t length);
void MvFreeLengthPrefixedString(char* text);
