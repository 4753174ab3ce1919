// CString buffers: one block of header, characters and NUL, allocated with exactly the length
// asked for. Reference counts change with the interlocked operations, so a buffer may be shared
// between threads; every change first makes the buffer private (copy before write).
#include "platform/CString.h"

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <string>

#include "platform/OsUserBase.h"

// Implements a byte string whose object points at the characters, with the reference count and
// both lengths in a header before them. Copies share a buffer by raising its count; methods that
// edit first detach, through CopyBeforeWrite or by filling a new buffer and swapping it in. Empty
// strings stand on this one static block: count -1, both lengths 0, and a zero int that serves as
// the NUL. It was not allocated, so it is neither counted nor freed, and code that writes must
// replace it first.
int rgInitData[] = {-1, 0, 0, 0};
CStringData* _atltmpDataNil = reinterpret_cast<CStringData*>(rgInitData);
const char* _atltmpPchNil = reinterpret_cast<const char*>(rgInitData + 3);

namespace {
bool IsNil(const CStringData* d) { return d == _atltmpDataNil; }
}  // namespace

const CString& CString::GetEmptyString() {
  static const CString empty;
  return empty;
}

// Buffers ---------------------------------------------------------------------------------------

bool CString::AllocBuffer(int length) {
  // Zero is refused as well, so callers deal with empty results first. The buffer held before is
  // not released here: the caller must have released it or kept its pointer. The length is set at
  // once while the characters stay unset; for 5 the block holds the header and 6 bytes, with the
  // NUL at index 5.
  if (length <= 0 || length > CSTRING_MAX_LENGTH) {
    Init();
    return false;
  }
  auto* d =
      static_cast<CStringData*>(malloc(sizeof(CStringData) + static_cast<size_t>(length) + 1));
  if (!d) {
    Init();
    return false;
  }
  d->nRefs = 1;
  d->nDataLength = length;
  d->nAllocLength = length;
  d->data()[length] = '\0';
  m_pchData = d->data();
  return true;
}

void CString::Release(CStringData* d) {
  if (IsNil(d) || d->nRefs == 0) return;
  if (InterlockedDecrement(&d->nRefs) <= 0) free(d);
}

void CString::Release() {
  Release(GetData());
  Init();
}

void CString::CopyBeforeWrite() {
  CStringData* d = GetData();
  // A count of 1 is private already, and the static block's -1 passes too. With 2, this string
  // gets its own block and the old count falls to 1; when no memory is left, this string becomes
  // empty.
  if (d->nRefs <= 1) return;
  const int len = d->nDataLength;
  // Copy first, then drop this string's share of the old buffer.
  if (AllocBuffer(len)) memcpy(m_pchData, d->data(), static_cast<size_t>(len));
  Release(d);
}

// Makes a private buffer with enough room but does not keep the text when it has to replace the
// old one; a reused buffer keeps its stored length.
bool CString::AllocBeforeWrite(int length) {
  CStringData* d = GetData();
  if (d->nRefs > 1 || length > d->nAllocLength || IsNil(d)) {
    Release();
    return AllocBuffer(length);
  }
  return true;
}

bool CString::AssignCopy(int length, const char* text) {
  // Length 0 empties the string and succeeds; a negative one empties it and fails.
  if (length <= 0) {
    Release();
    return length == 0;
  }
  // The text may lie in this string's own buffer; a reused buffer keeps it valid.
  CStringData* old = GetData();
  const bool reuse = !IsNil(old) && old->nRefs <= 1 && length <= old->nAllocLength;
  if (reuse) {
    // The ranges may overlap: assigning "abcdef" its own text from index 2 moves 4 bytes down and
    // leaves "cdef".
    memmove(m_pchData, text, static_cast<size_t>(length));
    old->nDataLength = length;
    m_pchData[length] = '\0';
    return true;
  }
  if (!AllocBuffer(length)) {
    // A failed AllocBuffer has pointed the string at the static block; this takes the old buffer
    // back.
    m_pchData = old->data();  // unchanged
    return false;
  }
  memcpy(m_pchData, text, static_cast<size_t>(length));
  Release(old);
  return true;
}

