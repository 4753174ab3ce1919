// Records of object init commands (see SysInitCmdRecords.h).
#include "service/boot/SysInitCmdRecords.h"

#include <cstring>

#include "platform/OsUserGuid.h"
#include "service/base/StrSprintf.h"
#include "service/boot/SysXmlValues.h"

namespace {

// Copied bytewise because the position need not be aligned for the type; the buffer must already
// reach to at + 4.
void Put32(std::vector<uint8_t>& b, size_t at, uint32_t v) { memcpy(&b[at], &v, 4); }
void Put16(std::vector<uint8_t>& b, size_t at, uint16_t v) { memcpy(&b[at], &v, 2); }

// Appends the init-data blocks of desc: {group, offset, length n, n bytes padded to 4}; returns
// their count.
uint32_t AppendInitData(pugi::xml_node desc, std::vector<uint8_t>& b) {
  uint32_t count = 0;
  for (pugi::xml_node d : desc.children("initData")) {
    std::vector<uint8_t> data = InitCmdHexData(d.child("Data").text().get());
    size_t at = b.size();
    // Rounds up to a multiple of 4: 5 data bytes take 8, so the block has 20 bytes with its
    // 12-byte head. The length field still holds 5, and the padding stays zero.
    size_t padded = (data.size() + 3) & ~static_cast<size_t>(3);
    b.resize(at + 12 + padded, 0);
    Put32(b, at, static_cast<uint32_t>(XmlGetLong(d.child("IGrp"))));
    Put32(b, at + 4, static_cast<uint32_t>(XmlGetLong(d.child("IOffs"))));
    Put32(b, at + 8, static_cast<uint32_t>(data.size()));
    if (!data.empty()) memcpy(&b[at + 12], data.data(), data.size());
    ++count;
  }
  return count;
}

// Copies the bytes of a hexadecimal child when they are at most max bytes.
void PutSmallBytes(pugi::xml_node child, std::vector<uint8_t>& b, size_t at, unsigned max) {
  if (!child) return;
  unsigned count = 0;
  unsigned char* bytes = XmlGetBinData(child.text().get(), count);
  // A value that is too long is left out whole instead of being cut, and its field keeps its
  // zeros.
  if (bytes && count <= max) memcpy(&b[at], bytes, count);
  delete[] bytes;
}

}  // namespace

uint32_t InitCmdTargetState(const char* text) {
  if (strcmp(text, "PREOP") == 0) return 2;
  if (strcmp(text, "SAFEOP") == 0) return 4;
  if (strcmp(text, "OP") == 0) return 8;
  return 0;
}

std::vector<uint8_t> InitCmdHexData(const char* text) {
  // The text is gone through twice, first for the size and then for the conversion, so the buffer
  // is allocated once at its final length.
  std::vector<uint8_t> out(XmlGetBinDataSize(text), 0);
  if (!out.empty()) XmlGetBinData(text, out.data(), static_cast<unsigned>(out.size()));
  return out;
}

void BuildCreateObjRecord(pugi::xml_node desc, SysInitCmdData& out) {
  bool longForm = desc.child("initData") || desc.child("Reserved1") || desc.child("Reserved2");
  std::vector<uint8_t>& b = out.bytes;
  // Both forms share the first 176 bytes. The short one ends after the 32-bit field at 176, which
  // then stays 0; the long one uses it for the length of what follows.
  b.assign(longForm ? 192 : 180, 0);
  _GUID clsid{};
  OsCLSIDFromStringA(desc.child("ClsId").text().get(), &clsid);
  memcpy(&b[0], &clsid, 16);
  Put32(b, 16, static_cast<uint32_t>(XmlGetLong(desc.child("ObjId"))));
  Put32(b, 20, static_cast<uint32_t>(XmlGetLong(desc.child("ParentId"))));
  const char* state = desc.child("TargetState").text().get();
  Put32(b, 24, InitCmdTargetState(state));
  PutSmallBytes(desc.child("Reserved0"), b, 28, 20);
  const char* name = desc.child("Name").text().get();
  // At most 127 bytes of the 128-byte name field are filled, so the byte at 175 stays zero and
  // ends the name.
  size_t nameLength = strnlen(name, 127);
  memcpy(&b[48], name, nameLength);
  if (longForm) {
    // Appending can move the buffer's storage, so fields are written by offset afterwards and no
    // pointer into it is kept.
    uint32_t count = AppendInitData(desc, b);
    uint32_t total = static_cast<uint32_t>(b.size() - 192);
    // Counts the bytes from offset 180 on: the rest of the head (12) and the blocks. One block
    // with 5 data bytes gives a total of 20, so 32 is stored here.
    Put32(b, 176, 12 + total);
    Put32(b, 180, total);
    Put16(b, 184, static_cast<uint16_t>(count));
    PutSmallBytes(desc.child("Reserved1"), b, 186, 2);
    PutSmallBytes(desc.child("Reserved2"), b, 188, 4);
  }

  // Without a name no texts are made, and the empty parts list makes AdsCommand send a plain write
  // that asks for no part number.
  if (!desc.child("Name")) return;
  str_sprintf(out.general, "create object '%s' failed", name);
  // The same elements in the same order as in AppendInitData, so part number i belongs to the i-th
  // block.
  for (pugi::xml_node d : desc.children("initData")) {
    std::string part;
    uint32_t offs = static_cast<uint32_t>(XmlGetLong(d.child("IOffs")));
    if (d.child("Name"))
      str_sprintf(part, "write parameter '%s' (0x%08X) while creating object '%s' failed",
                  d.child("Name").text().get(), offs, name);
    else
      str_sprintf(part, "write parameter 0x%08X while creating object '%s' failed", offs, name);
    out.parts.push_back(part);
  }
}

