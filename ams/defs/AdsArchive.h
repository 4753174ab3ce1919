// CAdsArchive: a binary stream over a window of a byte buffer. Typed values are written into it
// or read out of it in native (little-endian) byte order; the buffer and what happens when the
// window runs full or empty belong to the derived class. The first error is kept in the result
// and stops every later transfer until Flush(); the typed operators never report errors, so
// callers check GetResult() after a sequence of transfers.
//
// CAdsObject is a small serialisable base that writes or reads its two values through an archive.
#pragma once

#include <cstdint>

#include "ams/defs/AdsDef.h"

class CAdsArchive {
 public:
  enum Mode : uint32_t { store = 1, load = 2 };

  explicit CAdsArchive(Mode mode) : m_mode(mode) {}
  virtual ~CAdsArchive() = default;
  CAdsArchive(const CAdsArchive&) = delete;
  CAdsArchive& operator=(const CAdsArchive&) = delete;

  virtual CAdsArchive& operator<<(int v) { return Put(v); }
  virtual CAdsArchive& operator>>(int& v) { return Get(v); }
  virtual CAdsArchive& operator<<(unsigned int v) { return Put(v); }
  virtual CAdsArchive& operator>>(unsigned int& v) { return Get(v); }
  virtual CAdsArchive& operator<<(unsigned char v) { return Put(v); }
  virtual CAdsArchive& operator>>(unsigned char& v) { return Get(v); }
  virtual CAdsArchive& operator<<(char v) { return Put(v); }
  virtual CAdsArchive& operator>>(char& v) { return Get(v); }
  virtual CAdsArchive& operator<<(short v) { return Put(v); }
  virtual CAdsArchive& operator>>(short& v) { return Get(v); }
  virtual CAdsArchive& operator<<(unsigned short v) { return Put(v); }
  virtual CAdsArchive& operator>>(unsigned short& v) { return Get(v); }
  virtual CAdsArchive& operator<<(float v) { return Put(v); }
  virtual CAdsArchive& operator>>(float& v) { return Get(v); }
  virtual CAdsArchive& operator<<(double v) { return Put(v); }
  virtual CAdsArchive& operator>>(double& v) { return Get(v); }
  virtual CAdsArchive& operator<<(bool v) { return Put(v); }
  virtual CAdsArchive& operator>>(bool& v);
  virtual CAdsArchive& operator<<(long long v) { return Put(v); }
  virtual CAdsArchive& operator>>(long long& v) { return Get(v); }
  virtual CAdsArchive& operator<<(AdsDataTypeId v) { return Put(v); }
  virtual CAdsArchive& operator>>(AdsDataTypeId& v) { return Get(v); }

  // The buffer start.
  virtual operator const void*() { return m_start; }

  // Reads n bytes into dst (a null dst skips them); refills through OnBufferEmpty().
  virtual void Read(void* dst, uint32_t n);
  // Writes n bytes from src; makes room through OnBufferFull().
  virtual void Write(const void* src, uint32_t n);

  virtual void Flush() = 0;
  virtual void ReadBuffer() = 0;
  virtual void OnBufferEmpty() = 0;
  virtual void OnBufferFull() = 0;

  virtual bool IsStoring() { return (m_mode & store) != 0; }
  virtual bool IsLoading() { return (m_mode & load) != 0; }
  virtual uint32_t GetResult() { return m_result; }
  // Loading: the window is consumed; storing: nothing written yet.
  virtual bool BufferEmpty() { return IsLoading() ? m_pos == m_end : m_pos == m_start; }
  // Bytes written, or bytes consumed.
  virtual uint32_t GetDataSize() { return static_cast<uint32_t>(m_pos - m_start); }

 protected:
  template <typename T>
  CAdsArchive& Put(const T& v) {
    static_assert(sizeof(bool) == 1 && sizeof(float) == 4 && sizeof(long long) == 8);
    Write(&v, sizeof(T));
    return *this;
  }
  template <typename T>
  CAdsArchive& Get(T& v) {
    Read(&v, sizeof(T));
    return *this;
  }

  uint32_t m_mode;
  uint32_t m_capacity = 0;
  uint8_t* m_pos = nullptr;
  uint8_t* m_end = nullptr;
  uint8_t* m_start = nullptr;
  uint32_t m_result = 0;
};

class CAdsObject {
 public:
  CAdsObject() = default;
  virtual ~CAdsObject() = default;
  // Storing: writes the two values; loading: reads them in the same order.
  virtual void Serialize(CAdsArchive& ar);

 protected:
  uint32_t m_one = 1;
  uint32_t m_zero = 0;
};
