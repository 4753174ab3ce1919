// The reference-counted base interface of every event-logger object, its result codes, and a
// small template that gives a class with one answered interface id its counting and lookup.
#pragma once

#include <cstdint>

#include "eventlogger/base/MvGuid.h"
#include "platform/OsUserBase.h"

namespace MvEventLoggerCommon {

// Result codes (HRESULT form; ADS errors as 0x98110000 + code).
constexpr int32_t MV_S_OK = 0;
constexpr int32_t MV_E_POINTER = static_cast<int32_t>(0x80004003);
constexpr int32_t MV_E_FAIL = static_cast<int32_t>(0x80004005);
constexpr int32_t MV_E_INVALIDDATA = static_cast<int32_t>(0x98110706);    // ADS 1798
constexpr int32_t MV_E_OUTOFMEMORY = static_cast<int32_t>(0x9811070A);    // ADS 1802
constexpr int32_t MV_E_INVALIDSTATE = static_cast<int32_t>(0x98110712);   // ADS 1810
constexpr int32_t MV_E_NOMOREHANDLES = static_cast<int32_t>(0x98110716);  // ADS 1814
constexpr int32_t MV_E_NOINTERFACE = static_cast<int32_t>(0x9811071A);    // ADS 1818
constexpr int32_t MV_E_INVALIDSIZE = static_cast<int32_t>(0x98110705);    // ADS 1797

inline constexpr _GUID IID_IMvUnknown{
    0x00000001, 0x0000, 0x0000, {0xe0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x64}};

// First three slots of every event-logger interface. Objects are destroyed through their own
// interface's virtual destructor, which each interface declares at its own slot.
class IMvUnknown {
 public:
  virtual uint32_t MvAddRef() = 0;
  virtual int32_t MvQueryInterface(const _GUID& iid, void** out) = 0;
  virtual uint32_t MvRelease() = 0;

 protected:
  ~IMvUnknown() = default;
};

// Implements the three operations for a class that answers exactly one interface id.
template <class Itf, const _GUID& Iid>
class MvSingleInterfaceObject : public Itf {
 public:
  uint32_t MvAddRef() override { return InterlockedIncrement(&m_refCount); }
  uint32_t MvRelease() override {
    ULONG n = InterlockedDecrement(&m_refCount);
    if (n == 0) delete this;
    return n;
  }
  int32_t MvQueryInterface(const _GUID& iid, void** out) override {
    if (out == nullptr) return MV_E_POINTER;
    *out = nullptr;
    if (!GuidEquals(iid, Iid)) return MV_E_NOINTERFACE;
    *out = static_cast<Itf*>(this);
    MvAddRef();
    return MV_S_OK;
  }

 protected:
  MvSingleInterfaceObject() = default;

 private:
  volatile ULONG m_refCount = 0;
};

}  // namespace MvEventLoggerCommon
