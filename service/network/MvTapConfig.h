// Tap interfaces of the system ADS server (index group 1700): creating an "mvtap" interface,
// giving it a description, starting dhclient on it, and recording it in the rc.conf file so that
// it comes back at boot.
//
// The rc.conf editing is a pure text transform: every line passes the editors in order, each of
// which may change the line it is responsible for or, at the end, append its entry. The new text
// goes to a temporary file beside the old one, the old file becomes the backup "<file>.mvbak"
// (a hard link, so the file itself never disappears), and the temporary file then replaces it.
// The file is the System-key value "RcConfFile" ("/etc/rc.conf" when absent).
//
// Interface commands go through the command runner of platform/OsNetConfig.h with the
// description as one argument of its own.
#pragma once

#include <cstdint>
#include <string>

// Context of the rc.conf editors.
struct _ConfigFileCtx {
  bool clonedDone = false;
  bool descriptionDone = false;
  std::string interfaceName;  // "mvtap" and the unit
  std::string prefix;         // "ifconfig_mvtap" and the unit and "="
  std::string description;
};

// An editor: with append false it may change line (and sets changed); with append true it puts
// its entry into line when that entry was not done yet (changed tells). 0, or an error that ends
// the run.
using MvTapEditor = int (*)(std::string& line, _ConfigFileCtx& ctx, bool append, bool& changed);

int MvTap_SetInterfaceDescription(std::string& line, _ConfigFileCtx& ctx, bool append,
                                  bool& changed);
int MvTap_SetClonedInterfaceOption(std::string& line, _ConfigFileCtx& ctx, bool append,
                                   bool& changed);
// Runs the editors over the text of one file: 0 and the new text, or the first editor error.
int MvTap_EditText(const std::string& text, int count, const MvTapEditor* editors,
                   _ConfigFileCtx& ctx, std::string& out);
// The same from the file path into temporaryPath; a missing file counts as empty. 0 or an errno
// (or an editor error).
int MvTap_AddOrReplaceConfigEntries(const std::string& path, const std::string& temporaryPath,
                                    int count, const MvTapEditor* editors, _ConfigFileCtx& ctx);
// Records unit and description in the rc.conf file at path: 0 or an error.
int MvTap_AddDeviceToRcConfig(int32_t unit, const char* description, const std::string& path);
// The rc.conf path: the System-key value "RcConfFile", else "/etc/rc.conf".
std::string MvTapRcConfPath();

// The description is not empty, has its NUL within max bytes, and holds only letters, digits
// and the characters of " -_.+:/".
bool IsSafeIfconfigDescription(const char* text, size_t max);
// Creates the next free mvtap interface, describes it, starts dhclient on it (not waited for)
// and records it in rc.conf: 0 with the unit, or 1792 when the interface cannot be created or
// described.
uint32_t CreateAndConfigMvTapDevice(const char* description, int32_t& unit);
// Describes the interface of unit and records the description in rc.conf; results are not
// reported.
void SetMvTapDeviceDescription(const char* description, int32_t unit);
