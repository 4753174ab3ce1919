// The COM-like object model: result conversions, size arguments, query tables and reference
// counts, the class factory and the fixed slot order of the interfaces.
#include <gtest/gtest.h>

#include <cstring>

#include "adsapi/MvAdsClient.h"
#include "adsapi/MvAdsServer.h"
#include "adsapi/MvServerMessageQueueFactory.h"
#include "adsapi/MvSystemExports.h"

namespace {

TEST(ComResults, AdsErrorsAndHResults) {
  struct {
    uint32_t ads;
    uint32_t hr;
  } toHr[] = {{0, 0}, {1817, 0x98110719u}, {1864, 0x98110748u}, {19, 0x98110013u}};
  for (auto& c : toHr) EXPECT_EQ(static_cast<uint32_t>(AdsErrorToHResult(c.ads)), c.hr) << c.ads;

  struct {
    uint32_t hr;
    uint32_t ads;
  } toAds[] = {{0, 0},
               {1, 0},
               {0x98110719u, 1817},
               {0x98110705u, 1797},
               {0x80004005u, 1792},
               {0x80070057u, 1792},
               {0x18110705u, 0},
               {0x98120705u, 1792}};
  for (auto& c : toAds)
    EXPECT_EQ(HResultToAdsError(static_cast<HRESULT>(c.hr)), c.ads) << std::hex << c.hr;
}

TEST(ComResults, VariantSizeArguments) {
  tagVARIANT v{};
  v.llVal = 8192;
  struct {
    uint16_t vt;
    int want;
  } cases[] = {{VT_EMPTY, 0}, {VT_ERROR, 0}, {VT_I4, 8192}, {5, 8192}};
  for (auto& c : cases) {
    v.vt = c.vt;
    EXPECT_EQ(VariantToInt(v), c.want) << c.vt;
  }
  v.vt = VT_I4;
  v.llVal = 0x1FFFFFFFFll;  // only the low 32 bits count
  EXPECT_EQ(VariantToInt(v), -1);
}

TEST(ComObject, QueryTableAndCounts) {
  IMvAdsServer* server = nullptr;
  ASSERT_EQ(CreateAdsServer(&server), 0);
  void* a = nullptr;
  void* b = nullptr;
  ASSERT_EQ(server->QueryInterface(IID_IMvAdsServer, &a), 0);
  ASSERT_EQ(server->QueryInterface(IID_IMvAdsServer3, &b), 0);
  EXPECT_EQ(a, b);
  EXPECT_EQ(a, static_cast<void*>(server));
  EXPECT_EQ(server->AddRef(), 4u);  // creator + two queries + this one

  void* none = &a;
  EXPECT_EQ(server->QueryInterface(IID_IMvAdsClient, &none), E_NOINTERFACE);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(server->QueryInterface(IID_IMvAdsClient, nullptr), E_POINTER);

  // Every interface reaches the same object.
  IMvAdsHelper* helper = nullptr;
  ASSERT_EQ(server->QueryInterface(IID_IMvAdsHelper, reinterpret_cast<void**>(&helper)), 0);
  IUnknown* u1 = nullptr;
  IUnknown* u2 = nullptr;
  helper->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u1));
  server->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&u2));
  EXPECT_EQ(u1, u2);
  EXPECT_EQ(u1->Release(), 6u);
  EXPECT_EQ(u2->Release(), 5u);
  EXPECT_EQ(helper->Release(), 4u);
  EXPECT_EQ(server->Release(), 3u);
  EXPECT_EQ(server->Release(), 2u);
  EXPECT_EQ(server->Release(), 1u);
  EXPECT_EQ(server->Release(), 0u);
}

TEST(ComObject, ClientQueryTable) {
  IMvAdsClient* client = nullptr;
  ASSERT_EQ(CreateAdsClient(&client), 0);
  const _GUID* ids[] = {&IID_IUnknown,   &IID_IMvAdsClient2, &IID_IMvAdsClient3, &IID_IMvAdsAsync,
                        &IID_IMvAdsSync, &IID_IMvAdsSync2,   &IID_IMvAdsHelper,  &IID_IMvReportLog};
  for (const _GUID* id : ids) {
    void* p = nullptr;
    ASSERT_EQ(client->QueryInterface(*id, &p), 0);
    static_cast<IUnknown*>(p)->Release();
  }
  void* s1 = nullptr;
  void* s2 = nullptr;
  client->QueryInterface(IID_IMvAdsSync, &s1);
  client->QueryInterface(IID_IMvAdsSync2, &s2);
  EXPECT_EQ(s1, s2);
  static_cast<IUnknown*>(s1)->Release();
  static_cast<IUnknown*>(s2)->Release();
  void* p = nullptr;
  EXPECT_EQ(client->QueryInterface(IID_IMvAdsServer, &p), E_NOINTERFACE);
  EXPECT_EQ(client->Release(), 0u);
}

