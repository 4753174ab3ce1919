// Firmware (UEFI) variables. Linux keeps them in efivarfs: one file per variable named
// "<Name>-<guid>" (the GUID in lower-case 8-4-4-4-12 form), holding the 4 attribute bytes
// (little endian) followed by the data. The store is such a directory, "/sys/firmware/efi/efivars"
// unless set otherwise, so that tests use a temporary directory and never the machine's firmware.
// Results are platform status codes: 0, 12 other failure, 87 invalid parameter, 111 buffer too
// small, 1168 not found.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/OsUserGuid.h"

typedef _GUID PalGuid_t;

constexpr uint32_t kEfiVariableNonVolatile = 1;
constexpr uint32_t kEfiVariableBootService = 2;
constexpr uint32_t kEfiVariableRuntime = 4;

// Moves the variable store; null or empty restores the default directory.
void MvSetFirmwareVarDir(const char* dir);
const char* MvGetFirmwareVarDir();

// Reads a variable into data (capacity *size). *size receives the variable's size in every case
// where the variable was found; a variable larger than the buffer gives 111 and copies nothing.
// Name, guid, data and size are required (87).
DWORD MvBsdGetFirmwareVar(const wchar_t* name, const PalGuid_t* guid, uint32_t* attributes,
                          void* data, size_t* size);
// Writes a variable (replacing it). Name, guid and data are required (87).
DWORD MvBsdSetFirmwareVar(const wchar_t* name, const PalGuid_t* guid, uint32_t attributes,
                          const void* data, size_t size);
