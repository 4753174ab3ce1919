// The init-command runner (see SysInitCmds.h).
#include "service/boot/SysInitCmds.h"

#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include "ams/ports/AmsSyncPort.h"
#include "platform/OsUserBase.h"
#include "platform/OsUserFile.h"
#include "platform/OsUserFileName.h"
#include "service/boot/AdsInitSync.h"
#include "sysutil/adslogtext/AdsLogStringEx.h"
#include "service/boot/ComError.h"
#include "sysutil/adslogtext/ErrorStrings.h"
#include "service/logging/LoggerNotification.h"
#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/base/StrSprintf.h"
#include "service/boot/SysInitCmdRecords.h"
#include "service/boot/SysXmlValues.h"

namespace {

constexpr uint16_t kEventError = 17;
constexpr uint16_t kEventWarning = 2;
constexpr uint16_t kVerboseType = 4;
constexpr uint32_t kVerboseId = 3;
constexpr uint32_t kAdsWarningResult = 1824;
constexpr uint32_t kNotFound = 1804;
constexpr uint32_t kPortNotConnected = 13;  // AMS: port not connected
constexpr uint32_t kAmsReplyRoom = 1024;

// Gives a substitute for an unknown code, so the result can be handed to a "%s" without a null
// test.
const char* ErrorText(uint32_t code) {
  const char* t = GetErrorString(code);
  return t ? t : "Sorry, no error description!";
}

std::string NetIdText(const AmsNetId_& id) {
  char buf[32];
  id.Id2String(buf, sizeof(buf));
  return buf;
}

// A name below the boot folder that stays inside it.
bool IsInsideName(const std::string& name) {
  std::string n = OsUserNormalizePath(name.c_str());
  if (n.empty()) return false;
  size_t start = 0;
  while (start <= n.size()) {
    // Whole segments are compared, so "a..b" is accepted while "../a" is refused; the last segment
    // ends at the end of the text.
    size_t end = n.find('/', start);
    if (end == std::string::npos) end = n.size();
    if (n.compare(start, end - start, "..") == 0) return false;
    start = end + 1;
  }
  return true;
}

}  // namespace

// Only records the failure at the host; writing the event log stays with the caller, which knows
// whether it is an error or a warning.
void CSysInitCmds::Fail(uint32_t code, const std::string& logText) {
  m_host->SetLastError(code);
  m_host->SetLastMessage(logText.c_str());
}

// The format must take exactly one unsigned value; a text longer than 127 characters is cut.
void CSysInitCmds::Debug(const char* format, uint32_t code) {
  char buf[128];
  snprintf(buf, sizeof(buf), format, code);
  m_host->DebugMsg(buf);
}