TEST(ClassFactory, ClassIdsAndInterfaces) {
  struct {
    const _GUID* clsid;
    const _GUID* iid;
    uint32_t hr;
  } cases[] = {
      {&CLSID_MvAdsServer, &IID_IMvAdsServer4, 0},
      {&CLSID_MvAdsServer, &IID_IMvAdsClient, 0x80004002u},
      {&CLSID_MvAdsClient, &IID_IMvAdsSync, 0},
      {&CLSID_MvServerMsgQueue, &IID_IMvServerMessageQueue, 0},
      {&CLSID_MvServerMsgQueue, &IID_IMvServerMsgQueue2, 0x80004002u},
      {&CLSID_MvServerAdsMsgQueue, &IID_IMvServerMsgQueue2, 0},
      {&CLSID_MvServerMessageQueueFactory, &IID_IMvServerMessageQueueFactory, 0},
      {&CLSID_MvServer, &IID_IMvServer, 0x9811071Au},
      {&CLSID_MvServerAdsQueue, &IID_IMvServer, 0x9811071Au},
      {&CLSID_MvServerAdsControl, &IID_IMvServer, 0x9811071Au},
  };
  for (auto& c : cases) {
    void* out = &out;
    HRESULT hr = CreateMvSystemObject(c.clsid, c.iid, &out);
    EXPECT_EQ(static_cast<uint32_t>(hr), c.hr);
    if (hr == 0) {
      ASSERT_NE(out, nullptr);
      EXPECT_EQ(static_cast<IUnknown*>(out)->Release(), 0u);
    } else if (c.hr == 0x80004002u) {
      EXPECT_EQ(out, nullptr);
    } else {
      EXPECT_EQ(out, &out);  // untouched
    }
  }
}

TEST(ClassFactory, MessageQueues) {
  IMvServerMsgQueue* q = nullptr;
  IMvServerMsgQueue* keep = reinterpret_cast<IMvServerMsgQueue*>(&q);
  IMvServerMsgQueue* out = keep;
  EXPECT_EQ(CreateMvServerMsgQueueEx(&out, &CLSID_MvAdsServer), E_NOINTERFACE);
  EXPECT_EQ(out, keep);
  ASSERT_EQ(CreateMvServerMsgQueue(&q), 0);
  IMvServerMessageQueue* view = nullptr;
  ASSERT_EQ(q->QueryInterface(IID_IMvServerMessageQueue, reinterpret_cast<void**>(&view)), 0);
  EXPECT_EQ(view->QueueSetInitParameter(const_cast<char*>("Address"), const_cast<char*>("x")),
            E_NOTIMPL);
  view->Release();
  EXPECT_EQ(q->Release(), 0u);

  IMvServerMessageQueueFactory* f = nullptr;
  ASSERT_EQ(CreateMvSystemObject(&CLSID_MvServerMessageQueueFactory,
                                 &IID_IMvServerMessageQueueFactory, reinterpret_cast<void**>(&f)),
            0);
  IMvServerMessageQueue* mq = nullptr;
  ASSERT_EQ(f->CreateMessageQueue(MvServerMessageQueueAds2, &mq), 0);
  IMvServerMsgQueue2* q2 = nullptr;
  EXPECT_EQ(mq->QueryInterface(IID_IMvServerMsgQueue2, reinterpret_cast<void**>(&q2)), 0);
  q2->Release();
  EXPECT_EQ(mq->Release(), 0u);
  IMvServerMessageQueue* untouched = reinterpret_cast<IMvServerMessageQueue*>(&f);
  mq = untouched;
  EXPECT_EQ(f->CreateMessageQueue(static_cast<MvServerMessageQueueType>(3), &mq), E_INVALIDARG);
  EXPECT_EQ(mq, untouched);
  f->Release();
  EXPECT_EQ(AdsShutdown(), 0);
  EXPECT_EQ(AdsInitialize(), 0);
}

