// Functions of the daemon on the system key "Software\Dranholm\Morvane3\System" (read also from
// the older "Software\Dranholm\Morvane\System"): opening it, the locked-memory size, the
// impersonation settings and the MvAds paths. The NetId functions are in MorvRegNetId.h.
#pragma once

#include <string>

// Opens the system key, else the older one: 0, or 3 when neither opens. The flag selects the
// read or the full access mask, which the registry ignores.
long RegOpenMorvaneSystemKey(void** key, bool readOnly);
// The result of opening the system key, or, when that fails, of opening the older key.
long RegOpenMorvaneSystemKey(void*, unsigned options, unsigned access, void** key);
long MorvRegCloseKey(void* key);

bool MorvRegReadLockedMemSize64(unsigned long long& size);
long MorvRegImpersonatedFileAccessEnabledEx(char* user, unsigned long& userSize, char* password,
                                            unsigned long& passwordSize, char* domain,
                                            unsigned long& domainSize, bool& enabled, bool);
bool ReadMvAdsWin32PathA(std::string& path);
bool ReadMvAdsWin64PathA(std::string& path);
long MorvRegDeleteKeyA(const char* key);
