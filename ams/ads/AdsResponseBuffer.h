// CAdsResponseBuffer: a Read or ReadWrite answer built where it is sent from. A server that
// answers with many bytes (a file read) asks for room for its data, fills it (reads the file
// straight into it) and answers with AdsReadRes / AdsReadWriteRes naming that data. The buffer
// is one AMS frame of the port with room for the header and the answer's result and length in
// front of the data, so the answer leaves without the two copies of the usual path (data into a
// body, body into a frame). Any other use of the data (a response captured, diverted or sent
// on another port) takes the usual path and copies it, so the bytes on the wire are the same.
//
// The buffer is known to the response path of its own thread only while it lives; one buffer
// per thread at a time (a nested one hides the outer one until it ends).
#pragma once

#include <cstdint>

#include "ams/ports/AmsPort.h"

class CAdsResponseBuffer {
 public:
  // Room for `capacity` data bytes in a frame of `port`; empty when no frame can be had.
  CAdsResponseBuffer(CAmsPort& port, uint32_t capacity);
  ~CAdsResponseBuffer();
  CAdsResponseBuffer(const CAdsResponseBuffer&) = delete;
  CAdsResponseBuffer& operator=(const CAdsResponseBuffer&) = delete;

  explicit operator bool() const { return m_frame != nullptr; }
  uint8_t* Data() const;

  // The response path: the body in front of `data` (result and length fields, then the data)
  // when data and length lie in this thread's buffer, else null.
  static uint8_t* BodyOf(const void* data, uint32_t length);
  // The frame around `body` when body and length lie in this thread's buffer of `port`, else
  // null.
  static AmsCmd* FrameOf(const CAmsPort& port, const void* body, uint32_t length);

 private:
  CAmsPort& m_port;
  AmsCmd* m_frame = nullptr;
  uint32_t m_capacity = 0;
  CAdsResponseBuffer* m_outer = nullptr;
};
