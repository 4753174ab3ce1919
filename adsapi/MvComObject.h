// The object roots of the COM-like model: CComObjectRootEx holds the reference count (0 at
// construction) and a lock object; CComCoClass ties a class to its class id; CComObject<T> is the
// class actually created, supplying QueryInterface (from T's query table, InternalQuery), AddRef
// and Release for every interface base of T. MvCreateObject builds one and asks it for an
// interface, destroying it again when that fails.
#pragma once

#include <new>
#include <utility>

#include "adsapi/MvComBase.h"
#include "ams/ports/OsUserLock.h"
#include "platform/OsUserBase.h"

class CComObjectRootBase : public IUnknown {};

class CComMultiThreadModel {};

template <class ThreadModel>
class CComObjectRootEx : public CComObjectRootBase {
 public:
  virtual ~CComObjectRootEx() = default;

 protected:
  volatile ULONG m_dwRef = 0;
  // Part of the documented layout of every object, for the object's own use: nothing in this
  // library takes it.
  COsUserLock m_lock;
};

template <class T, const _GUID* clsid>
class CComCoClass {
 public:
  virtual ~CComCoClass() = default;
  static const _GUID& GetObjectCLSID() { return *clsid; }
};

// ADS error 1802 (out of memory) as a result.
constexpr HRESULT MV_E_OUTOFMEMORY = static_cast<HRESULT>(0x9811070Au);

template <class T>
class CComObject final : public T {
 public:
  template <class... A>
  explicit CComObject(A&&... args) : T(std::forward<A>(args)...) {}
  ~CComObject() override = default;

  HRESULT QueryInterface(const _GUID& iid, void** out) override {
    if (out == nullptr) return E_POINTER;
    *out = nullptr;
    void* p = this->InternalQuery(iid);
    if (p == nullptr) return E_NOINTERFACE;
    *out = p;
    AddRef();
    return S_OK;
  }
  uint32_t AddRef() override { return InterlockedIncrement(&this->m_dwRef); }
  uint32_t Release() override {
    ULONG n = InterlockedDecrement(&this->m_dwRef);
    if (n == 0) delete this;
    return n;
  }
};

// A new CComObject<T> asked for iid into *out (count 1). MV_E_OUTOFMEMORY when it cannot be
// allocated (*out untouched); the query's error when T lacks iid (no object remains).
template <class T, class... A>
HRESULT MvCreateObject(const _GUID& iid, void** out, A&&... args) {
  auto* p = new (std::nothrow) CComObject<T>(std::forward<A>(args)...);
  if (p == nullptr) return MV_E_OUTOFMEMORY;
  HRESULT hr = p->QueryInterface(iid, out);
  if (hr < 0) delete p;
  return hr;
}
