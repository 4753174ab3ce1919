// The stand-in router core hosted natively: registration, NetId map, delivery, error replies,
// read statuses (also of the read that does not wait) and shutdown.
#include <fcntl.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "NativeRouterOps.h"
#include "RouterDevice.h"
#include "platform/MvDrvDevice.h"
#include "tests/TestSignal.h"

namespace {
const mvr_u8 kLocal[6] = {5, 1, 2, 3, 1, 1};
const mvr_u8 kRemote[6] = {10, 0, 0, 7, 1, 1};

std::vector<mvr_u8> RegRecord(mvr_u16 port, bool usePort, bool unregister = false,
                              mvr_u32 flags = 4, mvr_u16 queue = 80) {
  std::vector<mvr_u8> r(52, 0);
  r[0] = usePort ? 1 : 0;
  memcpy(&r[4], &port, 2);
  memcpy(&r[6], &queue, 2);
  mvr_u32 type = 1;
  memcpy(&r[8], &type, 4);
  memcpy(&r[12], &flags, 4);
  strcpy(reinterpret_cast<char*>(&r[16]), "test");
  r[48] = unregister ? 1 : 0;
  return r;
}

std::vector<mvr_u8> Frame(const mvr_u8* target, mvr_u16 tport, const mvr_u8* source, mvr_u16 sport,
                          mvr_u16 flags, mvr_u32 dataLen, mvr_u32 invoke = 7) {
  std::vector<mvr_u8> f(32 + dataLen, 0xAB);
  memcpy(&f[0], target, 6);
  memcpy(&f[6], &tport, 2);
  memcpy(&f[8], source, 6);
  memcpy(&f[14], &sport, 2);
  mvr_u16 cmd = 2;
  memcpy(&f[16], &cmd, 2);
  memcpy(&f[18], &flags, 2);
  memcpy(&f[20], &dataLen, 4);
  mvr_u32 err = 0;
  memcpy(&f[24], &err, 4);
  memcpy(&f[28], &invoke, 4);
  return f;
}

class RouterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ops_ = testops::Ops();
    r_ = mvr_create(&ops_, kLocal);
    ASSERT_NE(r_, nullptr);
  }
  void TearDown() override {
    if (r_) mvr_destroy(r_);
  }
  // Registers a port; returns {port, result}.
  std::pair<mvr_u16, mvr_u16> Register(const std::vector<mvr_u8>& rec) {
    mvr_u8 out[4] = {};
    mvr_u32 n = 0;
    EXPECT_EQ(mvr_ioctl(r_, MVR_REQ_REGISTER_PORT, rec.data(), 52, out, 4, &n), MVR_OK);
    EXPECT_EQ(n, 4u);
    mvr_u16 port, result;
    memcpy(&port, out, 2);
    memcpy(&result, out + 2, 2);
    return {port, result};
  }
  mvr_u32 Read(mvr_u16 port, std::vector<mvr_u8>& buf) {
    mvr_u32 got = 0;
    EXPECT_EQ(mvr_read(r_, port, buf.data(), static_cast<mvr_u32>(buf.size()), &got), MVR_OK);
    return got;
  }
  // A read that gives up after `ms`: MVR_READ_EMPTY when nothing is queued.
  mvr_u32 ReadWithin(mvr_u16 port, std::vector<mvr_u8>& buf, mvr_u32 ms = 50) {
    mvr_u32 got = 0;
    EXPECT_EQ(mvr_read_within(r_, port, buf.data(), static_cast<mvr_u32>(buf.size()), &got, ms),
              MVR_OK);
    return got;
  }
  mvr_u32 Write(const std::vector<mvr_u8>& f) {
    mvr_u32 written = 0;
    return mvr_write(r_, f.data(), static_cast<mvr_u32>(f.size()), &written);
  }
  MvRouterOps ops_;
  MvRouter* r_ = nullptr;
};

TEST_F(RouterTest, RegistrationTable) {
  EXPECT_EQ(Register(RegRecord(851, true)), (std::pair<mvr_u16, mvr_u16>(851, 0)));
  EXPECT_EQ(Register(RegRecord(851, true)).second, MVR_ERR_PORT_IN_USE);
  // The send channel registers the same port again with flags bit 31.
  EXPECT_EQ(Register(RegRecord(851, true, false, 0x80000004u)).second, 0);
  auto any1 = Register(RegRecord(0, false));
  auto any2 = Register(RegRecord(0, false));
  EXPECT_EQ(any1.second, 0);
  EXPECT_GE(any1.first, MVR_FIRST_DYNAMIC_PORT);
  EXPECT_NE(any1.first, any2.first);
  EXPECT_EQ(Register(RegRecord(851, true, true)).second, 0);
  EXPECT_EQ(Register(RegRecord(851, true, true)).second, MVR_ERR_PORT_NOT_REGISTERED);
  EXPECT_EQ(Register(RegRecord(851, true)).second, 0);  // free again
}

TEST_F(RouterTest, RegistrationReadsInputBeforeWritingOutput) {
  auto rec = RegRecord(900, true);
  mvr_u32 n = 0;
  ASSERT_EQ(mvr_ioctl(r_, MVR_REQ_REGISTER_PORT, rec.data(), 52, rec.data(), 52, &n), MVR_OK);
  mvr_u16 port, result;
  memcpy(&port, &rec[0], 2);
  memcpy(&result, &rec[2], 2);
  EXPECT_EQ(port, 900);
  EXPECT_EQ(result, 0);
}

