// The BIOS interface of the system ADS server against the BIOS stand-in behind the driver-device
// table: the choice between the inline and the by-address driver request, the records they
// carry, results for data that does not fit, index group 1100, and the device-information record
// with its EEPROM fallback. Also the in-process driver, which has no BIOS.
#include <cerrno>

#include "MvSimBios.h"
#include "SysServiceHarness.h"
#include "paldrvinproc/MvPalInProcDrv.h"
#include "platform/MvDrvDevice.h"
#include "platform/paldrvif/MvPalDrvBios.h"
#include "service/device/SysServiceBios.h"

using namespace systest;

namespace {

constexpr uint32_t kEchoGroup = 0xF0F0;

// Builds the write data of a group 1100 request: group at byte 0, offset at 4, sixteen modifier
// bytes at 8 to 23, then the input. With 41 input bytes the request is 65 bytes long.
std::vector<uint8_t> BiosCall(uint32_t group, uint32_t offset, std::vector<uint8_t> input,
                              uint8_t modifierFill = 0) {
  std::vector<uint8_t> w(24, 0);
  std::memcpy(&w[0], &group, 4);
  std::memcpy(&w[4], &offset, 4);
  for (int i = 8; i < 24; ++i) w[i] = modifierFill;
  w.insert(w.end(), input.begin(), input.end());
  return w;
}

class Bios : public ::testing::Test {
 protected:
  // The options are read here, so a derived fixture has to change them before it calls this
  // method.
  void SetUp() override { ASSERT_TRUE(MvSimBiosInstall(options)); }
  void TearDown() override { MvSimBiosUninstall(); }
  MvSimBiosCall LastCall() {
    auto calls = MvSimBiosCalls();
    EXPECT_FALSE(calls.empty());
    // The failed expectation above does not end the function, and back() on an empty vector is
    // undefined, so an empty call is returned instead.
    return calls.empty() ? MvSimBiosCall{} : calls.back();
  }
  MvSimBiosOptions options;
  TestService s;
};

TEST_F(Bios, InlineRequestUpTo64BytesAndByAddressAbove) {
  struct Case {
    uint32_t inputLength;
    uint32_t outputSize;
    unsigned long ioctl;
  } cases[] = {
      {0, 40, MV_DRV_IOC_BIOS_SMALL},   // header alone, response 64
      {40, 40, MV_DRV_IOC_BIOS_SMALL},  // request 64, response 64
      {41, 40, MV_DRV_IOC_BIOS_LARGE},  // request 65
      {40, 41, MV_DRV_IOC_BIOS_LARGE},  // response 65
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.inputLength << "/" << c.outputSize);
    std::vector<uint8_t> in(c.inputLength, 0x5A);
    // The offset stays 40 in each row, so the last row offers 41 bytes and still gets 40 back: the
    // answer's length follows the BIOS, not the client's buffer.
    Response r = ReadWrite(s, 1100, 0, c.outputSize, BiosCall(kEchoGroup, 40, in, 0x11));
    ASSERT_EQ(r.result, 0u);
    ASSERT_EQ(r.data.size(), 40u);
    for (size_t i = 0; i < 40; ++i) ASSERT_EQ(r.data[i], i);
    MvSimBiosCall call = LastCall();
    EXPECT_EQ(call.ioctl, c.ioctl);
    ASSERT_EQ(call.request.size(), 24u + c.inputLength);
    EXPECT_EQ(call.responseLength, 24u + c.outputSize);
    EXPECT_EQ(At<uint32_t>(call.request, 0), kEchoGroup);
    EXPECT_EQ(call.request[8], 0x11);  // the modifier travels unchanged
    EXPECT_EQ(call.request[23], 0x11);
    // Without input the last request byte is a modifier byte, 0x11, so the check would not apply.
    if (c.inputLength) {
      EXPECT_EQ(call.request.back(), 0x5A);
    }
  }
}

TEST_F(Bios, DataThatDoesNotFitAnswers24WithTheLengthItNeeds) {
  uint8_t out[64];
  uint32_t got = 0;
  EXPECT_EQ(
      s.Bios().VqDeviceIoControl(kEchoGroup, 100, nullptr, 0, out, sizeof(out), &got, nullptr),
      24u);
  // The 100 bytes do not fit into 64, and the length reported is the one needed, not the number of
  // bytes copied.
  EXPECT_EQ(got, 100u);
  // Through group 1100 the same result reaches the client, with no data.
  Response r = ReadWrite(s, 1100, 0, 64, BiosCall(kEchoGroup, 100, {}));
  EXPECT_EQ(r.result, 24u);
  EXPECT_TRUE(r.data.empty());
}

TEST_F(Bios, Group1100Errors) {
  struct Case {
    const char* what;
    uint32_t offset;
    std::vector<uint8_t> write;
    uint32_t readLength;
    uint32_t result;
  } cases[] = {
      {"other offset", 1, BiosCall(kEchoGroup, 4, {}), 4, 1795},
      {"23 bytes", 0, std::vector<uint8_t>(23, 0), 4, 1797},
      {"BIOS result passed on", 0, BiosCall(0x1234, 0, {}), 4, 0xC0000010},
      {"no output buffer for data", 0, BiosCall(kEchoGroup, 4, {}), 0, 24},
  };
  for (const Case& c : cases) {
    // The 23-byte row is one byte short of the 24-byte header. The last row has a valid header but
    // offers no room for the four bytes it asks for, which gives 24 and not a size error.
    Response r = ReadWrite(s, 1100, c.offset, c.readLength, c.write);
    EXPECT_EQ(r.cmd, 9) << c.what;
    EXPECT_EQ(r.result, c.result) << c.what;
    EXPECT_TRUE(r.data.empty()) << c.what;
  }
}

