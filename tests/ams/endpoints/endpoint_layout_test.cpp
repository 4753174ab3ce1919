// The layout that programs built against the ADS endpoint classes rely on: the virtual slots
// each class adds and the order of its parts (the ADS part, the log, the port).
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "ams/ads/AdsSync.h"
#include "ams/endpoints/AdsR3.h"
#include "ams/endpoints/AdsWnd.h"

namespace {

// The slot of a virtual member function: the Itanium ABI stores 1 + the byte offset in the
// vtable in a pointer to a virtual member.
template <class F>
size_t Slot(F f) {
  uintptr_t bits;
  memcpy(&bits, &f, sizeof(bits));
  return (bits - 1) / sizeof(void*);
}

// The first slot a class adds after those of Base.
template <class Base>
size_t FirstSlotAfter() {
  struct Probe : Base {
    virtual void Next() {}
  };
  return Slot(&Probe::Next);
}

// Byte offset of the Part subobject in an object of class T.
template <class T, class Part>
ptrdiff_t PartOffset() {
  alignas(T) static char storage[sizeof(T)];
  T* t = reinterpret_cast<T*>(storage);
  return reinterpret_cast<char*>(static_cast<Part*>(t)) - storage;
}

// Programs built against these classes call through fixed slots and cast to fixed parts.
TEST(AdsEndpointLayout, SlotsAndPartsStayInTheirDocumentedOrder) {
  const size_t sync = FirstSlotAfter<CAds>();
  EXPECT_EQ(Slot(&CAdsSync::AmsReceive), sync);
  EXPECT_EQ(Slot(static_cast<int (CAdsSync::*)(long long&)>(&CAdsSync::AdsGetTime)), sync + 1);
  EXPECT_EQ(Slot(static_cast<long long (CAdsSync::*)()>(&CAdsSync::AdsGetTime)), sync + 2);
  EXPECT_EQ(Slot(&CAdsSync::AdsLogMessage), sync + 3);
  EXPECT_EQ(Slot(&CAdsSync::SaveWaitForConfirmation), sync + 4);

  const size_t server = FirstSlotAfter<CAdsWatchServerR3>();
  EXPECT_EQ(Slot(&CAdsR3::AmsReceive), server);
  EXPECT_EQ(Slot(static_cast<long long (CAdsR3::*)()>(&CAdsR3::AdsGetTime)), server + 1);
  EXPECT_EQ(Slot(&CAdsR3::AdsLogMessage), server + 2);
  EXPECT_EQ(FirstSlotAfter<CAdsR3>(), server + 3);
  EXPECT_EQ(Slot(&CAdsWnd::OnAmsReceive), server);
  EXPECT_EQ(Slot(static_cast<long long (CAdsWnd::*)()>(&CAdsWnd::AdsGetTime)), server + 1);
  EXPECT_EQ(Slot(&CAdsWnd::AdsLogMessage), server + 2);
  EXPECT_EQ(FirstSlotAfter<CAdsWnd>(), server + 3);

  // CAdsSync and CAdsR3: the ADS part, the log, the port; CAdsWnd: the ADS part, the port, the log.
  EXPECT_EQ((PartOffset<CAdsSync, CAds>()), 0);
  EXPECT_LT((PartOffset<CAdsSync, CAdsLog>()), (PartOffset<CAdsSync, CAmsR3Port>()));
  EXPECT_EQ((PartOffset<CAdsR3, CAdsWatchServerR3>()), 0);
  EXPECT_LT((PartOffset<CAdsR3, CAdsLog>()), (PartOffset<CAdsR3, CAmsR3Port>()));
  EXPECT_EQ((PartOffset<CAdsWnd, CAdsWatchServerR3>()), 0);
  EXPECT_LT((PartOffset<CAdsWnd, CAmsWndPort>()), (PartOffset<CAdsWnd, CAdsLog>()));
}

}  // namespace
