// CString: the system's narrow string, one pointer to NUL-terminated bytes preceded by a
// reference-counted header (CStringData). Copies share one buffer until one of them changes
// (copy on write); every empty string points to one static empty buffer that is never counted.
#pragma once

#include <cstdarg>
#include <cstddef>

#include "platform/OsTypes.h"

struct CStringData {
  LONG nRefs;        // -1: must not be shared (the static empty string); above 1: shared
  int nDataLength;   // bytes, without the NUL
  int nAllocLength;  // bytes available for characters, without the NUL
  char* data() { return reinterpret_cast<char*>(this + 1); }
};
static_assert(sizeof(CStringData) == 12);

// The static empty string: header {-1, 0, 0} followed by a NUL byte.
extern int rgInitData[];
extern CStringData* _atltmpDataNil;
extern const char* _atltmpPchNil;

// The longest string a buffer can hold.
constexpr int CSTRING_MAX_LENGTH = 0x7FFFFFFD;

class CString {
 public:
  CString() { Init(); }
  CString(const char* text);
  CString(const char* text, int length);
  CString(const wchar_t* text);
  CString(const CString& other);
  ~CString();

  CString& operator=(const char* text);
  CString& operator=(const unsigned char* text);
  CString& operator=(const wchar_t* text);
  CString& operator=(char ch);
  CString& operator=(const CString& other);

  int GetLength() const { return GetData()->nDataLength; }
  bool IsEmpty() const { return GetData()->nDataLength == 0; }
  const char* GetString() const { return m_pchData; }
  operator const char*() const { return m_pchData; }
  CStringData* GetData() const { return reinterpret_cast<CStringData*>(m_pchData) - 1; }
  char operator[](int index) const { return m_pchData[index]; }
  // The shared empty string (it points to _atltmpPchNil).
  static const CString& GetEmptyString();

  int Compare(const char* text) const;
  int CompareNoCase(const char* text) const;
  int Find(const char* text) const;
  int Find(char ch) const;
  int ReverseFind(char ch) const;
  CString Left(int count) const;
  CString Right(int count) const;
  CString Mid(int first) const;
  CString Mid(int first, int count) const;

  CString& operator+=(const char* text);
  CString& operator+=(char ch);
  CString& operator+=(const CString& other);
  void MakeUpper();
  void MakeLower();
  void Format(const char* format, ...) __attribute__((format(printf, 2, 3)));
  void FormatV(const char* format, va_list args);
  int Replace(const char* oldText, const char* newText);
  int Replace(char oldCh, char newCh);
  int Insert(int index, char ch);
  int Insert(int index, const char* text);
  int Delete(int index, int count = 1);
  void Empty();

  char* GetBuffer(int minimumLength);
  void ReleaseBuffer(int length = -1);
  char* GetBufferSetLength(int length);

 protected:
  void Init() { m_pchData = const_cast<char*>(_atltmpPchNil); }
  bool AllocBuffer(int length);
  bool AllocBeforeWrite(int length);
  bool AssignCopy(int length, const char* text);
  bool AllocCopy(CString& dest, int copyLength, int copyIndex, int extraLength) const;
  bool ConcatCopy(int length1, const char* text1, int length2, const char* text2);
  bool ConcatInPlace(int length, const char* text);
  void CopyBeforeWrite();
  void Release();
  static void Release(CStringData* data);

 private:
  void AssignWide(const wchar_t* text);
  int InsertBytes(int index, const char* text, int count);

  char* m_pchData;
};
