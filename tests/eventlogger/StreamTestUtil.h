// Helpers of the stream tests: write with either writer into a record and get the bytes back,
// and read bytes back from an exact-size copy.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "eventlogger/streams/MvBinaryStreamWriter.h"
#include "eventlogger/streams/MvJsonStreamWriter.h"
#include "eventlogger/streams/MvStreamBuffer.h"

namespace MvTest {

using namespace MvEventLoggerCommon;

// The bytes a writer leaves in a fresh 16-byte record (the JSON writer's closing 0 included).
inline std::string WriteBinary(const std::function<void(IMvStreamWriter&)>& fn) {
  SerializedStream* rec = new SerializedStream(16);
  {
    MvStreamBuffer<uint32_t> buf(rec, 0);
    MvBinaryStreamWriter<MvStreamBuffer<uint32_t>> w(&buf);
    fn(w);
  }
  std::string out(rec->m_buffer, rec->m_length);
  delete rec;
  return out;
}

inline std::string WriteJson(const std::function<void(IMvStreamWriter&)>& fn) {
  SerializedStream* rec = new SerializedStream(16);
  {
    MvStreamBuffer<uint32_t> buf(rec, 0);
    MvJsonStreamWriter w(&buf);
    fn(w);
  }
  std::string out(rec->m_buffer, rec->m_length);
  delete rec;
  return out;
}

// A reader of either format over an exact-size heap copy without terminator, so that a read past
// the end shows under the sanitizers.
template <class StreamReader>
struct ExactReader {
  explicit ExactReader(const std::string& s)
      : data(s.begin(), s.end()), r(data.data(), data.size()) {}
  std::vector<char> data;
  StreamReader r;
};

inline const _GUID kGuid{
    0x0ce05b06, 0x7004, 0x4b2e, {0x98, 0x49, 0xa9, 0xde, 0x40, 0xb0, 0x3e, 0xaa}};

}  // namespace MvTest
