// The loader's helper layer on C streams, the C heap and the platform's code blocks.
#include "service/kernel/MvLdrHlp.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>

#include "platform/OsUserCodeBlock.h"
#include "platform/OsUserSysCall.h"

namespace MvLdrHlp {

namespace {
// A size of 0 still asks for one byte, so a null result means that memory ran out, even for an
// empty file.
void* Zeroed(size_t size) { return calloc(size ? size : 1, 1); }

// vsnprintf returns the full length the text would have had, which is how a cut is noticed. The
// caller that started ap also ends it.
void PrintBounded(const char* format, va_list ap) {
  char text[256];
  int n = vsnprintf(text, sizeof text, format, ap);
  if (n < 0) return;
  // A text of 255 characters fits with its terminating zero and is printed whole; one of 256 shows
  // its first 255 and the notice. The text is passed as data, so percent signs in it are not read
  // as formats.
  if (n < static_cast<int>(sizeof text))
    fputs(text, stdout);
  else
    printf("%s - Message truncated to 255 characters.", text);
  fflush(stdout);
}
}  // namespace

void* AllocateRamImage(size_t size) { return Zeroed(size); }
// free takes null, and CreateRamImageFromFile relies on that after a failed allocation.
bool FreeRamImage(void* p) {
  free(p);
  return true;
}
// Pair this with FreeModuleCodeAndData, not with free as for the images and stacks.
void* AllocateModuleCodeAndData(size_t size) { return OsUserCodeBlockAlloc(size); }
bool FreeModuleCodeAndData(void* p) {
  OsUserCodeBlockFree(p);
  return true;
}
bool AllowModuleExecution(void* p) { return OsUserCodeBlockMakeExecutable(p); }
void* ReserveModuleStack(size_t size) { return Zeroed(size); }
bool FreeModuleStack(void* p) {
  free(p);
  return true;
}

// The size is found by seeking to the end, and it is set only on success.
uint32_t OsFileGetSize(const char* path, uint64_t& size) {
  FILE* f = path ? OsSys::fopen(path, "rb") : nullptr;
  if (!f) return MVLDR_STATUS_NOT_FOUND;
  bool ok = fseeko(f, 0, SEEK_END) == 0;
  off_t end = ok ? ftello(f) : -1;
  ok = ok && end >= 0 && fseeko(f, 0, SEEK_SET) == 0;
  // fclose stands first in the expression so that it runs even when an earlier step failed.
  ok = (fclose(f) == 0) && ok;
  if (!ok) return MVLDR_STATUS_UNSUCCESSFUL;
  size = static_cast<uint64_t>(end);
  return MVLDR_STATUS_SUCCESS;
}

// Modes without a case, such as the 17 that CreateRamImageFromFile passes, open for binary
// reading. A failed open, whatever its cause, gives the not-found status and a null handle.
uint32_t OsFileOpen(const char* path, int mode, FileHandle& handle) {
  handle = nullptr;
  const char* m = "rb";
  switch (mode) {
    case 1: m = "r"; break;
    case 2: m = "w"; break;
    case 18: m = "wb"; break;
    case 19: m = "r+"; break;
    default: break;
  }
  FILE* f = path ? OsSys::fopen(path, m) : nullptr;
  if (!f) return MVLDR_STATUS_NOT_FOUND;
  handle = f;
  return MVLDR_STATUS_SUCCESS;
}

uint32_t OsFileClose(FileHandle handle) {
  if (!handle) return MVLDR_STATUS_UNSUCCESSFUL;
  return fclose(static_cast<FILE*>(handle)) == 0 ? MVLDR_STATUS_SUCCESS : MVLDR_STATUS_UNSUCCESSFUL;
}

// A short read still counts as success here; the caller has to compare read with the length it
// asked for.
uint32_t OsFileRead(FileHandle handle, void* buffer, size_t length, size_t& read) {
  read = 0;
  if (!handle) return MVLDR_STATUS_UNSUCCESSFUL;
  read = OsSys::fread(buffer, 1, length, static_cast<FILE*>(handle));
  return MVLDR_STATUS_SUCCESS;
}

// As with reading, a short write shows only in written, not in the status.
uint32_t OsFileWrite(FileHandle handle, const void* data, size_t length, size_t& written) {
  written = 0;
  if (!handle) return MVLDR_STATUS_UNSUCCESSFUL;
  written = OsSys::fwrite(data, 1, length, static_cast<FILE*>(handle));
  return MVLDR_STATUS_SUCCESS;
}

void OsDbgPrint(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PrintBounded(format, ap);
  va_end(ap);
}

int OsReportLog(int, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  PrintBounded(format, ap);
  va_end(ap);
  return 0;
}

bool MvGetModulePath(char*, uint32_t& size) {
  size = 0;
  return false;
}
bool MvGetBootPath(char*, uint32_t& size) {
  size = 0;
  return false;
}
bool MvGetModulePath(char*, int) { return false; }
bool MvGetBootPath(char*, int) { return false; }
bool OsVerifyDirectoryPath(const char*) { return false; }
bool OsGetTargetPath(char*, uint32_t) { return false; }

// x86 keeps its caches coherent, and the image runs in the driver, not here.
void CacheWritebackDataL1(void*, uint64_t) {}
void CacheInvalidateInstructionsL1(void*, uint64_t) {}

bool OsLoadLibrarySupported() { return false; }
void* OsLoadLibrary(const char*) { return nullptr; }
void* OsGetProcAddress(void*, const char*) { return nullptr; }
bool OsFreeLibrary(void*) { return false; }
bool OsGetModuleInformation(void*, void*, void*, uint32_t) { return false; }
uint32_t OsGetLastError() { return 0; }
void* MvLoadExternalModule(const char*) { return nullptr; }
void* MvGetExternalModuleAddr(void*) { return nullptr; }
bool MvFreeExternalModule(void*) { return false; }
void* MvFindProcOverride(void*, const char*) { return nullptr; }
void PostEvent(uint32_t, const char*, void*, uint32_t) {}
int FilterModuleLoadUnloadException(const char*, void*, void*) { return 1; }

}  // namespace MvLdrHlp
