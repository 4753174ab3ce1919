// JSON writer of the key/value stream over RapidJSON's Writer.
#include "eventlogger/streams/MvJsonStreamWriter.h"

#include <cmath>
#include <cstring>
#include <vector>

#include "eventlogger/streams/Base64.h"
#include "eventlogger/streams/JsonPlainRun.h"
#include "eventlogger/base/StringHelpers.h"

namespace MvEventLoggerCommon {

MvJsonStreamWriter::Sink::Sink(IMvStreamBuffer* b)
    : buffer(b),
      m_record(dynamic_cast<MvStreamBuffer<uint32_t>*>(b)),
      m_block(4096),
      m_cur(m_block.data()),
      m_end(m_block.data() + m_block.size()) {}

// Room for n more bytes: the block is drained, and grown when n exceeds it.
void MvJsonStreamWriter::Sink::Reserve(size_t n) {
  Drain();
  if (m_block.size() < n) {
    m_block.resize(n);
    m_cur = m_block.data();
    m_end = m_block.data() + m_block.size();
  }
}

void MvJsonStreamWriter::Sink::Drain() {
  size_t n = static_cast<size_t>(m_cur - m_block.data());
  m_cur = m_block.data();
  if (n == 0 || buffer == nullptr) return;
  if (m_record != nullptr) {
    char* p = m_record->AddType(n);
    if (p != nullptr) {
      std::memcpy(p, m_block.data(), n);
      return;
    }
  }
  // Byte by byte: as much as the buffer takes.
  for (size_t i = 0; i < n; ++i) buffer->Put(m_block[i]);
}

}  // namespace MvEventLoggerCommon

// RapidJSON's Writer copies a string a character at a time, looking each one up in its escape
// table, and offers this hook to copy the characters up to the next one that needs an escape in
// one piece: the ones the table leaves alone (JsonPlainRunEnd). The Writer still writes every
// escape itself.
using MvJsonSinkWriter = MvJsonWriter<MvEventLoggerCommon::MvJsonStreamWriter::Sink>;

template <>
bool MvJsonSinkWriter::ScanWriteUnescapedString(rapidjson::StringStream& is, size_t length) {
  const char* run = is.src_;
  const char* end = is.head_ + length;
  const char* p = MvEventLoggerCommon::JsonPlainRunEnd(run, end);
  os_->Copy(run, static_cast<size_t>(p - run));
  is.src_ = p;
  return p != end;
}

// Numbers are formatted by RapidJSON's own functions straight into room reserved in the block,
// as RapidJSON does for its string buffer, instead of through a buffer copied a byte at a time.
template <>
bool MvJsonSinkWriter::WriteInt(int i) {
  PutReserve(*os_, 11);
  os_->m_cur = rapidjson::internal::i32toa(i, os_->m_cur);
  return true;
}

template <>
bool MvJsonSinkWriter::WriteUint(unsigned u) {
  PutReserve(*os_, 10);
  os_->m_cur = rapidjson::internal::u32toa(u, os_->m_cur);
  return true;
}

template <>
bool MvJsonSinkWriter::WriteInt64(int64_t i) {
  PutReserve(*os_, 21);
  os_->m_cur = rapidjson::internal::i64toa(i, os_->m_cur);
  return true;
}

template <>
bool MvJsonSinkWriter::WriteUint64(uint64_t u) {
  PutReserve(*os_, 20);
  os_->m_cur = rapidjson::internal::u64toa(u, os_->m_cur);
  return true;
}

// NaN and infinities never get here: the stream writer writes them as null.
template <>
bool MvJsonSinkWriter::WriteDouble(double d) {
  if (rapidjson::internal::Double(d).IsNanOrInf()) return false;
  PutReserve(*os_, 25);
  os_->m_cur = rapidjson::internal::dtoa(d, os_->m_cur, maxDecimalPlaces_);
  return true;
}

namespace MvEventLoggerCommon {

MvJsonStreamWriter::MvJsonStreamWriter(IMvStreamBuffer* buffer)
    : m_sink(buffer), m_writer(m_sink, nullptr, 32) {}

MvJsonStreamWriter::~MvJsonStreamWriter() {
  m_sink.Drain();
  if (m_sink.buffer) m_sink.buffer->Put(0);
}

bool MvJsonStreamWriter::StartObject() {
  ++m_depth;
  m_writer.StartObject();
  return true;
}

bool MvJsonStreamWriter::StartArray() {
  ++m_depth;
  m_writer.StartArray();
  return true;
}

bool MvJsonStreamWriter::EndObject() {
  if (m_depth == 0) return true;
  --m_depth;
  m_writer.EndObject();
  return true;
}

bool MvJsonStreamWriter::EndArray() {
  if (m_depth == 0) return true;
  --m_depth;
  m_writer.EndArray();
  return true;
}

bool MvJsonStreamWriter::Key(const char* name) {
  const char* s = name ? name : "";
  m_writer.Key(s, static_cast<rapidjson::SizeType>(std::strlen(s)));
  return true;
}

bool MvJsonStreamWriter::Value(bool v) {
  m_writer.Bool(v);
  return true;
}
bool MvJsonStreamWriter::Value(int8_t v) { return Value(static_cast<int32_t>(v)); }
bool MvJsonStreamWriter::Value(int16_t v) { return Value(static_cast<int32_t>(v)); }
bool MvJsonStreamWriter::Value(int32_t v) {
  m_writer.Int(v);
  return true;
}
bool MvJsonStreamWriter::Value(int64_t v) {
  m_writer.Int64(v);
  return true;
}
bool MvJsonStreamWriter::Value(uint8_t v) { return Value(static_cast<uint32_t>(v)); }
bool MvJsonStreamWriter::Value(uint16_t v) { return Value(static_cast<uint32_t>(v)); }
bool MvJsonStreamWriter::Value(uint32_t v) {
  m_writer.Uint(v);
  return true;
}
bool MvJsonStreamWriter::Value(uint64_t v) {
  m_writer.Uint64(v);
  return true;
}
bool MvJsonStreamWriter::Value(float v) { return Value(static_cast<double>(v)); }
bool MvJsonStreamWriter::Value(double v) {
  // RapidJSON refuses NaN and infinities without writing them: they are written as null.
  if (!std::isfinite(v))
    m_writer.Null();
  else
    m_writer.Double(v);
  return true;
}

bool MvJsonStreamWriter::Value(const char* text) {
  const char* s = text ? text : "";
  m_writer.String(s, static_cast<rapidjson::SizeType>(std::strlen(s)));
  return true;
}

bool MvJsonStreamWriter::Value(const _GUID& v) {
  char s[38];
  StringHelpers::GuidToChars(v, StringHelpers::Upper, s);
  m_writer.String(s, static_cast<rapidjson::SizeType>(sizeof s));
  return true;
}

bool MvJsonStreamWriter::Value(const void* data, size_t length) {
  if (length == 0 || data == nullptr) {
    m_writer.String("", 0);
    return true;
  }
  std::vector<char> text((length + 2) / 3 * 4);
  size_t n = Base64Encode(data, length, text.data(), text.size(), false);
  m_writer.String(text.data(), static_cast<rapidjson::SizeType>(n));
  return true;
}

}  // namespace MvEventLoggerCommon
