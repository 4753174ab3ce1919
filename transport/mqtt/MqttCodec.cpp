// MQTT packet codec: fixed header, remaining length, packet identifier place, property kinds,
// property readers, writers and the validator of received property blocks.
#include "transport/mqtt/MqttCodec.h"

#include <cstring>

// Each encoded byte carries 7 bits, so the limits are 2^7, 2^14 and 2^21: 127 takes one byte and
// 128 takes two. Values too large for four bytes still return 4, so callers must keep within
// 268435455.
uint32_t GetMqttSizeLength(uint32_t length) {
  if (length < 128) return 1;
  if (length < 16384) return 2;
  if (length < 2097152) return 3;
  return 4;
}

uint32_t GetMqttHeadLength(uint32_t length) { return 1 + GetMqttSizeLength(length); }

// Writes the low 7 bits first and marks every byte but the last with 0x80. For 300 the low part is
// 44 and the rest 2, giving 0xAC 0x02.
uint32_t SetMqttSizeLength(uint32_t length, uint8_t* out) {
  uint32_t n = GetMqttSizeLength(length);
  for (uint32_t i = 0; i < n; i++) {
    uint8_t b = length & 0x7F;
    length >>= 7;
    if (i + 1 < n) b |= 0x80;
    out[i] = b;
  }
  return n;
}

uint32_t GetMqttCodedLength(const uint8_t* p) {
  uint32_t value = 0;
  for (int i = 0; i < 4; i++) {
    // Rebuilds the value from the low end: 0xAC 0x02 gives 44 + (2 << 7) = 300.
    value |= uint32_t(p[i] & 0x7F) << (7 * i);
    if (!(p[i] & 0x80)) break;
  }
  return value;
}

// `length` is written only on success, so a caller's value survives a truncated encoding.
bool GetMqttCodedLength(const uint8_t* p, uint32_t available, uint32_t& length) {
  uint32_t value = 0;
  for (uint32_t i = 0; i < 4; i++) {
    if (i >= available) return false;
    value |= uint32_t(p[i] & 0x7F) << (7 * i);
    if (!(p[i] & 0x80) || i == 3) break;
  }
  length = value;
  return true;
}

// While the length still continues, the result is one more than the bytes seen: two bytes with the
// continuation bit set give 3. The receive side uses this to learn that another byte is needed.
uint32_t SizeofMqttHeader(const uint8_t* start, uint32_t available) {
  if (available < 2 || !(start[1] & 0x80)) return 2;
  if (available == 2 || !(start[2] & 0x80)) return 3;
  if (available == 3 || !(start[3] & 0x80)) return 4;
  return 5;
}

// Needs a packet whose fixed header is completely in memory, since it reads on without a bound.
uint32_t SizeofMqttHeader(const _MqttHeader* h) {
  const uint8_t* p = &h->bType;
  if (!(p[1] & 0x80)) return 2;
  if (!(p[2] & 0x80)) return 3;
  if (!(p[3] & 0x80)) return 4;
  return 5;
}

uint32_t GetMqttLength(const _MqttHeader* h) { return GetMqttCodedLength(&h->bType + 1); }

uint8_t* GetMqttVHeader(_MqttHeader* h) { return &h->bType + SizeofMqttHeader(h); }

uint8_t* GetMqttMsgIdPtr(_MqttHeader* h) {
  uint8_t type = h->bType >> 4;
  uint8_t* v = GetMqttVHeader(h);
  if (type >= MQTT_PUBACK && type <= MQTT_UNSUBACK) return v;
  if (type == MQTT_PUBLISH) return v + 2 + MqttGetWord(v);
  return nullptr;
}

// Types without an identifier give 0, a value MQTT does not allow as a packet identifier.
uint16_t GetMqttMsgId(_MqttHeader* h) {
  const uint8_t* p = GetMqttMsgIdPtr(h);
  return p ? MqttGetWord(p) : 0;
}

// Kinds of the identifiers 1-42 in identifier order.
static const uint8_t kPropKinds[42] = {
    1, 3, 5, 0, 0, 0, 0, 5, 5, 0,  // 1-10
    4, 0, 0, 0, 0, 0, 3, 5, 2, 0,  // 11-20
    5, 5, 1, 3, 1, 5, 0, 5, 0, 0,  // 21-30
    5, 0, 2, 2, 2, 1, 1, 6, 3, 1,  // 31-40
    1, 1,                          // 41-42
};

uint8_t GetMqttPropertyKind(uint8_t id) {
  // Identifiers start at 1 and the table at 0. Both ends are checked here, so any byte from the
  // network may be passed in.
  if (id == 0 || id > 42) return 0;
  return kPropKinds[id - 1];
}

