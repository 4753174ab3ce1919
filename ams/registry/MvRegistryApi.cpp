// The Win32-like registry API: thin entry points onto the process's registry object. Each one
// obtains the object (created read-only on first use; 5 when none can be had) and runs one
// engine operation. Of the wide forms only the value query works.
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvXmlRegistry.h"

namespace {
// Offers registry calls in the Win32 shape and leaves the work to one shared registry object. The
// narrow calls drop arguments such as access masks and reserved pointers, and hand the engine's
// result code back unchanged. No call keeps the object's pointer; it is fetched anew each time.
// The wide query converts the name to multibyte, runs the same engine query and widens string
// data, so both forms see the same stored values. Handles come from create or open and go back
// through close.
CMvXmlRegistry* Reg() { return RegistryAccess(false, false); }
}  // namespace

// Create and open share one engine operation; the true passed here is what lets it create the key.
// Only create reports a disposition, since open passes null for it.
LONG OsRegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD, LPSTR, DWORD, DWORD, void*, PHKEY result,
                       LPDWORD disposition) {
  CMvXmlRegistry* r = Reg();
  return r ? r->OpenKey(key, subKey, true, result, disposition) : ERROR_ACCESS_DENIED;
}

LONG OsRegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD, DWORD, PHKEY result) {
  CMvXmlRegistry* r = Reg();
  return r ? r->OpenKey(key, subKey, false, result, nullptr) : ERROR_ACCESS_DENIED;
}

LONG OsRegQueryValueExA(HKEY key, LPCSTR name, LPDWORD, LPDWORD type, BYTE* data, LPDWORD size) {
  CMvXmlRegistry* r = Reg();
  return r ? r->QueryValue(key, name, type, data, size) : ERROR_ACCESS_DENIED;
}

LONG OsRegSetValueExA(HKEY key, LPCSTR name, DWORD, DWORD type, const BYTE* data, DWORD size) {
  CMvXmlRegistry* r = Reg();
  return r ? r->SetValue(key, name, type, data, size) : ERROR_ACCESS_DENIED;
}

LONG OsRegDeleteValueA(HKEY key, LPCSTR name) {
  CMvXmlRegistry* r = Reg();
  return r ? r->DeleteValue(key, name) : ERROR_ACCESS_DENIED;
}

LONG OsRegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen, LPDWORD, LPSTR cls,
                     LPDWORD clsLen, ULONGLONG* lastWrite) {
  CMvXmlRegistry* r = Reg();
  return r ? r->EnumKey(key, index, name, nameLen, cls, clsLen, lastWrite) : ERROR_ACCESS_DENIED;
}

LONG OsRegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen, LPDWORD, LPDWORD type,
                     BYTE* data, LPDWORD size) {
  CMvXmlRegistry* r = Reg();
  return r ? r->EnumValue(key, index, name, nameLen, type, data, size) : ERROR_ACCESS_DENIED;
}

LONG OsRegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD clsLen, LPDWORD, LPDWORD subKeys,
                        LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                        LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityLen,
                        ULONGLONG* lastWrite) {
  CMvXmlRegistry* r = Reg();
  return r ? r->QueryInfoKey(key, cls, clsLen, subKeys, maxSubKeyLen, maxClassLen, values,
                             maxValueNameLen, maxValueLen, securityLen, lastWrite)
           : ERROR_ACCESS_DENIED;
}

LONG OsRegDeleteKeyExA(HKEY key, LPCSTR subKey, DWORD, DWORD) {
  CMvXmlRegistry* r = Reg();
  return r ? r->DeleteKey(key, subKey) : ERROR_ACCESS_DENIED;
}

LONG OsRegDeleteTreeA(HKEY key, LPCSTR subKey) {
  CMvXmlRegistry* r = Reg();
  return r ? r->DeleteTree(key, subKey) : ERROR_ACCESS_DENIED;
}

// Closing needs the registry object too, so it can fail with 5 like the other calls.
LONG OsRegCloseKey(HKEY key) {
  CMvXmlRegistry* r = Reg();
  return r ? r->CloseKey(key) : ERROR_ACCESS_DENIED;
}

// The handle is ignored because the flush applies to the whole registry object, not to one key.
// That is why OsWriteRegToFile can pass null.
LONG OsRegFlushKey(HKEY) {
  CMvXmlRegistry* r = Reg();
  return r ? r->Flush() : ERROR_ACCESS_DENIED;
}

LONG OsWriteRegToFile() { return OsRegFlushKey(nullptr); }

LONG OsRegCreateKeyExW(HKEY, const wchar_t*, DWORD, wchar_t*, DWORD, DWORD, void*, PHKEY, LPDWORD) {
  return ERROR_NOT_SUPPORTED;
}

