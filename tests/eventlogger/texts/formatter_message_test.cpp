// Message texts: both placeholder syntaxes, the text id prefix, appended arguments, every
// argument type code, and argument blocks that are cut short or carry hostile formats.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "TextsTestUtil.h"
#include "ams/ads/AdsLogMessage.h"

using namespace MvEventLoggerCommon;
using namespace MvEventArgDeserialization;
using MvEventLoggerUm::MvXmlFormatter;
using MvTest::ArgBlock;
using MvTest::Guid;

namespace {

// Each test packs arguments into a record and formats it against the text files that the base
// fixture provides.
class Message : public MvTest::TextsTree {
 protected:
  void SetUp() override {
    // Must run first, since the formatter is constructed from the folders of the base fixture.
    TextsTree::SetUp();
    fmt = std::make_unique<MvXmlFormatter>(Folders());
  }
  // Takes the full path from record to finished message. A cut greater than 0 drops that many
  // bytes from the end of the record.
  std::string Msg(const _GUID& cls, uint32_t id, const ArgBlock& b, unsigned lcid = 1033,
                  size_t cut = 0, int count = -1) {
    MvEventArguments a{};
    // Build returns the record and also fills in a, so it has to run before a is passed on.
    auto rec = b.Build(a, cut, count);
    MvEventKey key{cls, id, 0};
    return fmt->GetMessageString(key, a, rec.data(), rec.size(), lcid);
  }
  // Formats one argument by itself, without a message text. The whole block is still decoded,
  // because an argument's position is known only after those before it.
  std::string Arg(const ArgBlock& b, const std::string& format, FormatSyntax syntax,
                  size_t index = 0) {
    MvEventArguments a{};
    auto rec = b.Build(a);
    // The class in this key matters for arguments that refer to another event of their own class.
    auto list = DeserializeEventArguments(fmt.get(), MvEventKey{Guid(0xAAAAAAAA), 5, 0}, a,
                                          rec.data(), rec.size());
    // A list that is too short shows up as a readable mismatch instead of an access past its end.
    if (list.size() <= index) return "<none>";
    return list[index]->GetString(1033, format, syntax);
  }
  std::unique_ptr<MvXmlFormatter> fmt;
};

// Guid puts its number into the first field and leaves the others fixed, as the expected texts
// with 00000012 and EEEEEEEE show.
const _GUID kA = Guid(0xAAAAAAAA);
const _GUID kC = Guid(0xCCCCCCCC);
const _GUID kE = Guid(0xEEEEEEEE);

}  // namespace

TEST_F(Message, PlaceholdersPrefixAndAppendedArguments) {
  // DisplayTxtId of the first Property is true; ParaFormat "%5.1f C" for argument 1.
  EXPECT_EQ(Msg(kA, 5, ArgBlock().Add<double>(11, 81.25)), "(0x0005) Temperature  81.2 C high");
  // The fallback text prints the id in decimal, 0x12345 being 74565, whereas the prefix uses at
  // least four hexadecimal digits.
  EXPECT_EQ(Msg(kA, 0x12345, ArgBlock()), "EventText not found! ==> EventId = 74565");
  EXPECT_EQ(Msg(kA, 31, ArgBlock()), "(0x001F) Thirty-one");
  // One argument may fill several placeholders.
  EXPECT_EQ(Msg(kC, 2, ArgBlock().Add<int32_t>(4, 7)), "Value 7 of 7");
  // HideNeedlessArguments ("yes") keeps unused arguments out.
  EXPECT_EQ(Msg(kC, 1, ArgBlock().Add<int32_t>(4, 5)), "Motor stopped");
  // The message has no placeholder for the argument, so it is appended in parentheses.
  EXPECT_EQ(Msg(kE, 1, ArgBlock().Add<uint8_t>(6, 5)),
            "Installed event 1 of {EEEEEEEE-0000-0000-0000-000000000001} (5)");
  // An empty block still has its placeholders filled. The last check of this test differs: its
  // block holds an argument, but of an unknown type.
  EXPECT_EQ(Msg(kE, 1, ArgBlock()), "Installed event 1 of {EEEEEEEE-0000-0000-0000-000000000001}");
  // Unknown class: the fixed text with each argument appended.
  EXPECT_EQ(Msg(Guid(0x12), 3, ArgBlock().Add<int16_t>(3, -2).Str(14, "x")),
            "EventClass not found! ==> EventClass = {00000012-0000-0000-0000-000000000001}, "
            "EventId = 3 (-2) (x)");
  // No decodable argument: placeholders stay, {eventId} included, nothing appended.
  EXPECT_EQ(Msg(kE, 1, ArgBlock().Raw(99, {})), "Installed event {eventId,X} of {eventClass}");
}

