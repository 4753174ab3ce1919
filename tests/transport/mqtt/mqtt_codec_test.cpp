// Tests of the MQTT packet codec: remaining-length encoding at its limits, fixed-header sizes,
// packet identifier places, the property table, readers, writers and validator, and the
// topic-filter matcher.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "transport/mqtt/MqttCodec.h"
#include "transport/mqtt/MqttSubscription.h"

using Bytes = std::vector<uint8_t>;

// Each pair of rows sits on both sides of a point where the encoding grows by a byte: 127/128,
// 16383/16384 and 2097151/2097152. Each encoded byte carries seven bits, lowest group first, so
// 128 becomes 0x80 0x01, that is 0 + 1 * 128. `head` is the encoded size plus one for the packet
// type byte.
TEST(MqttCodec, RemainingLengthAtItsLimits) {
  struct Case {
    uint32_t length;
    Bytes encoded;
    uint32_t head;
  } cases[] = {
      {0, {0x00}, 2},
      {127, {0x7F}, 2},
      {128, {0x80, 0x01}, 3},
      {16383, {0xFF, 0x7F}, 3},
      {16384, {0x80, 0x80, 0x01}, 4},
      {2097151, {0xFF, 0xFF, 0x7F}, 4},
      {2097152, {0x80, 0x80, 0x80, 0x01}, 5},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    uint8_t out[4] = {};
    EXPECT_EQ(GetMqttSizeLength(c.length), c.encoded.size());
    EXPECT_EQ(GetMqttHeadLength(c.length), c.head);
    ASSERT_EQ(SetMqttSizeLength(c.length, out), c.encoded.size());
    EXPECT_EQ(Bytes(out, out + c.encoded.size()), c.encoded);
    // This form is not told how many bytes exist, so it needs a complete encoding in front of it.
    // The bounded form below takes the available count and reports a short input by returning
    // false.
    EXPECT_EQ(GetMqttCodedLength(c.encoded.data()), c.length);
    uint32_t v = 0;
    EXPECT_TRUE(GetMqttCodedLength(c.encoded.data(), uint32_t(c.encoded.size()), v));
    EXPECT_EQ(v, c.length);
    // One byte short of the encoding is not enough.
    EXPECT_FALSE(GetMqttCodedLength(c.encoded.data(), uint32_t(c.encoded.size() - 1), v));
  }
}

TEST(MqttCodec, BoundedDecodingAndHeaderSizes) {
  uint32_t v = 0;
  const uint8_t b80[] = {0x80, 0x01};
  EXPECT_FALSE(GetMqttCodedLength(b80, 1, v));
  EXPECT_TRUE(GetMqttCodedLength(b80, 2, v));
  EXPECT_EQ(v, 128u);
  // With no bytes available the answer must be false, although the pointer itself is valid.
  EXPECT_FALSE(GetMqttCodedLength(b80, 0, v));
  // The continuation bit of a fourth byte is ignored.
  const uint8_t four[] = {0xFF, 0xFF, 0xFF, 0xFF, 0x55};
  // Four groups of seven set bits give 2^28 - 1 = 268435455. The fifth byte, 0x55, must not add to
  // the result, in the bounded or the unbounded form.
  EXPECT_TRUE(GetMqttCodedLength(four, 4, v));
  EXPECT_EQ(v, 268435455u);
  EXPECT_EQ(GetMqttCodedLength(four), 268435455u);

  // `size` is the header size as far as the received bytes tell. While the length is missing or
  // its last byte has the continuation bit set, the answer is one more than `available`: 0x30 0x85
  // gives 3 for 2 bytes. A result above `available` therefore means "read on", and a result equal
  // to it means the header is complete.
  struct Case {
    Bytes bytes;
    uint32_t available, size;
  } cases[] = {
      {{0x30}, 1, 2},
      {{0x30, 0x05}, 2, 2},
      {{0x30, 0x85}, 2, 3},
      {{0x30, 0x85, 0x01}, 3, 3},
      {{0x30, 0x85, 0x81}, 3, 4},
      {{0x30, 0x85, 0x81, 0x01}, 4, 4},
      {{0x30, 0x85, 0x81, 0x81}, 4, 5},
      {{0x30, 0x85, 0x81, 0x81, 0x01}, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.available);
    EXPECT_EQ(SizeofMqttHeader(c.bytes.data(), c.available), c.size);
  }
  // Two empty groups and then a 1 give 1 * 128 * 128 = 16384. The header size is 4: the type byte
  // and three length bytes.
  Bytes complete = {0x30, 0x80, 0x80, 0x01};
  EXPECT_EQ(SizeofMqttHeader(reinterpret_cast<_MqttHeader*>(complete.data())), 4u);
  EXPECT_EQ(GetMqttLength(reinterpret_cast<_MqttHeader*>(complete.data())), 16384u);
}

