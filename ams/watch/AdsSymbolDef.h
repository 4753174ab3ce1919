// Records of the symbol and watch server: the wire records of a symbol table (header, symbol
// entries, data-type entries) that a producer downloads and clients upload, the in-memory table
// block built from them (MvAdsSymbolData), the symbol records that carry the static handles, and
// the dynamic entries that back dynamic handles. Also the index groups the server serves and the
// check that every downloaded entry lies inside its table before anything reads it.
#pragma once

#include <cstddef>
#include <cstdint>

// Index groups of the symbol and watch server.
constexpr uint32_t ADSIGRP_SYM_HNDBYNAME = 0xF003;
constexpr uint32_t ADSIGRP_SYM_VALBYNAME = 0xF004;
constexpr uint32_t ADSIGRP_SYM_VALBYHND = 0xF005;
constexpr uint32_t ADSIGRP_SYM_RELEASEHND = 0xF006;
constexpr uint32_t ADSIGRP_SYM_INFOBYNAME = 0xF007;
constexpr uint32_t ADSIGRP_SYM_VERSION = 0xF008;
constexpr uint32_t ADSIGRP_SYM_INFOBYNAMEEX = 0xF009;
constexpr uint32_t ADSIGRP_SYM_UPLOAD = 0xF00B;
constexpr uint32_t ADSIGRP_SYM_UPLOADINFO = 0xF00C;
constexpr uint32_t ADSIGRP_SYM_DOWNLOAD = 0xF00D;
constexpr uint32_t ADSIGRP_SYM_DT_UPLOAD = 0xF00E;
constexpr uint32_t ADSIGRP_SYM_UPLOADINFO2 = 0xF00F;
constexpr uint32_t ADSIGRP_SYM_DT_INFOBYNAMEEX = 0xF011;
constexpr uint32_t ADSIGRP_SYM_ADDRBYHND = 0xF012;
constexpr uint32_t ADSIGRP_SYM_0xF013 = 0xF013;
constexpr uint32_t ADSIGRP_SYM_DEREF_POINTER = 0xF014;
constexpr uint32_t ADSIGRP_SYM_0xF015 = 0xF015;
constexpr uint32_t ADSIGRP_SYM_DEREF_REFERENCE = 0xF016;
constexpr uint32_t ADSIGRP_SUMUP_READ = 0xF080;
constexpr uint32_t ADSIGRP_SUMUP_WRITE = 0xF081;
constexpr uint32_t ADSIGRP_SUMUP_READWRITE = 0xF082;
constexpr uint32_t ADSIGRP_SUMUP_READEX = 0xF083;
constexpr uint32_t ADSIGRP_SUMUP_READEX2 = 0xF084;
constexpr uint32_t ADSIGRP_HAS_NOTIFICATIONS = 0xF090;

// Handle bits: version in bits 24-31, bit 23 marks a dynamic handle, the rest is the number.
constexpr uint32_t ADS_HANDLE_DYNAMIC = 0x800000;
constexpr uint32_t ADS_HANDLE_NUMBER_MASK = 0x7FFFFF;
// Most dynamic entries the handle scheme can number.
constexpr uint32_t ADS_MAX_DYN_SYMBOLS = 0x800000;
// Pool slots of dynamic entries (slot 0 lies in the table block).
constexpr int ADS_DYN_POOL_SLOTS = 8;
// Invoke id of the server's own requests to the router's memory service.
constexpr uint32_t ADS_POOL_INVOKE_ID = 0xFE0000;

// Symbol entry flags.
constexpr uint32_t ADSSYMBOLFLAG_BITVALUE = 0x02;
constexpr uint32_t ADSSYMBOLFLAG_REFERENCE = 0x04;
constexpr uint32_t ADSSYMBOLFLAG_TYPEGUID = 0x08;
constexpr uint32_t ADSSYMBOLFLAG_READONLY = 0x20;
// Data-type entry flags.
constexpr uint32_t ADSDATATYPEFLAG_DATATYPE = 0x01;
constexpr uint32_t ADSDATATYPEFLAG_DATAITEM = 0x02;
constexpr uint32_t ADSDATATYPEFLAG_REFERENCE = 0x04;
constexpr uint32_t ADSDATATYPEFLAG_BITVALUES = 0x20;
constexpr uint32_t ADSDATATYPEFLAG_TYPEGUID = 0x80;

