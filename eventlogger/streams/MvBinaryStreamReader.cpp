// Pull reader of the binary key/value stream. Malformed input never throws: unknown item bytes
// are passed over, an unknown value type is an error, and a second identical failed expectation
// at one position puts the reader into its error state for good.
#include "eventlogger/streams/MvBinaryStreamReader.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "eventlogger/streams/MvBinaryStreamHelper.h"

namespace MvEventLoggerCommon {

using H = MvBinaryStreamHelper;

// Decodes the stream in two layers: a bounds-checked byte cursor, and a reader that holds at most
// one pending item and one decoded value. An expecting call peeks the item, compares it with what
// it wants and consumes it on a match, which also clears the key hash and the record of missed
// expectations. A miss leaves the item pending, so callers can probe for alternatives. Skipping
// goes item by item with a depth counter instead of recursion.
bool MvBinaryStream::Get(uint8_t& b) {
  if (m_failed || m_pos >= m_size) {
    m_failed = true;
    b = 0;
    return false;
  }
  b = static_cast<uint8_t>(m_data[m_pos++]);
  return true;
}

// The position never passes the size, so the subtraction cannot wrap. With 3 bytes left, a request
// for 8 copies 3, zeroes 5 and fails the stream; after that, requests give zeros only.
void MvBinaryStream::Read(void* out, size_t n) {
  size_t have = m_failed ? 0 : std::min(n, m_size - m_pos);
  if (have != 0) std::memcpy(out, m_data + m_pos, have);
  if (have < n) {
    std::memset(static_cast<char*>(out) + have, 0, n - have);
    m_failed = true;
  }
  m_pos += have;
}

void MvBinaryStream::Skip(uint64_t n) {
  // Comparing n with what is left, instead of adding it to the position, keeps a huge 64-bit
  // length from wrapping round.
  if (m_failed || n > m_size - m_pos) {
    m_failed = true;
    return;
  }
  m_pos += n;
}

void MvBinaryStream::ReadText(std::string& out) {
  out.clear();
  if (m_failed) return;
  const char* start = m_data + m_pos;
  const void* nul = std::memchr(start, 0, m_size - m_pos);
  if (nul == nullptr) {
    out.assign(start, m_size - m_pos);
    m_pos = m_size;
    m_failed = true;
    return;
  }
  size_t n = static_cast<const char*>(nul) - start;
  out.assign(start, n);
  m_pos += n + 1;
}

MvBinaryStreamReader::MvBinaryStreamReader(const char* data, size_t length)
    : m_stream(data, length), m_noInput(data == nullptr) {}

// Reads a byte only while no item is pending. A byte outside 1 to 6, or the 0 that Get gives at
// the end, leaves the kind at 0, so the caller's expectation misses.
void MvBinaryStreamReader::Peek() {
  if (m_pendingKind != 0) return;
  uint8_t b;
  m_stream.Get(b);
  if (b >= H::ItemStartObject && b <= H::ItemEndObject) m_pendingKind = b;
}

void MvBinaryStreamReader::Consume() {
  m_keyHash = 0;
  m_pendingKind = 0;
  m_pendingType = 0;
  m_kindSet = 0;
  m_typeSet = 0;
}

// The first miss of a kind sets its bit and the second sets the error, which ends loops on an
// unmet expectation. Trying EndObject (bit 64) and then ReadKey (bit 8) is no error. Kinds end at
// 6, so 8 bits suffice.
bool MvBinaryStreamReader::Mismatch(uint8_t kind) {
  uint8_t bit = static_cast<uint8_t>(1u << kind);
  if (m_kindSet & bit) m_error = true;
  m_kindSet |= bit;
  return false;
}

bool MvBinaryStreamReader::ReadBaseItem(uint8_t kind) {
  if (HasError()) return false;
  Peek();
  if (m_pendingKind != kind) return Mismatch(kind);
  Consume();
  return true;
}

bool MvBinaryStreamReader::StartObject() { return ReadBaseItem(H::ItemStartObject); }
bool MvBinaryStreamReader::EndObject() { return ReadBaseItem(H::ItemEndObject); }
bool MvBinaryStreamReader::StartArray() { return ReadBaseItem(H::ItemStartArray); }
bool MvBinaryStreamReader::EndArray() { return ReadBaseItem(H::ItemEndArray); }

bool MvBinaryStreamReader::ReadKey() {
  if (!ReadBaseItem(H::ItemKey)) return false;
  uint64_t h;
  m_stream.Read(&h, 8);
  // Stored only now because the Consume in ReadBaseItem zeroes the hash.
  m_keyHash = h;
  return true;
}

bool MvBinaryStreamReader::IsKey(const char* name) { return m_keyHash == H::hash(name); }

// A hash already held is compared without reading, so a chain of calls can test one key against
// several names. Consuming the value clears it, and the next call reads a new key.
bool MvBinaryStreamReader::IsNextKey(const char* name) {
  if (m_keyHash != 0) return IsKey(name);
  return ReadKey() && IsKey(name);
}

bool MvBinaryStreamReader::LoadValue() {
  if (m_pendingType != 0) return true;
  uint8_t t;
  m_stream.Get(t);
  if (t < H::TypeBool || t > H::TypeBlob) {
    m_error = true;
    return false;
  }
  m_pendingType = t;
  switch (t) {
    case H::TypeBool: {
      uint8_t b;
      m_stream.Read(&b, 1);
      m_value.Set(b != 0);
      break;
    }
    case H::TypeInt8: {
      int8_t v;
      m_stream.Read(&v, 1);
      m_value.Set(v);
      break;
    }
    case H::TypeInt16: {
      int16_t v;
      m_stream.Read(&v, 2);
      m_value.Set(v);
      break;
    }
    case H::TypeInt32: {
      int32_t v;
      m_stream.Read(&v, 4);
      m_value.Set(v);
      break;
    }
    case H::TypeInt64: {
      int64_t v;
      m_stream.Read(&v, 8);
      m_value.Set(v);
      break;
    }
    case H::TypeUInt8: {
      uint8_t v;
      m_stream.Read(&v, 1);
      m_value.Set(v);
      break;
    }
    case H::TypeUInt16: {
      uint16_t v;
      m_stream.Read(&v, 2);
      m_value.Set(v);
      break;
    }
    case H::TypeUInt32: {
      uint32_t v;
      m_stream.Read(&v, 4);
      m_value.Set(v);
      break;
    }
    case H::TypeUInt64: {
      uint64_t v;
      m_stream.Read(&v, 8);
      m_value.Set(v);
      break;
    }
    case H::TypeFloat: {
      float v;
      m_stream.Read(&v, 4);
      m_value.Set(v);
      break;
    }
    case H::TypeDouble: {
      double v;
      m_stream.Read(&v, 8);
      m_value.Set(v);
      break;
    }
    case H::TypeGuid: {
      _GUID v;
      m_stream.Read(&v, 16);
      m_value.Set(v);
      break;
    }
    case H::TypeText:
      m_stream.ReadText(m_value.TextStorage());
      m_value.SetType(MvVariant::Text);
      break;
    case H::TypeBlob: {
      uint64_t n;
      m_stream.Read(&n, 8);
      // A declared length beyond the data delivers what is there and fails the stream; nothing
      // is allocated for bytes the payload does not hold.
      size_t have = n > m_stream.Remaining() ? m_stream.Remaining() : static_cast<size_t>(n);
      std::vector<uint8_t>& blob = m_value.BlobStorage();
      blob.resize(have);
      if (have != 0) m_stream.Read(blob.data(), have);
      // Reading the shortened count succeeds, so this Skip is what fails the stream: a declared
      // 100 with 30 left delivers 30, then asks for 100 with 0 left.
      if (have < n) m_stream.Skip(n);
      m_value.SetType(MvVariant::Blob);
      break;
    }
  }
  return true;
}

template <class T>
bool MvBinaryStreamReader::ReadValue(T& out) {
  if (HasError()) return false;
  Peek();
  if (m_pendingKind != H::ItemValue) return Mismatch(H::ItemValue);
  if (!LoadValue()) return false;
  if (m_value.get(out)) {
    Consume();
    return true;
  }
  // The value stays pending, so another type may be tried once. The bit is that of the type in the
  // stream, not the type asked for: two failed conversions of one text (bit 4096) set the error
  // even if the targets differ.
  uint16_t bit = static_cast<uint16_t>(1u << m_pendingType);
  if (m_typeSet & bit) m_error = true;
  m_typeSet |= bit;
  return false;
}

// On success the caller owns a malloc block and must free it; an empty blob still gives a non-null
// pointer, with length 0. If malloc fails, the value is already consumed and the outputs stay
// untouched.
bool MvBinaryStreamReader::Value(void** data, size_t& length) {
  std::vector<uint8_t> blob;
  if (!ReadValue(blob)) return false;
  void* p = std::malloc(blob.empty() ? 1 : blob.size());
  if (p == nullptr) {
    m_error = true;
    return false;
  }
  if (!blob.empty()) std::memcpy(p, blob.data(), blob.size());
  *data = p;
  length = blob.size();
  return true;
}

bool MvBinaryStreamReader::SkipPayload(uint8_t type) {
  if (type == H::TypeText) {
    std::string ignored;
    m_stream.ReadText(ignored);
  } else if (type == H::TypeBlob) {
    uint64_t n;
    m_stream.Read(&n, 8);
    m_stream.Skip(n);
  } else {
    m_stream.Skip(H::FixedSize(type));
  }
  return !m_stream.Failed();
}

bool MvBinaryStreamReader::SkipItem(uint8_t kind, bool typeRead, bool arrays, int64_t& depth) {
  switch (kind) {
    case H::ItemStartArray:
      if (arrays) ++depth;
      break;
    case H::ItemStartObject: ++depth; break;
    case H::ItemEndArray:
      if (arrays) --depth;
      break;
    case H::ItemEndObject: --depth; break;
    case H::ItemKey: m_stream.Skip(8); break;
    case H::ItemValue:
      if (!typeRead) {
        uint8_t t = 0;
        m_stream.Get(t);
        if (t < H::TypeBool || t > H::TypeBlob) {
          m_error = true;
          return false;
        }
        SkipPayload(t);
      }
      break;
    default: break;
  }
  if (m_stream.Failed()) {
    m_error = true;
    return false;
  }
  return true;
}

// Runs until starts and ends balance: a scalar takes one pass, an array holding an empty object
// takes the depth through 1, 2, 1, 0. For a value already decoded by a failed conversion, the
// payload is not skipped again.
bool MvBinaryStreamReader::SkipValue() {
  int64_t depth = 0;
  do {
    if (HasError()) return false;
    Peek();
    if (!SkipItem(m_pendingKind, m_pendingType != 0, true, depth)) return false;
    m_pendingKind = 0;
    m_pendingType = 0;
  } while (depth != 0);
  Consume();
  return true;
}

// To be called inside an object, hence the starting depth of 1. An item already peeked must be the
// object's end; any other is a miss and is not skipped.
bool MvBinaryStreamReader::ReadUntilEndObject() {
  if (HasError()) return false;
  if (m_pendingKind != 0) {
    if (m_pendingKind != H::ItemEndObject) return Mismatch(H::ItemEndObject);
    Consume();
    return true;
  }
  // Only objects count here: array bytes are stepped over on the way to the object's end.
  int64_t depth = 1;
  while (depth != 0) {
    uint8_t b;
    if (!m_stream.Get(b)) {
      m_error = true;
      return false;
    }
    if (!SkipItem(b, false, false, depth)) return false;
  }
  Consume();
  return true;
}

bool MvBinaryStreamReader::Value(bool& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(int8_t& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(int16_t& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(int32_t& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(int64_t& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(uint8_t& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(uint16_t& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(uint32_t& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(uint64_t& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(float& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(double& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(std::string& v) { return ReadValue(v); }
bool MvBinaryStreamReader::Value(_GUID& v) { return ReadValue(v); }

}  // namespace MvEventLoggerCommon