void BuildSetObjStateRecord(pugi::xml_node desc, SysInitCmdData& out) {
  std::vector<uint8_t>& b = out.bytes;
  bool longForm = static_cast<bool>(desc.child("initData"));
  // The short form is the object id, the state and a zero field at 8. The long form puts the
  // length from offset 12 on into that field, which is 12 plus the blocks.
  b.assign(longForm ? 24 : 12, 0);
  Put32(b, 0, static_cast<uint32_t>(XmlGetLong(desc.child("ObjId"))));
  const char* state = desc.child("TargetState").text().get();
  Put32(b, 4, InitCmdTargetState(state));
  if (longForm) {
    uint32_t count = AppendInitData(desc, b);
    uint32_t total = static_cast<uint32_t>(b.size() - 24);
    Put32(b, 8, 12 + total);
    Put32(b, 12, total);
    Put16(b, 16, static_cast<uint16_t>(count));
  }

  // As for a created object, an unnamed one gets no texts and therefore no request for a part
  // number.
  if (!desc.child("Name")) return;
  const char* name = desc.child("Name").text().get();
  str_sprintf(out.general, "set state to '%s' of object '%s'", state, name);
  for (pugi::xml_node d : desc.children("initData")) {
    std::string part;
    uint32_t offs = static_cast<uint32_t>(XmlGetLong(d.child("IOffs")));
    if (d.child("Name"))
      str_sprintf(part, "write parameter '%s' (0x%08X) while switch object '%s' to '%s' failed",
                  d.child("Name").text().get(), offs, name, state);
    else
      str_sprintf(part, "write parameter 0x%08X while switch object '%s' to '%s' failed", offs,
                  name, state);
    out.parts.push_back(part);
  }
}

void BuildSetObjStatesRecord(pugi::xml_node desc, uint32_t indexGroup, SysInitCmdData& out) {
  out.bytes.clear();
  for (pugi::xml_node id : desc.children("ObjId")) {
    size_t at = out.bytes.size();
    out.bytes.resize(at + 4, 0);
    Put32(out.bytes, at, static_cast<uint32_t>(XmlGetLong(id)));
  }
  // A text is tied to an id by position alone, so the "Name" elements have to stand in the order
  // of the "ObjId" elements for a part number to name the right object.
  for (pugi::xml_node n : desc.children("Name")) {
    std::string part;
    const char* name = n.text().get();
    if (indexGroup == 260)
      str_sprintf(part, "set state to SAFEOP of object '%s'", name);
    else if (indexGroup == 259)
      str_sprintf(part, "set state to OP of object '%s'", name);
    else
      str_sprintf(part, "set state of object '%s'", name);
    out.parts.push_back(part);
  }
}

void BuildCncText(pugi::xml_node desc, SysInitCmdData& out) {
  out.bytes.clear();
  pugi::xml_node t = desc.child("Text");
  if (!t) return;
  std::string text = t.text().get();
  size_t lf = text.find('\n');
  // The first line feed decides for the whole text: "ab\ncd\n" becomes "ab\r\ncd\r\n", while a
  // text whose first line already ends in CR LF is sent unchanged. The test for position 2 comes
  // first, so text[lf - 1] exists.
  if (lf != std::string::npos && lf >= 2 && text[lf - 1] != '\r') {
    std::string crlf;
    crlf.reserve(text.size() + 16);
    for (char c : text) {
      if (c == '\n') crlf += '\r';
      crlf += c;
    }
    text.swap(crlf);
  }
  // The bytes are sent without a closing NUL.
  out.bytes.assign(text.begin(), text.end());
}