int CSysInitCmds::InitCommands(uint16_t state, int phase) {
  m_host->VerboseLogEvent(kVerboseType, kVerboseId, "Begin sending init commands...", nullptr,
                          nullptr);
  bool complete = false;
  {
    // Client and logger live in this inner block so that both are gone before the document is
    // emptied below. Allocation without exceptions leads to the null test in the try block.
    std::unique_ptr<CAdsInitSync> client(new (std::nothrow) CAdsInitSync());
    std::unique_ptr<CLoggerNotification> logger(
        new (std::nothrow) CLoggerNotification(&m_collected, 0, 1, nullptr));
    try {
      if (!client || !logger) _com_raise_error(static_cast<int32_t>(0x8007000E));
      int rc = m_config->LoadCurrentConfig(state, 0, 1);
      if (rc < 0) {
        m_config->Reset();
        _com_raise_error(rc);
      }
      pugi::xml_node list =
          m_config->Document().child("MvBootProject").child(phase == 0 ? "InitCmds" : "PostCmds");
      // Set before the loop, so a missing or empty list counts as a complete run; a command that
      // fails, or an exception, takes it back.
      complete = true;
      for (pugi::xml_node cmd : list.children("InitCmd")) {
        // Asked for again with each command. Without a port the client's own net id is the default
        // target, and a "netId" element replaces either.
        CAmsSyncPort* sync = m_host->GetSyncPort();
        AmsAddr_ target(sync ? sync->AmsGetNetId() : client->AmsGetNetId(), 0);
        target.port = static_cast<uint16_t>(XmlGetLong(cmd.child("port")));
        if (pugi::xml_node n = cmd.child("netId")) target.netId = n.text().get();

        // The text grows along the way: "Init5\Foo", then ": " and the message if there is one,
        // then " >> ". AmsCommand and AdsCommand append the outcome to it when something goes
        // wrong.
        std::string logText = cmd.child("key").text().get();
        if (pugi::xml_node m = cmd.child("message")) {
          logText += ": ";
          logText += m.text().get();
        }
        logText += " >> ";
        m_host->VerboseLogEvent(kVerboseType, kVerboseId, logText.c_str(), nullptr, nullptr);

        uint32_t timeout = kDefaultTimeout;
        bool warning = false;
        if (pugi::xml_node t = cmd.child("timeout")) {
          uint32_t v = static_cast<uint32_t>(XmlGetLong(t));
          // One bit of the time value is a flag that turns this command's errors into warnings; it
          // is masked out so that it does not lengthen the wait.
          warning = (v & kWarningFlag) != 0;
          timeout = v & ~kWarningFlag;
        }

        // A "cmdId" element selects a raw AMS frame, otherwise the command goes out as an ADS
        // write. Both return true for success and for a warning, so only an error ends the run.
        bool ok = cmd.child("cmdId") ? AmsCommand(cmd, target, logText, timeout, warning)
                                     : AdsCommand(cmd, *client, target, logText, timeout, warning);
        if (!ok) {
          complete = false;
          break;
        }
      }
    } catch (_com_error& e) {
      complete = false;
      // The out-of-memory code raised above is the one failure that writes no event.
      if (e.Error() != static_cast<int32_t>(0x8007000E))
        m_host->LogEvent(kEventError, 10, e.ErrorMessage(), nullptr, nullptr);
    } catch (const std::bad_alloc&) {
      complete = false;
    }
    // The subscription ends before the document goes.
  }
  // Runs on success and on failure, so that the next phase loads the file afresh.
  m_config->Reset();
  m_host->VerboseLogEvent(
      kVerboseType, kVerboseId,
      complete ? "End sending all init commands." : "Sending init commands aborted.", nullptr,
      nullptr);
  return complete ? 1 : 0;
}

