// The block of text in which the CSV writer collects the written forms of a table's cells. A
// table of a hundred megabytes is written into memory once and read once when the file is
// written, so how its memory is had matters more than the bytes: a small block grows with
// realloc, a large one moves to large blocks of the platform (OsUserLargeBlock.h), whose pages
// are 2 MiB where the system offers that (a fault and a TLB entry per 2 MiB instead of per 4 KiB).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/OsUserLargeBlock.h"

namespace MvEventLoggerUm {

class CsvTextBlock {
 public:
  CsvTextBlock() = default;
  ~CsvTextBlock() { Release(); }
  CsvTextBlock(const CsvTextBlock&) = delete;
  CsvTextBlock& operator=(const CsvTextBlock&) = delete;

  size_t size() const { return m_size; }
  const char* data() const { return m_data; }
  char* data() { return m_data; }
  // Drops the text from `size` on; a larger size is ignored.
  void resize(size_t size) {
    if (size < m_size) m_size = size;
  }

  void append(const char* text, size_t length) {
    if (length == 0) return;
    if (length > m_capacity - m_size) Grow(length);
    std::memcpy(m_data + m_size, text, length);
    m_size += length;
  }
  void append(const char* begin, const char* end) {
    append(begin, static_cast<size_t>(end - begin));
  }
  CsvTextBlock& operator+=(char c) {
    if (m_size == m_capacity) Grow(1);
    m_data[m_size++] = c;
    return *this;
  }
  CsvTextBlock& operator+=(const char* text) {
    append(text, std::strlen(text));
    return *this;
  }
  CsvTextBlock& operator+=(const std::string& text) {
    append(text.data(), text.size());
    return *this;
  }

 private:
  // From this capacity on the block lives in large blocks.
  static constexpr size_t kLarge = size_t{8} << 20;

  void Grow(size_t more) {
    size_t need = m_size + more;
    if (need < m_size) throw std::bad_alloc();
    size_t capacity = m_capacity < 4096 ? 4096 : m_capacity;
    while (capacity < need) {
      if (capacity > SIZE_MAX / 2) {
        capacity = need;
        break;
      }
      capacity *= 2;
    }
    if (capacity < kLarge) {
      void* grown = std::realloc(m_data, capacity);
      if (grown == nullptr) throw std::bad_alloc();
      m_data = static_cast<char*>(grown);
      m_capacity = capacity;
      return;
    }
    capacity = OsUserLargeBlockSize(capacity);
    if (capacity < need) throw std::bad_alloc();
    auto* grown = static_cast<char*>(OsUserLargeBlockAlloc(capacity));
    if (grown == nullptr) throw std::bad_alloc();
    if (m_size > 0) std::memcpy(grown, m_data, m_size);
    Release();
    m_data = grown;
    m_capacity = capacity;
    m_large = true;
  }
  void Release() {
    if (m_large)
      OsUserLargeBlockFree(m_data, m_capacity);
    else
      std::free(m_data);
  }

  char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
  bool m_large = false;  // m_data is a large block of m_capacity bytes
};

}  // namespace MvEventLoggerUm
