// The registry family of port 10000 (CSysServiceRegistry): set and delete values (write of
// 200-202 and 209), flush a root (203-205), delete a key tree (206-208), read a value or
// enumerate subkeys and values (read-write of 200-202), and the placeholder expansion of index
// group 1400. Names in the write data are NUL-terminated texts one after the other; a name
// without its NUL inside the data is missing. The registry API serialises writers itself.
#include "service/registry/SysServiceRegistry.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "service/base/SysAdsCodes.h"
#include "service/registry/MorvRegExpand.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/sysfile/MvSysFile.h"

namespace {

// Serves registry requests on keys below the root that the group selects, after cutting the names
// out of the request data. Write hands its result code back to its caller, while ReadWrite and
// ExpandPlaceholders send their own answer, one on each path, failures included. In ReadWrite an
// empty or absent value name turns a read into an enumeration, with the index in the offset. Codes
// 1 to 3 are this family's own and stand beside the general ADS codes for malformed or oversized
// requests.
constexpr uint32_t kRegOpenFailed = 1;
constexpr uint32_t kRegValueFailed = 2;
constexpr uint32_t kRegBufferTooSmall = 3;
constexpr LONG kMoreData = 234;
constexpr uint32_t kView32 = 0x200;
constexpr uint32_t kEnumValues = 0x40000000;

// The groups repeat in threes, so the remainder picks the root: 200 % 3 = 2, 201 % 3 = 0, 202 % 3
// = 1, and 209 % 3 = 2 like 200.
HKEY RootOf(uint32_t group) {
  switch (group % 3) {
    case 2:  // 200, 203, 206, 209
      return HKEY_LOCAL_MACHINE;
    case 0:  // 201, 204, 207
      return HKEY_CURRENT_USER;
    default:  // 202, 205, 208
      return HKEY_CLASSES_ROOT;
  }
}

// Offset 10 leaves the view bit out; every other offset sets it. Reading and changing must agree
// here, or a value written with an offset would be looked for in another view.
uint32_t ReadAccess(uint32_t offset) { return offset == 10 ? KEY_READ : KEY_READ | kView32; }
uint32_t ChangeAccess(uint32_t offset) {
  return offset == 10 ? KEY_ALL_ACCESS : KEY_ALL_ACCESS | kView32;
}

}  // namespace

// The NUL-terminated text at position when its NUL lies inside length; position moves behind it.
const char* GetStringFromAdsData(const void* data, uint32_t& position, uint32_t length) {
  // Position moves only on success and never beyond length, so callers can subtract it from length
  // without underflow.
  if (!data || position >= length) return nullptr;
  const char* start = static_cast<const char*>(data) + position;
  const void* nul = std::memchr(start, 0, length - position);
  if (!nul) return nullptr;
  position += static_cast<uint32_t>(static_cast<const char*>(nul) - start) + 1;
  return start;
}

uint32_t CSysServiceRegistry::Write(uint32_t group, uint32_t offset, uint32_t length, void* data) {
  HKEY root = RootOf(group);
  // A flush needs no data and acts on the root itself.
  if (group >= 203 && group <= 205) return OsRegFlushKey(root) == 0 ? 0 : kRegOpenFailed;

  if (group >= 206 && group <= 208) {
    auto* bytes = static_cast<const char*>(data);
    // The data must be exactly one text: "abc" with its NUL has length 4, and a second NUL behind
    // it is refused. The last byte is tested first so that strlen stops inside the data.
    if (length == 0 || !bytes || bytes[length - 1] != '\0' || strlen(bytes) != length - 1)
      return ADSERR_DEVICE_INVALIDDATA;
    CMvOsRegKey key;
    if (OsRegOpenKeyExA(root, bytes, 0, ChangeAccess(offset), &key) != 0) return kRegOpenFailed;
    // The contents go first through the open key; the handle is then closed and the key itself
    // deleted by its name below the root.
    if (OsRegDeleteTreeA(key, nullptr) != 0) return kRegOpenFailed;
    key.Close();
    // This call takes only the view bit, not the access rights, and it must name the same view as
    // the open above.
    if (OsRegDeleteKeyExA(root, bytes, ChangeAccess(offset) & kView32, 0) != 0)
      return kRegOpenFailed;
    return OsRegFlushKey(root) == 0 ? 0 : kRegOpenFailed;
  }

  // 200-202 and 209: set or delete a value.
  uint32_t pos = 0;
  const char* keyName = GetStringFromAdsData(data, pos, length);
  const char* valueName = keyName ? GetStringFromAdsData(data, pos, length) : nullptr;
  if (!keyName || !valueName) return ADSERR_DEVICE_INVALIDDATA;
  CMvOsRegKey key;
  // What follows the two names decides: fewer than four bytes cannot hold a type, so the value is
  // deleted. Exactly four bytes set a value of that type with empty data.
  if (length - pos < 4) {
    if (OsRegOpenKeyExA(root, keyName, 0, ChangeAccess(offset), &key) != 0) return kRegOpenFailed;
    if (OsRegDeleteValueA(key, valueName) != 0) return kRegValueFailed;
  } else {
    auto* bytes = static_cast<const uint8_t*>(data);
    uint32_t type;
    // Copied instead of read through a pointer, because the names before it leave the type at any
    // alignment.
    std::memcpy(&type, bytes + pos, 4);
    pos += 4;
    DWORD disposition = 0;
    if (OsRegCreateKeyExA(root, keyName, 0, nullptr, 0, ChangeAccess(offset), nullptr, &key,
                          &disposition) != 0)
      return kRegOpenFailed;
    if (OsRegSetValueExA(key, valueName, 0, type, bytes + pos, length - pos) != 0)
      return kRegValueFailed;
  }
  // Group 209 changes the same root as 200 but skips the flush, so the change waits for a later
  // one.
  if (group == 209) return 0;
  if (OsRegFlushKey(key) == 0) return 0;
  // The registry keeps the change in memory and writes it with the next flush that works; until
  // then a restart loses it.
  std::string text = std::string("Registry value '") + keyName + "\\" + valueName + "' " +
                     (length - pos < 4 ? "deleted" : "set") +
                     " but the registry file could not be written: the change is kept in memory "
                     "and written by the next flush that succeeds";
  m_events.LogEvent(2, 13, text.c_str(), nullptr, nullptr);
  // The caller gets an error although the change itself was made.
  return kRegOpenFailed;
}