// Size of a length-prefixed value at p with n bytes left, or 0 when it does not fit.
static uint32_t LengthPrefixedSize(const uint8_t* p, uint32_t n) {
  // A value that fits has a size of at least 2, even when empty, so 0 is free to mean failure.
  if (n < 2) return 0;
  uint32_t size = 2 + MqttGetWord(p);
  return size <= n ? size : 0;
}

// Steps through the block by the size of each property and fails when one runs past the end. An
// empty block is valid. Passing this check is what allows the Evaluate readers to work without
// bounds.
bool ValidateMqttProperties(const uint8_t* block, uint32_t length) {
  const uint8_t* p = block;
  uint32_t n = length;
  while (n > 0) {
    uint32_t size = 0;
    switch (GetMqttPropertyKind(p[0])) {
      // The size of an unknown property cannot be known, so checking ends here and the bytes
      // behind it stay unverified. Readers must therefore stop at an identifier they do not know.
      case 0: return true;
      case 1: size = 2; break;
      case 2: size = 3; break;
      case 3: size = 5; break;
      case 4: {
        if (n == 1) return false;
        uint32_t value;
        if (!GetMqttCodedLength(p + 1, n - 1, value)) return false;
        // Uses the same step as EvaluateCodedLengthProp, so validator and reader land on the same
        // next property.
        size = 1 + GetMqttSizeLength(value);
        break;
      }
      case 5: {
        uint32_t s = LengthPrefixedSize(p + 1, n - 1);
        if (!s) return false;
        size = 1 + s;
        break;
      }
      case 6: {
        uint32_t s1 = LengthPrefixedSize(p + 1, n - 1);
        if (!s1) return false;
        // The first value is known to fit, so s1 is at most n - 1 and the subtraction cannot wrap.
        uint32_t s2 = LengthPrefixedSize(p + 1 + s1, n - 1 - s1);
        if (!s2) return false;
        size = 1 + s1 + s2;
        break;
      }
    }
    // This is the bounds check for the fixed-size kinds; the others have tested their lengths
    // already.
    if (size > n) return false;
    n -= size;
    p += size;
  }
  return true;
}

void EvaluateByteProp(const uint8_t*& p, uint8_t& value) {
  value = p[1];
  p += 2;
}

void EvaluateBoolProp(const uint8_t*& p, bool& value) {
  value = p[1] != 0;
  p += 2;
}

void EvaluateWordProp(const uint8_t*& p, uint16_t& value) {
  value = MqttGetWord(p + 1);
  p += 3;
}

void EvaluateDwordProp(const uint8_t*& p, uint32_t& value) {
  value = MqttGetDword(p + 1);
  p += 5;
}

void EvaluateCodedLengthProp(const uint8_t*& p, uint32_t& value) {
  value = GetMqttCodedLength(p + 1);
  p += 1 + GetMqttSizeLength(value);
}

// Copies by length, so zeros inside the value are kept.
void EvaluateStringProp(const uint8_t*& p, std::string& value) {
  uint16_t n = MqttGetWord(p + 1);
  value.assign(reinterpret_cast<const char*>(p + 3), n);
  p += 3 + n;
}

// The buffer needs room for the value and its NUL, up to 65536 bytes, as its size is not checked.
void EvaluateStringProp(const uint8_t*& p, char* buffer) {
  uint16_t n = MqttGetWord(p + 1);
  memcpy(buffer, p + 3, n);
  buffer[n] = 0;
  p += 3 + n;
}

// Takes length + 1 bytes from the arena, the amount EvaluatePropValueSize counted for the value.
// `text` points into the arena and is valid only as long as that block.
void EvaluateStringProp(const uint8_t*& p, const char*& text, uint8_t*& arena) {
  uint16_t n = MqttGetWord(p + 1);
  memcpy(arena, p + 3, n);
  arena[n] = 0;
  text = reinterpret_cast<const char*>(arena);
  arena += n + 1;
  p += 3 + n;
}

uint16_t EvaluateByteVectorProp(const uint8_t*& p, void* destination) {
  uint16_t n = MqttGetWord(p + 1);
  memcpy(destination, p + 3, n);
  p += 3 + n;
  return n;
}

void EvaluateByteVectorProp(const uint8_t*& p, const void*& data, uint16_t& length, uint8_t*& arena,
                            bool terminate) {
  uint16_t n = MqttGetWord(p + 1);
  memcpy(arena, p + 3, n);
  data = arena;
  length = n;
  arena += n;
  // The terminator is not part of the reported length.
  if (terminate) *arena++ = 0;
  p += 3 + n;
}