TEST_F(RouterTest, LocalNetIdAndUnknownRequests) {
  mvr_u8 id[6] = {};
  mvr_u32 n = 0;
  EXPECT_EQ(mvr_ioctl(r_, MVR_REQ_LOCAL_NETID, nullptr, 0, id, 6, &n), MVR_OK);
  EXPECT_EQ(n, 6u);
  EXPECT_EQ(memcmp(id, kLocal, 6), 0);
  mvr_u8 out[4] = {1, 2, 3, 4};
  EXPECT_EQ(mvr_ioctl(r_, 0x222242, nullptr, 0, out, 4, &n), MVR_OK);
  EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0);
  EXPECT_NE(mvr_ioctl(r_, 0x123456, nullptr, 0, nullptr, 0, &n), MVR_OK);
  EXPECT_NE(mvr_ioctl(r_, MVR_REQ_REGISTER_PORT, out, 4, out, 4, &n), MVR_OK);  // short record
}

TEST_F(RouterTest, DeliversToLocalPortAndToMappedNetId) {
  Register(RegRecord(851, true));
  mvr_u16 tp = Register(RegRecord(0, false)).first;
  // The transport port serves the remote NetId.
  auto tpRec = RegRecord(tp, true);
  tpRec.resize(58);
  memcpy(&tpRec[52], kRemote, 6);
  mvr_u32 n;
  ASSERT_EQ(mvr_ioctl(r_, MVR_REQ_REGISTER_NETID, tpRec.data(), 58, nullptr, 0, &n), MVR_OK);

  std::vector<mvr_u8> buf(4096);
  auto local = Frame(kLocal, 851, kRemote, 30, 0x4, 10);
  EXPECT_EQ(Write(local), MVR_OK);
  ASSERT_EQ(Read(851, buf), 42u);
  EXPECT_EQ(memcmp(buf.data(), local.data(), 42), 0);

  auto remote = Frame(kRemote, 851, kLocal, 851, 0x5, 0);
  EXPECT_EQ(Write(remote), MVR_OK);
  ASSERT_EQ(Read(tp, buf), 32u);
  EXPECT_EQ(memcmp(buf.data(), remote.data(), 32), 0);

  // Unregistering the NetId makes the remote machine unknown again.
  tpRec[48] = 1;
  ASSERT_EQ(mvr_ioctl(r_, MVR_REQ_REGISTER_NETID, tpRec.data(), 58, nullptr, 0, &n), MVR_OK);
  EXPECT_EQ(Write(Frame(kRemote, 851, kLocal, 851, 0x4, 0)), MVR_OK);
  ASSERT_EQ(Read(851, buf), 32u);  // the error reply
  mvr_u32 err;
  memcpy(&err, &buf[24], 4);
  EXPECT_EQ(err, MVR_AMS_MACHINE_NOT_FOUND);
}

TEST_F(RouterTest, UndeliverableRequestsComeBackWithTheirError) {
  Register(RegRecord(851, true));
  Register(RegRecord(852, true, false, 4, /*queue*/ 1));
  struct Case {
    const mvr_u8* target;
    mvr_u16 port;
    mvr_u32 error;
  } cases[] = {
      {kLocal, 999, MVR_AMS_PORT_NOT_FOUND},
      {kRemote, 851, MVR_AMS_MACHINE_NOT_FOUND},
      {kLocal, 852, MVR_ERR_MAILBOX_FULL},  // 852's queue holds one frame, filled first
  };
  std::vector<mvr_u8> buf(4096);
  EXPECT_EQ(Write(Frame(kLocal, 852, kLocal, 851, 0x4, 0, 1)), MVR_OK);
  for (const Case& c : cases) {
    auto req = Frame(c.target, c.port, kLocal, 851, 0x4, 4, 1234);
    EXPECT_EQ(Write(req), MVR_OK);
    ASSERT_EQ(Read(851, buf), 32u) << c.error;
    mvr_u16 flags, sport, tport;
    mvr_u32 err, len, invoke;
    memcpy(&tport, &buf[6], 2);
    memcpy(&sport, &buf[14], 2);
    memcpy(&flags, &buf[18], 2);
    memcpy(&len, &buf[20], 4);
    memcpy(&err, &buf[24], 4);
    memcpy(&invoke, &buf[28], 4);
    EXPECT_EQ(memcmp(&buf[0], kLocal, 6), 0);
    EXPECT_EQ(tport, 851);
    EXPECT_EQ(sport, c.port);
    EXPECT_EQ(memcmp(&buf[8], c.target, 6), 0);
    EXPECT_EQ(flags, 0x5);
    EXPECT_EQ(len, 0u);
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(invoke, 1234u);
  }
  // A response still reaches a full queue: 852 holds its one request and takes the answer.
  EXPECT_EQ(Write(Frame(kLocal, 852, kLocal, 851, 0x5, 0, 77)), MVR_OK);
  EXPECT_EQ(Write(Frame(kLocal, 852, kLocal, 851, 0x4, 0, 78)), MVR_OK);  // a request: refused
  ASSERT_EQ(Read(851, buf), 32u);
  mvr_u32 refused;
  memcpy(&refused, &buf[24], 4);
  EXPECT_EQ(refused, MVR_ERR_MAILBOX_FULL);
  ASSERT_EQ(Read(852, buf), 32u);  // the first request
  ASSERT_EQ(Read(852, buf), 32u);  // then the response
  mvr_u32 invoke;
  memcpy(&invoke, &buf[28], 4);
  EXPECT_EQ(invoke, 77u);
  // An undeliverable response is dropped: nothing comes back.
  EXPECT_EQ(Write(Frame(kLocal, 999, kLocal, 851, 0x5, 0)), MVR_OK);
  EXPECT_EQ(ReadWithin(851, buf), MVR_READ_EMPTY);
  EXPECT_EQ(mvr_dropped(r_), 1u);
}

