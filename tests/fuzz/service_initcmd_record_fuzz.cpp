// Fuzzes the request data of the runtime-added init commands (index groups 170 and 171): a record
// is checked as the service checks it and, when accepted, added to and removed from a boot
// configuration in memory.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "service/boot/InitCmdEdit.h"

namespace {

const char kConfig[] =
    "<MvBootProject><InitCmds>"
    "<InitCmd><key>Init2\\Project</key></InitCmd>"
    "<InitCmd runtimeadded=\"true\"><key>Init5\\Added</key></InitCmd>"
    "<InitCmd><key>NoNumber</key></InitCmd>"
    "</InitCmds></MvBootProject>";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  const uint8_t* body = data + 1;
  size_t length = size - 1;
  // A copy of exactly the request's length, so reads past it are caught.
  std::vector<uint8_t> request(body, body + length);
  const void* p = request.empty() ? nullptr : request.data();
  if (!InitCmdRecordLengthValid(p, static_cast<uint32_t>(request.size()))) return 0;
  if (!InitCmdRecordTextsValid(p)) return 0;
  pugi::xml_document doc;
  doc.load_string(kConfig);
  const auto* record = static_cast<const _AdsAddInitCommand*>(p);
  AddOrReplaceInitCmdToCC(doc, record);
  RemoveInitCmdFromCC(doc, record);
  RemoveAllAddedInitCmdFromCC(doc);
  return 0;
}
