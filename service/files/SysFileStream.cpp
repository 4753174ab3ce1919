// Stream helpers of the file services (see SysFileStream.h).
#include "service/files/SysFileStream.h"

#include <stdio_ext.h>
#include <strings.h>
#include <unistd.h>

int os_fclose(FILE* stream) {
  if (stream == nullptr) return EOF;
  int fd = fileno(stream);
  // Buffered data reaches the descriptor before it is synced.
  fflush(stream);
  if (fd >= 0) fsync(fd);
  return fclose(stream);
}

bool os_flush_file(FILE* stream) {
  if (stream == nullptr || fflush(stream) != 0) return false;
  int fd = fileno(stream);
  return fd >= 0 && fdatasync(fd) == 0;
}

bool os_flush_written(FILE* stream) {
  if (stream == nullptr) return false;
  if (fflush(stream) == 0) return true;
  __fpurge(stream);
  return false;
}

bool str_iequal(const char* a, const char* b) { return strcasecmp(a ? a : "", b ? b : "") == 0; }
