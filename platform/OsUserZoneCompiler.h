// Runs the time-zone compiler for the zone installation: "zic -b fat -d <zoneinfo> <source>",
// without a shell, waiting at most waitMs for it to end.
#pragma once

#include <string>

#include "platform/OsTypes.h"

// True when zic ran, ended within waitMs and exited with status 0.
bool OsUserRunZoneCompiler(const std::string& zic, const std::string& zoneinfoDir,
                           const std::string& source, DWORD waitMs);