// Acknowledgements and SUBSCRIBE carry the identifier directly behind the fixed header, PUBLISH
// behind its topic. In `publish1` the header takes two bytes, the topic length two and the topic
// three, so the identifier starts at offset 7 and reads 0x002A = 42.
TEST(MqttCodec, PacketIdentifierPlaces) {
  Bytes puback = {0x40, 0x02, 0x12, 0x34};
  Bytes subscribe = {0x82, 0x06, 0xAB, 0xCD, 0x00, 0x01, 'a', 0x01};
  Bytes publish1 = {0x32, 0x07, 0x00, 0x03, 'a', '/', 'b', 0x00, 0x2A, 'x'};
  // A QoS 0 PUBLISH still reads the two bytes after the topic (here the payload).
  Bytes publish0 = {0x30, 0x07, 0x00, 0x03, 'a', '/', 'b', 'h', 'i'};
  Bytes connack = {0x20, 0x02, 0x00, 0x00};
  Bytes pingresp = {0xD0, 0x00};
  auto id = [](Bytes& b) { return GetMqttMsgId(reinterpret_cast<_MqttHeader*>(b.data())); };
  EXPECT_EQ(id(puback), 0x1234);
  EXPECT_EQ(id(subscribe), 0xABCD);
  EXPECT_EQ(id(publish1), 42);
  // The lookup does not examine the QoS bits, so a caller has to check them before it uses the
  // result for a PUBLISH.
  EXPECT_EQ(id(publish0), ('h' << 8) | 'i');
  EXPECT_EQ(id(connack), 0);
  // A PINGRESP has no body that could hold an identifier, so the pointer form answers null and its
  // result has to be tested before it is read.
  EXPECT_EQ(GetMqttMsgIdPtr(reinterpret_cast<_MqttHeader*>(pingresp.data())), nullptr);
}

TEST(MqttCodec, PropertyKindTable) {
  // The index is the property identifier and 0 marks an unknown one. The round-trip test below
  // shows the wire forms behind the kinds: string 3 and binary data 9 share kind 5, since both are
  // a two-byte length followed by that many bytes, while the pair 38 has a kind of its own.
  const uint8_t kinds[43] = {0, 1, 3, 5, 0, 0, 0, 0, 5, 5, 0, 4, 0, 0, 0, 0, 0, 3, 5, 2, 0, 5,
                             5, 1, 3, 1, 5, 0, 5, 0, 0, 5, 0, 2, 2, 2, 1, 1, 6, 3, 1, 1, 1};
  for (int id = 0; id <= 42; id++) EXPECT_EQ(GetMqttPropertyKind(uint8_t(id)), kinds[id]) << id;
  // The counter is an int because a uint8_t would wrap from 255 to 0 and the loop would never end.
  for (int id = 43; id <= 255; id++) EXPECT_EQ(GetMqttPropertyKind(uint8_t(id)), 0) << id;
}

