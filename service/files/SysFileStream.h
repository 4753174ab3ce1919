// Small stream helpers of the file services: closing a stream after syncing its descriptor, and
// flushing a stream through to the device.
#pragma once

#include <cstdio>

// Syncs the stream's descriptor, then closes the stream; the fclose result.
int os_fclose(FILE* stream);
// Flushes the stream, then its data to the device (fdatasync); true on success.
bool os_flush_file(FILE* stream);
// Case-insensitive compare of two texts (ASCII); null counts as empty.
bool str_iequal(const char* a, const char* b);
