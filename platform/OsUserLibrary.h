// Shared libraries loaded at run time (dlopen, dlsym, dlclose), and the seam for libraries that
// lie outside the system: a test maps a library's name to a file of its own before it is loaded.
#pragma once

#include <string>

// Sets the file that loading `name` opens instead of the name itself; null or empty removes the
// mapping.
void OsUserSetLibraryPath(const char* name, const char* path);
// Loads the library (lazy binding); null when it cannot be loaded.
void* OsUserLoadLibrary(const char* name);
void* OsUserGetProcAddress(void* library, const char* symbol);
void OsUserFreeLibrary(void* library);
