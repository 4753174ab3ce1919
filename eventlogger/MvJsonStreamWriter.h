// Writer of the JSON key/value stream: compact JSON text through RapidJSON's Writer into an
// IMvStreamBuffer. Blobs become Base64 strings, GUIDs braced upper-case strings, NaN and
// infinities null. Destroying the writer appends a 0 byte to the buffer.
#pragma once

#include "eventlogger/MvRapidJson.h"
#include "eventlogger/MvStreamInterfaces.h"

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

 private:
  // RapidJSON's output stream: forwards to the buffer.
  struct Sink {
    typedef char Ch;
    IMvStreamBuffer* buffer;
    void Put(char c) {
      if (buffer) buffer->Put(c);
    }
    void Flush() {
      if (buffer) buffer->Flush();
    }
  };

  Sink m_sink;
  rapidjson::Writer<Sink> m_writer;
  size_t m_depth = 0;  // open objects and arrays: an end without a start writes nothing
};

}  // namespace MvEventLoggerCommon
