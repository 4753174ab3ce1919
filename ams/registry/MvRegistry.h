// The Win32-like registry API of the system: key handles, typed values and Win32 error codes on
// top of the one XML-file registry object of the process (CMvXmlRegistry), plus the process-wide
// lifecycle functions that create, re-create and destroy that object.
#pragma once

#include <cstdint>
#include <cwchar>
#include <string>

#include "platform/OsTypes.h"

typedef void* HKEY;
typedef HKEY* PHKEY;

// The predefined roots: sign-extended 32-bit Win32 values.
#define MV_PREDEFINED_HKEY(v) ((HKEY)(intptr_t)(int32_t)(v))
#define HKEY_CLASSES_ROOT MV_PREDEFINED_HKEY(0x80000000)
#define HKEY_CURRENT_USER MV_PREDEFINED_HKEY(0x80000001)
#define HKEY_LOCAL_MACHINE MV_PREDEFINED_HKEY(0x80000002)
#define HKEY_USERS MV_PREDEFINED_HKEY(0x80000003)
#define HKEY_PERFORMANCE_DATA MV_PREDEFINED_HKEY(0x80000004)
#define HKEY_PERFORMANCE_TEXT MV_PREDEFINED_HKEY(0x80000050)
#define HKEY_PERFORMANCE_NLSTEXT MV_PREDEFINED_HKEY(0x80000060)

// Value types (Win32 numbers).
#ifndef REG_NONE
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11
#endif

// Dispositions of OsRegCreateKeyExA.
#ifndef REG_CREATED_NEW_KEY
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2
#endif

// Access masks (accepted and ignored).
#ifndef KEY_READ
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F
#endif

// Win32 error codes that the registry functions return.
#ifndef ERROR_SUCCESS
#define ERROR_SUCCESS 0
#endif
#ifndef ERROR_FILE_NOT_FOUND
#define ERROR_FILE_NOT_FOUND 2
#endif
#ifndef ERROR_ACCESS_DENIED
#define ERROR_ACCESS_DENIED 5
#endif
#ifndef ERROR_OUTOFMEMORY
#define ERROR_OUTOFMEMORY 14
#endif
#ifndef ERROR_WRITE_FAULT
#define ERROR_WRITE_FAULT 29
#endif
#ifndef ERROR_NOT_SUPPORTED
#define ERROR_NOT_SUPPORTED 50
#endif
#ifndef ERROR_INVALID_PARAMETER
#define ERROR_INVALID_PARAMETER 87
#endif
#ifndef ERROR_MORE_DATA
#define ERROR_MORE_DATA 234
#endif
#ifndef ERROR_NO_MORE_ITEMS
#define ERROR_NO_MORE_ITEMS 259
#endif
#ifndef ERROR_NOT_FOUND
#define ERROR_NOT_FOUND 1168
#endif

class CMvXmlRegistry;

// Process-wide lifecycle.
bool RegistryInit(const char* xml);
bool RegistryInit();
void RegistryDestroy();
CMvXmlRegistry* RegistryEnableWriteAccess();
bool RegistryReInit();
// Moves the registry file, its companions and the default directories to `dir` for every
// registry object created afterwards; null or empty restores the built-in directory.
bool RegistrySetRootDir(const char* dir);
bool RegistrySetDefaultDriverAutoLoadDir(const char* dir);
bool RegistryGetXml(std::string& out);
bool RegistryGetRootDir(std::string& out);

// Key functions. Last-write times are _FILETIME counts and always 0 here.
LONG OsRegCreateKeyExA(HKEY key, LPCSTR subKey, DWORD reserved, LPSTR cls, DWORD options,
                       DWORD access, void* security, PHKEY result, LPDWORD disposition);
LONG OsRegOpenKeyExA(HKEY key, LPCSTR subKey, DWORD options, DWORD access, PHKEY result);
LONG OsRegQueryValueExA(HKEY key, LPCSTR name, LPDWORD reserved, LPDWORD type, BYTE* data,
                        LPDWORD size);
LONG OsRegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE* data,
                      DWORD size);
LONG OsRegDeleteValueA(HKEY key, LPCSTR name);
LONG OsRegEnumKeyExA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen, LPDWORD reserved,
                     LPSTR cls, LPDWORD clsLen, ULONGLONG* lastWrite);
LONG OsRegEnumValueA(HKEY key, DWORD index, LPSTR name, LPDWORD nameLen, LPDWORD reserved,
                     LPDWORD type, BYTE* data, LPDWORD size);
LONG OsRegQueryInfoKeyA(HKEY key, LPSTR cls, LPDWORD clsLen, LPDWORD reserved, LPDWORD subKeys,
                        LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                        LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityLen,
                        ULONGLONG* lastWrite);
LONG OsRegDeleteKeyExA(HKEY key, LPCSTR subKey, DWORD access, DWORD reserved);
LONG OsRegDeleteTreeA(HKEY key, LPCSTR subKey);
LONG OsRegCloseKey(HKEY key);
LONG OsRegFlushKey(HKEY key);
LONG OsWriteRegToFile();

// Wide forms: only the value query works.
LONG OsRegCreateKeyExW(HKEY key, const wchar_t* subKey, DWORD reserved, wchar_t* cls, DWORD options,
                       DWORD access, void* security, PHKEY result, LPDWORD disposition);
LONG OsRegOpenKeyExW(HKEY key, const wchar_t* subKey, DWORD options, DWORD access, PHKEY result);
LONG OsRegQueryValueExW(HKEY key, const wchar_t* name, LPDWORD reserved, LPDWORD type, BYTE* data,
                        LPDWORD size);
LONG OsRegSetValueExW(HKEY key, const wchar_t* name, DWORD reserved, DWORD type, const BYTE* data,
                      DWORD size);
LONG OsRegEnumKeyExW(HKEY key, DWORD index, wchar_t* name, LPDWORD nameLen, LPDWORD reserved,
                     wchar_t* cls, LPDWORD clsLen, ULONGLONG* lastWrite);
LONG OsRegEnumValueW(HKEY key, DWORD index, wchar_t* name, LPDWORD nameLen, LPDWORD reserved,
                     LPDWORD type, BYTE* data, LPDWORD size);
LONG OsRegQueryInfoKeyW(HKEY key, wchar_t* cls, LPDWORD clsLen, LPDWORD reserved, LPDWORD subKeys,
                        LPDWORD maxSubKeyLen, LPDWORD maxClassLen, LPDWORD values,
                        LPDWORD maxValueNameLen, LPDWORD maxValueLen, LPDWORD securityLen,
                        ULONGLONG* lastWrite);