TEST_F(RouterTest, BadFrameLengthsAreRefused) {
  Register(RegRecord(851, true));
  auto f = Frame(kLocal, 851, kLocal, 851, 0x4, 8);
  mvr_u32 written = 99;
  EXPECT_NE(mvr_write(r_, f.data(), 31, &written), MVR_OK);
  EXPECT_EQ(written, 0u);
  EXPECT_NE(mvr_write(r_, f.data(), 39, &written), MVR_OK);
  EXPECT_NE(mvr_write(r_, f.data(), 32, &written), MVR_OK);
  EXPECT_EQ(mvr_write(r_, f.data(), 40, &written), MVR_OK);
  EXPECT_EQ(written, 40u);
}

TEST_F(RouterTest, LargeFrameAnnouncesItsSizeThenReadsWhole) {
  Register(RegRecord(851, true));
  auto f = Frame(kLocal, 851, kLocal, 851, 0x4, 5000);
  ASSERT_EQ(Write(f), MVR_OK);
  std::vector<mvr_u8> small(4096);
  ASSERT_EQ(Read(851, small), MVR_READ_TOO_LARGE);
  mvr_u32 need;
  memcpy(&need, small.data(), 4);
  EXPECT_EQ(need, 5032u);
  std::vector<mvr_u8> big(need);
  ASSERT_EQ(Read(851, big), 5032u);
  EXPECT_EQ(big, f);
}

// Frames go through two copies (into the router's block and out to the reader); short ones go
// by words and bytes, long ones by the string move. Every byte arrives in place, whatever the
// length and the alignment of the reader's buffer.
TEST_F(RouterTest, FramesArriveByteForByteAtEveryLengthAndAlignment) {
  Register(RegRecord(851, true));
  std::vector<mvr_u8> buf(70000 + 8);
  for (mvr_u32 data : {0u, 1u, 7u, 9u, 479u, 480u, 481u, 487u, 4093u, 65536u, 65539u}) {
    auto f = Frame(kLocal, 851, kLocal, 851, 0x4, data);
    for (size_t i = 32; i < f.size(); ++i) f[i] = static_cast<mvr_u8>(i * 7 + i / 251);
    for (size_t shift : {0u, 1u, 3u}) {
      SCOPED_TRACE(testing::Message() << "data " << data << ", buffer shifted by " << shift);
      ASSERT_EQ(Write(f), MVR_OK);
      std::fill(buf.begin(), buf.end(), 0xEE);
      mvr_u32 got = 0;
      ASSERT_EQ(mvr_read(r_, 851, buf.data() + shift, static_cast<mvr_u32>(f.size()), &got),
                MVR_OK);
      ASSERT_EQ(got, f.size());
      EXPECT_EQ(memcmp(buf.data() + shift, f.data(), f.size()), 0);
      EXPECT_EQ(buf[shift + f.size()], 0xEE);  // nothing written past the frame
      EXPECT_TRUE(shift == 0 || buf[shift - 1] == 0xEE);
    }
  }
}

// A reader takes the frames queued at its port at once and then reads them one by one: frames
// taken so but not read yet still fill the queue's bound, keep their order with the frames
// queued after them, and go with a flush or with the port.
TEST_F(RouterTest, FramesTakenForReadingStillCountUntilReadAndGoWithTheQueue) {
  Register(RegRecord(851, true));
  Register(RegRecord(852, true, false, 4, /*queue*/ 2));
  std::vector<mvr_u8> buf(64);
  auto request = [&](mvr_u32 invoke) {
    return Write(Frame(kLocal, 852, kLocal, 851, 0x4, 0, invoke));
  };
  auto invokeOf = [&] {
    mvr_u32 invoke;
    memcpy(&invoke, &buf[28], 4);
    return invoke;
  };
  ASSERT_EQ(request(1), MVR_OK);
  ASSERT_EQ(request(2), MVR_OK);
  ASSERT_EQ(Read(852, buf), 32u);  // 1; 2 waits, taken with it
  EXPECT_EQ(invokeOf(), 1u);
  ASSERT_EQ(request(3), MVR_OK);  // 2 and 3 fill the queue
  ASSERT_EQ(request(4), MVR_OK);  // refused: its sender gets the error
  ASSERT_EQ(ReadWithin(851, buf), 32u);
  mvr_u32 err;
  memcpy(&err, &buf[24], 4);
  EXPECT_EQ(err, MVR_ERR_MAILBOX_FULL);
  EXPECT_EQ(invokeOf(), 4u);
  for (mvr_u32 invoke : {2u, 3u}) {
    ASSERT_EQ(Read(852, buf), 32u);
    EXPECT_EQ(invokeOf(), invoke);
  }
  EXPECT_EQ(ReadWithin(852, buf, 0), MVR_READ_EMPTY);

  // A flush takes the frames that wait for the reader as well.
  ASSERT_EQ(request(5), MVR_OK);
  ASSERT_EQ(request(6), MVR_OK);
  ASSERT_EQ(Read(852, buf), 32u);
  mvr_u32 n;
  auto rec = RegRecord(852, true);
  ASSERT_EQ(mvr_ioctl(r_, MVR_REQ_FLUSH_PORT, rec.data(), 52, nullptr, 0, &n), MVR_OK);
  EXPECT_EQ(ReadWithin(852, buf, 0), MVR_READ_EMPTY);
  ASSERT_EQ(request(7), MVR_OK);  // the flushed frames no longer count
  ASSERT_EQ(request(8), MVR_OK);

  // So does the port's end; a new port in its place starts empty.
  ASSERT_EQ(Read(852, buf), 32u);
  Register(RegRecord(852, true, true));
  EXPECT_EQ(ReadWithin(852, buf, 0), MVR_READ_NOT_REGISTERED);
  Register(RegRecord(852, true, false, 4, 2));
  EXPECT_EQ(ReadWithin(852, buf, 0), MVR_READ_EMPTY);
}