// Reads one length-prefixed value at q (no identifier) into a NUL-terminated buffer.
static const uint8_t* CopyPrefixed(const uint8_t* q, char* out, uint16_t& n) {
  n = MqttGetWord(q);
  memcpy(out, q + 2, n);
  out[n] = 0;
  return q + 2 + n;
}

uint32_t EvaluateStringPairProp(const uint8_t*& p, MqttUserProperty& pair) {
  uint16_t n1, n2;
  // The record's pointers are declared const but serve as output here, so they must already refer
  // to writable buffers large enough for each text and its NUL.
  const uint8_t* q = CopyPrefixed(p + 1, const_cast<char*>(pair.name), n1);
  p = CopyPrefixed(q, const_cast<char*>(pair.value), n2);
  return uint32_t(n1) + n2;
}

// Stores both texts one after the other in the arena. "ab" and "c" take 3 + 2 = 5 bytes, which
// matches two calls of EvaluatePropValueSize.
void EvaluateStringPairProp(const uint8_t*& p, MqttUserProperty& pair, uint8_t*& arena) {
  uint16_t n;
  char* name = reinterpret_cast<char*>(arena);
  const uint8_t* q = CopyPrefixed(p + 1, name, n);
  arena += n + 1;
  char* value = reinterpret_cast<char*>(arena);
  p = CopyPrefixed(q, value, n);
  arena += n + 1;
  pair.name = name;
  pair.value = value;
}

void EvaluateStringPairProp(const uint8_t*& p, SMqttStringPair& pair) {
  uint16_t n1 = MqttGetWord(p + 1);
  pair.name.assign(reinterpret_cast<const char*>(p + 3), n1);
  const uint8_t* q = p + 3 + n1;
  uint16_t n2 = MqttGetWord(q);
  pair.value.assign(reinterpret_cast<const char*>(q + 2), n2);
  p = q + 2 + n2;
}

void EvaluateStringPairProp(const uint8_t*& p, std::vector<SMqttStringPair>& pairs) {
  pairs.emplace_back();
  EvaluateStringPairProp(p, pairs.back());
}

// Cursor and total stay unchanged on failure. The added 1 reserves the NUL: a 5-byte value moves
// the cursor by 7 and the total by 6.
bool EvaluatePropValueSize(const uint8_t*& p, const uint8_t* end, uint32_t& total) {
  if (end - p < 2) return false;
  uint16_t n = MqttGetWord(p);
  if (end - p - 2 < n) return false;
  p += 2 + n;
  total += n + 1u;
  return true;
}

void AddByteProp(uint8_t*& p, uint8_t id, uint8_t value) {
  *p++ = id;
  *p++ = value;
}

void AddBoolProp(uint8_t*& p, uint8_t id, bool value) { AddByteProp(p, id, value ? 1 : 0); }

void AddWordProp(uint8_t*& p, uint8_t id, uint16_t value) {
  *p++ = id;
  MqttPutWord(p, value);
}

void AddDwordProp(uint8_t*& p, uint8_t id, uint32_t value) {
  *p++ = id;
  MqttPutDword(p, value);
}

void AddCodedLengthProp(uint8_t*& p, uint8_t id, uint32_t value) {
  *p++ = id;
  // The value takes one to four bytes, so the property needs up to five with its identifier.
  p += SetMqttSizeLength(value, p);
}

// The prefix holds 16 bits while all n bytes are copied, so n must not exceed 65535. Skipping the
// copy for 0 allows a null `data` with an empty value.
static void PutPrefixed(uint8_t*& p, const void* data, size_t n) {
  MqttPutWord(p, uint16_t(n));
  if (n) memcpy(p, data, n);
  p += n;
}

void AddStringProp(uint8_t*& p, uint8_t id, const std::string& text) {
  *p++ = id;
  PutPrefixed(p, text.data(), text.size());
}

void AddStringProp(uint8_t*& p, uint8_t id, const char* text) {
  *p++ = id;
  PutPrefixed(p, text, strlen(text));
}

void AddByteArrayProp(uint8_t*& p, uint8_t id, const void* data, uint16_t length) {
  *p++ = id;
  PutPrefixed(p, data, length);
}

// Lengths come from strlen, so both pointers must be valid and each text ends at its first NUL.
// The overload below writes the full string size instead.
void AddStringPairProp(uint8_t*& p, uint8_t id, const MqttUserProperty& pair) {
  *p++ = id;
  PutPrefixed(p, pair.name, strlen(pair.name));
  PutPrefixed(p, pair.value, strlen(pair.value));
}

void AddStringPairProp(uint8_t*& p, uint8_t id, const SMqttStringPair& pair) {
  *p++ = id;
  PutPrefixed(p, pair.name.data(), pair.name.size());
  PutPrefixed(p, pair.value.data(), pair.value.size());
}
