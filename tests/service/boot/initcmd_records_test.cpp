// The ADS data of object init commands: the object-creation, set-state and set-states records,
// the init-data blocks and the CNC text, byte for byte, and the part texts of a failed command.
#include <gtest/gtest.h>

#include <cstring>
#include <pugixml.hpp>

#include "service/boot/SysInitCmdRecords.h"

namespace {

// Feeds small XML fragments to the record builders and checks the bytes and failure texts they
// produce. Parse returns the root element, which belongs to the caller's document and is valid
// only until that document is loaded again or destroyed. A builder fills a SysInitCmdData: the
// bytes to send, a general text for the whole command and a list of part texts. U32 and U16 then
// pick single fields out of the bytes by offset.
pugi::xml_node Parse(pugi::xml_document& d, const char* xml) {
  EXPECT_TRUE(d.load_string(xml));
  return d.first_child();
}

// Copies instead of casting, since a field may lie at an unaligned address. The offset is not
// checked, so a test must assert the size of the record first.
uint32_t U32(const std::vector<uint8_t>& b, size_t at) {
  uint32_t v;
  memcpy(&v, &b[at], 4);
  return v;
}
uint16_t U16(const std::vector<uint8_t>& b, size_t at) {
  uint16_t v;
  memcpy(&v, &b[at], 2);
  return v;
}

TEST(InitCmdRecords, HexDataStopsAtTheFirstBadDigit) {
  // The pair "1G" is bad: it still yields one zero byte and then reading ends.
  EXPECT_EQ(InitCmdHexData("0A1G"), (std::vector<uint8_t>{0x0A, 0x00}));
  // Five digits make two bytes; the odd last digit is dropped.
  EXPECT_EQ(InitCmdHexData("ff00e"), (std::vector<uint8_t>{0xFF, 0x00}));
  EXPECT_TRUE(InitCmdHexData("").empty());
}

TEST(InitCmdRecords, CreateObjectLongForm) {
  pugi::xml_document d;
  pugi::xml_node n = Parse(d,
                           "<createObj><ClsId>{01234567-89ab-cdef-0123-456789abcdef}</ClsId>"
                           "<ObjId>#x1000010</ObjId><ParentId>5</ParentId>"
                           "<TargetState>SAFEOP</TargetState><Name>Axis 1</Name>"
                           "<Reserved0>0102</Reserved0><Reserved1>AABBCC</Reserved1>"
                           "<Reserved2>11223344</Reserved2>"
                           "<initData><IGrp>#x20</IGrp><IOffs>#x10</IOffs><Data>0a0b0c</Data>"
                           "<Name>Gain</Name></initData></createObj>");
  SysInitCmdData out;
  BuildCreateObjRecord(n, out);
  const std::vector<uint8_t>& b = out.bytes;
  // The fixed part takes 192 bytes when init data is present. The block adds 12 bytes for group,
  // offset and length, and its three data bytes are padded to four, which makes 16.
  ASSERT_EQ(b.size(), 192u + 16u);
  // The first group of the class id is stored as a number, while the last eight bytes keep the
  // order of the text, from 01 at offset 8 to EF at offset 15.
  EXPECT_EQ(U32(b, 0), 0x01234567u);
  EXPECT_EQ(b[8], 0x01);
  EXPECT_EQ(b[15], 0xEF);
  EXPECT_EQ(U32(b, 16), 0x1000010u);
  EXPECT_EQ(U32(b, 20), 5u);
  EXPECT_EQ(U32(b, 24), 4u);
  EXPECT_EQ(b[28], 0x01);
  EXPECT_EQ(b[29], 0x02);
  EXPECT_STREQ(reinterpret_cast<const char*>(&b[48]), "Axis 1");
  // Counts the bytes that follow offset 180: 208 - 180 = 28. The next field holds the 16 bytes of
  // the blocks alone, and the one after it the number of blocks.
  EXPECT_EQ(U32(b, 176), 28u);
  EXPECT_EQ(U32(b, 180), 16u);
  EXPECT_EQ(U16(b, 184), 1u);
  EXPECT_EQ(U16(b, 186), 0u);  // three bytes do not fit into two
  // The four bytes are stored in text order, 11 22 33 44, and so read back as 0x44332211 on a
  // little-endian machine.
  EXPECT_EQ(U32(b, 188), 0x44332211u);
  EXPECT_EQ(U32(b, 192), 0x20u);
  EXPECT_EQ(U32(b, 196), 0x10u);
  // The length is that of the real data; the padding byte checked below is not counted.
  EXPECT_EQ(U32(b, 200), 3u);
  EXPECT_EQ(std::vector<uint8_t>(b.begin() + 204, b.end()), (std::vector<uint8_t>{10, 11, 12, 0}));
  EXPECT_EQ(out.general, "create object 'Axis 1' failed");
  EXPECT_EQ(out.parts,
            std::vector<std::string>{
                "write parameter 'Gain' (0x00000010) while creating object 'Axis 1' failed"});
}

TEST(InitCmdRecords, CreateObjectShortFormAndLimits) {
  std::string longName(200, 'n');
  std::string xml = "<createObj><Name>" + longName + "</Name><Reserved0>" + std::string(42, '1') +
                    "</Reserved0></createObj>";
  pugi::xml_document d;
  SysInitCmdData out;
  BuildCreateObjRecord(Parse(d, xml.c_str()), out);
  // Without init data the record ends at byte 180, so the fields from there on are left out.
  ASSERT_EQ(out.bytes.size(), 180u);
  // The name field runs from offset 48 to 175, 128 bytes, so a longer name is cut to 127
  // characters and a terminator.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(&out.bytes[48])), std::string(127, 'n'));
  // The field holds 20 bytes. Unlike the name, a value that is too long is dropped whole instead
  // of being cut.
  for (size_t i = 28; i < 48; ++i) EXPECT_EQ(out.bytes[i], 0) << i;  // 21 bytes: not taken
  EXPECT_TRUE(out.parts.empty());

  // Without a name there are no descriptions.
  SysInitCmdData anon;
  BuildCreateObjRecord(Parse(d, "<createObj><initData><Data>01</Data></initData></createObj>"),
                       anon);
  EXPECT_TRUE(anon.general.empty());
  EXPECT_TRUE(anon.parts.empty());
  // A single data byte is also padded to four, giving 12 + 4 bytes for the block.
  EXPECT_EQ(anon.bytes.size(), 192u + 16u);
}

TEST(InitCmdRecords, SetObjectState) {
  pugi::xml_document d;
  SysInitCmdData shortForm;
  BuildSetObjStateRecord(Parse(d,
                               "<setObjState><ObjId>9</ObjId><TargetState>OP</TargetState>"
                               "</setObjState>"),
                         shortForm);
  // The short form is object id, state (8 for OP) and a zero where the long form gives the number
  // of following bytes.
  EXPECT_EQ(shortForm.bytes, (std::vector<uint8_t>{9, 0, 0, 0, 8, 0, 0, 0, 0, 0, 0, 0}));

  SysInitCmdData out;
  BuildSetObjStateRecord(
      Parse(d,
            "<setObjState><ObjId>9</ObjId><TargetState>PREOP</TargetState><Name>Dev</Name>"
            "<initData><IGrp>1</IGrp><IOffs>2</IOffs><Data>0102030405</Data></initData>"
            "<initData><IOffs>3</IOffs></initData></setObjState>"),
      out);
  const std::vector<uint8_t>& b = out.bytes;
  // Five data bytes are padded to eight, so the first block takes 12 + 8 = 20 bytes. The second
  // has no data and takes 12.
  ASSERT_EQ(b.size(), 24u + 20u + 12u);
  EXPECT_EQ(U32(b, 4), 2u);
  // Counts what follows the first 12 bytes: 56 - 12 = 44, made of 12 further header bytes and 32
  // bytes of blocks.
  EXPECT_EQ(U32(b, 8), 12u + 32u);
  EXPECT_EQ(U32(b, 12), 32u);
  EXPECT_EQ(U16(b, 16), 2u);
  EXPECT_EQ(U32(b, 24 + 8), 5u);
  // The second block starts at 24 + 20 = 44, and its offset field lies four bytes in.
  EXPECT_EQ(U32(b, 44 + 4), 3u);
  EXPECT_EQ(out.general, "set state to 'PREOP' of object 'Dev'");
  // There is one text per block, in block order. A block without a name is described by its offset
  // alone.
  EXPECT_EQ(out.parts,
            (std::vector<std::string>{
                "write parameter 0x00000002 while switch object 'Dev' to 'PREOP' failed",
                "write parameter 0x00000003 while switch object 'Dev' to 'PREOP' failed"}));
}

TEST(InitCmdRecords, SetObjectStates) {
  pugi::xml_document d;
  pugi::xml_node n = Parse(d,
                           "<setObjStates><ObjId>1</ObjId><ObjId>#x2</ObjId><ObjId>3</ObjId>"
                           "<Name>A</Name><Name>B</Name></setObjStates>");
  struct Case {
    uint32_t group;
    const char* first;
  } cases[] = {{260, "set state to SAFEOP of object 'A'"},
               {259, "set state to OP of object 'A'"},
               {1, "set state of object 'A'"}};
  // The group only selects the wording; the bytes are the same each time. Three ids with two names
  // give two part texts, so the list follows the names.
  for (const Case& c : cases) {
    SysInitCmdData out;
    BuildSetObjStatesRecord(n, c.group, out);
    EXPECT_EQ(out.bytes, (std::vector<uint8_t>{1, 0, 0, 0, 2, 0, 0, 0, 3, 0, 0, 0}));
    ASSERT_EQ(out.parts.size(), 2u);
    EXPECT_EQ(out.parts[0], c.first);
  }
}

TEST(InitCmdRecords, CncText) {
  struct Case {
    const char* xml;
    std::string bytes;
  } cases[] = {
      {"<v><Text>G01 X1\nG02\n</Text></v>", "G01 X1\r\nG02\r\n"},
      {"<v><Text>G01\r\nG02\n</Text></v>", "G01\r\nG02\n"},
      {"<v><Text>G\nX\n</Text></v>", "G\nX\n"},
      {"<v><Text>no line feed</Text></v>", "no line feed"},
      {"<v/>", ""},
  };
  for (const Case& c : cases) {
    pugi::xml_document d;
    SysInitCmdData out;
    // End-of-line conversion is switched off because pugixml would otherwise turn CR LF into LF
    // while loading, and the second case could not be told from one without CR. Whitespace-only
    // text is kept for the same reason, and Parse is not used because it loads with the default
    // flags.
    d.load_string(c.xml, (pugi::parse_default | pugi::parse_ws_pcdata) & ~pugi::parse_eol);
    BuildCncText(d.first_child(), out);
    EXPECT_EQ(std::string(out.bytes.begin(), out.bytes.end()), c.bytes) << c.xml;
  }
}

}  // namespace
