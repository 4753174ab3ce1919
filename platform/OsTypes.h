// Win32-style scalar types and constants shared by the whole platform layer and its callers.
// The layer models the Win32 API on POSIX; these names keep the callers' code in that model.
#pragma once

#include <cstdint>

typedef uint32_t DWORD;
typedef int32_t BOOL;
typedef int32_t LONG;
typedef uint32_t ULONG;
typedef uint8_t BYTE;
typedef uint16_t WORD;
typedef uint64_t ULONGLONG;
typedef int64_t LONGLONG;
typedef void* PVOID;
typedef void* LPVOID;
typedef const void* LPCVOID;
typedef char* LPSTR;
typedef const char* LPCSTR;
typedef const char* LPCTSTR;
typedef DWORD* LPDWORD;
typedef LONG* LPLONG;
typedef void* HANDLE;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

constexpr DWORD OS_INFINITE = 0xFFFFFFFFu;
constexpr DWORD OS_WAIT_OBJECT_0 = 0;
constexpr DWORD OS_WAIT_TIMEOUT = 258;
constexpr DWORD OS_WAIT_FAILED = 0xFFFFFFFFu;

// Microsoft x64 calling convention, used by thread procedures and by every call that crosses
// into or out of the kernel image.
#if defined(__x86_64__)
#define MV_MSABI __attribute__((ms_abi))
#else
#define MV_MSABI
#endif
