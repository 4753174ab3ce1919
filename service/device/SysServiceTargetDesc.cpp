// Index group 700 of the system ADS server: the target description document that an
// engineering tool reads first (device type, runtime version, NetId, hardware from the BIOS
// device information, OS image and version), built anew for each read, and the small device
// data of the other offsets (device kind, platform name, project identity, certificate
// fingerprint). The document is one line of XML written with pugixml, so every value is escaped.
#include <cstdio>
#include <cstring>
#include <pugixml.hpp>
#include <sstream>
#include <string>

#include "platform/OsUserCommandPipe.h"
#include "platform/OsUserSysInfo.h"
#include "service/base/SysAdsCodes.h"
#include "service/device/SysServiceBios.h"
#include "service/device/SysTargetDesc.h"

namespace {

// The tool's output is read in pieces of this size; more than kToolOutputMax bytes are dropped,
// and a tool that has not ended after kToolTimeoutMs is stopped.
constexpr size_t kToolPiece = 32;
// Bounds how much text SysToolVersionFromOutput can ever have to search, whatever the tool prints.
constexpr size_t kToolOutputMax = 64 * 1024;
constexpr DWORD kToolTimeoutMs = 10000;

// A newline is not blank here, so the skipping loops of the version parser stop at the end of a
// line and never run into the next one.
bool Blank(char c) { return c == ' ' || c == '\t'; }

// Appends one child element, so the order of the calls is the order in the document. The text goes
// through c_str() and ends at its first NUL.
void Add(pugi::xml_node parent, const char* name, const std::string& text) {
  parent.append_child(name).text().set(text.c_str());
}

// Serves formats with two or three integers: with "%d.%d" the third argument is passed but
// ignored, which printf allows. Text beyond 63 characters would be cut.
std::string Printf(const char* format, int a, int b, int c = 0) {
  char text[64];
  std::snprintf(text, sizeof(text), format, a, b, c);
  return text;
}

// For fixed-size character fields that may be filled to the last byte without a NUL: the length
// stops at max, so bytes behind the field are never read.
std::string Bounded(const char* text, size_t max) { return std::string(text, strnlen(text, max)); }

// Reads the version line of the system tool; empty when it gives none.
std::string SysToolVersion() {
  std::string tool = OsUserGetSysToolPath();
  const char* argv[] = {tool.c_str(), nullptr};
  std::string output;
  // Only a tool that could not be started is handled apart. After any other result the collected
  // output is parsed as it stands, and output without a version line gives an empty string.
  if (OsUserReadCommandOutput(tool.c_str(), argv, output, kToolPiece, kToolOutputMax,
                              kToolTimeoutMs) == OS_PIPE_NO_START) {
    std::printf("Failed to run command\n");
    std::fflush(stdout);
    return std::string();
  }
  return SysToolVersionFromOutput(output);
}

}  // namespace

std::string SysToolVersionFromOutput(const std::string& out) {
  static const char kKeyword[] = "MV/BSD";
  const size_t kKeywordLength = sizeof(kKeyword) - 1;
  size_t pos = 0;
  while (pos < out.size() && Blank(out[pos])) ++pos;
  while (pos < out.size()) {
    size_t end = out.find('\n', pos);
    if (end == std::string::npos) end = out.size();
    // For "MV/BSD: 14.1" the keyword ends at 6, the colon is found there, p moves over it and the
    // blank to 8, and the four characters up to the end at 12 are returned. A keyword line without
    // a colon is passed over and the search goes on.
    if (out.compare(pos, kKeywordLength, kKeyword) == 0 && pos + kKeywordLength <= end) {
      size_t p = pos + kKeywordLength;
      while (p < end && Blank(out[p])) ++p;
      if (p < end && out[p] == ':') {
        ++p;
        while (p < end && Blank(out[p])) ++p;
        // A line with nothing behind its colon returns an empty text here and ends the search,
        // even if a later line has a version.
        return out.substr(p, end - p);
      }
    }
    // For a last line without a newline, end is out.size(), so pos lands one past the size and the
    // loop ends.
    pos = end + 1;
  }
  return std::string();
}

