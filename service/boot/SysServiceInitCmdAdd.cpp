// Index groups 170-172 of port 10000: runtime-added init commands. Each request loads the file
// "CurrentConfig.xml" of the boot-project folder, applies one document operation (InitCmdEdit.h)
// and saves the file again through a temporary file, so a crash or a full disk never leaves a
// truncated boot configuration. The cached document of the running system is not touched; the
// change takes effect at the next system start.
#include <filesystem>
#include <pugixml.hpp>

#include "service/boot/InitCmdEdit.h"
#include "service/registry/MorvRegExpand.h"
#include "service/base/SysAdsCodes.h"
#include "service/boot/SysServiceInitCmdAdd.h"

uint32_t CSysServiceInitCmdAdd::Write(uint32_t group, uint32_t length, void* data) {
  if (group == 172) {
    if (length != 0) return ADSERR_DEVICE_INVALIDSIZE;
  } else {
    if (!InitCmdRecordLengthValid(data, length)) return ADSERR_DEVICE_INVALIDSIZE;
    if (!InitCmdRecordTextsValid(data)) return ADSERR_DEVICE_INVALIDDATA;
  }
  CString dir;
  if (!MorvReg::ReadBootPrjPathA(dir, false)) return ADSERR_DEVICE_ERROR;
  std::filesystem::path file =
      std::filesystem::path(static_cast<const char*>(dir)) / "CurrentConfig.xml";
  pugi::xml_document doc;
  if (!doc.load_file(file.c_str())) return ADSERR_DEVICE_ERROR;

  const auto* record = static_cast<const _AdsAddInitCommand*>(data);
  uint32_t rc = 0;
  switch (group) {
    case 170: rc = AddOrReplaceInitCmdToCC(doc, record); break;
    case 171: rc = RemoveInitCmdFromCC(doc, record); break;
    default: rc = RemoveAllAddedInitCmdFromCC(doc); break;
  }
  if (static_cast<int32_t>(rc) < 0)
    return (rc & 0xFFFF0000u) == 0x98110000u ? rc & 0xFFFFu : ADSERR_DEVICE_ERROR;
  return SaveXmlDocumentAtomic(doc, file) ? 0 : ADSERR_DEVICE_ERROR;
}