// Requests still queued for a port when it is unregistered (the port is gone) or flushed (the
// connection behind it is gone) come back to their senders as undeliverable, those taken for its
// reader too; a queued response is dropped, as an undeliverable response is. A flushed port
// stays registered and empty.
TEST_F(RouterTest, RequestsQueuedForAPortThatGoesOrIsFlushedComeBackAsUndeliverable) {
  struct Case {
    bool flush;
    mvr_u32 error;
  };
  for (Case c : {Case{false, MVR_AMS_PORT_NOT_FOUND}, Case{true, MVR_AMS_MACHINE_NOT_FOUND}}) {
    SCOPED_TRACE(c.flush ? "flush" : "unregister");
    Register(RegRecord(851, true));
    Register(RegRecord(852, true));
    std::vector<mvr_u8> buf(64);
    ASSERT_EQ(Write(Frame(kLocal, 852, kLocal, 851, 0x4, 0, 1)), MVR_OK);
    ASSERT_EQ(Write(Frame(kLocal, 852, kLocal, 851, 0x4, 4, 2)), MVR_OK);
    ASSERT_EQ(Write(Frame(kLocal, 852, kLocal, 851, 0x5, 0, 3)), MVR_OK);  // a response
    ASSERT_EQ(Read(852, buf), 32u);  // 1 is read; 2 and 3 were taken with it
    ASSERT_EQ(Write(Frame(kLocal, 852, kLocal, 851, 0x4, 0, 4)), MVR_OK);
    if (c.flush) {
      auto rec = RegRecord(852, true);
      mvr_u32 n;
      ASSERT_EQ(mvr_ioctl(r_, MVR_REQ_FLUSH_PORT, rec.data(), 52, nullptr, 0, &n), MVR_OK);
      EXPECT_EQ(ReadWithin(852, buf, 0), MVR_READ_EMPTY);
    } else {
      Register(RegRecord(852, true, true));
    }
    for (mvr_u32 expected : {2u, 4u}) {
      ASSERT_EQ(ReadWithin(851, buf), 32u) << expected;
      mvr_u16 sport, flags;
      mvr_u32 len, err, invoke;
      memcpy(&sport, &buf[14], 2);
      memcpy(&flags, &buf[18], 2);
      memcpy(&len, &buf[20], 4);
      memcpy(&err, &buf[24], 4);
      memcpy(&invoke, &buf[28], 4);
      EXPECT_EQ(invoke, expected);
      EXPECT_EQ(sport, 852);
      EXPECT_EQ(flags, 0x5);
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(err, c.error);
    }
    EXPECT_EQ(ReadWithin(851, buf, 0), MVR_READ_EMPTY);
    Register(RegRecord(851, true, true));
    Register(RegRecord(852, true, true));
  }
}

TEST_F(RouterTest, ReadStatusesForUnregisteredAndBlockedReaders) {
  // The platform operations report the reader's wait: the port goes while the reader waits.
  static MvTestSignal waiting;
  MvRouterOps counting = ops_;
  counting.event_wait = [](void* c, void* e, mvr_u32 ms) {
    waiting.Raise();
    return testops::EventWait(c, e, ms);
  };
  mvr_destroy(r_);
  r_ = mvr_create(&counting, kLocal);
  ASSERT_NE(r_, nullptr);
  std::vector<mvr_u8> buf(64);
  EXPECT_EQ(Read(851, buf), MVR_READ_NOT_REGISTERED);
  Register(RegRecord(851, true));
  mvr_u32 got = 0;
  const int waits = waiting.Count();
  auto t0 = std::chrono::steady_clock::now();
  std::thread reader([&] {
    // Keep reading as a port's receive thread does until the router says "not registered".
    do {
      mvr_read(r_, 851, buf.data(), 64, &got);
    } while (got == MVR_READ_EMPTY);
  });
  EXPECT_TRUE(waiting.WaitFor(waits + 1)) << "the reader did not wait";
  Register(RegRecord(851, true, true));
  reader.join();
  EXPECT_EQ(got, MVR_READ_NOT_REGISTERED);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
}

TEST_F(RouterTest, DestroyWakesReadersWithClosing) {
  // The reader has to be inside the router before it goes (a read after the destroy would use a
  // freed router): platform operations that report the reader's wait tell when it is there.
  static std::mutex m;
  static std::condition_variable cv;
  static bool waiting;
  waiting = false;
  MvRouterOps counting = ops_;
  counting.event_wait = [](void* c, void* e, mvr_u32 ms) {
    {
      std::lock_guard<std::mutex> lk(m);
      waiting = true;
    }
    cv.notify_all();
    return testops::EventWait(c, e, ms);
  };
  mvr_destroy(r_);
  r_ = mvr_create(&counting, kLocal);
  ASSERT_NE(r_, nullptr);
  Register(RegRecord(851, true));
  mvr_u32 got = 0;
  std::vector<mvr_u8> buf(64);
  MvRouter* r = r_;
  r_ = nullptr;
  std::thread reader([&] {
    do {
      mvr_read(r, 851, buf.data(), 64, &got);
    } while (got == MVR_READ_EMPTY);
  });
  {
    std::unique_lock<std::mutex> lk(m);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(10), [] { return waiting; }));
  }
  std::thread closer([&] { mvr_destroy(r); });
  reader.join();
  closer.join();
  EXPECT_EQ(got, MVR_READ_CLOSING);
}