// No failing source makes this fail. Version and hardware values fall back to zeros, while image
// and OS version elements are left out, so a reader must accept a document without them.
CString CSysServiceTargetDesc::CreateTargetDesc() {
  pugi::xml_document doc;
  pugi::xml_node root = doc.append_child("MvTargetDesc");
  Add(root, "TargetType", std::string(static_cast<const char*>(m_host.DeviceType())) + "-OS");

  AdsVersion version{};
  // The reset discards whatever a failed call may have written, so the document then shows version
  // 0, revision 0 and build 0.
  if (m_host.GetAdsVersion(version) != 0) version = AdsVersion{};
  pugi::xml_node ver = root.append_child("TargetVersion");
  Add(ver, "Version", std::to_string(version.version));
  Add(ver, "Revision", std::to_string(version.revision));
  Add(ver, "Build", std::to_string(version.build));

  // Six numbers of up to three digits and five dots make at most 23 characters, so 32 bytes hold
  // the NetId with its NUL.
  char netId[32] = "";
  m_host.OwnNetId().Id2String(netId, sizeof(netId));
  Add(root.append_child("TargetFeatures"), "NetId", netId);

  EEPromDeviceInfoEx info;
  // info has defined contents only after a return of 0; each later use of it must stay behind
  // haveInfo.
  bool haveInfo = m_bios.QxGetDeviceInfoEx(&info) == 0;
  std::string model = haveInfo ? Bounded(info.modelName, sizeof(info.modelName)) : "0";
  pugi::xml_node hw = root.append_child("Hardware");
  Add(hw, "Model", model);
  Add(hw, "SerialNo", haveInfo ? Bounded(info.serialNumber, sizeof(info.serialNumber)) : "0");
  Add(hw, "CPUVersion",
      haveInfo ? Printf("%d.%d", info.cpuVersion[0], info.cpuVersion[1]) : std::string("0.0"));
  // The second date element is printed first and the year with two digits: date {3, 14} with year
  // 2021 gives "14.3.21". Without device information the text is "0.0.00".
  Add(hw, "Date",
      haveInfo ? Printf("%d.%d.%02d", info.date[1], info.date[0], info.year % 100)
               : Printf("%d.%d.%02d", 0, 0, 0));
  _SYSTEM_INFO sys{};
  OsUserGetSystemInfo(&sys);
  Add(hw, "CPUArchitecture", std::to_string(sys.wProcessorArchitecture));

  pugi::xml_node os = root.append_child("OsImage");
  // Without device information model is "0", which is not empty, so haveInfo has to be tested too
  // to keep that placeholder out of ImageDevice.
  if (haveInfo && !model.empty()) Add(os, "ImageDevice", model);
  std::string image = SysToolVersion();
  if (!image.empty()) Add(os, "ImageVersion", image);
  Add(os, "OsName", "Morvane/BSD");
  _OSVERSIONINFOA osv{};
  // The structure's size must be set before the call, as the Windows-style version query expects.
  osv.dwOSVersionInfoSize = sizeof(osv);
  if (OsUserGetVersionInfo(&osv) == 1)
    Add(os, "OsVersion",
        Printf("%d.%d", static_cast<int>(osv.dwMajorVersion),
               static_cast<int>(osv.dwMinorVersion)));

  std::ostringstream text;
  // format_raw leaves out indentation and line breaks, and the last flag writes an empty element
  // as a start and an end tag instead of the short form.
  doc.save(text, "",
           pugi::format_raw | pugi::format_no_declaration | pugi::format_no_empty_element_tags);
  std::string s = text.str();
  return CString(s.c_str(), static_cast<int>(s.size()));
}

// Index group 700 (read).
void CSysServiceTargetDesc::Read(const sysdispatch::Request& q) {
  const AmsAddr_& source = q.source;
  uint32_t invokeId = q.invokeId, offset = q.offset, length = q.readLength;
  // Answers with an error code and no data. It returns void, so a branch can answer and leave in
  // one statement.
  auto fail = [&](uint32_t code) { m_answer.AdsReadRes(source, invokeId, code, 0, nullptr); };
  // A text with its NUL; a read length of 4 asks for that size.
  auto text = [&](const char* s, bool sizeQuery) {
    uint32_t size = static_cast<uint32_t>(std::strlen(s)) + 1;
    // The size query wins over the text: with sizeQuery set, "abc" needs exactly 4 bytes, yet a
    // read of 4 returns the number 4 and not the text. A larger read length returns the text
    // itself.
    if (sizeQuery && length == 4) {
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(size), &size);
      return;
    }
    if (size > length) return fail(ADSERR_DEVICE_INVALIDSIZE);
    m_answer.AdsReadRes(source, invokeId, 0, size, s);
  };
  _GUID guid{}, version{};
  CString project;
  // Only these offsets need the project, so the others skip the call. The GUIDs start zeroed.
  if (offset == 5 || offset == 6 || offset == 7) m_host.GetProject(guid, version, project);
  switch (offset) {
    case 1: {
      // A size query builds the whole document as well, including the run of the system tool, so
      // it takes as long as the real read.
      CString desc = CreateTargetDesc();
      text(desc, true);
      return;
    }
    case 2: {
      if (length < 4) return fail(ADSERR_DEVICE_INVALIDSIZE);
      uint32_t kind = m_host.IsQxDevice() ? 2 : 1;
      m_answer.AdsReadRes(source, invokeId, 0, sizeof(kind), &kind);
      return;
    }
    case 4: {
      const char* name = m_host.GetTargetPlatformName();
      if (!name) name = "";
      // The comparison keeps room for the NUL: a name of 10 characters needs a read length of at
      // least 11. A null name is answered as an empty text of one byte.
      if (std::strlen(name) >= length) return fail(ADSERR_DEVICE_INVALIDSIZE);
      m_answer.AdsReadRes(source, invokeId, 0, static_cast<uint32_t>(std::strlen(name)) + 1, name);
      return;
    }
    case 5: {
      if (length < 16) return fail(ADSERR_DEVICE_INVALIDSIZE);
      uint8_t both[32];
      std::memcpy(both, &guid, 16);
      std::memcpy(both + 16, &version, 16);
      // A read length from 16 to 31 gets the project GUID alone; from 32 on the version GUID
      // follows it. Lengths in between are never answered with part of a GUID.
      m_answer.AdsReadRes(source, invokeId, 0, length >= 32 ? 32 : 16, both);
      return;
    }
    case 6: {
      if (length < 16) return fail(ADSERR_DEVICE_INVALIDSIZE);
      m_answer.AdsReadRes(source, invokeId, 0, 16, &version);
      return;
    }
    case 7: text(project, true); return;
    case 9: {
      // Room for 128 characters and the NUL.
      char fingerprint[129] = "";
      if (!m_host.GetSsCertFingerprint(sizeof(fingerprint), fingerprint))
        return fail(ADSERR_DEVICE_INVALIDSTATE);
      // No size query here: a read length of 4 is taken as the real buffer size and fails if the
      // fingerprint does not fit.
      text(fingerprint, false);
      return;
    }
    case 10: {
      if (length == 0) return fail(ADSERR_DEVICE_INVALIDSIZE);
      uint8_t zero = 0;
      m_answer.AdsReadRes(source, invokeId, 0, 1, &zero);
      return;
    }
    default: fail(ADSERR_DEVICE_SRVNOTSUPP); return;
  }
}
