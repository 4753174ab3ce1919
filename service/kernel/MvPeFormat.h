// The PE/COFF structures the loader reads, laid out as the published PE format names them, and
// bounds-checked readers over a byte buffer. Every structure is read by copy (never through a
// cast pointer), so unaligned or truncated input cannot fault.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#pragma pack(push, 1)
struct IMAGE_DOS_HEADER {
  uint16_t e_magic;  // "MZ"
  uint8_t e_rest[58];
  int32_t e_lfanew;
};
struct IMAGE_FILE_HEADER {
  uint16_t Machine;
  uint16_t NumberOfSections;
  uint32_t TimeDateStamp;
  uint32_t PointerToSymbolTable;
  uint32_t NumberOfSymbols;
  uint16_t SizeOfOptionalHeader;
  uint16_t Characteristics;
};
struct IMAGE_DATA_DIRECTORY {
  uint32_t VirtualAddress;
  uint32_t Size;
};
struct IMAGE_OPTIONAL_HEADER64 {
  uint16_t Magic;
  uint8_t MajorLinkerVersion;
  uint8_t MinorLinkerVersion;
  uint32_t SizeOfCode;
  uint32_t SizeOfInitializedData;
  uint32_t SizeOfUninitializedData;
  uint32_t AddressOfEntryPoint;
  uint32_t BaseOfCode;
  uint64_t ImageBase;
  uint32_t SectionAlignment;
  uint32_t FileAlignment;
  uint16_t OsVersion[2];
  uint16_t ImageVersion[2];
  uint16_t SubsystemVersion[2];
  uint32_t Win32VersionValue;
  uint32_t SizeOfImage;
  uint32_t SizeOfHeaders;
  uint32_t CheckSum;
  uint16_t Subsystem;
  uint16_t DllCharacteristics;
  uint64_t SizeOfStackReserve;
  uint64_t SizeOfStackCommit;
  uint64_t SizeOfHeapReserve;
  uint64_t SizeOfHeapCommit;
  uint32_t LoaderFlags;
  uint32_t NumberOfRvaAndSizes;
  IMAGE_DATA_DIRECTORY DataDirectory[16];
};
struct IMAGE_NT_HEADERS64 {
  uint32_t Signature;  // "PE\0\0"
  IMAGE_FILE_HEADER FileHeader;
  IMAGE_OPTIONAL_HEADER64 OptionalHeader;
};
struct IMAGE_SECTION_HEADER {
  uint8_t Name[8];
  uint32_t VirtualSize;
  uint32_t VirtualAddress;
  uint32_t SizeOfRawData;
  uint32_t PointerToRawData;
  uint32_t PointerToRelocations;
  uint32_t PointerToLinenumbers;
  uint16_t NumberOfRelocations;
  uint16_t NumberOfLinenumbers;
  uint32_t Characteristics;
};
struct IMAGE_EXPORT_DIRECTORY {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Name;
  uint32_t Base;
  uint32_t NumberOfFunctions;
  uint32_t NumberOfNames;
  uint32_t AddressOfFunctions;
  uint32_t AddressOfNames;
  uint32_t AddressOfNameOrdinals;
};
struct IMAGE_IMPORT_DESCRIPTOR {
  uint32_t OriginalFirstThunk;
  uint32_t TimeDateStamp;
  uint32_t ForwarderChain;
  uint32_t Name;
  uint32_t FirstThunk;
};
struct IMAGE_BASE_RELOCATION {
  uint32_t VirtualAddress;
  uint32_t SizeOfBlock;
};
struct IMAGE_RESOURCE_DIRECTORY {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint16_t NumberOfNamedEntries;
  uint16_t NumberOfIdEntries;
};
struct IMAGE_RESOURCE_DIRECTORY_ENTRY {
  uint32_t Name;
  uint32_t OffsetToData;
};
struct IMAGE_RESOURCE_DATA_ENTRY {
  uint32_t OffsetToData;
  uint32_t Size;
  uint32_t CodePage;
  uint32_t Reserved;
};
struct IMAGE_DEBUG_DIRECTORY {
  uint32_t Characteristics;
  uint32_t TimeDateStamp;
  uint16_t MajorVersion;
  uint16_t MinorVersion;
  uint32_t Type;  // 2: CodeView
  uint32_t SizeOfData;
  uint32_t AddressOfRawData;
  uint32_t PointerToRawData;
};
// A CodeView record of the PDB 7.0 form ("RSDS"), as a debug directory entry points to it.
struct MDCVInfoPDB70 {
  uint32_t cv_signature;  // 0x53445352, "RSDS"
  uint8_t signature[16];  // GUID of the PDB
  uint32_t age;
  uint8_t pdb_file_name[1];  // NUL-terminated, the record goes on
};
struct VS_FIXEDFILEINFO {
  uint32_t dwSignature;  // 0xFEEF04BD
  uint32_t dwStrucVersion;
  uint32_t dwFileVersionMS;
  uint32_t dwFileVersionLS;
  uint32_t dwProductVersionMS;
  uint32_t dwProductVersionLS;
  uint32_t dwFileFlagsMask;
  uint32_t dwFileFlags;
  uint32_t dwFileOS;
  uint32_t dwFileType;
  uint32_t dwFileSubtype;
  uint32_t dwFileDateMS;
  uint32_t dwFileDateLS;
};
#pragma pack(pop)