// dest must hold no buffer of its own, since its pointer is overwritten without a release. The sum
// is formed in 64 bits so that two large lengths cannot wrap past the check.
bool CString::AllocCopy(CString& dest, int copyLength, int copyIndex, int extraLength) const {
  const int64_t total = static_cast<int64_t>(copyLength) + extraLength;
  if (total <= 0) {
    dest.Init();
    return true;
  }
  if (total > CSTRING_MAX_LENGTH || !dest.AllocBuffer(static_cast<int>(total))) return false;
  memcpy(dest.m_pchData, m_pchData + copyIndex, static_cast<size_t>(copyLength));
  return true;
}

// Leaves the old buffer unreleased: ConcatInPlace still reads from it and drops it afterwards.
bool CString::ConcatCopy(int length1, const char* text1, int length2, const char* text2) {
  const int64_t total = static_cast<int64_t>(length1) + length2;
  if (total == 0) {
    Init();
    return true;
  }
  if (total > CSTRING_MAX_LENGTH || !AllocBuffer(static_cast<int>(total))) return false;
  memcpy(m_pchData, text1, static_cast<size_t>(length1));
  memcpy(m_pchData + length1, text2, static_cast<size_t>(length2));
  return true;
}

bool CString::ConcatInPlace(int length, const char* text) {
  if (length <= 0) return true;
  CStringData* d = GetData();
  const int64_t total = static_cast<int64_t>(d->nDataLength) + length;
  if (total > CSTRING_MAX_LENGTH) return false;
  // Buffers are allocated to the exact length, so appending "de" to "abc" (3 + 2 = 5, capacity 3)
  // moves to a new block; the other branch serves private buffers with room to spare.
  if (d->nRefs > 1 || total > d->nAllocLength || IsNil(d)) {
    // The text may be this string's own: the old buffer is released only after the copy.
    if (!ConcatCopy(d->nDataLength, d->data(), length, text)) {
      m_pchData = d->data();
      return false;
    }
    Release(d);
  } else {
    memmove(m_pchData + d->nDataLength, text, static_cast<size_t>(length));
    d->nDataLength = static_cast<int>(total);
    m_pchData[total] = '\0';
  }
  return true;
}

// Construction and assignment -------------------------------------------------------------------

CString::CString(const char* text) {
  Init();
  if (text && *text) {
    size_t n = strlen(text);
    if (n <= static_cast<size_t>(CSTRING_MAX_LENGTH) && AllocBuffer(static_cast<int>(n)))
      memcpy(m_pchData, text, n);
  }
}

CString::CString(const char* text, int length) {
  Init();
  if (text && length > 0 && length <= CSTRING_MAX_LENGTH && AllocBuffer(length))
    memcpy(m_pchData, text, static_cast<size_t>(length));
}

void CString::AssignWide(const wchar_t* text) {
  Release();
  if (!text || !*text) return;
  // The converted length first: a multibyte character takes several bytes, and a character the
  // locale cannot represent fails the whole conversion.
  size_t n = wcstombs(nullptr, text, 0);
  if (n == static_cast<size_t>(-1) || n == 0 || n > static_cast<size_t>(CSTRING_MAX_LENGTH)) return;
  if (!AllocBuffer(static_cast<int>(n))) return;
  wcstombs(m_pchData, text, n + 1);
}

CString::CString(const wchar_t* text) {
  Init();
  AssignWide(text);
}

CString::CString(const CString& other) {
  CStringData* d = other.GetData();
  if (d->nRefs >= 0) {
    m_pchData = other.m_pchData;
    InterlockedIncrement(&d->nRefs);
  } else {
    Init();  // only the shared empty string is not shareable
    AssignCopy(d->nDataLength, other.m_pchData);
  }
}

CString::~CString() { Release(); }

CString& CString::operator=(const char* text) {
  if (!text) {
    Release();
  } else {
    size_t n = strlen(text);
    if (n <= static_cast<size_t>(CSTRING_MAX_LENGTH)) AssignCopy(static_cast<int>(n), text);
  }
  return *this;
}

CString& CString::operator=(const unsigned char* text) {
  return *this = reinterpret_cast<const char*>(text);
}