TEST_F(Message, WholePlaceholderNumbers) {
  ArgBlock b;
  // Argument n has the value 11 * n, so the first is 11 and the tenth 110. Only the first 20
  // characters of the message are compared; what follows them is left open.
  for (int i = 1; i <= 10; ++i) b.Add<int32_t>(4, i * 11);
  // %1 never matches the start of %10; {9} is the tenth argument.
  EXPECT_EQ(Msg(kE, 2, b).substr(0, 20), "Ten args 11 110 110 ");
}

TEST_F(Message, DotNetPlaceholderForms) {
  // This call takes the message text and an xml node directly, so each form can be tried without
  // an entry in the text files.
  MvEventLoggerCommon::MvXmlFormatterBase& base = *fmt;
  // Id 255 reads FF in hexadecimal, which shows that the format after EVENTID is applied.
  MvEventKey key{kE, 255, 0};
  // Blanks around index and format are ignored, and empty braces mean the first argument. Forms
  // that are not placeholders, or that name an argument which does not exist, stay in the text,
  // and the unused 42 is appended. An unknown format such as Z gives an empty text but still
  // counts as a use.
  struct {
    const char* msg;
    const char* want;
  } cases[] = {
      {"{ 0 , X4 }", "002A"},       {"{}", "42"},  {"{0x}", "{0x} (42)"},
      {"{EVENTID,X}", "FF (42)"},   {"{0,Z}", ""}, {"{1}", "{1} (42)"},
      {"a {0} b {0}", "a 42 b 42"},
  };
  for (const auto& c : cases) {
    // Block and list are built anew for each row, so a use in one row cannot decide whether the
    // next one appends the argument.
    ArgBlock b;
    b.Add<int32_t>(4, 42);
    MvEventArguments a{};
    auto rec = b.Build(a);
    auto list = DeserializeEventArguments(fmt.get(), key, a, rec.data(), rec.size());
    std::string m = c.msg;
    // The message is rewritten in place, so m is both input and result.
    base.FormatMessageString(key, m, pugi::xml_node(), list, 1033, false);
    EXPECT_EQ(m, c.want) << c.msg;
  }
  // An inserted text is searched for later placeholders.
  ArgBlock two;
  // The first argument is itself a placeholder: {0} becomes {1}, which then becomes 9.
  two.Str(21, "{1}").Add<int32_t>(4, 9);
  MvEventArguments a{};
  auto rec = two.Build(a);
  auto list = DeserializeEventArguments(fmt.get(), key, a, rec.data(), rec.size());
  std::string m = "{0}";
  base.FormatMessageString(key, m, pugi::xml_node(), list, 1033, true);
  EXPECT_EQ(m, "9");
  std::string s = "{0,X}";
  ArgBlock str;
  str.Str(21, "abc");
  // A number format has no effect on a text argument.
  EXPECT_EQ(Arg(str, "X", DotNetStyle), "abc");
}

