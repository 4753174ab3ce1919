// AMS NetIds in the registry (see MorvRegNetId.h).
#include "service/registry/MorvRegNetId.h"

#include "sysutil/regpath/MorvRegHelpers.h"
#include "sysutil/regpath/MorvRegSystemKey.h"

namespace {

// Moves six-byte ids between the caller and registry values, with the key opened anew in each
// working call. Both working readers end in one shared query that fills the caller's id only after
// it succeeded, so a failed read leaves the id unchanged. The buffer starts zeroed, so bytes that
// a shorter value does not supply read as 0.
bool ReadId(HKEY key, const char* name, AmsNetId_& id) {
  BYTE buf[6] = {};
  DWORD size = sizeof(buf), type = 0;
  if (OsRegQueryValueExA(key, name, nullptr, &type, buf, &size) != ERROR_SUCCESS) return false;
  for (int i = 0; i < 6; ++i) id.b[i] = buf[i];
  return true;
}

}  // namespace

bool MorvRegReadLocalMachineId(AmsNetId_& id) {
  CMvOsRegKey key;
  if (RegOpenMorvaneSystemKey(reinterpret_cast<void**>(&key), true) != 0) return false;
  return ReadId(key, "AmsNetId", id);
}

bool MorvRegWriteLocalMachineId(AmsNetId_ id) {
  CMvOsRegKey key;
  // Create instead of open, so a write also works while the key does not exist yet.
  if (OsRegCreateKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3\\System", 0, nullptr, 0,
                        KEY_ALL_ACCESS, nullptr, &key, nullptr) != ERROR_SUCCESS)
    return false;
  return OsRegSetValueExA(key, "AmsNetId", 0, REG_BINARY, id.b, 6) == ERROR_SUCCESS;
}

bool MorvRegReadTargetMachineId(AmsNetId_& id) {
  CMvOsRegKey key;
  if (OsRegOpenKeyExA(HKEY_LOCAL_MACHINE, "Software\\Dranholm\\Morvane3", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  return ReadId(key, "TargetAmsNetId", id);
}

bool MorvRegWriteIEC1131MachineId(AmsNetId_) { return false; }
bool MorvRegReadIEC1131MachineId(AmsNetId_&) { return false; }
