// The daemon's registry-path layer: configured directories by kind (EMorvRegPathType), with
// their fallback values, suffixes and trailing "/", the version key name, placeholder expansion
// ("%MV_TARGETPATH%" and its kin) and the environment block built from the placeholders.
#pragma once

#include <cstdint>

// Directory kinds, passed as 32-bit numbers.
enum EMorvRegPathType : uint32_t {
  eMorvRegInstallPath = 0,
  eMorvRegConfigPath = 1,
  eMorvRegCustomConfigPath = 2,
  eMorvRegTargetPath = 3,
  eMorvRegSystemPath = 4,
  eMorvRegBootPath = 5,
  eMorvRegPlcBootPath = 6,
  eMorvRegRepositoryPath = 7,
  eMorvRegSysCtrlPath = 8,
  eMorvRegLogViewerPath = 9,
  eMorvRegResourcePath = 10,
  eMorvRegDriverPath = 11,
  eMorvRegDriverAutoInstallPath = 12,
  eMorvRegDriverAutoLoadPath = 13,
  eMorvRegUserPath = 14,
  eMorvRegCurrentProject = 15,
  eMorvRegBootDataPath = 16,
  eMorvRegDataPath = 17,
  eMorvRegUmRuntimePath = 19,
  eMorvRegAmsUnixSocketPath = 20,
  eMorvRegCoreDumpPath = 21,
  eMorvRegKexInstallPath = 22,
};

// Results of the path functions.
enum : int {
  eMorvRegPathOk = 0,
  eMorvRegPathShortBuffer = 1,  // size holds the size needed, the buffer an empty string
  eMorvRegPathBadBuffer = 2,    // buffer and size disagree, or the system key cannot be opened
  eMorvRegPathNoVersionKey = 3,
  eMorvRegPathNotFound = 4,
  eMorvRegPathUnsupported = 5,
};

// Reads the directory of `kind` into buf (capacity `size`, NUL included). A null buffer with
// size 0 asks for the size. The bool is ignored.
int MorvRegReadPath(char* buf, unsigned long& size, EMorvRegPathType kind, bool, unsigned index);
// Writes the directory of kind 5, 10, 15 (version key) or 14 (system key).
int MorvRegWritePath(const char* path, EMorvRegPathType kind, bool, unsigned index);
// The version key name followed by `suffix` (may be null). 0, 234 (size then holds the size
// needed), or the error of opening the product key or reading "CurrentVersion".
long MorvRegPath(char* buf, unsigned long& size, const char* suffix);
long MorvRegCurrentVersionKeyNameEx(char* buf, unsigned long& size, const char* suffix);
// Replaces the path placeholders of `text`; 0, or 234 with the size needed.
long MorvRegExpandEnvironmentStringsEx(const char* text, char* out, unsigned long& size, bool flag);
// "NAME=path" entries of the placeholders, NUL-separated, ending with two NULs.
char* MorvGetEnvironmentStringsEx(int mode, bool flag, unsigned long& size);
bool MorvFreeEnvironmentStringsEx(const char* block);
