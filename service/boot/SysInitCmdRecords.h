// The ADS data of one init command of the boot configuration: plain hexadecimal bytes, or the
// binary records built from an object description ("createObj", "setObjState", "setObjStates")
// or from a CNC text ("cncVirtualFile"), with the texts that name the parts of an object command
// in the report of a failed one. Every record is built in a zeroed buffer, little endian.
#pragma once

#include <cstdint>
#include <pugixml.hpp>
#include <string>
#include <vector>

struct SysInitCmdData {
  std::vector<uint8_t> bytes;
  // The text of the whole object command, and one per part (1-based part numbers come back from
  // the target); empty for commands that are not object commands.
  std::string general;
  std::vector<std::string> parts;
};

// Target-state code of a text: "PREOP" 2, "SAFEOP" 4, "OP" 8, else 0 (compared case-sensitively).
uint32_t InitCmdTargetState(const char* text);
// The bytes of a hexadecimal text: text length / 2 bytes, converted up to the first character
// that is not a hexadecimal digit, the rest zero.
std::vector<uint8_t> InitCmdHexData(const char* text);

// 180 bytes, or 192 plus the init-data blocks when there is any "initData", "Reserved1" or
// "Reserved2".
void BuildCreateObjRecord(pugi::xml_node desc, SysInitCmdData& out);
// 12 bytes, or 24 plus the init-data blocks when there is any "initData".
void BuildSetObjStateRecord(pugi::xml_node desc, SysInitCmdData& out);
// One 32-bit id per "ObjId"; one part text per "Name" (by the index group 259 OP, 260 SAFEOP).
void BuildSetObjStatesRecord(pugi::xml_node desc, uint32_t indexGroup, SysInitCmdData& out);
// The "Text" child; line feeds become CR LF when the first one stands at position 2 or later and
// has no CR before it.
void BuildCncText(pugi::xml_node desc, SysInitCmdData& out);
