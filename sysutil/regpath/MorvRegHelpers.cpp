// MorvReg::ReadRegPath: a configured directory read with MorvRegReadPath into a string.
#include "sysutil/regpath/MorvRegHelpers.h"

#include <vector>

namespace MorvReg {

// The size goes in as the capacity and comes back as the length with its NUL. A short buffer is
// retried once at the reported size; a size of 0 is refused because size - 1 would wrap.
bool ReadRegPath(std::string& path, EMorvRegPathType kind, bool flag, unsigned index) {
  std::vector<char> buf(1024, '\0');
  unsigned long size = buf.size();
  int rc = MorvRegReadPath(buf.data(), size, kind, flag, index);
  if (rc == eMorvRegPathShortBuffer && size > buf.size()) {
    buf.assign(size, '\0');
    rc = MorvRegReadPath(buf.data(), size, kind, flag, index);
  }
  if (rc != eMorvRegPathOk || size == 0 || size > buf.size()) {
    path.clear();
    return false;
  }
  path.assign(buf.data(), size - 1);
  return true;
}

bool ReadRegPath(std::filesystem::path& path, EMorvRegPathType kind, unsigned index) {
  std::string text;
  bool ok = ReadRegPath(text, kind, true, index);
  // After a failure text is empty, so path is emptied as well.
  path = text;
  return ok;
}

}  // namespace MorvReg