TEST_F(Bios, ParameterErrorsAndAnUnopenableDevice) {
  uint8_t out[8];
  uint32_t got = 0;
  uint8_t in[4] = {};
  // Four bad combinations in turn: no place for the returned length, a length without input, input
  // without a length, and an output size without a buffer.
  EXPECT_EQ(s.Bios().VqDeviceIoControl(kEchoGroup, 1, nullptr, 0, out, 8, nullptr, nullptr), 87u);
  EXPECT_EQ(s.Bios().VqDeviceIoControl(kEchoGroup, 1, nullptr, 4, out, 8, &got, nullptr), 87u);
  EXPECT_EQ(s.Bios().VqDeviceIoControl(kEchoGroup, 1, in, 0, out, 8, &got, nullptr), 87u);
  EXPECT_EQ(s.Bios().VqDeviceIoControl(kEchoGroup, 1, nullptr, 0, nullptr, 8, &got, nullptr), 87u);
  EXPECT_TRUE(MvSimBiosCalls().empty());

  MvSimBiosUninstall();
  MvSimBiosOptions closed;
  closed.deviceOpens = false;
  ASSERT_TRUE(MvSimBiosInstall(closed));
  EXPECT_EQ(s.Bios().VqDeviceIoControl(kEchoGroup, 1, nullptr, 0, out, 8, &got, nullptr),
            static_cast<uint32_t>(ENOENT));
  Response r = ReadWrite(s, 1100, 0, 8, BiosCall(kEchoGroup, 1, {}));
  // The errno value of the failed open reaches the client unchanged as the ADS result.
  EXPECT_EQ(r.result, static_cast<uint32_t>(ENOENT));
}

TEST_F(Bios, DeviceInformationFromTheBiosFunction) {
  EEPromDeviceInfoEx info;
  ASSERT_EQ(s.Bios().QxGetDeviceInfoEx(&info), 0u);
  std::vector<uint8_t> want = MvSimBiosDefaultDeviceInfo();
  EXPECT_EQ(std::memcmp(&info, want.data(), sizeof(info)), 0);
  // One call: the access GUID and the record id as input, 44 bytes of output (by address).
  auto calls = MvSimBiosCalls();
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].ioctl, MV_DRV_IOC_BIOS_LARGE);
  // The 42 bytes are the 24-byte header, the 16-byte GUID and the 2-byte record id. They would fit
  // inline, but the response of 24 + 44 = 68 bytes exceeds 64 and forces the by-address request.
  ASSERT_EQ(calls[0].request.size(), 42u);
  EXPECT_EQ(At<uint32_t>(calls[0].request, 0), 0xFD00u);
  EXPECT_EQ(At<uint32_t>(calls[0].request, 4), 1u);
  EXPECT_EQ(std::memcmp(&calls[0].request[24], MV_BIOS_DEVICE_INFO_GUID, 16), 0);
  EXPECT_EQ(At<uint16_t>(calls[0].request, 40), 1000u);
  EXPECT_EQ(calls[0].responseLength, 24u + 44u);
}

class BiosEeprom : public Bios {
 protected:
  void SetUp() override {
    options.deviceInfoFunction = false;
    Bios::SetUp();
  }
};

TEST_F(BiosEeprom, FallsBackToTheEepromRecordAndChecksItsHeader) {
  EEPromDeviceInfoEx info;
  ASSERT_EQ(s.Bios().QxGetDeviceInfoEx(&info), 0u);
  // The string is built from the field's 16 bytes and adds its own terminator, so the comparison
  // does not rely on one inside the field.
  EXPECT_STREQ(std::string(info.modelName, 16).c_str(), "MV-SIM-C6000");
  EXPECT_EQ(info.year, 2026);
  MvSimBiosCall call = LastCall();
  EXPECT_EQ(At<uint32_t>(call.request, 0), 0xF000u);
  EXPECT_EQ(At<uint32_t>(call.request, 24), 0x2B800u);
  EXPECT_EQ(At<uint32_t>(call.request, 28), 52u);

  for (uint16_t version : {uint16_t{128}, uint16_t{3}}) {
    MvSimBiosUninstall();
    // Starts from the fixture's options so that the BIOS function stays disabled and only the
    // header version differs between the two rounds.
    MvSimBiosOptions o = options;
    o.eepromHeaderVersion = version;
    ASSERT_TRUE(MvSimBiosInstall(o));
    // The 0x77 fill makes the failure case meaningful: a year of 0 afterwards proves that the
    // record was cleared and not merely left alone.
    std::memset(&info, 0x77, sizeof(info));
    uint32_t rc = s.Bios().QxGetDeviceInfoEx(&info);
    if (version == 128) {
      EXPECT_EQ(rc, 0u);
    } else {
      EXPECT_EQ(rc, 0xC0000001u);
      EXPECT_EQ(info.year, 0);  // the record is left zeroed
    }
  }
}

TEST(BiosInProcess, TheInProcessDriverHasNoBios) {
  // The driver table is shared by the whole process, so the previous one is kept and put back for
  // the tests that follow.
  const MvDrvDeviceCalls* previous = MvDrvSetDeviceCalls(&MvInProcDrvCalls());
  TestService s;
  EEPromDeviceInfoEx info;
  // ENODEV tells a driver without a BIOS apart from a device that cannot be opened, which gives
  // ENOENT above.
  EXPECT_EQ(s.Bios().QxGetDeviceInfoEx(&info), static_cast<uint32_t>(ENODEV));
  MvDrvSetDeviceCalls(previous);
}

}  // namespace