bool CSysInitCmds::AmsCommand(pugi::xml_node cmd, const AmsAddr_& target, std::string& logText,
                              uint32_t timeout, bool warning) {
  std::vector<uint8_t> data;
  if (pugi::xml_node d = cmd.child("data")) data = InitCmdHexData(d.text().get());
  uint32_t n = static_cast<uint32_t>(data.size());
  // The reply may be longer than the request: room for 1024 more bytes, all zero.
  std::vector<uint8_t> buffer;
  // Request and reply share this buffer: the head, n data bytes and the extra room, which is also
  // the reply length allowed in the send call.
  buffer.assign(sizeof(AmsHead) + n + kAmsReplyRoom, 0);
  AmsCmd* frame = reinterpret_cast<AmsCmd*>(buffer.data());

  CAmsSyncPort* sync = m_host->GetSyncPort();
  // Stays the result when the host has no port, so that case is reported like a failed send.
  uint32_t e = kPortNotConnected;
  if (sync) {
    sync->AmsMakeHead(frame->head, static_cast<uint16_t>(XmlGetLong(cmd.child("cmdId"))),
                      static_cast<int>(n), target, 0, 0, 0x0080);
    if (n) memcpy(frame->Data(), data.data(), n);
    // A time of 0 would give up at once: the default wait is used instead.
    e = static_cast<uint32_t>(
        sync->AmsSyncSend(frame, timeout ? timeout : kDefaultTimeout, n + kAmsReplyRoom));
  }
  // No valid reply came, so the run ends here even if the command carries the warning flag; that
  // flag counts only for an error code inside a reply.
  if (e != 0) {
    std::string add;
    str_sprintf(add, "Error: %d (%s)", static_cast<int>(e), ErrorText(e));
    logText += add;
    Fail(e, logText);
    Debug("\nCSysService::InitCommands, Error 0x%x returned by AmsSyncSend(..)!\n", e);
    m_host->LogEvent(kEventError, 6, logText.c_str(), nullptr, nullptr);
    return false;
  }

  e = frame->head.errCode;
  if (e == 0) return true;
  // A code with the top bit set is a warning by itself, without the command's flag.
  bool isWarning = warning || (e & 0x80000000u);
  std::string add;
  str_sprintf(add, isWarning ? "Warning: 0x%x" : "Error: 0x%x", e);
  const char* text = GetErrorString(e);
  std::string desc;
  if (text == nullptr)
    str_sprintf(desc, " (%s)", "Sorry, no error description!");
  else if (e == 6)
    str_sprintf(desc, " (%s [port %d])", text, frame->head.source.port);
  else if (e == 7)
    str_sprintf(desc, " (%s [%s])", text, NetIdText(frame->head.source.netId).c_str());
  else if (e == 8)
    str_sprintf(desc, " (%s [cmdId %d])", text, frame->head.cmdId);
  else
    str_sprintf(desc, " (%s)", text);
  logText += add + desc;
  Fail(e, logText);
  std::string debug;
  str_sprintf(debug, "CSysService::InitCommands(); %s\n", logText.c_str());
  m_host->LogEvent(isWarning ? kEventWarning : kEventError, 7, logText.c_str(), nullptr, nullptr);
  m_host->DebugMsg(debug.c_str());
  // A warning has been recorded and logged like an error, but lets the run go on with the next
  // command.
  return isWarning;
}

bool CSysInitCmds::ReadBootFile(const char* name, SysInitCmdData& out) {
  std::string dir;
  // The name comes from the document, so it is checked before it is joined to the boot folder.
  if (!MorvReg::ReadRegPath(dir, eMorvRegBootPath, false) || !IsInsideName(name)) return false;
  std::string path = dir + "\\" + name;
  OS_USER_FILE_HANDLE h = OsUserCreateFile(path.c_str(), 0x80000000u, 1, nullptr, 3, 0x80, nullptr);
  if (h == OS_USER_INVALID_FILE_HANDLE) return false;
  bool ok = false;
  DWORD high = 0;
  DWORD size = OsUserGetFileSize(h, &high);
  // A size that cannot be read, or one of 4 GiB or more, is refused, since the data length is a
  // 32-bit value.
  if (size != 0xFFFFFFFFu && high == 0) {
    out.bytes.assign(size, 0);
    DWORD got = 0;
    // An empty file is a success without a read; a read that gives fewer bytes than the size is a
    // failure, so no partly filled buffer is sent.
    ok = size == 0 || (OsUserReadFile(h, out.bytes.data(), size, &got, nullptr) && got == size);
  }
  OsUserCloseFile(h);
  return ok;
}

