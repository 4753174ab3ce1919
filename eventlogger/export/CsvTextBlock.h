// The block of text in which the CSV writer collects the written forms of a table's cells. It
// grows with realloc: once it is large, the C library moves it by remapping its pages instead of
// copying them, so a table of a hundred megabytes is neither copied on the way nor its memory
// touched twice (a std::string would copy every byte at each doubling, into fresh pages).
#pragma once

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

namespace MvEventLoggerUm {

class CsvTextBlock {
 public:
  CsvTextBlock() = default;
  ~CsvTextBlock() { std::free(m_data); }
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
    void* grown = std::realloc(m_data, capacity);
    if (grown == nullptr) throw std::bad_alloc();
    m_data = static_cast<char*>(grown);
    m_capacity = capacity;
  }

  char* m_data = nullptr;
  size_t m_size = 0;
  size_t m_capacity = 0;
};

}  // namespace MvEventLoggerUm
