// Fault injection into the registry's writes: a failing file write, fsync or rename of the
// written copy over the file, and every allocation of pugixml in turn while a value is set and
// saved. Each failure is reported (a result or a trace line), the file on disk keeps what was
// committed before, and the change that failed is saved by the next flush.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <pugixml.hpp>

#include "ams/registry/MvRegistryTrace.h"
#include "ams/RegistryTestRoot.h"
#include "platform/OsUserClock.h"
#include "platform/OsUserFault.h"

namespace {

class RegistryFaults : public RegistryKeyP {
 protected:
  void TearDown() override {
    OsUserFaultDisarm(OS_FAULT_ALLOC);
    OsUserFaultDisarm(OS_FAULT_WRITE);
    OsUserFaultDisarm(OS_FAULT_SYNC);
    OsUserFaultDisarm(OS_FAULT_RENAME);
    RegistryKeyP::TearDown();
  }
  bool TmpLeft() { return access((File() + ".tmp").c_str(), F_OK) == 0; }
};

TEST_F(RegistryFaults, FailedWriteFsyncOrRenameKeepsTheFileAndTheChange) {
  // The registry saves by itself after a set only when its last save lies 100 ms back, and that
  // save does not sync: on a still clock, started just after a save, every save here is a flush's.
  OsUserTestClockScope still;
  ASSERT_EQ(Set("start", 1), 0);
  ASSERT_EQ(OsRegFlushKey(key), 0);
  for (OsUserFaultKind kind : {OS_FAULT_WRITE, OS_FAULT_SYNC, OS_FAULT_RENAME}) {
    SCOPED_TRACE(kind);
    trace.clear();
    std::string name = "v" + std::to_string(kind);
    OsUserFaultArm(kind, 1, ENOSPC);
    const char* failed = "Failed to write the Morvane registry file (No space left on device)";
    LONG set = Set(name.c_str(), 7);
    // The failed save leaves no copy of its own behind.
    if (trace.find(failed) != std::string::npos) {
      EXPECT_FALSE(TmpLeft());
    }
    LONG flushed = OsRegFlushKey(key);
    ASSERT_TRUE(OsUserFaultDisarm(kind));
    EXPECT_EQ(set, 0);
    EXPECT_NE(trace.find(failed), std::string::npos) << trace;
    // A save within the flush fails with a result; one before it (the save after a set) left
    // the change pending, and the flush saved it.
    if (flushed != 0) {
      EXPECT_EQ(flushed, 29);
      EXPECT_FALSE(TmpLeft());
      EXPECT_EQ(Value(name.c_str()), "<none>");
      EXPECT_EQ(OsRegFlushKey(key), 0);
    }
    EXPECT_EQ(Value("committed"), "1");
    EXPECT_EQ(Value(name.c_str()), "7");
    EXPECT_FALSE(TmpLeft());
  }
}

// Every allocation of pugixml in turn fails while a value is set and the registry flushed: the
// set or the flush says so (a result or a trace line), the file always parses and keeps the
// committed value, and no half-made key or value appears.
TEST_F(RegistryFaults, EachFailedAllocationIsReportedAndLosesNothingCommitted) {
  pugi::set_memory_management_functions(OsUserFaultMalloc, std::free);
  const std::string text(40000, 't');  // larger than a page of the document: allocated alone
  unsigned long n = 1;
  for (; n < 2000; ++n) {
    trace.clear();
    std::string name = "a" + std::to_string(n);
    OsUserFaultArm(OS_FAULT_ALLOC, n, ENOMEM);
    HKEY sub = nullptr;
    LONG created = OsRegCreateKeyExA(key, name.c_str(), 0, nullptr, 0, 0, nullptr, &sub, nullptr);
    LONG set = created == 0 ? OsRegSetValueExA(sub, "x", 0, REG_SZ,
                                               reinterpret_cast<const BYTE*>(text.c_str()),
                                               static_cast<DWORD>(text.size() + 1))
                            : created;
    LONG flushed = OsRegFlushKey(key);
    bool fired = OsUserFaultDisarm(OS_FAULT_ALLOC);
    if (sub) OsRegCloseKey(sub);
    pugi::xml_document d;
    ASSERT_TRUE(d.load_file(File().c_str())) << n;
    EXPECT_EQ(Value("committed"), "1") << n;
    EXPECT_TRUE(d.select_node("//Key[not(@Name)] | //Value[not(@Name) or not(@Type)]").node() ==
                pugi::xml_node())
        << n;
    if (!fired) break;
    EXPECT_TRUE(created != 0 || set != 0 || flushed != 0 || !trace.empty()) << n;
    if (set == 0) {
      // A change that was taken is saved once memory is there again.
      ASSERT_EQ(OsRegFlushKey(key), 0) << n;
      EXPECT_TRUE(
          FileValue("/Key[@Name='Software']/Key[@Name='P']/Key[@Name='" + name + "']", "x") == text)
          << n;
    }
  }
  pugi::set_memory_management_functions(std::malloc, std::free);
  EXPECT_LT(n, 2000u);
  EXPECT_GT(n, 4u);  // the countdown reached allocations of the set, the flush and the merge
}

}  // namespace
