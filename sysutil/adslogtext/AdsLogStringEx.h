// CAdsLogStringEx: turns packed ADS log messages into text for the logger server and the event
// logger. It formats a format text with the message's packed argument bytes, looks message texts
// up by id in plain-text resource files ("id;length;text" lines), and writes file times as
// readable local time. MORVSysGetErrorString gives the text of a system error code.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ams/ads/AdsLog.h"
#include "ams/ads/AdsLogMessage.h"
#include "platform/CString.h"
#include "platform/OsUserTime.h"

class CAdsLogStringEx : public CAdsLog {
 public:
  // First formatting pass; a longer text is formatted again at its size, up to kMaxText.
  static constexpr int kFirstPass = 512;
  static constexpr int kMaxText = 65536;

  CAdsLogStringEx();
  ~CAdsLogStringEx() override;

  // Replaces the text by the formatted message.
  void FormatLogMessage(const char* format, uint32_t argumentLength, const void* arguments);
  // Appends the resource text of header's message id from the file at path; 0 when found, -1
  // otherwise (an error text is appended then).
  int LoadStringA(const char* path, const AdsLogHeader& header);
  // Replaces the text by the local date and time of a file time.
  void TimeToString(_FILETIME fileTime);
  const char* GetBuffer() const { return m_text->GetString(); }

 private:
  CString* m_text;
};

// The text of a system error code into buffer (cut to size - 1 characters); null when size is 0
// or buffer is null.
char* MORVSysGetErrorString(uint32_t code, char* buffer, size_t size);