bool CSysInitCmds::AdsCommand(pugi::xml_node cmd, CAdsInitSync& client, const AmsAddr_& target,
                              std::string& logText, uint32_t timeout, bool warning) {
  uint32_t group = static_cast<uint32_t>(XmlGetLong(cmd.child("iGrp")));
  uint32_t offset = static_cast<uint32_t>(XmlGetLong(cmd.child("iOffs")));
  SysInitCmdData data;
  // The first source found in this order wins: a command with both "data" and "file" sends the
  // data and never opens the file. With no source at all, a write of length 0 is sent.
  if (pugi::xml_node d = cmd.child("data")) {
    data.bytes = InitCmdHexData(d.text().get());
  } else if (pugi::xml_node f = cmd.child("file")) {
    if (!ReadBootFile(f.text().get(), data)) {
      // Nothing has been sent at this point. A missing file ends the run even when the command has
      // the warning flag.
      Fail(kNotFound, logText);
      Debug("\nCSysService::InitCommands, Error 0x%x returned by AdsSyncWriteReq(..)!\n",
            kNotFound);
      m_host->LogEvent(kEventError, 6, logText.c_str(), nullptr, nullptr);
      return false;
    }
  } else if (pugi::xml_node c = cmd.child("createObj")) {
    BuildCreateObjRecord(c, data);
  } else if (pugi::xml_node s = cmd.child("setObjState")) {
    BuildSetObjStateRecord(s, data);
  } else if (pugi::xml_node ss = cmd.child("setObjStates")) {
    BuildSetObjStatesRecord(ss, group, data);
  } else if (pugi::xml_node v = cmd.child("cncVirtualFile")) {
    BuildCncText(v, data);
  }

  // The client serves the whole run, so a time set here stays in force until a later command sets
  // another one.
  if (timeout != 0) client.SetTimeout(timeout);
  // Drops the lines of earlier commands, so that a report shows only what was logged since this
  // request began.
  m_collected.Clear();

  uint32_t length = static_cast<uint32_t>(data.bytes.size());
  const void* bytes = data.bytes.empty() ? nullptr : data.bytes.data();
  uint32_t e = 0;
  uint16_t part = 0;
  // Only object commands with part texts ask for the 2-byte answer that tells which part failed.
  if (!data.parts.empty()) {
    uint8_t back[2] = {};
    uint32_t returned = 0;
    e = static_cast<uint32_t>(
        client.AdsSyncReadWriteReq(target, group, offset, 2, back, length, bytes, returned));
    if (e != 0) {
      // Taken only when exactly two bytes came back; otherwise part stays 0 and the general text
      // is used.
      if (returned == 2) memcpy(&part, back, 2);
      // After a failed read-write the same data goes out as a plain write, and that result
      // decides. If it succeeds, the command counts as done and the part number is not used.
      e = static_cast<uint32_t>(client.AdsSyncWriteReq(target, group, offset, length, bytes));
    }
  } else {
    e = static_cast<uint32_t>(client.AdsSyncWriteReq(target, group, offset, length, bytes));
  }
  if (e == 0) return true;

  std::string general = data.general;
  // Part numbers start at 1, so 2 picks parts[1]; 0 or a number beyond the list keeps the general
  // text.
  if (part != 0 && part <= data.parts.size()) general = data.parts[part - 1];
  bool isWarning = warning || (e & 0x80000000u) || e == kAdsWarningResult;
  // The top bit only marks a warning and is taken off for the lookup and the report: 0x80000006 is
  // reported as "AdsWarning: 6 (0x6, ...".
  uint32_t k = e & 0x7FFFFFFFu;
  const char* kind = isWarning ? "Warning" : "Error";
  char errText[200];
  MORVSysGetErrorString(k, errText, sizeof(errText));
  std::string ads;
  if (k == 6) {
    str_sprintf(ads, "Ads%s: %d (0x%x, %s [port %d])", kind, static_cast<int>(k), k, errText,
                target.port);
  } else if (k == 7) {
    str_sprintf(ads, "Ads%s: %d (0x%x, %s [%s])", kind, static_cast<int>(k), k, errText,
                NetIdText(target.netId).c_str());
  } else {
    str_sprintf(ads, "Ads%s: %d (0x%x, %s)", kind, static_cast<int>(k), k, errText);
    // Logger lines arrive separately from the answer, so they get a moment to come in before they
    // are collected. Codes 6 and 7 skip this wait and name the target's port or net id instead.
    OsUserSleep(kLoggerPauseMs);
    std::string lines = m_collected.Get();
    if (!lines.empty()) ads += "\n---\n" + lines;
  }
  if (!general.empty()) logText += general + " - ";
  logText += ads;
  // The host gets the code without its top bit, so the last error alone does not show whether this
  // was a warning.
  Fail(k, logText);
  Debug("\nCSysService::InitCommands, Error 0x%x returned by AdsSyncWriteReq(..)!\n", k);
  m_host->LogEvent(isWarning ? kEventWarning : kEventError, 6, logText.c_str(), nullptr, nullptr);
  return isWarning;
}