LONG OsRegOpenKeyExW(HKEY, const wchar_t*, DWORD, DWORD, PHKEY) { return ERROR_NOT_SUPPORTED; }

// Unlike the wide create and open, this and the wide calls after it first ask for the registry
// object, so they return 5 when there is none.
LONG OsRegSetValueExW(HKEY, const wchar_t*, DWORD, DWORD, const BYTE*, DWORD) {
  return Reg() ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED;
}

LONG OsRegEnumKeyExW(HKEY, DWORD, wchar_t*, LPDWORD, LPDWORD, wchar_t*, LPDWORD, ULONGLONG*) {
  return Reg() ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED;
}

LONG OsRegEnumValueW(HKEY, DWORD, wchar_t*, LPDWORD, LPDWORD, LPDWORD, BYTE*, LPDWORD) {
  return Reg() ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED;
}

LONG OsRegQueryInfoKeyW(HKEY, wchar_t*, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD, LPDWORD,
                        LPDWORD, LPDWORD, LPDWORD, ULONGLONG*) {
  return Reg() ? ERROR_NOT_SUPPORTED : ERROR_ACCESS_DENIED;
}

// Wide value query. A string value is returned as wide characters, and its size is the size of
// that wide text, so that a wide caller can size its buffer from it.
LONG OsRegQueryValueExW(HKEY key, const wchar_t* name, LPDWORD, LPDWORD type, BYTE* data,
                        LPDWORD size) {
  CMvXmlRegistry* r = Reg();
  if (!r) return ERROR_ACCESS_DENIED;
  // A caller that passes size must pass type as well, because the code below reads *type to decide
  // whether the size counts wide characters.
  if (!name || (size && !type)) return ERROR_INVALID_PARAMETER;
  // The first call only measures. It returns -1 when a character of the name has no form in the
  // current locale.
  size_t n = wcstombs(nullptr, name, 0);
  if (n == static_cast<size_t>(-1)) return ERROR_INVALID_PARAMETER;
  std::string narrow(n, '\0');
  // The extra one lets the terminator be written over the string's own.
  wcstombs(narrow.data(), name, n + 1);
  if (!size) return r->QueryValue(key, narrow.c_str(), type, data, nullptr);
  // Without a buffer this is a size query. A buffer with a size of 0 is refused instead of being
  // taken for one.
  if (*size == 0 || !data) {
    if (data) return ERROR_INVALID_PARAMETER;
    LONG rc = r->QueryValue(key, narrow.c_str(), type, nullptr, size);
    // With a 4-byte wchar_t, a narrow text of 4 bytes is reported as 16.
    if (rc == ERROR_SUCCESS && *type == REG_SZ) *size *= sizeof(wchar_t);
    return rc;
  }
  // As many bytes as the caller's buffer are enough: widening never shrinks a text, so a value too
  // long for this copy would not fit the caller's buffer either.
  std::vector<BYTE> tmp(*size, 0);
  // After a failed query the caller finds zeros here, not old content.
  memset(data, 0, *size);
  // Kept apart from *size, which must still hold the caller's capacity for the checks below.
  DWORD got = *size;
  LONG rc = r->QueryValue(key, narrow.c_str(), type, tmp.data(), &got);
  if (*type == REG_SZ) {
    // Every narrow byte is counted as one wide character, the same rule as in the size query. A
    // text of 4 bytes needs 16 with a 4-byte wchar_t, so a buffer of 8 gets ERROR_MORE_DATA and
    // *size becomes 16.
    DWORD need = got * static_cast<DWORD>(sizeof(wchar_t));
    if (rc == ERROR_SUCCESS && need > *size) rc = ERROR_MORE_DATA;
    if (rc == ERROR_SUCCESS) {
      std::wstring wide(got, L'\0');
      // A character of several bytes yields a single wide one, so the result may be shorter than
      // got; the rest of wide stays zero.
      size_t w = mbstowcs(wide.data(), reinterpret_cast<const char*>(tmp.data()), got);
      if (w == static_cast<size_t>(-1)) {
        // Not a valid multibyte text in this locale: widen byte by byte.
        for (DWORD i = 0; i < got; ++i) wide[i] = static_cast<wchar_t>(tmp[i]);
      }
      // need has been checked against the capacity above, and wide holds exactly that many bytes.
      memcpy(data, wide.data(), need);
    }
    *size = need;
    return rc;
  }
  // Data that is not text is copied unwidened, so its size is reported in plain bytes. The copy
  // never exceeds the caller's capacity.
  if (rc == ERROR_SUCCESS && *type != REG_EXPAND_SZ && !(*type >= 6 && *type <= 10))
    memcpy(data, tmp.data(), got < *size ? got : *size);
  *size = got;
  return rc;
}
