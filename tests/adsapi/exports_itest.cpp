// The shared library's dynamic symbol table holds exactly the entry points and the interface-id
// objects, and each id object holds the GUID its name spells.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <string>

#include "adsapi/MvGuids.h"

namespace {

const std::string kLib = std::string(MV_BINARY_DIR) + "/libMvSystem.so";

TEST(LibraryExports, ExactlyTheEntryPointsAndIds) {
  std::set<std::string> want = {
      "CreateMvSystemObject",     "CreateAdsServer", "CreateAdsClient", "CreateMvServerMsgQueue",
      "CreateMvServerMsgQueueEx", "AdsInitialize",   "AdsShutdown"};
  const char* ids[] = {
      "ebd169d0_a635_11d2_9f2c_00e01890498a", "e772953b_f0dc_46c1_8077_79ae6b76d86b",
      "55ad4e5f_6f0e_4d4b_a5fd_b9e830a88873", "0159f259_22bc_41f4_bb29_a0e4c0ea49f1",
      "fb52b1d0_a7c5_11d2_9f2f_00e01890498a", "d004e603_cb2f_416e_b51e_4c264bc5801f",
      "d9bfa614_6da2_11d2_9e88_00e01890498a", "695502e0_9e2e_11d2_9f26_00e01890498a",
      "d3483fd8_0aa9_4765_aab7_67182d5520e2", "a98c5794_447f_4fe6_94b3_a4779411e8e3",
      "0a1c64c0_a7cb_11d2_9f2f_00e01890498a", "0a1c64c1_a7cb_11d2_9f2f_00e01890498a",
      "daea7df8_4064_475c_af0a_9e79e7fb1012", "d9bfa610_6da2_11d2_9e88_00e01890498a",
      "c2f5991b_d3c4_4a24_8f90_be279c7337c1", "ccf70a6d_0404_4148_aada_5394ea7e5a09",
      "c4af446b_7d0d_49a9_9531_df4d20d94b81", "4d21ade0_413d_4e3b_b374_af6485fd8e34"};
  for (const char* id : ids) want.insert(std::string("_GUID_") + id);

  std::string cmd = "nm -D --defined-only " + kLib;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::set<std::string> got;
  char line[512];
  while (fgets(line, sizeof(line), p)) {
    char addr[64], type[8], name[400];
    if (sscanf(line, "%63s %7s %399s", addr, type, name) == 3) {
      got.insert(name);
      if (strncmp(name, "_GUID_", 6) == 0) {
        EXPECT_STREQ(type, "V") << name;  // weak object
      }
    }
  }
  ASSERT_EQ(pclose(p), 0);
  EXPECT_EQ(got, want);
}

TEST(LibraryExports, IdObjectsHoldTheirGuids) {
  void* lib = dlopen(kLib.c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(lib, nullptr) << dlerror();
  struct {
    const char* name;
    const _GUID* id;
  } cases[] = {{"_GUID_ebd169d0_a635_11d2_9f2c_00e01890498a", &IID_IMvAdsServer},
               {"_GUID_0a1c64c1_a7cb_11d2_9f2f_00e01890498a", &IID_IMvAdsSync},
               {"_GUID_d9bfa610_6da2_11d2_9e88_00e01890498a", &IID_IMvServer},
               {"_GUID_4d21ade0_413d_4e3b_b374_af6485fd8e34", &IID_IMvServerMessageQueueFactory}};
  for (auto& c : cases) {
    auto* g = static_cast<const _GUID*>(dlsym(lib, c.name));
    ASSERT_NE(g, nullptr) << c.name;
    EXPECT_EQ(memcmp(g, c.id, 16), 0) << c.name;
  }
  dlclose(lib);
}

}  // namespace
