// Registry path readers of libMvSystem: configured directories of the version key read into a
// CString in the Windows-style form with a trailing "\", and the replacement of path
// placeholders in a text. The daemon resolves its own paths with sysutil/regpath/MorvRegPath.h.
#pragma once

#include "platform/CString.h"

// "Software\Dranholm\Morvane3\<CurrentVersion>" followed by `suffix`; without a readable
// version, "Software\Dranholm\Morvane3" followed by `suffix`.
CString OsMorvRegCurrentVersionKeyNameA(CString suffix);

bool OsMorvRegReadTargetPathA(CString& out);
bool OsMorvRegReadBootPrjPathA(CString& out);
bool OsMorvRegReadConfigPathA(CString& out);
bool OsMorvRegReadRepositoryPathA(CString& out);
bool OsMorvRegReadDriverAutoLoadPathA(CString& out);
bool OsMorvRegReadDriverAutoInstallPathA(CString& out);
bool OsMorvRegReadInstallPathA(CString& out);
bool OsMorvRegReadDataPathA(CString& out);
bool OsMorvRegReadUserPathA(unsigned n, CString& out);
bool OsMorvRegGetPlc30CoreDumpPathA(CString& out);
bool OsReadBootDataPathA(CString& out);
// Opens the system key, else the older "Software\Dranholm\Morvane\System" (that result);
// 5 when no registry object can be had. All but the last argument are ignored.
long OsRegOpenMorvaneSystemKey(void* ignored, unsigned options, unsigned access, void** out);
void OsMorvExpandEnvironmentStringsA(CString& text);