TEST_F(Message, EveryTypeCode) {
  const uint8_t guid[16] = {0xE0, 0xB1, 0xA4, 0xE7, 0xCF, 0xF4, 0x33, 0x47,
                            0x95, 0xD5, 0x73, 0xDF, 0x08, 0x4B, 0x60, 0xF8};
  std::vector<uint8_t> ref(guid, guid + 16);
  // A reference is the 16 bytes of a GUID followed by a four-byte event id, here 31, low byte
  // first.
  ref.insert(ref.end(), {31, 0, 0, 0});
  // The UTF-16 units D83D and DE00 form one character, U+1F600, followed by A and a terminating 0.
  // The pair has to become a single four-byte UTF-8 sequence.
  std::vector<uint8_t> u16 = {0x3D, 0xD8, 0x00, 0xDE, 0x41, 0, 0, 0};
  // The same character as one UTF-32 unit, 0x0001F600, with a four-byte terminator.
  std::vector<uint8_t> u32 = {0x00, 0xF6, 0x01, 0x00, 0, 0, 0, 0};
  // The number passed to Add, Str or Raw is the type code, which alone tells the decoder how many
  // bytes to take. Any non-zero byte is true for code 1. Byte 0x80 is the euro sign of the
  // Windows-1252 code page, and half a surrogate pair becomes the replacement character U+FFFD.
  // Code 19 carries a four-byte length before its bytes.
  struct {
    ArgBlock b;
    const char* plain;
  } cases[] = {
      {ArgBlock().Add<uint8_t>(1, 2), "true"},
      {ArgBlock().Add<int8_t>(2, -5), "-5"},
      {ArgBlock().Add<int16_t>(3, -300), "-300"},
      {ArgBlock().Add<int32_t>(4, -70000), "-70000"},
      {ArgBlock().Add<int64_t>(5, -5000000000LL), "-5000000000"},
      {ArgBlock().Add<uint8_t>(6, 200), "200"},
      {ArgBlock().Add<uint16_t>(7, 60000), "60000"},
      {ArgBlock().Add<uint32_t>(8, 4000000000u), "4000000000"},
      {ArgBlock().Add<uint64_t>(9, 18000000000000000000ull), "18000000000000000000"},
      {ArgBlock().Add<float>(10, 1.5f), "1.5"},
      {ArgBlock().Add<double>(11, 1234567.5), "1.23457e+06"},
      {ArgBlock().Add<uint8_t>(12, 0x80), "\xE2\x82\xAC"},
      {ArgBlock().Add<uint16_t>(13, 0xDE00), "\xEF\xBF\xBD"},
      {ArgBlock().Str(14, "A\x80"), "A\xE2\x82\xAC"},
      {ArgBlock().Raw(15, u16),
       "\xF0\x9F\x98\x80"
       "A"},
      {ArgBlock().Raw(16, ref), "(0x001F) Thirty-one"},  // own-class marker
      {ArgBlock().Str(17, "\xE4"), "\xC3\xA4"},
      {ArgBlock().Add<uint64_t>(18, 7), "7"},
      {ArgBlock().Raw(19, {2, 0, 0, 0, 0x01, 0xAB}), "0x01ab"},
      {ArgBlock().Raw(19, {0, 0, 0, 0}), ""},
      {ArgBlock().Str(21, "\xC3\xA4"), "\xC3\xA4"},
      {ArgBlock().Raw(22, u16),
       "\xF0\x9F\x98\x80"
       "A"},
      {ArgBlock().Raw(23, u32), "\xF0\x9F\x98\x80"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(Arg(c.b, "", PrintfStyle), c.plain) << "code " << c.b.codes[0];
  // Unknown codes consume nothing.
  ArgBlock skip;
  // The unknown code 99 leaves no entry in the list, so the 5 is found at index 1.
  skip.Raw(2, {0xFF}).Raw(99, {}).Raw(4, {5, 0, 0, 0});
  EXPECT_EQ(Arg(skip, "", PrintfStyle, 0), "-1");
  EXPECT_EQ(Arg(skip, "", PrintfStyle, 1), "5");
}

// The last check asks for an enormous number of decimals and gets 99, so a text file cannot
// dictate the size of the result.
TEST_F(Message, NumberFormats) {
  // D pads the digits without counting the sign, so -5 with D4 is -0005. Hexadecimal widens small
  // types to 32 bits, which is why an int8_t of -1 shows eight digits. Without a precision F uses
  // two decimals and E six. A format that does not fit the type gives an empty text.
  struct {
    ArgBlock b;
    const char* format;
    const char* want;
  } cases[] = {
      {ArgBlock().Add<int8_t>(2, -5), "D4", "-0005"},
      {ArgBlock().Add<uint8_t>(6, 5), "D4", "0005"},
      {ArgBlock().Add<int8_t>(2, -1), "x", "ffffffff"},
      {ArgBlock().Add<int8_t>(2, -1), "X2", "FFFFFFFF"},
      {ArgBlock().Add<int64_t>(5, -1), "X", "FFFFFFFFFFFFFFFF"},
      {ArgBlock().Add<float>(10, 1.5f), "F", "1.50"},
      {ArgBlock().Add<float>(10, 1.5f), "E", "1.500000E+00"},
      {ArgBlock().Add<float>(10, 1.5f), "e2", "1.50e+00"},
      {ArgBlock().Add<float>(10, 1.5f), "F0", "2"},
      {ArgBlock().Add<float>(10, 1.5f), "X", ""},
      {ArgBlock().Add<float>(10, 1.5f), "D", ""},
      {ArgBlock().Add<uint8_t>(1, 1), "D", ""},
      {ArgBlock().Add<int32_t>(4, 7), "Q", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Arg(c.b, c.format, DotNetStyle), c.want) << c.format;
  // A precision from a file is bounded.
  EXPECT_EQ(Arg(ArgBlock().Add<int32_t>(4, 7), "F99999999999", DotNetStyle),
            "7." + std::string(99, '0'));
}

TEST_F(Message, PrintfFormatsAreBoundedAndChecked) {
  ArgBlock b;
  // The index used below follows this order: bool, text of 30 characters, integer, double.
  b.Add<uint8_t>(1, 1).Str(21, std::string(30, 'z')).Add<int32_t>(4, 42).Add<double>(11, 2.5);
  EXPECT_EQ(Arg(b, "%d", PrintfStyle, 0), "1");
  // Formatted output is limited to 19 characters, so the other 11 are dropped.
  EXPECT_EQ(Arg(b, "%s", PrintfStyle, 1), std::string(19, 'z'));
  EXPECT_EQ(Arg(b, "<%04x>", PrintfStyle, 2), "<002a>");
  EXPECT_EQ(Arg(b, "%.2f%%", PrintfStyle, 3), "2.50%");
  // Hostile or unfitting formats fall back to the plain text.
  struct {
    // Each format is checked against the argument before use, because printf would trust it: %s
    // would treat 42 as a pointer, %n would write to memory, and %d%d or %*d would fetch a second
    // argument that was not passed. The huge width is allowed, but the limit leaves only 19 of its
    // blanks and no digits.
    size_t index;
    const char* format;
    const char* want;
  } hostile[] = {
      {2, "%s", "42"},   {2, "%n", "42"},
      {2, "%d%d", "42"}, {2, "%*d", "42"},
      {2, "%p", "42"},   {1, "%ls", "zzzzzzzzzzzzzzzzzzz"} /* length modifiers dropped */,
      {3, "%d", "2.5"},  {2, "%1000000d", "                   "},
      {2, "%", "42"},    {2, "no conversion", "42"},
  };
  for (const auto& h : hostile)
    EXPECT_EQ(Arg(b, h.format, PrintfStyle, h.index), h.want) << h.format;
}

TEST_F(Message, TruncatedBlocksEndTheList) {
  ArgBlock b;
  // The three arguments take 4, 4 and 12 bytes: an integer, three characters with their 0, and a
  // length with eight bytes of data.
  b.Add<int32_t>(4, 1).Str(14, "abc").Raw(19, {8, 0, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8});
  // Cutting into any argument ends the list before it; nothing past the record is read.
  for (size_t cut = 0; cut <= b.data.size(); ++cut) {
    MvEventArguments a{};
    auto rec = b.Build(a, cut);
    // With no spare capacity behind the data, a read past the end leaves the allocation, where a
    // memory checker can report it.
    std::vector<uint8_t> exact(rec.begin(), rec.end());  // heap block of exactly that size
    auto list =
        DeserializeEventArguments(fmt.get(), MvEventKey{kA, 5, 0}, a, exact.data(), exact.size());
    // Of 20 bytes, a cut of 1 to 12 damages only the last argument, 13 to 16 also the text, and
    // more than that the integer too.
    size_t want = cut == 0 ? 3 : (cut <= 12 ? 2 : (cut <= 16 ? 1 : 0));
    EXPECT_EQ(list.size(), want) << "cut " << cut;
  }
  // Offsets or lengths outside the record, or a count beyond the type codes.
  MvEventArguments a{};
  auto rec = b.Build(a);
  // Restored from a before each change, so every check has exactly one wrong field.
  MvEventArguments bad = a;
  // One byte too many refuses the whole block, although all three arguments would still be
  // readable.
  bad.dataLength += 1;
  EXPECT_TRUE(
      DeserializeEventArguments(fmt.get(), MvEventKey{kA, 5, 0}, bad, rec.data(), rec.size())
          .empty());
  bad = a;
  // Unlike a wrong length, a count that is too high keeps the arguments whose type codes are
  // present.
  bad.count = 1000;
  EXPECT_EQ(DeserializeEventArguments(fmt.get(), MvEventKey{kA, 5, 0}, bad, rec.data(), rec.size())
                .size(),
            3u);
  bad = a;
  bad.typesOffset = 0xFFFFFFF0;
  EXPECT_TRUE(
      DeserializeEventArguments(fmt.get(), MvEventKey{kA, 5, 0}, bad, rec.data(), rec.size())
          .empty());
  // A string without its 0 inside the data, and a blob length past the end.
  EXPECT_EQ(Msg(kA, 8, ArgBlock().Raw(14, {'a', 'b'})), "EventText not found! ==> EventId = 8");
  // The length claims 4294967295 bytes with one present. Added to the position 4 in 32 bits it
  // would wrap around to 3 and seem to fit.
  EXPECT_EQ(Msg(kA, 8, ArgBlock().Raw(19, {0xFF, 0xFF, 0xFF, 0xFF, 1})),
            "EventText not found! ==> EventId = 8");
}

TEST_F(Message, AdsLogArguments) {
  // Builds a log entry from a header, the payload and one extra 0 byte. That byte is not counted
  // in cbPayload, so a payload that needs a terminator must bring its own.
  auto log = [](uint32_t flags, const std::string& payload, const char* device = "Dev") {
    std::vector<uint8_t> v(sizeof(AdsLogHeader) + payload.size() + 1, 0);
    AdsLogHeader h{};
    h.cbPayload = static_cast<uint32_t>(payload.size());
    h.msgCtrl = flags;
    // Copies no more than the field holds; shorter names are followed by the zeros of the
    // initialised header.
    std::memcpy(h.deviceName, device, std::min(sizeof(h.deviceName), std::strlen(device)));
    h.msgId = 12;
    std::memcpy(v.data(), &h, sizeof(h));
    std::memcpy(v.data() + sizeof(h), payload.data(), payload.size());
    return v;
  };
  // For this class the decoded log entry itself becomes the message.
  const _GUID adsLog{0x97933333, 0xE672, 0x4590, {0xAE, 0x31, 0x3F, 0x2C, 0x0F, 0x1F, 0xC3, 0x91}};
  EXPECT_EQ(Msg(adsLog, 0, ArgBlock().Raw(20, log(0, std::string("Hello\x80", 6) + '\0'))),
            "Hello\xE2\x82\xAC");
  EXPECT_EQ(Msg(adsLog, 0, ArgBlock().Raw(20, log(0, "abc"))),
            "Error in system logger: illegal message format");
  // Flag 0x40 takes the text from the resource file named after the device. This check has to come
  // before the file is created below.
  std::string res = Msg(adsLog, 0, ArgBlock().Raw(20, log(0x40, "")));
  EXPECT_NE(res.find("resource/DevRes.txt File "), std::string::npos) << res;
  EXPECT_NE(res.find("not found!"), std::string::npos) << res;
  // Resource texts are looked up by message id and filled from the packed arguments.
  {
    // The temporary stream is closed at the end of the statement, so the file is complete before
    // the formatter reads it.
    std::ofstream(root + "/resource/DevRes.txt") << "11;5;Other\n12;14;Value %d of %s\n";
    // The values lie in the order of the format: four bytes holding 42, low byte first, then the
    // text with its 0.
    const std::string args = std::string("\x2A\0\0\0", 4) + "pump" + '\0';
    EXPECT_EQ(Msg(adsLog, 0, ArgBlock().Raw(20, log(0x40, args))), "Value 42 of pump");
    // Arguments cut short read as 0 and the empty text.
    EXPECT_EQ(Msg(adsLog, 0, ArgBlock().Raw(20, log(0x40, std::string("\x2A\0", 2)))),
              "Value 0 of ");
    // Opening the file again empties it, which removes id 12. The next lookup must see this
    // content, not the earlier one.
    std::ofstream(root + "/resource/DevRes.txt") << "11;5;Other\n";
    std::string missing = Msg(adsLog, 0, ArgBlock().Raw(20, log(0x40, "")));
    EXPECT_NE(missing.find("DevRes.txt Resource id 12 not found!"), std::string::npos) << missing;
  }
  // The device name becomes part of a file name, so a name containing path parts is answered with
  // an error text.
  std::string evil = Msg(adsLog, 0, ArgBlock().Raw(20, log(0x40, "", "../../etc/x")));
  EXPECT_NE(evil.find("invalid device name"), std::string::npos) << evil;
  // A payload length past the block ends the list.
  auto cut = log(0, "abc");
  // Removes the uncounted 0 and the last payload byte, so cbPayload says 3 where 2 remain. With no
  // argument left, the message is empty.
  cut.resize(cut.size() - 2);
  EXPECT_EQ(Msg(adsLog, 0, ArgBlock().Raw(20, cut)), "");
}