// A reader that has just taken a large answer watches its queue before it sleeps; the router
// going away or the port being unregistered still ends its read with the right status.
TEST_F(RouterTest, AReaderInAStreamOfLargeAnswersStillSeesUnregisterAndClosing) {
  for (bool destroy : {false, true}) {
    SCOPED_TRACE(destroy ? "router destroyed" : "port unregistered");
    if (!r_) r_ = mvr_create(&ops_, kLocal);
    ASSERT_NE(r_, nullptr);
    Register(RegRecord(851, true));
    ASSERT_EQ(Write(Frame(kLocal, 851, kLocal, 851, 0x5, 65536)), MVR_OK);
    std::vector<mvr_u8> buf(70000);
    std::atomic<bool> streaming{false};
    mvr_u32 got = 0;
    MvRouter* router = r_;
    std::thread reader([&] {
      mvr_read(router, 851, buf.data(), static_cast<mvr_u32>(buf.size()), &got);
      if (got != 65536 + 32) return;
      streaming = true;
      do {
        mvr_read(router, 851, buf.data(), static_cast<mvr_u32>(buf.size()), &got);
      } while (got == MVR_READ_EMPTY);
    });
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!streaming && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
    ASSERT_TRUE(streaming.load());
    if (destroy) {
      MvRouter* r = r_;
      r_ = nullptr;
      mvr_destroy(r);
    } else {
      Register(RegRecord(851, true, true));
    }
    reader.join();
    EXPECT_EQ(got, destroy ? MVR_READ_CLOSING : MVR_READ_NOT_REGISTERED);
  }
}

// Platform operations that count allocations and check that the router calls the allocator and
// sets events only while it holds none of its locks (the routing lock, the ports' locks, the
// block cache's lock).
struct CheckedOps {
  static inline std::atomic<int> allocs{0}, frees{0}, underLock{0};
  static inline thread_local int holding = 0;
  static void Lock(void* c, void* l) {
    testops::Lock(c, l);
    holding++;
  }
  static void Unlock(void* c, void* l) {
    holding--;
    testops::Unlock(c, l);
  }
  static void* Alloc(void* c, mvr_size n) {
    if (holding) underLock++;
    allocs++;
    return testops::Alloc(c, n);
  }
  static void Free(void* c, void* p) {
    if (holding) underLock++;
    frees++;
    testops::Free(c, p);
  }
  static void EventSet(void* c, void* e) {
    if (holding) underLock++;
    testops::EventSet(c, e);
  }
  static MvRouterOps Ops() {
    MvRouterOps o = testops::Ops();
    o.lock = Lock;
    o.unlock = Unlock;
    o.alloc = Alloc;
    o.free = Free;
    o.event_set = EventSet;
    return o;
  }
};

TEST(RouterPath, FramesReuseFreedBlocksAndNothingIsAllocatedOrWokenUnderALock) {
  MvRouterOps ops = CheckedOps::Ops();
  MvRouter* r = mvr_create(&ops, kLocal);
  ASSERT_NE(r, nullptr);
  auto reg = RegRecord(851, true);
  mvr_u8 out[4];
  mvr_u32 n;
  ASSERT_EQ(mvr_ioctl(r, MVR_REQ_REGISTER_PORT, reg.data(), 52, out, 4, &n), MVR_OK);
  std::vector<mvr_u8> buf(70000);
  auto round = [&](mvr_u32 size) {
    auto f = Frame(kLocal, 851, kLocal, 851, 0x4, size);
    mvr_u32 w = 0, got = 0;
    ASSERT_EQ(mvr_write(r, f.data(), static_cast<mvr_u32>(f.size()), &w), MVR_OK);
    ASSERT_EQ(mvr_read(r, 851, buf.data(), static_cast<mvr_u32>(buf.size()), &got), MVR_OK);
    ASSERT_EQ(got, f.size());
    EXPECT_EQ(memcmp(buf.data(), f.data(), f.size()), 0);
  };
  for (mvr_u32 size : {0u, 100u, 4000u, 65536u}) round(size);  // one block of each size
  int allocs = CheckedOps::allocs.load(), frees = CheckedOps::frees.load();
  for (int i = 0; i < 200; ++i)
    for (mvr_u32 size : {0u, 100u, 4000u, 65536u}) round(size);
  EXPECT_EQ(CheckedOps::allocs.load(), allocs);  // every frame took a kept block
  EXPECT_EQ(CheckedOps::frees.load(), frees);
  // An error reply and a flushed queue take the same paths.
  auto req = Frame(kLocal, 999, kLocal, 851, 0x4, 8);
  mvr_u32 w = 0, got = 0;
  mvr_write(r, req.data(), static_cast<mvr_u32>(req.size()), &w);
  mvr_write(r, req.data(), static_cast<mvr_u32>(req.size()), &w);
  ASSERT_EQ(mvr_ioctl(r, MVR_REQ_FLUSH_PORT, reg.data(), 52, nullptr, 0, &n), MVR_OK);
  mvr_read_within(r, 851, buf.data(), 64, &got, 10);
  EXPECT_EQ(got, MVR_READ_EMPTY);
  mvr_destroy(r);
  EXPECT_EQ(CheckedOps::underLock.load(), 0);
  EXPECT_EQ(CheckedOps::allocs.load(), CheckedOps::frees.load());  // nothing left behind
}

