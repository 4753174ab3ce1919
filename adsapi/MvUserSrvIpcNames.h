// Names of the semaphore-kind user-server channel, shared by the controller and the child-side
// queue: prefix + the base name of a program path (the text after its last '/').
#pragma once

#include <string>

inline std::string MvUserSrvBaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}
inline std::string get_name_ipc(const char* prefix, const std::string& path) {
  return prefix + MvUserSrvBaseName(path);
}
inline std::string get_name_req(const std::string& path) { return get_name_ipc("/mvq_", path); }
inline std::string get_name_res(const std::string& path) { return get_name_ipc("/mvs_", path); }
inline std::string get_name_shm(const std::string& path) { return get_name_ipc("/mvm_", path); }

// Results shared by both sides.
constexpr int32_t MV_HR_INVALID_STATE = static_cast<int32_t>(0x98110712u);    // ADS 1810
constexpr int32_t MV_HR_TIMEOUT = static_cast<int32_t>(0x98110719u);          // ADS 1817
constexpr int32_t MV_HR_PLATFORM_FAILED = static_cast<int32_t>(0x9811071Fu);  // ADS 1823
