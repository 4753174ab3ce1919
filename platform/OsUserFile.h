// The Win32-style file interface: files opened with OsUserCreateFile and the calls on their
// handles, device requests, file search, and the copy, move, delete and directory calls.
// Every path is normalised first (backslashes become slashes, runs of slashes fold to one);
// names of the form "\\.\NAME" open device nodes. A file handle holds an advisory flock lock that
// stands for the Win32 share mode. Calls return 1 or 0 and leave the reason in errno.
#pragma once

#include <sys/types.h>

#include <cstdint>

#include "platform/OsUserTime.h"
#include "platform/OsTypes.h"

// A file handle (a _OsUserFileHandle) or, for searches, a search handle. NULL and
// OS_USER_INVALID_FILE_HANDLE (-1) are invalid.
typedef void* OS_USER_FILE_HANDLE;
#define OS_USER_INVALID_FILE_HANDLE \
  (reinterpret_cast<OS_USER_FILE_HANDLE>(static_cast<intptr_t>(-1)))

// Access, share, disposition, attribute and move values of the Win32 model.
constexpr DWORD OS_GENERIC_READ = 0x80000000u;
constexpr DWORD OS_GENERIC_WRITE = 0x40000000u;
constexpr DWORD OS_FILE_SHARE_READ = 1;
constexpr DWORD OS_FILE_SHARE_WRITE = 2;
constexpr DWORD OS_CREATE_NEW = 1;
constexpr DWORD OS_CREATE_ALWAYS = 2;
constexpr DWORD OS_OPEN_EXISTING = 3;
constexpr DWORD OS_OPEN_ALWAYS = 4;
constexpr DWORD OS_TRUNCATE_EXISTING = 5;
constexpr DWORD OS_FILE_ATTRIBUTE_DIRECTORY = 16;
constexpr DWORD OS_FILE_ATTRIBUTE_NORMAL = 128;
constexpr DWORD OS_INVALID_FILE_ATTRIBUTES = 0xFFFFFFFFu;
constexpr DWORD OS_INVALID_SET_FILE_POINTER = 0xFFFFFFFFu;
constexpr DWORD OS_INVALID_FILE_SIZE = 0xFFFFFFFFu;
constexpr DWORD OS_FILE_BEGIN = 0;
constexpr DWORD OS_FILE_CURRENT = 1;
constexpr DWORD OS_FILE_END = 2;
constexpr DWORD OS_MOVEFILE_REPLACE_EXISTING = 1;

// The request of OsUserDeviceIoControl ('T' 1, read and written, 32 bytes).
constexpr unsigned long OS_USER_DEVICE_IOCTL = 0xC0205401ul;

// The records below are packed to the sizes of their Win32 models. Their _FILETIME fields lie
// at 4-byte offsets: read them by value (taking their address draws the packed-member warning).
struct __attribute__((packed)) OsUserDeviceIoRecord {
  uint32_t controlCode;
  uint32_t inputLength;
  uint32_t bytesReturned;  // 0 on the way in, set by the device
  uint32_t outputLength;
  uint64_t input;   // address of the input buffer
  uint64_t output;  // address of the output buffer
};

typedef struct __attribute__((packed)) _WIN32_FIND_DATAA {
  DWORD dwFileAttributes;
  _FILETIME ftCreationTime;
  _FILETIME ftLastAccessTime;
  _FILETIME ftLastWriteTime;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD dwReserved0;
  DWORD dwReserved1;
  char cFileName[260];
  char cAlternateFileName[14];
} WIN32_FIND_DATAA;

typedef struct __attribute__((packed)) _BY_HANDLE_FILE_INFORMATION {
  DWORD dwFileAttributes;
  _FILETIME ftCreationTime;
  _FILETIME ftLastAccessTime;
  _FILETIME ftLastWriteTime;
  DWORD dwVolumeSerialNumber;
  DWORD nFileSizeHigh;
  DWORD nFileSizeLow;
  DWORD nNumberOfLinks;
  DWORD nFileIndexHigh;
  DWORD nFileIndexLow;
} BY_HANDLE_FILE_INFORMATION;

static_assert(sizeof(OsUserDeviceIoRecord) == 32, "device request record is 32 bytes");
static_assert(sizeof(_WIN32_FIND_DATAA) == 318, "find record is 318 bytes");
static_assert(sizeof(_BY_HANDLE_FILE_INFORMATION) == 52, "file information record is 52 bytes");

// Opening and the calls on file handles.
OS_USER_FILE_HANDLE OsUserCreateFile(LPCSTR name, DWORD access, DWORD shareMode,
                                     PVOID securityAttributes, DWORD creationDisposition,
                                     DWORD flagsAndAttributes, OS_USER_FILE_HANDLE templateFile);
BOOL OsUserReadFile(OS_USER_FILE_HANDLE handle, LPVOID buffer, DWORD size, LPDWORD bytesRead,
                    PVOID overlapped);
BOOL OsUserWriteFile(OS_USER_FILE_HANDLE handle, LPCVOID data, DWORD size, LPDWORD bytesWritten,
                     PVOID overlapped);
BOOL OsUserCloseFile(OS_USER_FILE_HANDLE handle);
BOOL OsUserDeviceIoControl(OS_USER_FILE_HANDLE handle, DWORD code, LPVOID input, DWORD inputLength,
                           LPVOID output, DWORD outputLength, LPDWORD bytesReturned,
                           PVOID overlapped);
BOOL OsUserGetFileInformationByHandle(OS_USER_FILE_HANDLE handle,
                                      _BY_HANDLE_FILE_INFORMATION* info);
DWORD OsUserGetFileSize(OS_USER_FILE_HANDLE handle, LPDWORD sizeHigh);
DWORD OsUserSetFilePointer(OS_USER_FILE_HANDLE handle, LONG distanceLow, LPLONG distanceHigh,
                           DWORD method);
BOOL OsUserSetFilePointerEx(OS_USER_FILE_HANDLE handle, LONGLONG distance, LONGLONG* newPosition,
                            DWORD method);
BOOL OsUserSetEndOfFile(OS_USER_FILE_HANDLE handle);

// Calls on paths.
BOOL OsUserDeleteFile(LPCSTR path);
BOOL OsUserCreateDirectory(LPCSTR path, PVOID attributes);
BOOL OsUserRemoveDirectory(LPCSTR path);
int os_mkdir(const char* path, mode_t mode);
int os_rmdir(const char* path);
DWORD OsUserGetFileAttributes(LPCSTR path);
bool OsUserPathFileExists(LPCSTR path);
BOOL OsUserMoveFile(LPCSTR from, LPCSTR to, DWORD flags);
BOOL OsUserCopyFile(LPCSTR from, LPCSTR to, BOOL failIfExists);
LPSTR OsUserGetCurrentDirectory(DWORD size, LPSTR buffer);

// File search. A search handle is freed with OsUserFindClose, not OsUserCloseHandle.
OS_USER_FILE_HANDLE OsUserFindFirstFile(LPCSTR pattern, _WIN32_FIND_DATAA* findData);
BOOL OsUserFindNextFile(OS_USER_FILE_HANDLE handle, _WIN32_FIND_DATAA* findData);
BOOL OsUserFindClose(OS_USER_FILE_HANDLE handle);

// The directory under which "\\.\NAME" device names are opened: "/dev" unless a test points it
// elsewhere. NULL restores "/dev".
void OsUserSetDeviceRoot(const char* dir);
