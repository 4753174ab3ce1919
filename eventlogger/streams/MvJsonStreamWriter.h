// Writer of the JSON key/value stream: compact JSON text through RapidJSON's Writer into an
// IMvStreamBuffer. Blobs become Base64 strings, GUIDs braced upper-case strings, NaN and
// infinities null. Destroying the writer appends a 0 byte to the buffer.
#pragma once

#include <cstring>
#include <vector>

#include "eventlogger/streams/MvRapidJson.h"
#include "eventlogger/streams/MvStreamBuffer.h"
#include "eventlogger/streams/MvStreamInterfaces.h"

namespace MvEventLoggerCommon {

class MvJsonStreamWriter : public MvSingleInterfaceObject<IMvStreamWriter, IID_IMvStreamWriter> {
 public:
  // The buffer must outlive the writer; no reference is held.
  explicit MvJsonStreamWriter(IMvStreamBuffer* buffer);
  ~MvJsonStreamWriter() override;

  bool StartObject() override;
  bool StartArray() override;
  bool Key(const char* name) override;
  bool Value(bool v) override;
  bool Value(int8_t v) override;
  bool Value(int16_t v) override;
  bool Value(int32_t v) override;
  bool Value(int64_t v) override;
  bool Value(uint8_t v) override;
  bool Value(uint16_t v) override;
  bool Value(uint32_t v) override;
  bool Value(uint64_t v) override;
  bool Value(float v) override;
  bool Value(double v) override;
  bool Value(const char* text) override;
  bool Value(const _GUID& v) override;
  bool Value(const void* data, size_t length) override;
  bool EndArray() override;
  bool EndObject() override;

  // RapidJSON's output stream: collects the text in a block and hands it to the buffer a block
  // at a time, and whenever RapidJSON flushes (a top-level value is complete). A record buffer
  // takes the block in one piece; any other buffer byte by byte. RapidJSON reserves room before
  // it writes a number or a string, so those bytes go in unchecked (PutReserve, PutUnsafe, Copy).
  struct Sink {
    typedef char Ch;
    explicit Sink(IMvStreamBuffer* b);
    Sink(const Sink&) = delete;
    Sink& operator=(const Sink&) = delete;
    void Put(char c) {
      if (m_cur == m_end) Drain();
      *m_cur++ = c;
    }
    void Flush() {
      Drain();
      if (buffer) buffer->Flush();
    }
    void Reserve(size_t n);
    void Drain();
    // n bytes into room reserved before.
    void Copy(const char* p, size_t n) {
      std::memcpy(m_cur, p, n);
      m_cur += n;
    }
    friend void PutReserve(Sink& s, size_t n) {
      if (static_cast<size_t>(s.m_end - s.m_cur) < n) s.Reserve(n);
    }
    friend void PutUnsafe(Sink& s, char c) { *s.m_cur++ = c; }

    IMvStreamBuffer* buffer;
    MvStreamBuffer<uint32_t>* m_record;  // the buffer, when it is a record buffer
    std::vector<char> m_block;
    char* m_cur;  // the next free byte of the block
    char* m_end;  // the block's end
  };

 private:
  Sink m_sink;
  MvJsonWriter<Sink> m_writer;
  size_t m_depth = 0;  // open objects and arrays: an end without a start writes nothing
};

}  // namespace MvEventLoggerCommon
