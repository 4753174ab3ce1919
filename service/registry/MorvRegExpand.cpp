// Placeholder expansion of CString and UTF-16 texts, the CString directory readers and the
// bounded UTF-8/UTF-16 converters of the system ADS server.
#include "service/registry/MorvRegExpand.h"

#include <climits>
#include <vector>

#include "sysutil/regpath/MorvRegPath.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace {
// Result of the expansion call on which ExpandEnvironmentStringsA enlarges its buffer and tries
// again.
constexpr long kMoreData = 234;

bool ReadPathA(CString& path, EMorvRegPathType kind, bool flag) {
  unsigned long size = 1024;
  std::vector<char> buf(size);
  int rc = MorvRegReadPath(buf.data(), size, kind, flag, 0);
  // The call can raise size through its reference. One retry is made with that size; if size did
  // not grow, a retry could not help and the function returns false. path is assigned only on
  // success.
  if (rc == eMorvRegPathShortBuffer && size > buf.size()) {
    buf.assign(size, '\0');
    rc = MorvRegReadPath(buf.data(), size, kind, flag, 0);
  }
  if (rc != eMorvRegPathOk) return false;
  path = buf.data();
  return true;
}
}  // namespace

namespace MorvReg {

long ExpandEnvironmentStringsA(CString& text, bool flag) {
  unsigned long size = 0;
  long rc = MorvRegExpandEnvironmentStringsEx(text.GetString(), nullptr, size, flag);
  std::vector<char> buf;
  // The size may change between calls, hence a loop. Requiring size to exceed the buffer makes
  // each pass enlarge it, so the loop cannot repeat with the same size.
  while (rc == kMoreData && size > buf.size()) {
    buf.assign(size, '\0');
    rc = MorvRegExpandEnvironmentStringsEx(text.GetString(), buf.data(), size, flag);
  }
  // An empty buffer means the measuring call already returned 0 and there is no expanded copy to
  // take, so text stays as it is.
  if (rc == 0 && !buf.empty()) text = buf.data();
  return rc;
}

void ExpandEnvStringsU16(std::u16string& text) {
  std::string utf8;
  int n = utf_16_to_8(text.data(), text.size(), nullptr, 0);
  if (n > 0) {
    // The measured length leaves out the NUL, and utf_16_to_8 copies a sequence only if it ends
    // before the buffer size. "abc" measures 3 and needs 4; with 3 the "c" would be dropped. The
    // resize then removes the extra byte.
    utf8.assign(static_cast<size_t>(n) + 1, '\0');
    utf_16_to_8(text.data(), text.size(), utf8.data(), utf8.size());
    utf8.resize(static_cast<size_t>(n));
  }
  ExpandEnvStrings(utf8, true);
  // Cleared before converting back, so the early return leaves an empty text instead of the
  // unexpanded one.
  text.clear();
  int units = utf_8_to_16(utf8.data(), utf8.size(), nullptr, 0);
  if (units <= 0) return;
  text.assign(static_cast<size_t>(units) + 1, u'\0');
  utf_8_to_16(utf8.data(), utf8.size(), text.data(), text.size());
  text.resize(static_cast<size_t>(units));
}

bool ReadBootPrjPathA(CString& path, bool flag) { return ReadPathA(path, eMorvRegBootPath, flag); }

bool ReadPlc30CoreDumpPathA(CString& path, bool flag) {
  return ReadPathA(path, eMorvRegCoreDumpPath, flag);
}

}  // namespace MorvReg