#pragma pack(push, 1)

struct AdsSymbolUpAndDownloadHeader2 {
  uint32_t nSymbols;
  uint32_t nSymSize;
  uint32_t nDatatypes;
  uint32_t nDatatypeSize;
  uint32_t nMaxDynSymbols;
  uint32_t nUsedDynSymbols;  // download: online-change flag; 0xF00F answer: entries in use
};

// One symbol; name, type name and comment follow, each NUL-terminated, then a GUID with flag 0x08.
struct AdsSymbolEntry {
  uint32_t entryLength;  // walked by its low 16 bits
  uint32_t iGroup;
  uint32_t iOffs;
  uint32_t size;
  uint32_t dataType;
  uint32_t flags;
  uint16_t nameLength;
  uint16_t typeLength;
  uint16_t commentLength;
};

struct AdsDatatypeArrayInfo {
  uint32_t lBound;
  uint32_t elements;
};

// One data type; name, type name and comment follow (NUL-terminated), then the array infos, the
// sub-items (each a whole entry), then a GUID with flag 0x80.
struct AdsDatatypeEntry {
  uint32_t entryLength;
  uint32_t version;
  uint32_t hashValue;
  uint32_t typeHashValue;
  uint32_t size;
  uint32_t offs;
  uint32_t dataType;
  uint32_t flags;
  uint16_t nameLength;
  uint16_t typeLength;
  uint16_t commentLength;
  uint16_t arrayDim;
  uint16_t subItems;
};

#pragma pack(pop)

static_assert(sizeof(AdsSymbolUpAndDownloadHeader2) == 24);
static_assert(sizeof(AdsSymbolEntry) == 30);
static_assert(sizeof(AdsDatatypeArrayInfo) == 8);
static_assert(sizeof(AdsDatatypeEntry) == 42);

// Text fields of the records (valid only for entries that passed the table check).
inline const char* AdsSymbolName(const AdsSymbolEntry* e) {
  return reinterpret_cast<const char*>(e) + sizeof(AdsSymbolEntry);
}
inline const char* AdsSymbolType(const AdsSymbolEntry* e) {
  return AdsSymbolName(e) + e->nameLength + 1;
}
inline const char* AdsSymbolComment(const AdsSymbolEntry* e) {
  return AdsSymbolType(e) + e->typeLength + 1;
}
inline const char* AdsDatatypeName(const AdsDatatypeEntry* e) {
  return reinterpret_cast<const char*>(e) + sizeof(AdsDatatypeEntry);
}
inline const char* AdsDatatypeType(const AdsDatatypeEntry* e) {
  return AdsDatatypeName(e) + e->nameLength + 1;
}
inline const char* AdsDatatypeComment(const AdsDatatypeEntry* e) {
  return AdsDatatypeType(e) + e->typeLength + 1;
}
inline const AdsDatatypeArrayInfo* AdsDatatypeArray(const AdsDatatypeEntry* e) {
  return reinterpret_cast<const AdsDatatypeArrayInfo*>(AdsDatatypeComment(e) + e->commentLength +
                                                       1);
}
// The first sub-item; each next one starts entryLength bytes further.
inline const AdsDatatypeEntry* AdsDatatypeFirstSubItem(const AdsDatatypeEntry* e) {
  return reinterpret_cast<const AdsDatatypeEntry*>(AdsDatatypeArray(e) + e->arrayDim);
}

// Links of the intrusive circular lists of dynamic entries; a list head is a bare link.
struct AdsDynLink {
  AdsDynLink* next;
  AdsDynLink* prev;
};