CString& CString::operator=(const wchar_t* text) {
  AssignWide(text);
  return *this;
}

CString& CString::operator=(char ch) {
  CStringData* d = GetData();
  // A private buffer has room for one character, because AllocBuffer gives out none of length 0.
  if (IsNil(d) || d->nRefs > 1) {
    Release();
    if (!AllocBuffer(1)) return *this;
  }
  m_pchData[0] = ch;
  m_pchData[1] = '\0';
  GetData()->nDataLength = 1;
  return *this;
}

CString& CString::operator=(const CString& other) {
  // Covers self-assignment too: releasing first could free the very buffer that is to be shared.
  if (m_pchData == other.m_pchData) return *this;
  CStringData* mine = GetData();
  CStringData* theirs = other.GetData();
  // A negative count marks a buffer that must not be shared; assigning the empty string comes this
  // way with length 0 and just releases.
  if ((mine->nRefs < 0 && !IsNil(mine)) || theirs->nRefs < 0) {
    AssignCopy(theirs->nDataLength, other.m_pchData);
  } else {
    Release();
    m_pchData = other.m_pchData;
    InterlockedIncrement(&theirs->nRefs);
  }
  return *this;
}

// Reading ---------------------------------------------------------------------------------------

int CString::Compare(const char* text) const { return strcmp(m_pchData, text); }

int CString::CompareNoCase(const char* text) const {
  // Letters a-z compare as A-Z; every other byte as it is.
  auto up = [](unsigned char c) { return c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c; };
  const auto* a = reinterpret_cast<const unsigned char*>(m_pchData);
  const auto* b = reinterpret_cast<const unsigned char*>(text ? text : "");
  for (;; ++a, ++b) {
    int d = up(*a) - up(*b);
    // Equal bytes that are NUL end both strings at once, so the loop runs past neither. "abc"
    // against "ABD" gives 'C' - 'D' = -1.
    if (d != 0 || *a == 0) return d;
  }
}

int CString::Find(const char* text) const {
  if (!text) return -1;
  const char* p = strstr(m_pchData, text);
  return p ? static_cast<int>(p - m_pchData) : -1;
}

int CString::Find(char ch) const {
  const char* p = strchr(m_pchData, ch);
  return p ? static_cast<int>(p - m_pchData) : -1;
}

int CString::ReverseFind(char ch) const {
  const char* p = strrchr(m_pchData, ch);
  return p ? static_cast<int>(p - m_pchData) : -1;
}

CString CString::Left(int count) const {
  CString out;
  if (count < 0) return out;
  const int len = GetLength();
  AllocCopy(out, count < len ? count : len, 0, 0);
  return out;
}

CString CString::Right(int count) const {
  CString out;
  if (count < 0) return out;
  const int len = GetLength();
  if (count > len) count = len;
  AllocCopy(out, count, len - count, 0);
  return out;
}

CString CString::Mid(int first) const { return Mid(first, GetLength()); }

CString CString::Mid(int first, int count) const {
  CString out;
  if (first < 0) first = 0;
  if (count < 0) count = 0;
  const int len = GetLength();
  if (first >= len) return out;
  // Comparing with len - first avoids a sum that could overflow. Mid(4, 10) of "abcdef" cuts count
  // to 2 and gives "ef"; Mid(first) relies on this cut.
  if (count > len - first) count = len - first;
  AllocCopy(out, count, first, 0);
  return out;
}

// Changing --------------------------------------------------------------------------------------

CString& CString::operator+=(const char* text) {
  if (text) {
    size_t n = strlen(text);
    if (n <= static_cast<size_t>(CSTRING_MAX_LENGTH)) ConcatInPlace(static_cast<int>(n), text);
  }
  return *this;
}

CString& CString::operator+=(char ch) {
  ConcatInPlace(1, &ch);
  return *this;
}

CString& CString::operator+=(const CString& other) {
  ConcatInPlace(other.GetLength(), other.m_pchData);
  return *this;
}

