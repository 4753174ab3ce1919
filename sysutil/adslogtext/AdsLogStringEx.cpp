// The ADS log text formatter (see AdsLogStringEx.h).
#include "sysutil/adslogtext/AdsLogStringEx.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "platform/OsUserSysCall.h"
#include "sysutil/adslogtext/AdsLogFormat.h"
#include "sysutil/adslogtext/ErrorStrings.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace {

constexpr int kLineLength = 335;
constexpr int kMaxEntryLength = 255;

}  // namespace

// The string is created here and deleted in the destructor, so the methods use m_text without a
// null test.
CAdsLogStringEx::CAdsLogStringEx() : m_text(new CString()) {}

CAdsLogStringEx::~CAdsLogStringEx() { delete m_text; }

void CAdsLogStringEx::FormatLogMessage(const char* format, uint32_t argumentLength,
                                       const void* arguments) {
  AdsLogMessageBuffer args(arguments, argumentLength);
  char* buf = m_text->GetBuffer(kFirstPass);
  if (buf == nullptr) {
    m_text->Empty();
    return;
  }
  int n = _generic_vsnprintfR0(buf, kFirstPass, format, args, true);
  // A result of 512 already means the NUL found no room. A text of 600 characters is formatted
  // again with size 601; one above 65535 characters is cut.
  if (n >= kFirstPass) {
    int size = std::min(n + 1, kMaxText);
    // The first pass moved the position in args, so the second needs its own reader starting at 0.
    AdsLogMessageBuffer again(arguments, argumentLength);
    buf = m_text->GetBuffer(size);
    if (buf == nullptr) {
      m_text->Empty();
      return;
    }
    _generic_vsnprintfR0(buf, static_cast<size_t>(size), format, again, true);
    // The formatter writes no NUL into a full buffer, which happens when the text was cut at
    // kMaxText.
    buf[size - 1] = 0;
  }
  m_text->ReleaseBuffer(-1);
}

int CAdsLogStringEx::LoadStringA(const char* path, const AdsLogHeader& header) {
  FILE* f = os_fopen(path, "r");
  if (f == nullptr) {
    std::string t = std::string("File ") + (path ? path : "") + " not found!";
    *m_text += t.c_str();
    return -1;
  }
  const int id = static_cast<int>(header.msgId);
  bool found = false;
  char line[kLineLength + 1];
  // The search does not stop at a match: each further entry with the same id is appended too.
  while (OsSys::fgets(line, sizeof(line), f) != nullptr) {
    char* first = strchr(line, ';');
    if (first == nullptr || atoi(line) != id) continue;
    char* second = strchr(first + 1, ';');
    if (second == nullptr) continue;
    int length = atoi(first + 1);
    if (length < 0 || length > kMaxEntryLength) continue;
    std::string text(second + 1);
    // The declared length decides where the text ends: "12;5;Hello" drops the line break that
    // fgets kept.
    if (text.size() > static_cast<size_t>(length)) text.resize(length);
    size_t missing = static_cast<size_t>(length) - text.size();
    if (missing > 0) {
      // The text goes on in the next bytes of the file (its line breaks included).
      char more[kMaxEntryLength + 2];
      // One extra byte is read to swallow the line break behind the entry, so the next fgets
      // starts on a new line. With length 8 and a first line "ab", three characters are present,
      // five are missing and six are read.
      size_t got = OsSys::fread(more, 1, missing + 1, f);
      size_t take = std::min(got, missing);
      text.append(more, strnlen(more, take));
    }
    *m_text += text.c_str();
    found = true;
  }
  fclose(f);
  if (found) return 0;
  char msg[64];
  snprintf(msg, sizeof(msg), "Resource id %d not found!", id);
  *m_text += msg;
  return -1;
}

void CAdsLogStringEx::TimeToString(_FILETIME fileTime) {
  _SYSTEMTIME st{};
  OsUserFileTimeToSystemTime(&fileTime, &st, 1);
  // Hours 0 and 12 both show as 12, and 13 shows as 1.
  int hour = st.wHour % 12 == 0 ? 12 : st.wHour % 12;
  m_text->Format("%d/%d/%d %d:%02d:%02d %s %03d ms", st.wMonth, st.wDay, st.wYear, hour, st.wMinute,
                 st.wSecond, st.wHour < 12 ? "AM" : "PM", st.wMilliseconds);
}

char* MORVSysGetErrorString(uint32_t code, char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return nullptr;
  // The table text is passed as an argument of "%s", so a '%' in it is printed literally.
  if (const char* text = GetErrorString(code))
    snprintf(buffer, size, "%s", text);
  else
    snprintf(buffer, size, "Unknown error %u", code);
  return buffer;
}
