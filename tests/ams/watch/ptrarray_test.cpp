// Pointer array: growth steps, inserts and removals, copies, strings, and a reader that keeps
// fetching while another thread grows the array.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>
#include <vector>

#include "ams/watch/AdsPtrArray.h"

namespace {

void* P(intptr_t v) { return reinterpret_cast<void*>(v); }

std::vector<intptr_t> Items(CAdsPtrArray& a) {
  std::vector<intptr_t> v;
  for (int i = 0; i < a.GetSize(); ++i) v.push_back(reinterpret_cast<intptr_t>(a.GetAt(i)));
  return v;
}

}  // namespace

TEST(PtrArray, SetAtGrowAndBounds) {
  CAdsPtrArray a;
  EXPECT_EQ(a.GetAt(0), nullptr);
  a.SetAtGrow(10, P(7));
  EXPECT_EQ(a.GetSize(), 11);
  EXPECT_EQ(a.NextFree(), 11);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(a.GetAt(i), nullptr);
  EXPECT_EQ(a.GetAt(10), P(7));
  EXPECT_EQ(a.GetAt(11), nullptr);
  EXPECT_EQ(a.GetAt(-1), nullptr);
  EXPECT_EQ(a.SetAt(11, P(1)), 0);
  EXPECT_EQ(a.SetAt(3, P(1)), 1);
  EXPECT_EQ(a.GetAt(3), P(1));

  // Shrinking and growing again leaves the reused slots zero.
  a.SetSize(2);
  a.SetSize(11);
  EXPECT_EQ(a.GetAt(3), nullptr);
  EXPECT_EQ(a.GetAt(10), nullptr);
  a.SetSize(0);
  EXPECT_EQ(a.GetSize(), 0);
}

// Exposes the allocated count.
struct Probe : CAdsPtrArray {
  int Allocated() const { return m_nMaxSize; }
};

TEST(PtrArray, GrowthSteps) {
  struct Case {
    int allocated, growBy, grownTo;
  } cases[] = {{100, 0, 112}, {10000, 0, 11024}, {10, 0, 14}, {100, 50, 150}, {10, 1, 11}};
  for (const Case& c : cases) {
    Probe a;
    a.SetSize(c.allocated, c.growBy);
    a.SetAt(c.allocated - 1, P(1));
    EXPECT_EQ(a.Allocated(), c.allocated);
    a.SetSize(c.allocated + 1);
    EXPECT_EQ(a.Allocated(), c.grownTo) << c.allocated;
    EXPECT_EQ(a.GetSize(), c.allocated + 1);
    EXPECT_EQ(a.GetAt(c.allocated - 1), P(1));
    EXPECT_EQ(a.GetAt(c.allocated), nullptr);
    a.FreeExtra();
    EXPECT_EQ(a.Allocated(), c.allocated + 1);
    EXPECT_EQ(a.GetAt(c.allocated - 1), P(1));
  }
  Probe big;
  big.SetSize(5);
  big.SetSize(100);  // a jump past the step allocates the count asked for
  EXPECT_EQ(big.Allocated(), 100);
}

TEST(PtrArray, InsertRemoveAppendCopy) {
  CAdsPtrArray a;
  a.SetAtGrow(0, P(1));
  a.SetAtGrow(1, P(2));
  a.SetAtGrow(2, P(3));
  a.InsertAt(2, P(9), 3);
  EXPECT_EQ(Items(a), (std::vector<intptr_t>{1, 2, 9, 9, 9, 3}));
  a.InsertAt(8, P(5), 1);  // beyond the end: grows to index + count
  EXPECT_EQ(Items(a), (std::vector<intptr_t>{1, 2, 9, 9, 9, 3, 0, 0, 5}));
  a.RemoveAt(2, 3);
  EXPECT_EQ(Items(a), (std::vector<intptr_t>{1, 2, 3, 0, 0, 5}));
  a.RemoveAt(4, 100);  // clamped
  EXPECT_EQ(Items(a), (std::vector<intptr_t>{1, 2, 3, 0}));

  CAdsPtrArray b;
  b.SetAtGrow(0, P(7));
  b.SetAtGrow(1, P(8));
  a.InsertAt(1, &b);
  EXPECT_EQ(Items(a), (std::vector<intptr_t>{1, 7, 8, 2, 3, 0}));
  CAdsPtrArray empty;
  a.InsertAt(0, &empty);
  EXPECT_EQ(a.GetSize(), 6);
  EXPECT_EQ(a.Append(b), 6);
  EXPECT_EQ(Items(a), (std::vector<intptr_t>{1, 7, 8, 2, 3, 0, 7, 8}));
  EXPECT_EQ(b.Append(b), 2);
  EXPECT_EQ(Items(b), (std::vector<intptr_t>{7, 8, 7, 8}));
  a.InsertAt(0, &a);
  EXPECT_EQ(a.GetSize(), 16);
  a.Copy(b);
  EXPECT_EQ(Items(a), (std::vector<intptr_t>{7, 8, 7, 8}));

  CAdsPtrArray two;
  two.SetAtGrow(1, P(2));
  two.SetAt(0, P(1));
  two.RemoveAt(0, 1);
  EXPECT_EQ(Items(two), (std::vector<intptr_t>{2}));
}

TEST(PtrArray, CopyStringInternal) {
  char* s = CAdsPtrArray::CopyStringInternal(nullptr, true);
  ASSERT_NE(s, nullptr);
  EXPECT_STREQ(s, "");
  std::free(s);
  EXPECT_EQ(CAdsPtrArray::CopyStringInternal(nullptr, false), nullptr);
  EXPECT_EQ(CAdsPtrArray::CopyStringInternal("", false), nullptr);
  s = CAdsPtrArray::CopyStringInternal("watch", false);
  EXPECT_STREQ(s, "watch");
  std::free(s);
}

// A reader that fetches elements while another thread grows the array never reads a freed
// block (the sanitizer build turns such a read into a failure).
TEST(PtrArray, ReaderWhileGrowing) {
  CAdsPtrArray a;
  a.SetAtGrow(0, P(42));
  std::atomic<bool> done{false};
  std::atomic<long> bad{0};
  std::thread reader([&] {
    while (!done) {
      if (a.GetAt(0) != P(42)) ++bad;
    }
  });
  for (int i = 1; i < 20000; ++i) a.SetAtGrow(i, P(i));
  done = true;
  reader.join();
  EXPECT_EQ(bad, 0);
  EXPECT_EQ(a.GetSize(), 20000);
}