// Every writer produces the wire form, and the matching reader takes it back and leaves the
// cursor on the next property.
TEST(MqttCodec, PropertyWritersAndReadersRoundTrip) {
  // The writers get only a cursor, which they advance, and no capacity, so the buffer must be
  // large enough beforehand. This sequence takes 47 bytes.
  uint8_t buf[128] = {};
  uint8_t* w = buf;
  AddByteProp(w, 36, 1);
  AddBoolProp(w, 37, true);
  AddWordProp(w, 33, 0x1234);
  AddDwordProp(w, 17, 0xA1B2C3D4);
  AddCodedLengthProp(w, 11, 16384);
  AddStringProp(w, 3, std::string("ab"));
  AddStringProp(w, 8, "r/t");
  const uint8_t data[] = {0, 1, 2};
  AddByteArrayProp(w, 9, data, 3);
  AddStringPairProp(w, 38, MqttUserProperty{"k", "v1"});
  AddStringPairProp(w, 38, SMqttStringPair{"", "z"});
  const Bytes expected = {36,  1,    37,   1,    33,  0x12, 0x34, 17,  0xA1, 0xB2, 0xC3, 0xD4,
                          11,  0x80, 0x80, 0x01, 3,   0,    2,    'a', 'b',  8,    0,    3,
                          'r', '/',  't',  9,    0,   3,    0,    1,   2,    38,   0,    1,
                          'k', 0,    2,    'v',  '1', 38,   0,    0,   0,    1,    'z'};
  ASSERT_EQ(Bytes(buf, w), expected);
  EXPECT_TRUE(ValidateMqttProperties(buf, uint32_t(w - buf)));

  // The readers start on the identifier byte and skip it without reporting it, so they must be
  // called in the order in which the properties were written.
  const uint8_t* r = buf;
  uint8_t b;
  bool flag;
  uint16_t word;
  uint32_t dword, coded;
  EvaluateByteProp(r, b);
  EvaluateBoolProp(r, flag);
  EvaluateWordProp(r, word);
  EvaluateDwordProp(r, dword);
  EvaluateCodedLengthProp(r, coded);
  EXPECT_EQ(b, 1);
  EXPECT_TRUE(flag);
  EXPECT_EQ(word, 0x1234);
  EXPECT_EQ(dword, 0xA1B2C3D4);
  EXPECT_EQ(coded, 16384u);
  std::string s;
  EvaluateStringProp(r, s);
  EXPECT_EQ(s, "ab");
  uint8_t arena[64] = {};
  uint8_t* a = arena;
  const char* text = nullptr;
  // This form copies the text into the arena with a terminating NUL and moves the arena cursor:
  // three characters take four bytes.
  EvaluateStringProp(r, text, a);
  EXPECT_STREQ(text, "r/t");
  EXPECT_EQ(a, arena + 4);
  const void* bin = nullptr;
  uint16_t binLen = 0;
  // The cursor moves by four for three data bytes here, from arena + 4 to arena + 8, so space for
  // one extra byte has to be planned.
  EvaluateByteVectorProp(r, bin, binLen, a, true);
  EXPECT_EQ(binLen, 3);
  EXPECT_EQ(memcmp(bin, data, 3), 0);
  EXPECT_EQ(a, arena + 8);
  char name[8], value[8];
  MqttUserProperty pair{name, value};
  // The result counts the characters of both strings without their terminators: one for "k" and
  // two for "v1".
  EXPECT_EQ(EvaluateStringPairProp(r, pair), 3u);
  EXPECT_STREQ(name, "k");
  EXPECT_STREQ(value, "v1");
  std::vector<SMqttStringPair> pairs;
  EvaluateStringPairProp(r, pairs);
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_EQ(pairs[0].name, "");
  EXPECT_EQ(pairs[0].value, "z");
  // Ending exactly at the write cursor shows that no reader took a byte too few or too many.
  EXPECT_EQ(r, w);

  // The remaining reader forms.
  const uint8_t* r2 = buf + 16;  // content type "ab"
  char cbuf[8];
  EvaluateStringProp(r2, cbuf);
  EXPECT_STREQ(cbuf, "ab");
  // The offsets follow from the sizes written above: 2 + 2 + 3 + 5 + 4 = 16 bytes before the
  // content type, 5 + 6 more before the correlation data at 27, and 6 more before the first user
  // property at 33. Any change to the writer sequence must move them.
  r2 = buf + 27;  // correlation data
  uint8_t dest[4];
  EXPECT_EQ(EvaluateByteVectorProp(r2, dest), 3);
  r2 = buf + 33;  // first user property
  // Rewinding the arena overwrites what `text` and `bin` point to, which is fine only because
  // neither is read again.
  a = arena;
  MqttUserProperty arenaPair{};
  EvaluateStringPairProp(r2, arenaPair, a);
  EXPECT_STREQ(arenaPair.name, "k");
  EXPECT_STREQ(arenaPair.value, "v1");
}

// The cursor starts on the two-byte length, not on the identifier. A successful call moves it
// behind the value and adds the length plus one to the total, here 2 + 1 = 3, the same amount the
// arena reader uses per string.
TEST(MqttCodec, PropertyValueSizing) {
  const uint8_t v[] = {0x00, 0x02, 'a', 'b', 0x00};
  const uint8_t* p = v;
  uint32_t total = 0;
  EXPECT_TRUE(EvaluatePropValueSize(p, v + 4, total));
  EXPECT_EQ(total, 3u);
  EXPECT_EQ(p, v + 4);
  p = v;
  EXPECT_FALSE(EvaluatePropValueSize(p, v + 3, total));  // value runs past the end
  p = v + 4;
  EXPECT_FALSE(EvaluatePropValueSize(p, v + 5, total));  // fewer than 2 bytes left
}

// The walk ends with success at the first unknown identifier, 0 included. True therefore means
// that the properties up to that point are complete, not that every byte of the block was
// examined.
TEST(MqttCodec, ValidateProperties) {
  struct Case {
    const char* what;
    Bytes block;
    bool valid;
  } cases[] = {
      {"empty", {}, true},
      {"first identifier 0, garbage after", {0x00, 0xFF, 0x26}, true},
      {"unknown identifier stops", {0x01, 0x01, 0x04, 0x26, 0x00}, true},
      {"byte", {0x01, 0x01}, true},
      {"byte cut", {0x01}, false},
      {"word cut", {0x21, 0x00}, false},
      {"dword", {0x02, 0, 0, 0, 1}, true},
      {"dword cut", {0x02, 0, 0, 0}, false},
      {"varint", {0x0B, 0x80, 0x01}, true},
      {"varint alone", {0x0B}, false},
      {"varint continues past end", {0x0B, 0x80}, false},
      {"string", {0x03, 0x00, 0x01, 'x'}, true},
      {"string length cut", {0x03, 0x00}, false},
      {"string value cut", {0x03, 0x00, 0x02, 'x'}, false},
      {"pair", {0x26, 0x00, 0x01, 'k', 0x00, 0x01, 'v'}, true},
      {"pair ends in the middle", {0x26, 0x00, 0x01, 'k', 0x00, 0x02, 'v'}, false},
      {"pair second length missing", {0x26, 0x00, 0x01, 'k'}, false},
      {"two properties", {0x24, 0x01, 0x22, 0x00, 0x0A}, true},
  };
  // An empty vector may return a null data pointer, so a size of 0 has to be accepted without
  // reading.
  for (const auto& c : cases)
    EXPECT_EQ(ValidateMqttProperties(c.block.data(), uint32_t(c.block.size())), c.valid) << c.what;
}