void CString::MakeUpper() {
  CopyBeforeWrite();
  // Read after CopyBeforeWrite, which leaves length 0 when it found no memory.
  const int len = GetLength();
  for (int i = 0; i < len; ++i)
    if (m_pchData[i] >= 'a' && m_pchData[i] <= 'z')
      m_pchData[i] = static_cast<char>(m_pchData[i] - 'a' + 'A');
}

void CString::MakeLower() {
  CopyBeforeWrite();
  const int len = GetLength();
  // tolower follows the current C locale, while MakeUpper changes a-z alone; the cast keeps bytes
  // above 127 from reaching it as negative values.
  for (int i = 0; i < len; ++i)
    m_pchData[i] = static_cast<char>(tolower(static_cast<unsigned char>(m_pchData[i])));
}

void CString::Format(const char* format, ...) {
  va_list args;
  va_start(args, format);
  FormatV(format, args);
  va_end(args);
}

void CString::FormatV(const char* format, va_list args) {
  if (!format) return;
  char* text = nullptr;
  // The result is built in a separate block, so the arguments may point into this string.
  int n = vasprintf(&text, format, args);
  if (n > 0) AssignCopy(n, text);
  free(text);
}

int CString::Replace(const char* oldText, const char* newText) {
  if (!oldText || !*oldText) return 0;
  // Own copies: either text may point into this string's buffer.
  const std::string from(oldText);
  const std::string to(newText ? newText : "");
  const int len = GetLength();
  const int fromLen = static_cast<int>(from.size());
  const int toLen = static_cast<int>(to.size());

  // Count, scanning past embedded NUL bytes up to the length.
  int count = 0;
  for (const char* p = m_pchData; p < m_pchData + len; p += strlen(p) + 1) {
    for (const char* hit = strstr(p, from.c_str()); hit;
         hit = strstr(hit + fromLen, from.c_str())) {
      ++count;
      p = hit + fromLen;
    }
  }
  if (count == 0) return 0;

  // For "aXbX" with "X" replaced by "YY": 4 + (2 - 1) * 2 = 6.
  const int64_t newLen = len + static_cast<int64_t>(toLen - fromLen) * count;
  if (newLen > CSTRING_MAX_LENGTH) return -1;
  if (newLen == 0) {
    Release();
    return count;
  }
  // A shared buffer is copied first (at its current length, or the new one when that is longer);
  // a private one grows to exactly the new length.
  CStringData* d = GetData();
  if (d->nRefs > 1 || newLen > d->nAllocLength) {
    CString grown;
    // The old text goes in unshortened first, so the longer of the two lengths must fit. In the
    // loop below the length moves in one direction and stays within that room.
    if (!grown.AllocBuffer(static_cast<int>(newLen > len ? newLen : len))) return -1;
    memcpy(grown.m_pchData, m_pchData, static_cast<size_t>(len) + 1);
    grown.GetData()->nDataLength = len;
    // grown now holds the old buffer, and its destructor drops this string's share.
    std::swap(m_pchData, grown.m_pchData);
  }

  // Replace in place, left to right.
  int curLen = len;
  char* end = m_pchData + curLen;
  for (char* p = m_pchData; p < end; p += strlen(p) + 1) {
    char* hit;
    while ((hit = strstr(p, from.c_str())) != nullptr) {
      // Counts the bytes behind the match. In "aXbX" the first hit at 1 gives 4 - 1 - 1 = 2; these
      // and the NUL move up by one, curLen becomes 5, and the second hit at 4 has a tail of 0.
      const int tail = curLen - static_cast<int>(hit - m_pchData) - fromLen;
      memmove(hit + toLen, hit + fromLen, static_cast<size_t>(tail) + 1);
      memcpy(hit, to.data(), static_cast<size_t>(toLen));
      curLen += toLen - fromLen;
      end = m_pchData + curLen;
      // Going on behind the inserted text keeps a newText that contains oldText from being
      // replaced again.
      p = hit + toLen;
    }
  }
  GetData()->nDataLength = curLen;
  m_pchData[curLen] = '\0';
  return count;
}

int CString::Replace(char oldCh, char newCh) {
  if (oldCh == newCh || oldCh == '\0') return 0;
  // Looked up first so that a shared buffer is not copied when there is nothing to replace.
  if (!strchr(m_pchData, oldCh)) return 0;
  CopyBeforeWrite();
  int count = 0;
  for (char* p = m_pchData; *p; ++p) {
    if (*p == oldCh) {
      *p = newCh;
      ++count;
    }
  }
  return count;
}

