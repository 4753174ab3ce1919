// The daemon's use of the ".reg" importer at start-up: every ".reg" file of the RegFiles folder
// of the target directory is imported into the registry, each value written and flushed; a value
// that the registry refuses is reported and ends the import.
#include <cstdio>
#include <string>

#include "sysutil/regpath/MorvRegHelpers.h"
#include "service/registry/MvRegImport.h"

namespace {
void PrintToStdout(const char* text, size_t length) {
  fwrite(text, 1, length, stdout);
  fflush(stdout);
}
}  // namespace

int SetRegValue(const reg_file_import::reg_value_data* value, void*) {
  HKEY root = reg_file_import::get_hkey_for_root_key(value->root);
  CMvOsRegKey key;
  DWORD disposition = 0;
  if (OsRegCreateKeyExA(root, value->key_path, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        &disposition) != ERROR_SUCCESS)
    return 0;
  // A value the registry refuses (a string that is not UTF-8, say, from a file in an 8-bit code
  // page) is named, and the import stops there.
  if (LONG rc = OsRegSetValueExA(key, value->value_name, 0, value->type,
                                 static_cast<const BYTE*>(value->data),
                                 static_cast<DWORD>(value->size));
      rc != ERROR_SUCCESS) {
    reg_file_import::log("MvRegImport: Error %ld setting value '%s' of key '%s'.\n",
                         static_cast<long>(rc), value->value_name, value->key_path);
    return 2;
  }
  return OsRegFlushKey(key) == ERROR_SUCCESS ? 0 : 1;
}

int ImportAdditionalRegFiles() {
  std::string dir;
  if (!MorvReg::ReadRegPath(dir, eMorvRegTargetPath, false, 0)) return -1;
  if (dir.empty() || dir.back() != '/') dir += '/';
  dir += "RegFiles/";
  reg_file_import::enable_verbose_logging(false);
  reg_file_import::set_log_output(PrintToStdout);
  return reg_file_import::import_reg_files_from_directory(dir.c_str(), SetRegValue, nullptr);
}
