// Document operations of the runtime-added init commands (see InitCmdEdit.h). Commands of the
// "InitCmds" element are kept in the order of their init numbers; a command whose key has no
// number has no place in that order and is passed over.
#include "service/boot/InitCmdEdit.h"

#include <fcntl.h>
#include <strings.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/OsUserSysCall.h"
#include "service/boot/SysXmlWriters.h"

namespace {

// A missing "MvBootProject" or "InitCmds" gives a null node. Its children are null too, so a loop
// over them simply does not run; a caller tests the node only where it has to report a result.
pugi::xml_node FindInitCmds(pugi::xml_document& doc) {
  return doc.child("MvBootProject").child("InitCmds");
}

// Only the first character decides, so "true", "Yes" and "1" all count. A missing attribute reads
// as an empty text, whose NUL matches none of them, and the command then counts as not added at
// run time.
bool IsRuntimeAdded(pugi::xml_node cmd) {
  const char* v = cmd.attribute("runtimeadded").value();
  return v[0] == 'T' || v[0] == 't' || v[0] == 'Y' || v[0] == 'y' || v[0] == '1';
}

// write may take only part of the text, so each round goes on behind the bytes already written. An
// interrupted call is repeated; a result of 0 counts as a failure, since the loop could otherwise
// spin forever.
bool WriteAll(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t n = OsSys::write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

struct StringWriter : pugi::xml_writer {
  std::string text;
  void write(const void* data, size_t size) override {
    text.append(static_cast<const char*>(data), size);
  }
};

void FillInitCmd(pugi::xml_node cmd, const std::string& key, const _AdsAddInitCommand* r) {
  XmlAddTextAttribute(cmd, "runtimeadded", "true");
  XmlAddTextNode(cmd, "key", key.c_str());
  XmlAddLongNode(cmd, "port", r->nPort);
  if (r->netId.IsValid()) {
    char id[32];
    r->netId.Id2String(id, sizeof(id));
    XmlAddTextNode(cmd, "netId", id);
  }
  // Groups and offsets at or above 0x80000000 are written as negative decimals; the reader
  // takes the sign and gives back the same 32 bits.
  XmlAddLongNode(cmd, "iGrp", static_cast<int32_t>(r->nIndexGroup));
  XmlAddLongNode(cmd, "iOffs", static_cast<int32_t>(r->nIndexOffset));
  XmlAddHexBinNode(cmd, "data", r->Data(), r->cbData);
  XmlAddTextNode(cmd, "message", r->Message());
  if (r->nTimeout != 0) XmlAddLongNode(cmd, "timeout", static_cast<long>(r->nTimeout));
}

}  // namespace

bool InitCmdRecordLengthValid(const void* data, uint32_t length) {
  if (!data || length < sizeof(_AdsAddInitCommand)) return false;
  _AdsAddInitCommand head;
  std::memcpy(&head, data, sizeof(head));
  // The 42 is the 40-byte head plus the two NULs that cbName and cbMessage leave out: a name of 3,
  // an empty message and 4 data bytes need exactly 49 bytes.
  return length == 42u + head.cbName + head.cbMessage + head.cbData;
}

// Reads at offsets taken from the record itself, so InitCmdRecordLengthValid must have accepted
// the record first. With a name of 3 and a message of 5 bytes the NULs are expected at offsets 43
// and 49.
bool InitCmdRecordTextsValid(const void* data) {
  _AdsAddInitCommand head;
  std::memcpy(&head, data, sizeof(head));
  const auto* bytes = static_cast<const uint8_t*>(data);
  return bytes[40 + head.cbName] == 0 && bytes[41 + head.cbName + head.cbMessage] == 0;
}

bool InitCmdKeyNumber(const char* key, int32_t& number) {
  if (!key || strncasecmp(key, "Init", 4) != 0) return false;
  const char* p = key + 4;
  while (*p == ' ' || *p == '\t' || *p == '\n' || *p == '\r' || *p == '\f' || *p == '\v') ++p;
  const char* d = p;
  if (*d == '+' || *d == '-') ++d;
  // Without this test strtol would give 0 for a key such as "Init\Foo", and the key would pass as
  // number 0.
  if (*d < '0' || *d > '9') return false;
  errno = 0;
  char* end = nullptr;
  long v = std::strtol(p, &end, 10);
  // Where long has 64 bits, strtol reports no range error for a number that is merely too big for
  // 32 bits, so "Init3000000000" is refused by the comparison with INT32_MAX.
  if (errno == ERANGE || v < INT32_MIN || v > INT32_MAX) return false;
  number = static_cast<int32_t>(v);
  return true;
}

uint32_t AddOrReplaceInitCmdToCC(pugi::xml_document& doc, const _AdsAddInitCommand* record) {
  const auto n = static_cast<int32_t>(record->nInitNo);
  std::string key = "Init" + std::to_string(n) + "\\" + record->Name();
  pugi::xml_node cmds = FindInitCmds(doc);
  if (!cmds) return kInitCmdFail;
  pugi::xml_node added;
  for (pugi::xml_node cmd = cmds.child("InitCmd"); cmd; cmd = cmd.next_sibling("InitCmd")) {
    int32_t t = 0;
    const char* k = cmd.child("key").text().get();
    // Commands with a lower number are passed. With 10, 20 and 30 present, a new 20 of another
    // name also passes the old 20 and is placed at 30, behind the commands of its own number.
    if (!InitCmdKeyNumber(k, t) || t < n) continue;
    if (t > n) {
      added = XmlInsertNode(cmds, "InitCmd", cmd);
      break;
    }
    if (strcasecmp(k, key.c_str()) == 0) {
      added = XmlInsertNode(cmds, "InitCmd", cmd);
      // The old command marks the place of the new one, so it may go only after the insertion.
      cmds.remove_child(cmd);
      break;
    }
  }
  // Reached with nothing added when no higher number and no equal key was met; the command then
  // becomes the last one.
  if (!added) added = cmds.append_child("InitCmd");
  if (!added) return kInitCmdFail;
  FillInitCmd(added, key, record);
  return 0;
}

uint32_t RemoveInitCmdFromCC(pugi::xml_document& doc, const _AdsAddInitCommand* record) {
  const auto n = static_cast<int32_t>(record->nInitNo);
  pugi::xml_node cmds = FindInitCmds(doc);
  if (!cmds) return kInitCmdNotFound;
  // Every command is looked at: a file written by hand need not be in order.
  for (pugi::xml_node cmd = cmds.child("InitCmd"); cmd; cmd = cmd.next_sibling("InitCmd")) {
    int32_t t = 0;
    const char* k = cmd.child("key").text().get();
    if (!InitCmdKeyNumber(k, t) || t != n) continue;
    const char* slash = std::strchr(k, '\\');
    // The name is what follows the first backslash, compared without regard to case; a key without
    // a backslash has no name to match.
    if (!slash || strcasecmp(slash + 1, record->Name()) != 0) continue;
    if (!IsRuntimeAdded(cmd)) continue;
    cmds.remove_child(cmd);
    return 0;
  }
  return kInitCmdNotFound;
}

uint32_t RemoveAllAddedInitCmdFromCC(pugi::xml_document& doc) {
  pugi::xml_node cmds = FindInitCmds(doc);
  for (pugi::xml_node cmd = cmds.child("InitCmd"); cmd;) {
    // The successor is fetched first because a removed node can no longer lead to it.
    pugi::xml_node next = cmd.next_sibling("InitCmd");
    if (IsRuntimeAdded(cmd)) cmds.remove_child(cmd);
    cmd = next;
  }
  return 0;
}

bool SaveXmlDocumentAtomic(const pugi::xml_document& doc, const std::filesystem::path& file) {
  StringWriter w;
  doc.save(w, "\t", pugi::format_indent | pugi::format_skip_control_chars, pugi::encoding_auto);
  std::string tmp = file.string() + ".tmp";
  int fd = OsSys::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // The data must be on the disk before the rename; otherwise a power failure could leave the
  // final name on a file with incomplete contents.
  bool ok = WriteAll(fd, w.text) && OsSys::fsync(fd) == 0;
  if (OsSys::close(fd) != 0) ok = false;
  if (ok && OsSys::rename(tmp.c_str(), file.c_str()) != 0) ok = false;
  if (!ok) {
    OsSys::unlink(tmp.c_str());
    return false;
  }
  std::string dir = file.parent_path().string();
  int dfd = OsSys::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    // The file is in place; a directory that takes no fsync (some file systems refuse one)
    // leaves the new name to the system's next write-back.
    (void)OsSys::fsync(dfd);
    OsSys::close(dfd);
  }
  return true;
}
