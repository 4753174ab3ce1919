// CString: copy on write for every change, the shared empty string, the text operations and their
// edge cases, the wide-character conversion, and sharing between threads.
#include "platform/CString.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {
// Takes the length from the string, so bytes after an embedded NUL are compared too; EXPECT_STREQ
// would stop at the NUL.
std::string Bytes(const CString& s) { return std::string(s.GetString(), s.GetLength()); }
}  // namespace

// Each row runs one change on a string that shares its buffer with another, then checks that the
// other keeps its text and becomes the sole owner. A new row's result must start from "Hello,
// World" and hold no NUL, because its length is checked with strlen.
TEST(CString, EveryChangeCopiesASharedBuffer) {
  struct Case {
    const char* name;
    std::function<void(CString&)> change;
    const char* result;
  } cases[] = {
      {"MakeUpper", [](CString& s) { s.MakeUpper(); }, "HELLO, WORLD"},
      {"MakeLower", [](CString& s) { s.MakeLower(); }, "hello, world"},
      {"ReplaceChar", [](CString& s) { s.Replace('l', 'L'); }, "HeLLo, WorLd"},
      {"ReplaceShrink", [](CString& s) { s.Replace("llo", "y"); }, "Hey, World"},
      {"ReplaceGrow", [](CString& s) { s.Replace("o", "000"); }, "Hell000, W000rld"},
      {"Append", [](CString& s) { s += "!"; }, "Hello, World!"},
      {"AppendChar", [](CString& s) { s += '?'; }, "Hello, World?"},
      {"InsertChar", [](CString& s) { s.Insert(0, '>'); }, ">Hello, World"},
      {"InsertText", [](CString& s) { s.Insert(5, " there"); }, "Hello there, World"},
      {"Delete", [](CString& s) { s.Delete(5, 7); }, "Hello"},
      {"AssignChar", [](CString& s) { s = 'x'; }, "x"},
      {"AssignText", [](CString& s) { s = "other"; }, "other"},
      {"Format", [](CString& s) { s.Format("%d-%s", 7, "x"); }, "7-x"},
      {"Empty", [](CString& s) { s.Empty(); }, ""},
      {"Buffer",
       [](CString& s) {
         // Asking for 3 does not cut the text: all 12 characters are there to edit, and the
         // release without an argument finds the length again from the terminator.
         char* p = s.GetBuffer(3);
         p[0] = 'J';
         s.ReleaseBuffer();
       },
       "Jello, World"},
      {"BufferSetLength",
       [](CString& s) {
         // The length is 20 at once, so no release follows. The old 12 characters stay and the
         // copy fills positions 12 to 19.
         char* p = s.GetBufferSetLength(20);
         memcpy(p + 12, "........", 8);
       },
       "Hello, World........"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CString a("Hello, World");
    CString b(a);
    // Without real sharing at this point the checks after the change would prove nothing.
    ASSERT_EQ(a.GetString(), b.GetString());
    ASSERT_EQ(a.GetData()->nRefs, 2);
    c.change(b);
    EXPECT_STREQ(a.GetString(), "Hello, World");
    EXPECT_EQ(a.GetLength(), 12);
    EXPECT_EQ(a.GetData()->nRefs, 1);
    EXPECT_EQ(Bytes(b), c.result);
    EXPECT_EQ(b.GetLength(), static_cast<int>(strlen(c.result)));
    // An empty result may sit on the static buffer, whose count is -1 and not 1.
    if (!b.IsEmpty()) {
      EXPECT_EQ(b.GetData()->nRefs, 1);
    }
    // Assignment shares the same way as copying.
    CString d;
    d = a;
    EXPECT_EQ(d.GetString(), a.GetString());
    c.change(d);
    EXPECT_STREQ(a.GetString(), "Hello, World");
  }
}

TEST(CString, EmptyStringsShareOneStaticBuffer) {
  CString e;
  // Pointers are compared, not text, since a private buffer holding "" would look the same.
  EXPECT_EQ(e.GetString(), _atltmpPchNil);
  EXPECT_EQ(e.GetData(), _atltmpDataNil);
  EXPECT_EQ(_atltmpDataNil->nRefs, -1);
  // Covers the ways to construct an empty string: a copy, null, "", a zero length with non-empty
  // text, and the wide forms.
  CString copy(e), fromNull(static_cast<const char*>(nullptr)), fromEmpty(""), zero("abc", 0);
  CString wide(L""), wideNull(static_cast<const wchar_t*>(nullptr));
  for (const CString* s : {&copy, &fromNull, &fromEmpty, &zero, &wide, &wideNull}) {
    EXPECT_EQ(s->GetString(), _atltmpPchNil);
    EXPECT_EQ(s->GetLength(), 0);
  }
  EXPECT_EQ(CString::GetEmptyString().GetString(), _atltmpPchNil);
  CString s("abc");
  // s owned a buffer of its own, which it must give up for the static one instead of keeping it
  // with length 0.
  s = e;
  EXPECT_EQ(s.GetString(), _atltmpPchNil);
  s = "";
  EXPECT_EQ(s.GetString(), _atltmpPchNil);
  // Changing an empty string never writes into the static buffer.
  e.MakeUpper();
  e.Replace('a', 'b');
  e.Delete(0, 5);
  // A length of 5 must not reach the static header, or every empty string would report it;
  // nDataLength is checked for this below.
  e.ReleaseBuffer(5);
  EXPECT_EQ(_atltmpDataNil->nRefs, -1);
  EXPECT_EQ(_atltmpDataNil->nDataLength, 0);
  EXPECT_EQ(_atltmpPchNil[0], '\0');
  EXPECT_EQ(e.GetBuffer(-1), nullptr);
}

TEST(CString, BuffersHaveExactlyTheLengthAskedFor) {
  CString s("abc");
  EXPECT_EQ(s.GetData()->nAllocLength, 3);
  s += "de";
  EXPECT_EQ(s.GetData()->nAllocLength, 5);
  s = "xy";  // reused: private and large enough
  EXPECT_EQ(s.GetData()->nAllocLength, 5);
  EXPECT_STREQ(s, "xy");
  // The result needs 2 - 1 + 4 = 5 characters, which just fits the existing buffer.
  s.Replace("x", "wxyz");
  EXPECT_EQ(s.GetData()->nAllocLength, 5);
  EXPECT_STREQ(s, "wxyzy");
  // Both y's grow by one, so 5 + 2 = 7 no longer fits and a buffer of exactly 7 is allocated.
  s.Replace("y", "yy");
  EXPECT_EQ(s.GetData()->nAllocLength, 7);
  EXPECT_STREQ(s, "wxyyzyy");
  CString withNul("a\0b", 3);
  EXPECT_EQ(withNul.GetLength(), 3);
  EXPECT_EQ(Bytes(withNul), std::string("a\0b", 3));
}

TEST(CString, ReadingOperations) {
  CString s("abcdef");
  EXPECT_STREQ(s.Mid(-3), "abcdef");
  EXPECT_STREQ(s.Mid(2, 100), "cdef");
  EXPECT_STREQ(s.Mid(2, 2), "cd");
  // A negative start is moved to 0 before the count applies, so two characters come back and not
  // one.
  EXPECT_STREQ(s.Mid(-1, 2), "ab");
  EXPECT_STREQ(s.Mid(6), "");
  EXPECT_STREQ(s.Mid(3, -1), "");
  EXPECT_STREQ(s.Left(-1), "");
  EXPECT_STREQ(s.Left(2), "ab");
  EXPECT_STREQ(s.Left(100), "abcdef");
  EXPECT_STREQ(s.Right(2), "ef");
  EXPECT_STREQ(s.Right(100), "abcdef");
  EXPECT_STREQ(s.Right(-1), "");
  EXPECT_EQ(s.Find("cd"), 2);
  EXPECT_EQ(s.Find("x"), -1);
  EXPECT_EQ(s.Find(static_cast<const char*>(nullptr)), -1);
  EXPECT_EQ(CString("abcabc").Find('c'), 2);
  EXPECT_EQ(CString("abcabc").ReverseFind('c'), 5);
  EXPECT_EQ(s.ReverseFind('z'), -1);
  EXPECT_EQ(s[3], 'd');
  EXPECT_EQ(s.Compare("abcdef"), 0);
  EXPECT_LT(s.Compare("abd"), 0);
  EXPECT_EQ(CString("abc").CompareNoCase("ABC"), 0);
  EXPECT_LT(CString("abc").CompareNoCase("ABD"), 0);
  // Null compares like the empty string: below "abc" and equal to an empty CString.
  EXPECT_GT(CString("abc").CompareNoCase(nullptr), 0);
  EXPECT_EQ(CString().CompareNoCase(nullptr), 0);
  // Only a-z fold: '[' (after 'Z') stays above the letters.
  EXPECT_LT(CString("z").CompareNoCase("["), 0);
}

TEST(CString, ChangingOperations) {
  CString s("abcdefg");
  // Delete returns the length from before the call, 7 here, whereas Insert further down returns
  // the new length.
  EXPECT_EQ(s.Delete(2, 3), 7);
  EXPECT_STREQ(s, "abfg");
  // The start is moved to 0 and the count still applies in full, so 'a' goes.
  EXPECT_EQ(s.Delete(-5, 1), 4);
  EXPECT_STREQ(s, "bfg");
  EXPECT_EQ(s.Delete(1, 100), 3);
  EXPECT_STREQ(s, "b");

  CString r("aaaa");
  // Matches are taken from left to right without overlap, so "aaaa" holds two and not three.
  EXPECT_EQ(r.Replace("aa", "b"), 2);
  EXPECT_STREQ(r, "bb");
  EXPECT_EQ(r.Replace("", "x"), 0);
  EXPECT_EQ(r.Replace(static_cast<const char*>(nullptr), "x"), 0);
  // A null replacement removes the matches, while a null or empty search text changes nothing.
  EXPECT_EQ(r.Replace("b", nullptr), 2);
  EXPECT_STREQ(r, "");
  // Past embedded NUL bytes up to the length.
  CString n("ab\0ab", 5);
  EXPECT_EQ(n.Replace("ab", "xyz"), 2);
  EXPECT_EQ(Bytes(n), std::string("xyz\0xyz", 7));
  // The search ends at the length, so the terminator itself is not a match.
  EXPECT_EQ(CString("abc").Replace('\0', 'x'), 0);

  CString i("ab");
  // Positions outside the text are moved to the nearest end: 100 appends and -4 inserts at the
  // front.
  EXPECT_EQ(i.Insert(100, 'x'), 3);
  EXPECT_STREQ(i, "abx");
  EXPECT_EQ(i.Insert(-4, "12"), 5);
  EXPECT_STREQ(i, "12abx");
  EXPECT_EQ(i.Insert(2, ""), 5);
  EXPECT_EQ(i.Insert(2, static_cast<const char*>(nullptr)), 5);

  CString f("keep");
  // A format that yields no text leaves the old content in place, so Format cannot be used to
  // clear a string.
  f.Format("%s", "");
  EXPECT_STREQ(f, "keep");
  f.Format(nullptr);
  EXPECT_STREQ(f, "keep");
  f.Format("%05d|%s", 42, f.GetString());  // the argument may be the string itself
  EXPECT_STREQ(f, "00042|keep");

  CString u("aZ\xe4-q");
  u.MakeUpper();
  EXPECT_STREQ(u, "AZ\xe4-Q");
  u.MakeLower();
  EXPECT_STREQ(u, "az\xe4-q");

  CString a("x");
  a += static_cast<const char*>(nullptr);
  a += CString("yz");
  // Source and target are the same buffer, so the old text must stay readable until it has been
  // copied: "xyz" becomes "xyzxyz".
  a += a;  // appending itself
  EXPECT_STREQ(a, "xyzxyz");
  // The source lies inside the target's own buffer, two characters in, so the ranges can overlap.
  a = a.GetString() + 2;  // assigning part of itself
  EXPECT_STREQ(a, "zxyz");
  // The inserted text is the string itself: "z" + "zxyz" + "xyz".
  a.Insert(1, a.GetString());
  EXPECT_STREQ(a, "zzxyzxyz");
}

TEST(CString, DirectBufferAccess) {
  CString s;
  char* p = s.GetBuffer(16);
  ASSERT_NE(p, nullptr);
  strcpy(p, "hello");
  // Writing through the pointer does not update the length; this call sets it to 5 from the
  // terminator and keeps the capacity of 16.
  s.ReleaseBuffer();
  EXPECT_EQ(s.GetLength(), 5);
  EXPECT_EQ(s.GetData()->nAllocLength, 16);
  EXPECT_EQ(s.GetBuffer(4), s.GetString());  // large enough: kept
  s.ReleaseBuffer(3);
  EXPECT_STREQ(s, "hel");
  CString t("abc");
  // Shortening a private buffer happens in place: the pointer stays and the text is cut to one
  // character.
  EXPECT_EQ(t.GetBufferSetLength(1), t.GetString());
  EXPECT_STREQ(t, "a");
  EXPECT_EQ(t.GetLength(), 1);
  CString shared("xyz"), copy(shared);
  char* q = copy.GetBuffer(0);  // shared: a private copy of the whole text
  EXPECT_EQ(q, copy.GetString());
  EXPECT_NE(q, shared.GetString());
  EXPECT_STREQ(q, "xyz");
}

// The converted length is the multibyte length: a UTF-8 text longer than its character count
// fits, and a character the locale cannot represent gives the empty string.
TEST(CString, WideTextIsSizedByItsMultibyteLength) {
  const char* old = setlocale(LC_CTYPE, nullptr);
  // The name is copied because later setlocale calls may overwrite the returned string. The locale
  // belongs to the whole process, so it is put back at the end for the other tests.
  std::string saved = old ? old : "C";
  ASSERT_NE(setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  // Seven wide characters become 6 + 1 + 3 + 1 + 4 = 15 bytes, so a buffer sized by the character
  // count would be too short.
  const wchar_t* text = L"\u00e4\u00f6\u00fc \u20ac \U0001F600";
  const char* utf8 = "\xc3\xa4\xc3\xb6\xc3\xbc \xe2\x82\xac \xf0\x9f\x98\x80";
  CString w(text);
  EXPECT_STREQ(w, utf8);
  EXPECT_EQ(w.GetLength(), static_cast<int>(strlen(utf8)));
  CString a("x");
  a = text;
  EXPECT_STREQ(a, utf8);
  a = static_cast<const wchar_t*>(nullptr);
  EXPECT_TRUE(a.IsEmpty());
  a = L"plain";
  EXPECT_STREQ(a, "plain");

  setlocale(LC_CTYPE, "C");
  CString bad(text);
  EXPECT_TRUE(bad.IsEmpty());
  CString b("x");
  // A failed conversion also replaces the earlier content: "x" must not survive.
  b = text;
  EXPECT_TRUE(b.IsEmpty());
  setlocale(LC_CTYPE, saved.c_str());
}

// Four threads keep taking and dropping references to one buffer, and every hundredth round a
// change forces a private copy meanwhile. A lost count update would free the buffer early or leave
// the final count different from 1.
TEST(CString, BuffersAreSharedSafelyBetweenThreads) {
  CString origin("shared between threads");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&origin] {
      for (int i = 0; i < 20000; ++i) {
        CString copy(origin);
        CString other;
        other = copy;
        if (i % 100 == 0) other.MakeUpper();
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(origin.GetData()->nRefs, 1);
  EXPECT_STREQ(origin, "shared between threads");
}
