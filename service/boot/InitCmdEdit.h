// Runtime-added init commands: engineering tools add init commands of their own to the boot
// configuration "CurrentConfig.xml" of a running controller and remove them again (ADS writes to
// index groups 170-172 of port 10000). These functions edit a loaded document; the service
// loads the file, applies one of them and saves the file again (SysServiceInitCmdAdd.cpp). Added
// commands carry the attribute runtimeadded="true" and are the only ones a remove deletes.
#pragma once

#include <cstdint>
#include <filesystem>
#include <pugixml.hpp>

#include "ams/defs/AmsDef.h"

#pragma pack(push, 1)
// Request data of index groups 170 and 171: this head, then the name and the message (each with
// a NUL) and the data bytes.
struct _AdsAddInitCommand {
  uint32_t nInitNo;
  AmsNetId_ netId;
  uint16_t nPort;
  uint32_t nIndexGroup;
  uint32_t nIndexOffset;
  uint32_t nTimeout;  // milliseconds, 0: none
  uint16_t cbName;    // without the NUL
  uint16_t cbMessage;
  uint16_t cbData;
  uint8_t reserved[10];
  const char* Name() const { return reinterpret_cast<const char*>(this + 1); }
  const char* Message() const { return Name() + cbName + 1; }
  const uint8_t* Data() const {
    return reinterpret_cast<const uint8_t*>(Message() + cbMessage + 1);
  }
};
#pragma pack(pop)
static_assert(sizeof(_AdsAddInitCommand) == 40, "add-init-command head is 40 bytes");

// The only request length a record fits: 42 + name, message and data lengths (false below 40).
bool InitCmdRecordLengthValid(const void* data, uint32_t length);
// True when the name and the message of a record of valid length end with their NULs.
bool InitCmdRecordTextsValid(const void* data);

// Result codes of the document operations.
constexpr uint32_t kInitCmdFail = 0x80004005u;      // no place for the command
constexpr uint32_t kInitCmdNotFound = 0x9811070Cu;  // ADS 1804

// Adds the command, or replaces the one with the same key; 0 or kInitCmdFail.
uint32_t AddOrReplaceInitCmdToCC(pugi::xml_document& doc, const _AdsAddInitCommand* record);
// Removes the runtime-added command of the record's number and name; 0 or kInitCmdNotFound.
uint32_t RemoveInitCmdFromCC(pugi::xml_document& doc, const _AdsAddInitCommand* record);
// Removes every runtime-added command; always 0.
uint32_t RemoveAllAddedInitCmdFromCC(pugi::xml_document& doc);

// The init number of a key "Init<n>\...": false when the key does not start with "Init" (any
// case) followed by a decimal number.
bool InitCmdKeyNumber(const char* key, int32_t& number);

// Saves the document with a tab as indentation to a temporary file beside `file`, flushed to
// the disk, and renames it over `file`; false (with `file` untouched) when any step fails.
bool SaveXmlDocumentAtomic(const pugi::xml_document& doc, const std::filesystem::path& file);