// A file read and a file written through the router: one thread sends requests, another
// answers each, as port 10000 answers a file's chunks; either the answers are large (a read) or
// the requests are (a write), now and then a small one between. Both readers watch their queues
// between frames; every frame arrives whole, once and in order.
TEST(RouterPath, LargeFramesToOneRequestAtATimeArriveWholeAndInOrder) {
  for (bool largeRequests : {false, true}) {
    SCOPED_TRACE(largeRequests ? "large requests" : "large answers");
    MvRouterOps ops = testops::Ops();
    MvRouter* r = mvr_create(&ops, kLocal);
    ASSERT_NE(r, nullptr);
    mvr_u8 out[4];
    mvr_u32 n;
    for (mvr_u16 port : {851, 852}) {
      auto reg = RegRecord(port, true);
      ASSERT_EQ(mvr_ioctl(r, MVR_REQ_REGISTER_PORT, reg.data(), 52, out, 4, &n), MVR_OK);
    }
    constexpr mvr_u32 kRounds = 300;
    auto chunkSize = [](mvr_u32 i) { return i % 7 == 6 ? 100u : 65536u; };
    auto requestSize = [&](mvr_u32 i) { return largeRequests ? chunkSize(i) : 8u; };
    auto answerSize = [&](mvr_u32 i) { return largeRequests ? 8u : chunkSize(i); };
    auto makeFrame = [](mvr_u16 to, mvr_u16 from, mvr_u16 flags, mvr_u32 size, mvr_u32 invoke) {
      auto f = Frame(kLocal, to, kLocal, from, flags, size, invoke);
      for (size_t k = 32; k < f.size(); ++k) f[k] = static_cast<mvr_u8>(invoke + k);
      return f;
    };
    auto whole = [](const std::vector<mvr_u8>& buf, mvr_u32 got, mvr_u32 invoke) {
      for (size_t k = 32; k < got; ++k)
        if (buf[k] != static_cast<mvr_u8>(invoke + k)) return false;
      return true;
    };
    // Reads as a receive thread does (nothing read: look again), for at most 10 s: a lost
    // frame fails the test instead of hanging it.
    auto readFrame = [r](mvr_u16 port, std::vector<mvr_u8>& buf) {
      auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
      mvr_u32 got = MVR_READ_EMPTY;
      while (got == MVR_READ_EMPTY && std::chrono::steady_clock::now() < deadline)
        mvr_read_within(r, port, buf.data(), static_cast<mvr_u32>(buf.size()), &got, 100);
      return got;
    };
    std::atomic<int> badRequests{0};
    std::thread server([&] {
      std::vector<mvr_u8> buf(70000);
      for (mvr_u32 i = 0; i < kRounds; ++i) {
        mvr_u32 w = 0, invoke;
        mvr_u32 got = readFrame(851, buf);
        if (got < 32) return;
        memcpy(&invoke, &buf[28], 4);
        if (invoke != i || got != 32 + requestSize(i) || !whole(buf, got, i)) badRequests++;
        auto a = makeFrame(852, 851, 0x5, answerSize(invoke), invoke);
        if (mvr_write(r, a.data(), static_cast<mvr_u32>(a.size()), &w) != MVR_OK) return;
      }
    });
    std::vector<mvr_u8> buf(70000);
    for (mvr_u32 i = 0; i < kRounds; ++i) {
      auto q = makeFrame(851, 852, 0x4, requestSize(i), i);
      mvr_u32 w = 0, invoke;
      ASSERT_EQ(mvr_write(r, q.data(), static_cast<mvr_u32>(q.size()), &w), MVR_OK);
      mvr_u32 got = readFrame(852, buf);
      ASSERT_EQ(got, 32 + answerSize(i)) << "round " << i;
      memcpy(&invoke, &buf[28], 4);
      ASSERT_EQ(invoke, i);
      ASSERT_TRUE(whole(buf, got, i)) << "round " << i;
    }
    server.join();
    EXPECT_EQ(badRequests.load(), 0);
    mvr_destroy(r);
  }
}

#if defined(__x86_64__)
// Platform operations that count the waits on events and the yields (sleeps of 0 ms) of a reader;
// a frame can be written at the next unlock (the reader's, before it watches or sleeps).
struct WatchOps {
  static inline std::atomic<int> waits{0}, yields{0};
  static inline std::vector<mvr_u8> arriving;  // written at the next unlock, then cleared
  static inline MvRouter* router = nullptr;
  static int EventWait(void* c, void* e, mvr_u32 ms) {
    waits++;
    return testops::EventWait(c, e, ms);
  }
  static void Sleep(void* c, mvr_u32 ms) {
    if (ms == 0) yields++;
    testops::Sleep(c, ms);
  }
  static void Unlock(void* c, void* l) {
    testops::Unlock(c, l);
    if (arriving.empty()) return;
    std::vector<mvr_u8> f;
    f.swap(arriving);
    mvr_u32 w = 0;
    mvr_write(router, f.data(), static_cast<mvr_u32>(f.size()), &w);
  }
  static MvRouterOps Ops() {
    MvRouterOps o = testops::Ops();
    o.event_wait = EventWait;
    o.sleep = Sleep;
    o.unlock = Unlock;
    return o;
  }
};

// A reader of small frames sleeps when its queue is empty, however many frames it took in a row
// (port 10000 under many clients): a frame that comes meanwhile ends the sleep, no watch takes
// it first, and no reader yields. Only a stream of large frames is watched for.
TEST(RouterPath, AReaderOfSmallFramesSleepsHoweverBusyItsPort) {
  using Read = std::pair<mvr_u32, int>;  // what a read got and whether it waited on the event
  const auto frame = Frame(kLocal, 851, kLocal, 852, 0x4, 10);
  MvRouterOps ops = WatchOps::Ops();
  MvRouter* r = mvr_create(&ops, kLocal);
  ASSERT_NE(r, nullptr);
  WatchOps::router = r;
  auto reg = RegRecord(851, true);
  mvr_u8 out[4];
  mvr_u32 n;
  ASSERT_EQ(mvr_ioctl(r, MVR_REQ_REGISTER_PORT, reg.data(), 52, out, 4, &n), MVR_OK);
  std::vector<mvr_u8> buf(256);
  WatchOps::yields = 0;
  std::vector<Read> reads;
  for (int round = 0; round < 4; ++round) {
    for (int i = 0; i < 40; ++i) {  // busy: frames taken in a row without a sleep
      mvr_u32 w = 0, got = 0;
      ASSERT_EQ(mvr_write(r, frame.data(), static_cast<mvr_u32>(frame.size()), &w), MVR_OK);
      ASSERT_EQ(mvr_read_within(r, 851, buf.data(), 256, &got, 20), MVR_OK);
      ASSERT_EQ(got, frame.size());
    }
    // The empty queue, with a frame arriving at the reader's first unlock (but in the last round).
    WatchOps::waits = 0;
    if (round < 3) WatchOps::arriving = frame;
    mvr_u32 got = 0;
    ASSERT_EQ(mvr_read_within(r, 851, buf.data(), 256, &got, 20), MVR_OK);
    WatchOps::arriving.clear();
    reads.emplace_back(got, WatchOps::waits.load());
  }
  mvr_destroy(r);
  const Read tookAfterWait{static_cast<mvr_u32>(frame.size()), 1};
  const Read emptyAfterWait{MVR_READ_EMPTY, 1};
  EXPECT_EQ(reads, (std::vector<Read>{tookAfterWait, tookAfterWait, tookAfterWait, emptyAfterWait}));
  EXPECT_EQ(WatchOps::yields.load(), 0);
}
#endif

