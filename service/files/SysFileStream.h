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
// The identity (device and inode) of the stream's file, taken while it is open; false when the
// stream has no descriptor or the query failed.
bool os_stream_identity(FILE* stream, unsigned long long& device, unsigned long long& inode);
// The identity of the file that `path` names (links followed); false when there is none.
bool os_path_identity(const char* path, unsigned long long& device, unsigned long long& inode);
// True when `path` names the file of the given identity.
bool os_path_has_identity(const char* path, unsigned long long device, unsigned long long inode);
// Case-insensitive compare of two texts (ASCII); null counts as empty.
bool str_iequal(const char* a, const char* b);
