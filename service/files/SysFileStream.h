// Small stream helpers of the file services: closing a stream after syncing its descriptor,
// flushing a stream through to the device, and handing written bytes on to the file.
#pragma once

#include <cstdio>

// Syncs the stream's descriptor, then closes the stream; the fclose result.
int os_fclose(FILE* stream);
// Flushes the stream, then its data to the device (fdatasync); true on success.
bool os_flush_file(FILE* stream);
// Hands what was just written to the stream on to its file, so that a write is answered only
// once its bytes are in the file and nothing is left in the buffer for a later close (or the
// process's exit) to write over newer content. On failure the buffered bytes are dropped, for
// the same reason; false then.
bool os_flush_written(FILE* stream);
// Case-insensitive compare of two texts (ASCII); null counts as empty.
bool str_iequal(const char* a, const char* b);
