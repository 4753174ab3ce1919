// The PE loader's only door to the platform (namespace MvLdrHlp): zero-filled memory for file
// images and modules, file access by C streams, the bounded debug print, directory providers and
// the hooks for native libraries and external modules. In this system every hook gives the
// fixed answer that keeps the loader on its own path: no native libraries, no directories, no
// external modules. Cache maintenance has nothing to do on this platform. Modules live in code
// blocks of their own, which become executable only for images that run in this process.
#pragma once

#include <cstddef>
#include <cstdint>

// Status codes of the loader (NT status form).
constexpr uint32_t MVLDR_STATUS_SUCCESS = 0x00000000;
constexpr uint32_t MVLDR_STATUS_UNSUCCESSFUL = 0xC0000001;
constexpr uint32_t MVLDR_STATUS_INFO_LENGTH_MISMATCH = 0xC0000004;
constexpr uint32_t MVLDR_STATUS_NO_MEMORY = 0xC0000017;
constexpr uint32_t MVLDR_STATUS_INVALID_IMAGE_FORMAT = 0xC000007B;
constexpr uint32_t MVLDR_STATUS_INSUFFICIENT_RESOURCES = 0xC00000A0;
constexpr uint32_t MVLDR_STATUS_FILE_CORRUPT = 0xC0000102;
constexpr uint32_t MVLDR_STATUS_DECRYPT_FAILED_1 = 0xC0000173;
constexpr uint32_t MVLDR_STATUS_CHECKSUM_MISMATCH = 0xC0000221;
constexpr uint32_t MVLDR_STATUS_NOT_FOUND = 0xC0000225;
constexpr uint32_t MVLDR_STATUS_DECRYPT_FAILED = 0xC0000293;
constexpr uint32_t MVLDR_STATUS_PATH_NOT_FOUND = 0xC00002F0;
constexpr uint32_t MVLDR_STATUS_NO_CERTIFICATE = 0xC0000385;
constexpr uint32_t MVLDR_STATUS_NO_CERTIFICATE_2 = 0xC0000424;
constexpr uint32_t MVLDR_STATUS_UNSIGNED_CERTIFICATE = 0xC0000428;
constexpr uint32_t MVLDR_STATUS_UNTRUSTED_CERTIFICATE = 0xC0000603;

namespace MvLdrHlp {

using FileHandle = void*;

void* AllocateRamImage(size_t size);
bool FreeRamImage(void* p);
void* AllocateModuleCodeAndData(size_t size);
bool FreeModuleCodeAndData(void* p);
// Lets the processor run a module allocated by AllocateModuleCodeAndData (an image mapped to run
// where it lies); false when the system refuses.
bool AllowModuleExecution(void* p);
void* ReserveModuleStack(size_t size);
bool FreeModuleStack(void* p);

uint32_t OsFileGetSize(const char* path, uint64_t& size);
// Modes: 1 "r", 2 "w", 18 "wb", 19 "r+", any other "rb".
uint32_t OsFileOpen(const char* path, int mode, FileHandle& handle);
uint32_t OsFileClose(FileHandle handle);
uint32_t OsFileRead(FileHandle handle, void* buffer, size_t length, size_t& read);
uint32_t OsFileWrite(FileHandle handle, const void* data, size_t length, size_t& written);

// Print to standard output, at most 255 characters of the formatted text.
void OsDbgPrint(const char* format, ...) __attribute__((format(printf, 1, 2)));
int OsReportLog(int level, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Directory providers: true when the buffer holds a directory prefix; in this system there is
// none (the size form reports 0).
bool MvGetModulePath(char* buffer, uint32_t& size);
bool MvGetBootPath(char* buffer, uint32_t& size);
bool MvGetModulePath(char* buffer, int length);
bool MvGetBootPath(char* buffer, int length);
bool OsVerifyDirectoryPath(const char* path);
bool OsGetTargetPath(char* buffer, uint32_t length);

void CacheWritebackDataL1(void* address, uint64_t length);
void CacheInvalidateInstructionsL1(void* address, uint64_t length);

bool OsLoadLibrarySupported();
void* OsLoadLibrary(const char* path);
void* OsGetProcAddress(void* module, const char* name);
bool OsFreeLibrary(void* module);
bool OsGetModuleInformation(void* process, void* module, void* info, uint32_t size);
uint32_t OsGetLastError();
void* MvLoadExternalModule(const char* name);
void* MvGetExternalModuleAddr(void* handle);
bool MvFreeExternalModule(void* handle);
void* MvFindProcOverride(void* module, const char* name);
void PostEvent(uint32_t eventId, const char* name, void* base, uint32_t size);
// Exception filter for module load and unload: 1 (handle the exception).
int FilterModuleLoadUnloadException(const char* name, void* exceptionInfo, void* context);

}  // namespace MvLdrHlp