void CSysServiceRegistry::ReadWrite(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, group = request.group, offset = request.offset;
  uint32_t readLength = request.readLength, writeLength = request.writeLength;
  void* data = request.data;
  auto fail = [&](uint32_t rc) { m_answer.AdsReadWriteRes(source, invokeId, rc, 0, nullptr); };
  uint32_t pos = 0;
  const char* keyName = GetStringFromAdsData(data, pos, writeLength);
  if (!keyName) return fail(ADSERR_DEVICE_INVALIDDATA);
  const char* valueName = "";
  // The value name is optional, but once there are bytes behind the key name they must hold a
  // terminated text.
  if (pos < writeLength) {
    valueName = GetStringFromAdsData(data, pos, writeLength);
    if (!valueName) return fail(ADSERR_DEVICE_INVALIDDATA);
  }
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(RootOf(group), keyName, 0, ReadAccess(offset), &key) != 0)
    return fail(kRegOpenFailed);
  // No answer is larger than a frame holds: nothing is allocated beyond that.
  if (readLength > MV_MAX_ADS_ANSWER) readLength = MV_MAX_ADS_ANSWER;

  if (valueName[0] != '\0') {
    std::unique_ptr<uint8_t, decltype(&std::free)> buf(
        static_cast<uint8_t*>(std::malloc(readLength ? readLength : 1)), &std::free);
    if (!buf) return fail(kRegValueFailed);
    DWORD size = readLength;
    DWORD type = 0;
    LONG rc = OsRegQueryValueExA(key, valueName, nullptr, &type, buf.get(), &size);
    // Reported apart from other failures, so the client can tell that a larger read length may
    // help.
    if (rc == kMoreData) return fail(kRegBufferTooSmall);
    if (rc != 0) return fail(kRegValueFailed);
    m_answer.AdsReadWriteRes(source, invokeId, 0, size, buf.get());
    return;
  }

  if (offset < kEnumValues) {
    // One byte more than asked, so a name exactly as long as the read length is still found.
    std::unique_ptr<char, decltype(&std::free)> name(
        static_cast<char*>(std::malloc(uint64_t{readLength} + 1)), &std::free);
    if (!name) return fail(ADSERR_DEVICE_NOMEMORY);
    DWORD size = readLength + 1;
    LONG rc = OsRegEnumKeyExA(key, offset, name.get(), &size, nullptr, nullptr, nullptr, nullptr);
    // A name longer than the read length is not found, as a subkey past the last one.
    if (rc != 0) return fail(ADSERR_DEVICE_NOTFOUND);
    uint32_t n = static_cast<uint32_t>(strlen(name.get()));
    // The NUL is sent only if it fits: with read length 4, "abc" is answered in 4 bytes with its
    // NUL and "abcd" in 4 bytes without it.
    m_answer.AdsReadWriteRes(source, invokeId, 0, n < readLength ? n + 1 : readLength, name.get());
    return;
  }

  DWORD longestName = 0, longestData = 0;
  // The longest name and data of the key size the buffers, so the client's read length does not
  // limit the query; it is checked against the finished answer.
  if (OsRegQueryInfoKeyA(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                         &longestName, &longestData, nullptr, nullptr) != 0)
    return fail(ADSERR_DEVICE_INVALIDDATA);
  std::vector<char> name;
  std::vector<uint8_t> value;
  try {
    name.resize(uint64_t{longestName} + 1);
    value.resize(longestData ? longestData : 1);
  } catch (const std::bad_alloc&) {
    return fail(ADSERR_DEVICE_NOMEMORY);
  }
  DWORD nameSize = static_cast<DWORD>(name.size());
  DWORD dataSize = longestData;
  DWORD type = 0;
  // The low 30 bits are the index and the top two the mode: 0xC0000002 asks for value 2 in mode 3.
  if (OsRegEnumValueA(key, offset & 0x3FFFFFFF, name.data(), &nameSize, nullptr, &type,
                      value.data(), &dataSize) != 0)
    return fail(ADSERR_DEVICE_NOTFOUND);
  uint32_t mode = offset >> 30;
  size_t nameLength = strnlen(name.data(), name.size());
  std::vector<uint8_t> answer(name.data(), name.data() + nameLength);
  answer.push_back(0);
  // Modes 1 and 3 add the type and mode 3 also the data; mode 2 sends the name alone. In mode 3
  // the name "Ab" with four data bytes makes 3 + 4 + 4 = 11 bytes.
  if (mode == 1 || mode == 3) {
    const auto* t = reinterpret_cast<const uint8_t*>(&type);
    answer.insert(answer.end(), t, t + 4);
  }
  if (mode == 3) answer.insert(answer.end(), value.data(), value.data() + dataSize);
  // Unlike a subkey name, this answer is never shortened: it fits whole or the request fails.
  if (answer.size() > readLength) return fail(ADSERR_DEVICE_INVALIDSIZE);
  m_answer.AdsReadWriteRes(source, invokeId, 0, static_cast<uint32_t>(answer.size()),
                           answer.data());
}