int CString::Insert(int index, char ch) { return InsertBytes(index, &ch, 1); }

int CString::Insert(int index, const char* text) {
  if (!text || !*text) return GetLength();
  size_t n = strlen(text);
  if (n > static_cast<size_t>(CSTRING_MAX_LENGTH)) return -1;
  return InsertBytes(index, text, static_cast<int>(n));
}

int CString::InsertBytes(int index, const char* text, int count) {
  const int len = GetLength();
  if (index < 0) index = 0;
  if (index > len) index = len;
  const int64_t newLen = static_cast<int64_t>(len) + count;
  if (newLen > CSTRING_MAX_LENGTH) return -1;
  const std::string ins(text, static_cast<size_t>(count));  // may lie in this buffer
  CStringData* d = GetData();
  if (d->nRefs > 1 || newLen > d->nAllocLength || IsNil(d)) {
    CString grown;
    if (!grown.AllocBuffer(static_cast<int>(newLen))) return -1;
    memcpy(grown.m_pchData, m_pchData, static_cast<size_t>(len) + 1);
    std::swap(m_pchData, grown.m_pchData);
  }
  // "abcd" with "XY" at 2: 4 - 2 + 1 = 3 bytes, "cd" and the NUL, move to index 4, giving
  // "abXYcd".
  memmove(m_pchData + index + count, m_pchData + index, static_cast<size_t>(len - index) + 1);
  memcpy(m_pchData + index, ins.data(), static_cast<size_t>(count));
  GetData()->nDataLength = static_cast<int>(newLen);
  return static_cast<int>(newLen);
}

int CString::Delete(int index, int count) {
  if (index < 0) index = 0;
  const int len = GetLength();
  if (count > 0 && index < len) {
    if (count > len - index) count = len - index;
    CopyBeforeWrite();
    // "abcdef" without 3 characters from 2: 6 - 2 - 3 + 1 = 2 bytes, "f" and the NUL, close the
    // gap.
    memmove(m_pchData + index, m_pchData + index + count,
            static_cast<size_t>(len - index - count) + 1);
    GetData()->nDataLength = len - count;
  }
  return len;
}

void CString::Empty() { Release(); }

// Direct buffer access --------------------------------------------------------------------------

char* CString::GetBuffer(int minimumLength) {
  // The stored length stays as it was until ReleaseBuffer sets it. For an empty string on the
  // static block, a request of 0 returns that block, which must not be written.
  if (minimumLength < 0) return nullptr;
  CStringData* d = GetData();
  if (d->nRefs > 1 || minimumLength > d->nAllocLength) {
    const int len = d->nDataLength;
    const int size = minimumLength > len ? minimumLength : len;
    CString grown;
    if (!grown.AllocBuffer(size)) return nullptr;
    memcpy(grown.m_pchData, m_pchData, static_cast<size_t>(len) + 1);
    grown.GetData()->nDataLength = len;
    std::swap(m_pchData, grown.m_pchData);
  }
  return m_pchData;
}

void CString::ReleaseBuffer(int length) {
  CopyBeforeWrite();
  CStringData* d = GetData();
  if (IsNil(d)) return;  // nothing was written into the static empty string
  // A negative length asks for the text to be measured; the bound keeps the search inside the
  // block when no NUL was written. A buffer of 10 holding "abc" gives 3, and a passed length of 50
  // is cut to 10.
  if (length < 0)
    length = static_cast<int>(strnlen(m_pchData, static_cast<size_t>(d->nAllocLength)));
  if (length > d->nAllocLength) length = d->nAllocLength;
  d->nDataLength = length;
  m_pchData[length] = '\0';
}

char* CString::GetBufferSetLength(int length) {
  char* p = GetBuffer(length);
  if (!p || IsNil(GetData())) return p;
  // When the length grows, the bytes after the old text are unset until the caller fills them.
  GetData()->nDataLength = length;
  p[length] = '\0';
  return p;
}
