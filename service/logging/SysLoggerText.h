// The logger lines collected while init commands run: the logger-notification client appends
// every line that reaches port 100 on its receive thread, and the runner clears the text before
// each ADS command and adds it to the report of a failed one. The text and its mutex belong to
// the system service; this is the access to them.
#pragma once

#include <mutex>
#include <string>

class CSysLoggerText {
 public:
  CSysLoggerText(std::string& text, std::mutex& mutex) : m_text(text), m_mutex(mutex) {}

  void Append(const std::string& line) {
    std::lock_guard<std::mutex> lk(m_mutex);
    if (!m_text.empty()) m_text += "\n";
    m_text += line;
  }
  void Clear() {
    std::lock_guard<std::mutex> lk(m_mutex);
    m_text.clear();
  }
  std::string Get() const {
    std::lock_guard<std::mutex> lk(m_mutex);
    return m_text;
  }

 private:
  std::string& m_text;
  std::mutex& m_mutex;
};