TEST(RouterPath, ReaderBlocksUntilAFrameComesWithoutEmptyRounds) {
  MvRouterOps ops = testops::Ops();
  MvRouter* r = mvr_create(&ops, kLocal);
  auto reg = RegRecord(851, true);
  mvr_u8 out[4];
  mvr_u32 n;
  ASSERT_EQ(mvr_ioctl(r, MVR_REQ_REGISTER_PORT, reg.data(), 52, out, 4, &n), MVR_OK);
  MvTestSignal returned;
  mvr_u32 got = 0;
  std::vector<mvr_u8> buf(4096);
  std::thread reader([&] {
    mvr_read(r, 851, buf.data(), 4096, &got);
    returned.Raise();
  });
  // Well past the former 100 ms rounds, the reader is still waiting for its one frame.
  EXPECT_FALSE(returned.WaitFor(1, std::chrono::milliseconds(250)));
  auto f = Frame(kLocal, 851, kLocal, 851, 0x4, 10);
  mvr_u32 w;
  mvr_write(r, f.data(), static_cast<mvr_u32>(f.size()), &w);
  reader.join();
  EXPECT_EQ(got, f.size());
  mvr_destroy(r);
}
}  // namespace

namespace {
// The same router reached through the driver-device table, as AMS ports reach it.
TEST(RouterDevice, RequestsFramesAndReadsThroughTheDeviceCalls) {
  ASSERT_TRUE(MvSimRouterDeviceInstall(kLocal));
  EXPECT_FALSE(MvSimRouterDeviceInstall(kLocal));
  int fd = MvDrvOpen(MV_PAL_DRV_DEVICE, O_RDWR);
  ASSERT_GT(fd, 0);

  uint8_t rec[128] = {};
  uint32_t code = MVR_REQ_REGISTER_PORT;
  uint64_t inLen = 52, outLen = 4;
  memcpy(rec, &code, 4);
  memcpy(rec + 16, &inLen, 8);
  memcpy(rec + 32, &outLen, 8);
  auto reg = RegRecord(851, true);
  memcpy(rec + 64, reg.data(), 52);
  ASSERT_EQ(MvDrvIoctl(fd, MV_DRV_IOC_ROUTER_SMALL, rec), 0);
  EXPECT_EQ(rec[64] | (rec[65] << 8), 851);
  EXPECT_EQ(rec[66] | rec[67], 0);

  auto f = Frame(kLocal, 851, kLocal, 851, 0x4, 100);
  EXPECT_EQ(MvDrvWrite(fd, f.data(), f.size()), static_cast<ssize_t>(f.size()));
  EXPECT_EQ(MvDrvWrite(fd, f.data(), 40), -1);
  std::vector<mvr_u8> buf(4096);
  EXPECT_EQ(MvDrvPread(fd, buf.data(), buf.size(), 851), static_cast<ssize_t>(f.size()));
  EXPECT_EQ(memcmp(buf.data(), f.data(), f.size()), 0);
  EXPECT_EQ(MvDrvPread(fd, buf.data(), buf.size(), 999), MVR_READ_NOT_REGISTERED);
  MvDrvClose(fd);
  MvSimRouterDeviceUninstall();
  EXPECT_EQ(MvDrvOpen(MV_PAL_DRV_DEVICE, O_RDWR), -1);  // the operating system's device again
}
}  // namespace

TEST_F(RouterTest, ReadThatDoesNotWaitIsOfferedAndAnswersEmptyAtOnce) {
  mvr_u8 modes[8] = {};
  mvr_u32 n = 0;
  ASSERT_EQ(mvr_ioctl(r_, MVR_REQ_READ_MODES, nullptr, 0, modes, 8, &n), MVR_OK);
  EXPECT_EQ(n, AMS_ROUTER_READ_MODES_ANSWER_SIZE);
  mvr_u32 words[2];
  memcpy(words, modes, 8);
  EXPECT_EQ(words[0], AMS_ROUTER_READ_MODES_SIGNATURE);
  EXPECT_EQ(words[1], MVR_READ_MODE_NO_WAIT);
  EXPECT_NE(mvr_ioctl(r_, MVR_REQ_READ_MODES, nullptr, 0, modes, 4, &n), MVR_OK);  // no room

  Register(RegRecord(851, true));
  std::vector<mvr_u8> buf(256);
  EXPECT_EQ(ReadWithin(851, buf, 0), MVR_READ_EMPTY);
  auto f = Frame(kLocal, 851, kRemote, 30, 0x4, 10);
  ASSERT_EQ(Write(f), MVR_OK);
  ASSERT_EQ(Write(f), MVR_OK);
  EXPECT_EQ(ReadWithin(851, buf, 0), f.size());
  EXPECT_EQ(ReadWithin(851, buf, 0), f.size());
  EXPECT_EQ(ReadWithin(851, buf, 0), MVR_READ_EMPTY);
  EXPECT_EQ(ReadWithin(852, buf, 0), MVR_READ_NOT_REGISTERED);
}