// `#` also matches its parent level, so "a/#" takes "a". `+` stands for exactly one level, which
// may be empty: "/" is two empty levels, so "+/+" matches it and "+" does not. A wildcard counts
// only when it fills a whole level, and `#` only at the end. Topics starting with `$` get no
// special treatment here.
TEST(MqttCodec, TopicFilterMatching) {
  struct Case {
    const char* filter;
    const char* topic;
    HRESULT result;
  } cases[] = {
      {"a/#", "a", 0},
      {"a/#", "a/", 0},
      {"a/#", "a/b/c", 0},
      {"#", "a/b", 0},
      {"a/+/c", "a//c", 0},
      {"a/+/c", "a/b/c", 0},
      {"a/+/c", "a/b/d", MQTT_E_NOT_FOUND},
      {"+", "/", MQTT_E_NOT_FOUND},
      {"+/+", "/", 0},
      {"a+", "ab", MQTT_E_NOT_FOUND},
      {"a/#/c", "a/b/c", MQTT_E_NOT_FOUND},
      {"a#", "a", MQTT_E_NOT_FOUND},
      {"a", "a/+", MQTT_E_NOT_FOUND},
      {"a/+", "a/#", MQTT_E_NOT_FOUND},
      {"a/b", "a/b", 0},
      {"a/b", "a/bc", MQTT_E_NOT_FOUND},
      {"a/b", "a", MQTT_E_NOT_FOUND},
      {"a/+", "a", MQTT_E_NOT_FOUND},
      {"$SYS/#", "$SYS/x", 0},
      {"+/x", "$SYS/x", 0},
      {"", "a", MQTT_E_INVALID_PARAM},
      {"a", "", MQTT_E_INVALID_PARAM},
      {nullptr, "a", MQTT_E_INVALID_PARAM},
      {"a", nullptr, MQTT_E_INVALID_PARAM},
  };
  // The conditionals keep the null rows from streaming a null `char*` into the failure message.
  for (const auto& c : cases)
    EXPECT_EQ(MqttTopicMatchesSubscription(c.filter, c.topic), c.result)
        << (c.filter ? c.filter : "null") << " / " << (c.topic ? c.topic : "null");
}

TEST(MqttCodec, StoredSubscriptionCopiesItsProperties) {
  MqttUserProperty up[] = {{"n1", "v1"}, {"n2", ""}};
  MqttSubscribeProperties props{up, 7, 2, true, true, 2};
  _MqttSubscription a;
  a.options = 0x2D;
  a.spare = 9;
  a.CopyProperties(&props);
  ASSERT_NE(a.properties, nullptr);
  up[0].name = "changed";  // the copy does not point into the caller's record
  _MqttSubscription b(a);
  _MqttSubscription c;
  c = b;
  // The three objects cover CopyProperties, the copy constructor and copy assignment. Changing
  // `up[0].name` replaced a pointer in the caller's array, so still finding "n1" proves that the
  // array was copied.
  for (const _MqttSubscription* s : {&a, &b, &c}) {
    ASSERT_NE(s->properties, nullptr);
    EXPECT_NE(s->properties, &props);
    EXPECT_EQ(s->options, 0x2D);
    EXPECT_EQ(s->properties->subscriptionId, 7u);
    EXPECT_TRUE(s->properties->noLocal);
    EXPECT_TRUE(s->properties->retainAsPublished);
    EXPECT_EQ(s->properties->retainHandling, 0);
    ASSERT_EQ(s->properties->userPropertyCount, 2);
    EXPECT_STREQ(s->properties->userProperties[0].name, "n1");
    EXPECT_STREQ(s->properties->userProperties[1].value, "");
  }
  // Each object must own its block. With a shared one, clearing `c` in the next step would pull
  // the properties away from `b`.
  EXPECT_NE(b.properties, c.properties);
  c.CopyProperties(nullptr);
  EXPECT_EQ(c.properties, nullptr);
}