static_assert(sizeof(IMAGE_DOS_HEADER) == 64);
static_assert(sizeof(IMAGE_NT_HEADERS64) == 264);
static_assert(offsetof(IMAGE_NT_HEADERS64, OptionalHeader.CheckSum) == 88);
static_assert(offsetof(IMAGE_NT_HEADERS64, OptionalHeader.DataDirectory) == 136);
static_assert(sizeof(IMAGE_SECTION_HEADER) == 40);
static_assert(sizeof(IMAGE_EXPORT_DIRECTORY) == 40);
static_assert(sizeof(IMAGE_IMPORT_DESCRIPTOR) == 20);
static_assert(sizeof(IMAGE_DEBUG_DIRECTORY) == 28);
static_assert(offsetof(MDCVInfoPDB70, pdb_file_name) == 24);
static_assert(sizeof(VS_FIXEDFILEINFO) == 52);

constexpr uint16_t IMAGE_DOS_SIGNATURE = 0x5A4D;
constexpr uint32_t IMAGE_NT_SIGNATURE = 0x00004550;
constexpr uint16_t IMAGE_FILE_MACHINE_AMD64 = 0x8664;
constexpr uint16_t IMAGE_NT_OPTIONAL_HDR32_MAGIC = 0x10B;
constexpr uint16_t IMAGE_NT_OPTIONAL_HDR64_MAGIC = 0x20B;
constexpr uint16_t IMAGE_FILE_DLL = 0x2000;
constexpr int IMAGE_DIRECTORY_ENTRY_EXPORT = 0;
constexpr int IMAGE_DIRECTORY_ENTRY_IMPORT = 1;
constexpr int IMAGE_DIRECTORY_ENTRY_RESOURCE = 2;
constexpr int IMAGE_DIRECTORY_ENTRY_SECURITY = 4;
constexpr int IMAGE_DIRECTORY_ENTRY_BASERELOC = 5;
constexpr int IMAGE_DIRECTORY_ENTRY_DEBUG = 6;
constexpr uint32_t IMAGE_DEBUG_TYPE_CODEVIEW = 2;
constexpr uint16_t IMAGE_SUBSYSTEM_WINDOWS_CUI = 3;
constexpr uint32_t kPeNtHeaders32Size = 248;
constexpr uint32_t kPeNtHeaders64Size = 264;
constexpr uint32_t kPeCheckSumOffset = 88;        // from e_lfanew
constexpr uint32_t kPeSecurityDir32Offset = 152;  // from e_lfanew, PE32
constexpr uint32_t kPeSecurityDir64Offset = 168;  // from e_lfanew, PE32+
constexpr uint32_t kVsFixedFileInfoSignature = 0xFEEF04BD;

// True when [offset, offset + length) lies inside a buffer of `size` bytes (no overflow).
inline bool PeInBounds(uint64_t size, uint64_t offset, uint64_t length) {
  return offset <= size && length <= size - offset;
}

// Copies a T from data + offset when it lies inside the buffer.
template <typename T>
bool PeRead(const uint8_t* data, uint64_t size, uint64_t offset, T& out) {
  if (!data || !PeInBounds(size, offset, sizeof(T))) return false;
  std::memcpy(&out, data + offset, sizeof(T));
  return true;
}

// Length of the NUL-terminated text at data + offset, or -1 when it does not end inside.
inline int64_t PeTextLength(const uint8_t* data, uint64_t size, uint64_t offset) {
  if (!data || offset >= size) return -1;
  const void* nul = std::memchr(data + offset, 0, size - offset);
  return nul ? static_cast<const uint8_t*>(nul) - (data + offset) : -1;
}