// The data path without the router lock: four clients (remote NetIds, each served by a transport
// port of its own) write requests to one local port, small and now and then larger than a kept
// block; its reader answers each to the client's NetId. Meanwhile another thread registers and
// unregisters ports and NetIds that no frame goes to. Every request and every answer arrives
// once, whole and in its sender's order, and no frame is dropped.
TEST(RouterPath, ClientsServerAndTableChangesBesideEachOther) {
  MvRouterOps ops = testops::Ops();
  MvRouter* r = mvr_create(&ops, kLocal);
  ASSERT_NE(r, nullptr);
  constexpr int kClients = 4;
  constexpr mvr_u32 kRequests = 3000;
  auto ioctl = [&](mvr_u32 code, std::vector<mvr_u8>& rec, mvr_u8* out = nullptr) {
    mvr_u32 n = 0;
    return mvr_ioctl(r, code, rec.data(), static_cast<mvr_u32>(rec.size()), out, out ? 4 : 0, &n);
  };
  auto reg = RegRecord(851, true, false, 4, 60000);  // room for every request at once
  mvr_u8 out[4];
  ASSERT_EQ(ioctl(MVR_REQ_REGISTER_PORT, reg, out), MVR_OK);
  mvr_u8 client[kClients][6];
  mvr_u16 tp[kClients];
  for (int c = 0; c < kClients; ++c) {
    memcpy(client[c], kRemote, 6);
    client[c][5] = static_cast<mvr_u8>(10 + c);
    auto rec = RegRecord(0, false, false, 4, 60000);  // room for every answer at once
    ASSERT_EQ(ioctl(MVR_REQ_REGISTER_PORT, rec, out), MVR_OK);
    memcpy(&tp[c], out, 2);
    auto map = RegRecord(tp[c], true);
    map.resize(58);
    memcpy(&map[52], client[c], 6);
    ASSERT_EQ(ioctl(MVR_REQ_REGISTER_NETID, map), MVR_OK);
  }
  // Request i of client c carries {c, i} after the header; every 7th is 3000 bytes long.
  auto sizeOf = [](mvr_u32 i) { return i % 7 == 0 ? 3000u : 8u; };
  // The next frame of a port, or MVR_READ_EMPTY after 10 s (a wake-up may find nothing).
  auto readFrame = [&](mvr_u16 port, std::vector<mvr_u8>& buf) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    mvr_u32 got = MVR_READ_EMPTY;
    while (got == MVR_READ_EMPTY && std::chrono::steady_clock::now() < deadline)
      mvr_read_within(r, port, buf.data(), static_cast<mvr_u32>(buf.size()), &got, 1000);
    return got;
  };
  std::atomic<bool> stop{false};
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      for (mvr_u32 i = 0; i < kRequests; ++i) {
        auto f = Frame(kLocal, 851, client[c], 40, 0x4, sizeOf(i), i);
        memcpy(&f[32], &c, 4);
        memcpy(&f[36], &i, 4);
        mvr_u32 w = 0;
        if (mvr_write(r, f.data(), static_cast<mvr_u32>(f.size()), &w) != MVR_OK) ++failures;
      }
    });
  threads.emplace_back([&] {  // the server: answers each request with its own bytes back
    std::vector<mvr_u8> buf(4096);
    for (mvr_u32 k = 0; k < kClients * kRequests; ++k) {
      mvr_u32 got = readFrame(851, buf);
      if (got < 40) {
        ++failures;
        return;
      }
      std::vector<mvr_u8> answer(buf.begin(), buf.begin() + got);
      memcpy(&answer[0], &buf[8], 8);
      memcpy(&answer[8], &buf[0], 8);
      answer[18] |= 0x1;
      mvr_u32 w = 0;
      mvr_write(r, answer.data(), got, &w);
    }
  });
  std::vector<mvr_u32> answered(kClients, 0);
  for (int c = 0; c < kClients; ++c)
    threads.emplace_back([&, c] {
      std::vector<mvr_u8> buf(4096);
      for (mvr_u32 i = 0; i < kRequests; ++i) {
        mvr_u32 got = readFrame(tp[c], buf);
        auto want = Frame(client[c], 40, kLocal, 851, 0x5, sizeOf(i), i);
        memcpy(&want[32], &c, 4);
        memcpy(&want[36], &i, 4);
        if (got != want.size() || memcmp(buf.data(), want.data(), got) != 0) {
          ADD_FAILURE() << "client " << c << " answer " << i << ": " << got << " bytes";
          ++failures;
          return;
        }
        answered[c]++;
      }
    });
  std::thread churn([&] {  // table changes beside the traffic
    mvr_u8 other[6] = {192, 168, 9, 9, 1, 1};
    for (mvr_u16 round = 0; !stop; ++round) {
      auto p = RegRecord(static_cast<mvr_u16>(2000 + round % 50), true);
      ioctl(MVR_REQ_REGISTER_PORT, p, out);
      auto map = RegRecord(p[4] | (p[5] << 8), true);
      map.resize(58);
      memcpy(&map[52], other, 6);
      ioctl(MVR_REQ_REGISTER_NETID, map);
      map[48] = 1;
      ioctl(MVR_REQ_REGISTER_NETID, map);
      p[48] = 1;
      ioctl(MVR_REQ_REGISTER_PORT, p, out);
    }
  });
  for (auto& t : threads) t.join();
  stop = true;
  churn.join();
  EXPECT_EQ(failures.load(), 0);
  for (int c = 0; c < kClients; ++c) EXPECT_EQ(answered[c], kRequests) << "client " << c;
  EXPECT_EQ(mvr_dropped(r), 0u);
  mvr_destroy(r);
}