// The slot of a virtual member function: the Itanium ABI stores 1 + the byte offset in the
// vtable in a pointer to a virtual member.
template <class F>
size_t Slot(F f) {
  uintptr_t bits;
  memcpy(&bits, &f, sizeof(bits));
  return (bits - 1) / sizeof(void*);
}

TEST(InterfaceLayout, SlotOrder) {
  EXPECT_EQ(Slot(&IUnknown::QueryInterface), 0u);
  EXPECT_EQ(Slot(&IUnknown::Release), 2u);
  EXPECT_EQ(Slot(static_cast<HRESULT (IMvAdsServer4::*)(int, IMvAdsSync*, IMvAdsAsync*,
                                                        IMvAdsAsyncRes**, tagVARIANT, tagVARIANT)>(
                &IMvAdsServer4::ConnectAs)),
            3u);
  EXPECT_EQ(Slot(&IMvAdsServer4::Disconnect), 6u);
  EXPECT_EQ(
      Slot(static_cast<HRESULT (IMvAdsServer4::*)(int, IMvAdsSync*, IMvAdsAsync*, IMvAdsAsyncRes**,
                                                  int, int)>(&IMvAdsServer4::ConnectAs)),
      7u);
  EXPECT_EQ(Slot(&IMvAdsAsyncRes::WriteRes), 3u);
  EXPECT_EQ(Slot(&IMvAdsAsyncRes::AdsSyncNotificationRes), 12u);
  EXPECT_EQ(Slot(&IMvReportLog::ReportLog), 3u);
  EXPECT_EQ(Slot(&IMvAdsHelper::GetPortType), 6u);
  EXPECT_EQ(Slot(static_cast<HRESULT (IMvAdsClient3::*)(const AmsNetId_*, int, IMvAdsAsyncRes*,
                                                        IMvAdsSync**, IMvAdsAsync**, int, int)>(
                &IMvAdsClient3::ConnectTo)),
            6u);
  EXPECT_EQ(Slot(&IMvAdsAsync::Write), 3u);
  EXPECT_EQ(Slot(&IMvAdsAsync::DeviceNotification), 11u);
  EXPECT_EQ(Slot(&IMvAdsAsync2::DeviceNotificationCon), 12u);
  EXPECT_EQ(Slot(&IMvAdsAsync3::OnSystemStartStop), 13u);
  EXPECT_EQ(Slot(&IMvAdsSync::Write), 3u);
  EXPECT_EQ(Slot(&IMvAdsSync::ReadState), 9u);
  EXPECT_EQ(Slot(&IMvAdsSync::DeviceNotification), 12u);
  EXPECT_EQ(Slot(&IMvAdsSync2::SetTimeout), 13u);
  EXPECT_EQ(Slot(&IMvAdsSync2::GetTimeout), 14u);
  EXPECT_EQ(Slot(&IMvServer::Init), 3u);
  EXPECT_EQ(Slot(&IMvServer::Stop), 6u);
  EXPECT_EQ(Slot(&IMvServer::OnMvSysStop), 11u);
  EXPECT_EQ(Slot(&IMvServerMsgQueue::SendResponse), 5u);
  EXPECT_EQ(Slot(&IMvServerMsgQueue2::SetInitParameter), 6u);
  EXPECT_EQ(Slot(&IMvServerMessageQueue::QueueSetInitParameter), 6u);
  EXPECT_EQ(Slot(&IMvServerMessageQueueFactory::CreateMessageQueue), 3u);
  // Interfaces are bare vtable pointers: nothing else an outside program could depend on.
  EXPECT_EQ(sizeof(IMvAdsSync2), sizeof(void*));
  EXPECT_EQ(sizeof(IMvServer), sizeof(void*));
}

TEST(LengthPrefixedString, Layout) {
  char* s = MvAllocLengthPrefixedString("abc");
  ASSERT_NE(s, nullptr);
  uint32_t n;
  memcpy(&n, s - 4, 4);
  EXPECT_EQ(n, 3u);
  EXPECT_STREQ(s, "abc");
  MvFreeLengthPrefixedString(s);
  EXPECT_EQ(MvAllocLengthPrefixedString(nullptr), nullptr);
}

}  // namespace
