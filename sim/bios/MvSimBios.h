// Stand-in for the device's BIOS behind the real-time driver device: installed over the
// driver-device call table, it opens "/dev/mvpaldrv" (a descriptor of "/dev/null"), answers the
// BIOS requests 14 and 20 itself and passes every other request to the table it replaced.
//
// Its fixed answers (DHAPI result 0 unless stated):
// - group 0xFD00, offset 1, input {access GUID, 16-bit 1000}: the 44-byte device-information
//   record (MvSimBiosDefaultDeviceInfo unless a test set another); other input: 0xC0000002;
//   with the function switched off: 0xC00000BB.
// - group 0xF000, offset 0, input {32-bit address, 32-bit length}: that part of the EEPROM image,
//   which holds the header {version 256, 0, id 1000, size 44} and the record at 0x2B800; a range
//   beyond the 256 KiB image: 0xC000000D.
// - group 0xF0F0, any offset: as many data bytes as the offset says, byte i = i & 0xFF (for
//   tests of sizes and of the result for data that does not fit).
// - any other group: 0xC0000010.
#pragma once

#include <cstdint>
#include <vector>

struct MvSimBiosOptions {
  bool deviceOpens = true;             // false: opening the device fails with ENOENT
  bool deviceInfoFunction = true;      // false: group 0xFD00 answers 0xC00000BB
  uint16_t eepromHeaderVersion = 256;  // written into the EEPROM header
};

// The last request seen: which driver request carried it and the BIOS request bytes (header and
// input), with the response length the caller offered.
struct MvSimBiosCall {
  unsigned long ioctl = 0;
  std::vector<uint8_t> request;
  uint64_t responseLength = 0;
};

// False when it is already installed.
bool MvSimBiosInstall(const MvSimBiosOptions& options = MvSimBiosOptions());
void MvSimBiosUninstall();
// Sets the device-information record (44 bytes) answered by group 0xFD00 and kept in the EEPROM.
void MvSimBiosSetDeviceInfo(const uint8_t* record);
std::vector<uint8_t> MvSimBiosDefaultDeviceInfo();
std::vector<MvSimBiosCall> MvSimBiosCalls();