struct AdsSymbolArrayEntry;

// A dynamic entry (96 bytes; a pool of n entries is followed by n pointers to them). A
// dereference step is itself a dynamic entry, chained through pNextStep.
struct AdsDynSymbolArrayEntry {
  AdsDynLink link;  // first member: a link pointer is the entry pointer
  uint32_t handle;
  void* pData;  // cached data address
  uint32_t iGroup;
  uint32_t iOffs;
  uint32_t size;
  uint32_t nameLength;
  uint32_t refCount;
  AdsSymbolArrayEntry* pSymbol;  // none while inactive
  const AdsDatatypeEntry* pDatatype;
  uint32_t ovElements;
  uint32_t ovElementSize;
  uint32_t memberMultiplier;
  uint32_t memberIndex;
  AdsDynSymbolArrayEntry* pNextStep;
};
static_assert(sizeof(AdsDynSymbolArrayEntry) == 96);

// A symbol record and a handle-table record.
struct AdsSymbolArrayEntry {
  const AdsSymbolEntry* pEntry;
  uint32_t handle;
  void* pData;         // cached data address
  AdsDynLink dynList;  // dynamic entries made from this symbol
};

// The pointer array element of the data-type table.
typedef const AdsDatatypeEntry* AdsDatatypeArrayEntry;

// The symbol table block: one allocation holding the header copy, the pointers below and the data
// area (symbol entries, data-type entries, symbol records, handle table, pool 0 entries and their
// pointer array, data-type pointer array).
struct MvAdsSymbolData {
  uint32_t nSymbols;
  uint32_t nSymSize;
  uint32_t nDatatypes;
  uint32_t nDatatypeSize;
  uint32_t nMaxDynSymbols;
  uint32_t nDynSymbols;    // total dynamic capacity, also the first free dynamic number
  uint32_t nPool0Size;     // entries of pool 0
  uint32_t nOnlineChange;  // online-change flag of the download
  uint8_t* pSymbols;
  uint8_t* pDatatypes;
  AdsDatatypeArrayEntry* pDatatypeArray;
  AdsSymbolArrayEntry* pSymbolArray;
  AdsSymbolArrayEntry* pHandleArray;
  uint32_t nHandleArraySize;  // records of the handle table
  AdsDynSymbolArrayEntry* pDynPool[ADS_DYN_POOL_SLOTS];
  AdsDynSymbolArrayEntry** pDynPoolArray[ADS_DYN_POOL_SLOTS];
  uint32_t nDynPoolEntries[ADS_DYN_POOL_SLOTS];
};

// Deepest nesting of data types (sub-items inside sub-items, and types named by type texts) that
// a table may have.
constexpr int ADS_MAX_DATATYPE_DEPTH = 32;

// Checks a downloaded table before anything reads it: every symbol and data-type entry (and every
// nested sub-item) lies inside its table and its parent, holds its texts with their NULs, its
// array infos and its GUID; the walks find the announced counts and end exactly at the announced
// byte totals; type nesting stays within ADS_MAX_DATATYPE_DEPTH and no type names itself,
// directly or through other types. On failure returns false and points *why at a short reason.
bool AdsCheckSymbolTable(const uint8_t* symbols, uint32_t symSize, uint32_t symCount,
                         const uint8_t* datatypes, uint32_t dtSize, uint32_t dtCount,
                         const char** why);

// Base data types, used where a type name has no data-type entry.
uint32_t AdsBaseDatatypeSize(const char* name);
uint32_t AdsBaseDatatypeType(const char* name);
// The size of the named entry of array (count entries, sorted by name) when there is one, else
// the base size.
uint32_t AdsDatatypeSize(const char* name, const AdsDatatypeArrayEntry* array, uint32_t count);
// Binary search by exact name over a sorted data-type pointer array; none when absent.
const AdsDatatypeEntry* AdsFindDatatype(const char* name, const AdsDatatypeArrayEntry* array,
                                        uint32_t count);