int utf_16_to_8(const char16_t* text, size_t units, char* buffer, size_t size) {
  if (!text || units == 0) return 0;
  if (!buffer && size != 0) return -1;
  size_t count = 0;
  for (size_t i = 0; i < units && text[i] != 0; ++i) {
    uint32_t cp = text[i];
    if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < units && text[i + 1] >= 0xDC00 &&
        text[i + 1] <= 0xDFFF) {
      // Joins a surrogate pair: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The
      // extra increment skips the second unit.
      cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
      ++i;
    } else if (cp >= 0xD800 && cp <= 0xDFFF) {
      cp = 0xFFFD;
    }
    unsigned char seq[4];
    size_t n;
    if (cp < 0x80) {
      seq[0] = static_cast<unsigned char>(cp);
      n = 1;
    } else if (cp < 0x800) {
      seq[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      seq[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      n = 2;
    } else if (cp < 0x10000) {
      // Example: U+20AC becomes E2 82 AC.
      seq[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      seq[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      seq[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      n = 3;
    } else {
      seq[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      seq[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      seq[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      seq[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      n = 4;
    }
    // A sequence is copied only when it ends before the buffer size (room for the NUL).
    if (buffer && count + n < size)
      for (size_t k = 0; k < n; ++k) buffer[count + k] = static_cast<char>(seq[k]);
    // Counted even when nothing was copied, so the result is the full length needed. Once one
    // sequence is left out, count has reached size and no later, shorter one can slip in behind
    // the gap.
    count += n;
    if (count > static_cast<size_t>(INT_MAX)) return -3;
  }
  // A truncated result gets no NUL; a caller recognises it by a return value not below size.
  if (buffer && count < size) buffer[count] = '\0';
  return static_cast<int>(count);
}

int utf_8_to_16(const char* text, size_t bytes, char16_t* buffer, size_t count) {
  if (!text || bytes == 0) return 0;
  if (!buffer && count != 0) return -1;
  const auto* s = reinterpret_cast<const unsigned char*>(text);
  size_t units = 0;
  // Units are counted past the end of the buffer too, which makes measuring work. Unlike
  // utf_16_to_8, this fills the last slot, so count must include one more unit if a terminator is
  // wanted.
  auto put = [&](char16_t u) {
    if (buffer && units < count) buffer[units] = u;
    ++units;
  };
  size_t i = 0;
  while (i < bytes && s[i] != 0) {
    unsigned char c = s[i];
    size_t len = 0;
    uint32_t cp = 0;
    // Smallest code point that needs this length. Lead bytes 0x80-0xBF and 0xF8 upwards match no
    // branch and keep len 0, which marks them malformed.
    uint32_t min = 0;
    if (c < 0x80) {
      len = 1;
      cp = c;
    } else if (c >= 0xC0 && c < 0xE0) {
      len = 2;
      cp = c & 0x1F;
      min = 0x80;
    } else if (c >= 0xE0 && c < 0xF0) {
      len = 3;
      cp = c & 0x0F;
      min = 0x800;
    } else if (c >= 0xF0 && c < 0xF8) {
      len = 4;
      cp = c & 0x07;
      min = 0x10000;
    }
    bool ok = len > 0 && i + len <= bytes;
    for (size_t k = 1; ok && k < len; ++k) {
      if ((s[i + k] & 0xC0) != 0x80)
        ok = false;
      else
        cp = (cp << 6) | (s[i + k] & 0x3F);
    }
    // C0 AF decodes to 0x2F, below 0x80, so it is refused and ends up as two U+FFFD, one for each
    // byte.
    if (ok && len > 1 && cp < min) ok = false;  // overlong form
    if (!ok) {
      put(0xFFFD);
      // Only one byte is skipped, so a valid character behind a broken lead byte survives: E2 41
      // gives U+FFFD and "A".
      ++i;
      continue;
    }
    // Ends the whole conversion, unlike malformed bytes: ED A0 80 decodes to 0xD800 and returns
    // -2. Units already stored stay in the buffer without a terminator.
    if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return -2;
    if (cp > 0xFFFF) {
      // Splits the code point into a pair: 0x1F600 leaves 0xF600, whose upper bits 0x3D give D83D
      // and lower ten bits 0x200 give DE00.
      cp -= 0x10000;
      put(static_cast<char16_t>(0xD800 + (cp >> 10)));
      put(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      put(static_cast<char16_t>(cp));
    }
    if (units > static_cast<size_t>(INT_MAX)) return -3;
    i += len;
  }
  if (buffer && units < count) buffer[units] = 0;
  return static_cast<int>(units);
}
