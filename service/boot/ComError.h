// _com_error: the error value that the init-command runner raises and catches inside one run: a
// 32-bit code and an optional message text. ErrorMessage() gives the text, or, when there is
// none, the code in "0x%x" form.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

class _com_error {
 public:
  // Built from a code alone: an empty message.
  explicit _com_error(int32_t code) : m_code(code), m_hasText(true) {}
  // Built from a code and a text (null: no message).
  _com_error(int32_t code, const char* text)
      : m_code(code), m_text(text ? text : ""), m_hasText(text != nullptr) {}

  int32_t Error() const { return m_code; }
  const char* ErrorMessage() {
    if (!m_hasText) {
      char buf[16];
      snprintf(buf, sizeof(buf), "0x%x", static_cast<uint32_t>(m_code));
      m_text = buf;
      m_hasText = true;
    }
    return m_text.c_str();
  }

 private:
  int32_t m_code;
  std::string m_text;
  bool m_hasText;
};

[[noreturn]] inline void _com_raise_error(int32_t code, const char* text = nullptr) {
  if (text) throw _com_error(code, text);
  throw _com_error(code);
}
