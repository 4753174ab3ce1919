// Feeds arbitrary ADS log messages to the logger server as a sender on any AMS port would send
// them: the first two input bytes are the sender port, the rest is the notification data (log
// header and payload). An event-message file with placeholders and sub-message references lies
// in the boot folder, so event messages reach the placeholder rewriting and the expansion. The
// same bytes are also split into an event format and an argument list for the rewriting alone.

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"
#include "ams/registry/MvRegistryTrace.h"
#include "service/logging/SysLog.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "tests/fuzz/FuzzScratch.h"

namespace {

void Quiet(const char*, size_t) {}

bool Prepare() {
  std::string dir = FuzzScratchDir();
  MvRegistrySetTraceOutput(Quiet);
  RegistrySetRootDir(dir.c_str());
  if (RegistryEnableWriteAccess() == nullptr) return false;
  std::string boot;
  if (!MorvReg::ReadRegPath(boot, eMorvRegBootPath, false)) return false;
  std::filesystem::create_directories(boot);
  std::ofstream(boot + "CurrentEventMessages.xml")
      << "<MvEventSources><Source><GUID>{00000000-0000-0000-0000-000000000000}</GUID>"
         "<Event><Id>1</Id><Message>A {0} B {1,x8} C {2} [E2]</Message></Event>"
         "<Event><Id>2</Id><Message>sub [E1] [S{00000000-0000-0000-0000-000000000000}E2]"
         "</Message></Event>"
         "<Event><Id>#x3</Id><Message>{0,8}% {1,X}</Message></Event></Source></MvEventSources>";
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool ready = Prepare();
  static CSysLog* log = new CSysLog();
  if (!ready || size < 2) return 0;
  uint16_t port;
  memcpy(&port, data, 2);
  std::vector<uint8_t> body(data + 2, data + size);
  AmsAddr_ from("1.2.3.4.1.1", port);
  log->AdsDeviceNotificationInd(from, 0, static_cast<uint32_t>(body.size()),
                                reinterpret_cast<AdsNotificationStream*>(body.data()));

  std::string text(reinterpret_cast<const char*>(data), size);
  size_t cut = text.find('\n');
  std::string format = text.substr(0, cut);
  std::string args = cut == std::string::npos ? "" : text.substr(cut + 1);
  CSysLog::RewritePlaceholders(format, args);
  return 0;
}