void CSysServiceRegistry::ExpandPlaceholders(const sysdispatch::Request& request) {
  const AmsAddr_& source = request.source;
  uint32_t invokeId = request.invokeId, offset = request.offset;
  uint32_t readLength = request.readLength, writeLength = request.writeLength;
  void* data = request.data;
  auto fail = [&](uint32_t rc) { m_answer.AdsReadWriteRes(source, invokeId, rc, 0, nullptr); };
  // Four bytes precede the text in both directions, so the request must be longer than that and
  // the answer needs room for them.
  if (writeLength <= 4 || readLength < 4) return fail(ADSERR_DEVICE_INVALIDSIZE);
  const uint8_t* text = static_cast<const uint8_t*>(data) + 4;
  uint32_t textBytes = writeLength - 4;
  std::vector<uint8_t> answer;
  try {
    if (offset == 4) {
      // The text may end at a NUL or at the end of the data, so the search is bounded by
      // textBytes.
      std::string s(reinterpret_cast<const char*>(text),
                    strnlen(reinterpret_cast<const char*>(text), textBytes));
      MorvReg::ExpandEnvStrings(s, true);
      answer.resize(4 + s.size() + 1);
      std::memcpy(answer.data() + 4, s.c_str(), s.size() + 1);
    } else if (offset == 3) {
      std::u16string s;
      // Takes whole two-byte units up to a zero unit; an odd last byte is ignored.
      for (uint32_t i = 0; i + 2 <= textBytes; i += 2) {
        char16_t u;
        std::memcpy(&u, text + i, 2);
        if (u == 0) break;
        s.push_back(u);
      }
      MorvReg::ExpandEnvStringsU16(s);
      // Four bytes for the length, two for each unit and two for the closing zero unit: 10 units
      // make 26 bytes.
      answer.resize(4 + 2 * s.size() + 2);
      std::memcpy(answer.data() + 4, s.data(), 2 * s.size());
      answer[answer.size() - 2] = answer[answer.size() - 1] = 0;
    } else {
      return fail(ADSERR_DEVICE_INVALIDOFFSET);
    }
  } catch (const std::bad_alloc&) {
    return fail(ADSERR_DEVICE_NOMEMORY);
  }
  uint32_t total = static_cast<uint32_t>(answer.size());
  std::memcpy(answer.data(), &total, 4);
  // The leading length counts itself and the terminator. If the answer does not fit, only these
  // four bytes are sent, and the client can ask again with enough room: 10 characters of 8-bit
  // text need 4 + 10 + 1 = 15, so a read length of 8 gets just the number 15.
  m_answer.AdsReadWriteRes(source, invokeId, 0, readLength >= total ? total : 4, answer.data());
}
