// The ".reg" file importer (see MvRegImport.h): loading and encoding, logical entries, key
// headers, value lines (strings with the editor's escapes, dword:, hex:), value enumeration and
// the directory import.
#include "service/registry/MvRegImport.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "platform/OsUserSysCall.h"

namespace reg_file_import {

namespace {

// Turns registry-editor text into keys with values and feeds them one at a time to a callback. The
// directory import walks the sorted names; it loads and parses each file completely before the
// first callback for it, so a file with a syntax error delivers none of its values, though earlier
// files have already been delivered. Physical lines are joined into entries, an entry is a header
// or a value, and a value goes to the key of the last header. The log sink, the verbose switch and
// the name listing are shared by the whole process.
const char kId[] = "Windows Registry Editor Version 5.00";

// Atomic, so the sink can be exchanged while another thread logs; with no sink set, messages are
// dropped.
std::atomic<log_output_fn> gOutput{nullptr};
std::atomic<bool> gVerbose{false};

void VLog(const char* format, va_list ap) {
  log_output_fn out = gOutput.load();
  if (!out) return;
  char text[1024];
  int n = vsnprintf(text, sizeof(text), format, ap);
  if (n < 0) return;
  // vsnprintf returns the length the full text needs, not what it stored: for 2000 wanted
  // characters the buffer holds 1023 and its NUL, so strlen gives the length passed on and the
  // note follows.
  size_t len = static_cast<size_t>(n) < sizeof(text) ? static_cast<size_t>(n) : sizeof(text);
  out(text, std::min(len, strlen(text)));
  if (static_cast<size_t>(n) >= sizeof(text)) {
    char note[128];
    int m = snprintf(note, sizeof(note), "Previous message truncated to %zu characters.\n",
                     sizeof(text));
    if (m > 0) out(note, static_cast<size_t>(m));
  }
}

// Writes one code point in one to four bytes; 0x20AC takes the three-byte branch and becomes E2 82
// AC.
void AppendUtf8(std::vector<char>& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

// UTF-16LE (after the byte-order mark) to UTF-8, which is what the registry stores.
std::vector<char> FromUtf16(const std::vector<char>& raw, size_t size) {
  std::vector<char> out;
  out.reserve(size / 2 + 1);
  auto unit = [&](size_t i) {
    return static_cast<uint32_t>(static_cast<uint8_t>(raw[i])) |
           (static_cast<uint32_t>(static_cast<uint8_t>(raw[i + 1])) << 8);
  };
  // Starts behind the two bytes of the byte-order mark; an odd last byte is left out because a
  // unit needs two.
  for (size_t i = 2; i + 1 < size; i += 2) {
    uint32_t u = unit(i);
    if (u >= 0xD800 && u < 0xDC00 && i + 3 < size && unit(i + 2) >= 0xDC00 &&
        unit(i + 2) < 0xE000) {
      // A surrogate pair becomes one code point and uses up two units: D83D DE00 gives 0x10000 +
      // (0x3D << 10) + 0x200 = 0x1F600.
      u = 0x10000 + ((u - 0xD800) << 10) + (unit(i + 2) - 0xDC00);
      i += 2;
    } else if (u >= 0xD800 && u < 0xE000) {
      // Half a pair has no valid UTF-8 form, so the replacement character takes its place.
      u = 0xFFFD;
    }
    if (u == 0) break;
    AppendUtf8(out, u);
  }
  out.push_back('\0');
  return out;
}

// Cuts a line at its comment: a ";" outside a quoted string (the editor's escapes \\ and \"
// inside quotes do not end the string).
void CutComment(std::string& line) {
  bool quoted = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // Steps over the escaped character, so the quote in \" does not toggle the state and a ";"
    // after it stays text.
    if (quoted && c == '\\' && i + 1 < line.size()) {
      ++i;
    } else if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      line.resize(i);
      return;
    }
  }
}

// Reads one physical line: up to CR or LF, with the run of CR and LF after it; leading blanks
// stripped, comment cut.
bool ReadLine(reg_file* f, std::string& line) {
  // A remainder of one or two bytes counts as the end of the text.
  if (f->left() < 3) return false;
  const char* p = f->position();
  size_t n = 0, left = f->left();
  while (n < left && p[n] != '\r' && p[n] != '\n' && p[n] != '\0') ++n;
  size_t skip = n;
  while (skip < left && (p[skip] == '\r' || p[skip] == '\n')) ++skip;
  if (skip == n && skip < left) skip = left;  // an embedded NUL ends the text
  size_t b = 0;
  while (b < n && (p[b] == ' ' || p[b] == '\t')) ++b;
  // Only leading blanks go; blanks before a cut comment stay at the end, which ParseDword and
  // ParseHex accept.
  line.assign(p + b, n - b);
  f->advance(skip);
  CutComment(line);
  return true;
}

// One logical entry, joined over lines that end in "\".
bool ReadEntry(reg_file* f, file_entry_buffer& e) {
  std::string line;
  for (;;) {
    // Empty and comment-only lines are skipped here, so a delivered entry has at least one
    // character before joining starts.
    if (!ReadLine(f, line)) return false;
    if (!line.empty()) break;
  }
  e.text = line;
  // The backslash is dropped and the next line added without its leading blanks: "hex:01,\" and "
  // 02" give "hex:01,02". The comment is cut before this test, so a continued line may carry one.
  // If the text ends while a continuation is due, the entry is not delivered.
  while (!e.text.empty() && e.text.back() == '\\') {
    if (!ReadLine(f, line)) return false;
    e.text.pop_back();
    e.text += line;
  }
  return true;
}

// Reads a quoted text starting after its opening quote; \\ and \" are the escapes.
bool ReadQuoted(const std::string& s, size_t& i, std::string& out) {
  // On success i stands behind the closing quote, where ParseValue looks for "=". A backslash
  // before any other character is kept as it is; false means the closing quote never came.
  out.clear();
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\\' && i + 1 < s.size() && (s[i + 1] == '\\' || s[i + 1] == '"')) {
      out += s[++i];
    } else if (c == '"') {
      ++i;
      return true;
    } else {
      out += c;
    }
  }
  return false;
}

// Takes one to eight hexadecimal digits, so the 32-bit result cannot overflow. "1F" gives 1 * 16 +
// 15 = 31, stored as four bytes in the machine's own byte order.
bool ParseDword(const char* p, std::vector<uint8_t>& data) {
  if (*p == '\0' || *p == '\n' || *p == ' ') {
    log("no characters read for hexadecimal number.\n");
    return false;
  }
  uint32_t v = 0;
  int digits = 0;
  for (; *p && *p != '\n' && *p != ' '; ++p) {
    if (!isxdigit(static_cast<unsigned char>(*p))) {
      log("unknown character in hexadecimal number.\n");
      return false;
    }
    if (++digits > 8) {
      log("to much hexadecimal digits.\n");
      return false;
    }
    v = v * 16 + static_cast<uint32_t>(isdigit(static_cast<unsigned char>(*p))
                                           ? *p - '0'
                                           : (tolower(static_cast<unsigned char>(*p)) - 'a' + 10));
  }
  // After the number only blanks may follow, such as those left in front of a cut comment.
  for (; *p; ++p)
    if (*p != ' ') {
      log("unknown character near end of line.\n");
      return false;
    }
  data.resize(4);
  memcpy(data.data(), &v, 4);
  return true;
}

// Tokens are separated by any mix of blanks and commas, and each is one byte of one or two digits:
// "1, ff" gives 01 FF. No token at all is valid and yields an empty value.
bool ParseHex(const char* p, std::vector<uint8_t>& data) {
  bool first = true;
  while (*p) {
    while (*p == ' ' || *p == ',') ++p;
    if (!*p) break;
    const char* start = p;
    while (*p && *p != ' ' && *p != ',') ++p;
    std::string tok(start, p);
    // A token that starts with a sign is an error in first place but skipped later, for instance a
    // stray backslash between bytes.
    if (!isalnum(static_cast<unsigned char>(tok[0]))) {
      if (first) return false;
      first = false;
      continue;
    }
    first = false;
    if (tok.size() > 2 || !isxdigit(static_cast<unsigned char>(tok[0])) ||
        (tok.size() == 2 && !isxdigit(static_cast<unsigned char>(tok[1]))))
      return false;
    data.push_back(static_cast<uint8_t>(strtoul(tok.c_str(), nullptr, 16)));
  }
  return true;
}

// A value line: "name"=data.
bool ParseValue(const std::string& s, std::unique_ptr<reg_value>& value) {
  // Index 0 is the opening quote that parse_reg_file has already tested, so the name starts at 1.
  size_t i = 1;
  std::string name;
  if (!ReadQuoted(s, i, name) || i >= s.size() || s[i] != '=') {
    log("Parsing error, invalid entry line!\n");
    return false;
  }
  ++i;
  std::vector<uint8_t> data;
  uint32_t type;
  if (i < s.size() && s[i] == '"') {
    std::string text;
    ++i;
    if (!ReadQuoted(s, i, text)) {
      log("Parsing error, invalid entry line!\n");
      return false;
    }
    type = REG_SZ;
    data.assign(text.begin(), text.end());
    // The NUL is part of the stored data, so "ab" has size 3; verbose_print_keys relies on it to
    // print the text.
    data.push_back(0);
  } else if (s.compare(i, 6, "dword:") == 0) {
    if (!ParseDword(s.c_str() + i + 6, data)) return false;
    type = REG_DWORD;
  } else if (s.compare(i, 4, "hex:") == 0) {
    if (!ParseHex(s.c_str() + i + 4, data)) {
      log("Parsing error, invalid entry line!\n");
      return false;
    }
    type = REG_BINARY;
  } else {
    // Data with neither quotes nor a known prefix is taken as a string up to the next quote, "="
    // or line end; it must not be empty.
    size_t end = s.find_first_of("\"=\r\n", i);
    std::string text = s.substr(i, end == std::string::npos ? std::string::npos : end - i);
    if (text.empty()) {
      log("Parsing error, invalid entry line!\n");
      return false;
    }
    type = REG_SZ;
    data.assign(text.begin(), text.end());
    data.push_back(0);
  }
  value = std::make_unique<reg_value>(name, type, std::move(data));
  return true;
}

// Splits "[HKEY_LOCAL_MACHINE\Software\WOW6432Node\X]" into the root "HKEY_LOCAL_MACHINE" and the
// path "Software\X". The last "]" closes the header, so a key name may contain one. Without a
// backslash the whole text serves as both root and path.
bool ParseHeader(const std::string& s, std::unique_ptr<reg_key>& key) {
  size_t close = s.rfind(']');
  if (close == std::string::npos || close < 1) return false;
  std::string path = s.substr(1, close - 1);
  size_t wow = path.find("\\WOW6432Node");
  if (wow != std::string::npos) path.erase(wow, strlen("\\WOW6432Node"));
  size_t slash = path.find('\\');
  if (slash == std::string::npos)
    key = std::make_unique<reg_key>(path, path);
  else
    key = std::make_unique<reg_key>(path.substr(0, slash), path.substr(slash + 1));
  return true;
}

// One listing for the whole process: a new start discards the one in progress, so two imports must
// not interleave.
struct Listing {
  std::mutex mutex;  // guards names and next
  std::vector<std::string> names;
  size_t next = 0;
} gListing;

}  // namespace

// The text always ends in a NUL that left_ does not count, so position() stays readable when
// nothing is left.
file_buffer::file_buffer(std::vector<char> text) : text_(std::move(text)) {
  if (text_.empty() || text_.back() != '\0') text_.push_back('\0');
  left_ = text_.size() - 1;
}

reg_value::reg_value(std::string name, uint32_t type, std::vector<uint8_t> data)
    : name_(std::move(name)), data_(std::move(data)), type_(type) {}

// Adds up the data bytes of the values; names are not included.
size_t reg_key::size() const {
  size_t n = 0;
  for (const auto& v : values) n += v->get_size();
  return n;
}

// Hands back the previous sink, so a caller can restore it later.
log_output_fn set_log_output(log_output_fn fn) { return gOutput.exchange(fn); }
bool enable_verbose_logging(bool on) { return gVerbose.exchange(on); }

void log(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  VLog(format, ap);
  va_end(ap);
}

void verbose_log(const char* format, ...) {
  if (!gVerbose.load()) return;
  va_list ap;
  va_start(ap, format);
  VLog(format, ap);
  va_end(ap);
}

// The returned pointer belongs to the listing and holds until a new start or the end of the
// listing clears it, so copy the name before going on.
const char* enum_reg_file_names(const char* dir, bool first) {
  std::lock_guard<std::mutex> lock(gListing.mutex);
  if (first) {
    gListing.names.clear();
    gListing.next = 0;
    DIR* d = dir ? OsSys::opendir(dir) : nullptr;
    if (!d) return nullptr;
    while (dirent* e = readdir(d)) {
      const char* dot = strrchr(e->d_name, '.');
      // The comparison is case-sensitive and looks at the last dot: "a.b.reg" is listed, "a.REG"
      // is not.
      if (!dot || strcmp(dot, ".reg") != 0) continue;
      struct stat st;
      std::string full = std::string(dir) + "/" + e->d_name;
      if (OsSys::stat(full.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
      gListing.names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(gListing.names.begin(), gListing.names.end());
  }
  // Reaching the end also empties the listing, which is how an import that stops early releases
  // the names.
  if (gListing.next >= gListing.names.size()) {
    gListing.names.clear();
    gListing.next = 0;
    return nullptr;
  }
  return gListing.names[gListing.next++].c_str();
}

reg_file* load_reg_file(const char* path) {
  verbose_log("\n\nLoading reg file %s. \n", path);
  FILE* f = OsSys::fopen(path, "rb");
  if (!f) {
    log("MvRegImport: Error opening file %s.\n", path);
    return nullptr;
  }
  long size = -1;
  if (fseek(f, 0, SEEK_END) == 0) size = ftell(f);
  if (size < 0 || fseek(f, 0, SEEK_SET) != 0) {
    log("MvRegImport: Error, unable to get size of file %s.\n", path);
    fclose(f);
    return nullptr;
  }
  std::vector<char> raw;
  try {
    // The extra zero byte ends the text for file_buffer, which then adds none of its own.
    raw.assign(static_cast<size_t>(size) + 1, '\0');
  } catch (const std::exception&) {
    log("MvRegImport: Error, not enough memory (%llu bytes) for file %s.\n",
        static_cast<unsigned long long>(size) + 1, path);
    fclose(f);
    return nullptr;
  }
  size_t got = OsSys::fread(raw.data(), 1, static_cast<size_t>(size), f);
  fclose(f);
  if (got != static_cast<size_t>(size)) {
    log("MvRegImport: Error, size read (%llu) not equal size expected (%llu) for file %s.\n",
        static_cast<unsigned long long>(got), static_cast<unsigned long long>(size), path);
    return nullptr;
  }
  const auto* b = reinterpret_cast<const unsigned char*>(raw.data());
  // A printable first byte means 8-bit text, which is taken over without conversion. The caller
  // owns the returned file and releases it with unload_reg_file.
  if (size >= 1 && isprint(b[0])) return new reg_file(std::move(raw));
  // UTF-16LE is accepted only when the mark is followed by "W", the first letter of the
  // identification line.
  if (size >= 4 && b[0] == 0xFF && b[1] == 0xFE && b[2] == 0x57 && b[3] == 0x00)
    return new reg_file(FromUtf16(raw, static_cast<size_t>(size)));
  log("MvRegImport: Error invalid file encoding in file %s.\n", path);
  return nullptr;
}

int parse_reg_file(reg_file* f) {
  file_entry_buffer e;
  if (!ReadEntry(f, e) || e.text.compare(0, strlen(kId), kId) != 0) return -4;
  if (!ReadEntry(f, e) || e.text[0] != '[') return -5;
  std::unique_ptr<reg_key> key;
  if (!ParseHeader(e.text, key)) return -5;
  // True while the current key has no value yet; a file whose last key is still empty is rejected
  // at the end.
  bool afterHeader = true;
  while (ReadEntry(f, e)) {
    if (e.text[0] == '[') {
      // The finished key is stored before its successor is parsed, because ParseHeader replaces
      // key.
      f->keys.push_back(std::move(key));
      if (!ParseHeader(e.text, key)) {
        log("Parsing error, invalid entry line!\n");
        return -6;
      }
      afterHeader = true;
    } else if (e.text[0] == '"') {
      std::unique_ptr<reg_value> v;
      if (!ParseValue(e.text, v)) return -6;
      key->values.push_back(std::move(v));
      afterHeader = false;
    } else if (afterHeader) {
      log("Parsing error, invalid entry line!\n");
      return -6;
    }
  }
  // The last key has no following header to store it, so it is stored here.
  f->keys.push_back(std::move(key));
  if (afterHeader) {
    log("Parsing error, invalid entry line!\n");
    return -6;
  }
  return 0;
}

void unload_reg_file(reg_file* f) { delete f; }

// On failure the file is released and the pointer is null, so the caller unloads only after a 0.
int load_parse_reg_file(const char* path, reg_file*& file) {
  file = load_reg_file(path);
  if (!file) return -1;
  int rc = parse_reg_file(file);
  if (rc == 0) {
    verbose_print_keys(file);
    return 0;
  }
  switch (rc) {
    case -4: log("MvRegImport: Error %d, invalid windows registry file id.\n", rc); break;
    case -5: log("MvRegImport: Error %d locating first registry key.\n", rc); break;
    default: log("MvRegImport: Error %d parsing registry keys.\n", rc); break;
  }
  unload_reg_file(file);
  file = nullptr;
  return -2;
}

// Keys without values are passed over. The position lives in the file and its keys, so one file
// supports one enumeration at a time; restart resets all of them.
reg_value_data* enum_reg_values(reg_file* f, bool restart) {
  if (!f) return nullptr;
  if (restart) {
    f->current = 0;
    for (auto& k : f->keys) k->position = 0;
  }
  while (f->current < f->keys.size()) {
    reg_key& k = *f->keys[f->current];
    if (k.position < k.values.size()) {
      const reg_value& v = *k.values[k.position++];
      // Only the record is new; its pointers belong to the file and must not be used after
      // unload_reg_file.
      return new reg_value_data{k.root().c_str(), k.path().c_str(), v.get_name(),
                                v.get_value(),    v.get_size(),     v.get_type()};
    }
    ++f->current;
  }
  return nullptr;
}

// Looks only at the text before the first backslash and knows the long names of three roots; for
// any other it returns null.
HKEY get_hkey_for_root_key(std::string path) {
  std::string root = path.substr(0, path.find('\\'));
  if (root == "HKEY_LOCAL_MACHINE") return HKEY_LOCAL_MACHINE;
  if (root == "HKEY_CURRENT_USER") return HKEY_CURRENT_USER;
  if (root == "HKEY_CLASSES_ROOT") return HKEY_CLASSES_ROOT;
  return nullptr;
}

void verbose_print_keys(reg_file* f) {
  if (!f || !gVerbose.load()) return;
  for (const auto& k : f->keys) {
    verbose_log("%s \n", k->path().c_str());
    for (const auto& v : k->values) {
      verbose_log("value name: %s ", v->get_name());
      const uint8_t* d = v->get_value();
      switch (v->get_type()) {
        case REG_SZ:
          verbose_log("value type: %s value: %s \n", "SZ", reinterpret_cast<const char*>(d));
          break;
        case REG_DWORD: {
          uint32_t x;
          // ParseDword has made the data exactly four bytes long, so this copy stays inside it.
          memcpy(&x, d, 4);
          verbose_log("value type: %s value: %u \n", "DW", x);
          break;
        }
        default:
          if (v->get_size() == 0) {
            verbose_log("value type: %s value: ", "BIN");
          } else {
            verbose_log("value type: %s value: %02x ", "BIN", d[0]);
            for (size_t i = 1; i < v->get_size(); ++i) verbose_log("%02x ", d[i]);
          }
          verbose_log("\n");
          break;
      }
    }
  }
}

int import_reg_files_from_directory(const char* dir, int (*fn)(const reg_value_data*, void*),
                                    void* context) {
  for (const char* name = enum_reg_file_names(dir, true); name;
       name = enum_reg_file_names(dir, false)) {
    // No separator is added, so dir must end in "/".
    std::string path = std::string(dir) + name;
    reg_file* f = nullptr;
    int rc = load_parse_reg_file(path.c_str(), f);
    if (rc < 0) {
      // Runs the listing to its end so that its names are released before the early return.
      while (enum_reg_file_names(dir, false)) {
      }
      return rc;
    }
    // A file without values to deliver counts as success; a non-zero callback result stops the
    // whole import and is returned.
    rc = 0;
    for (reg_value_data* v = enum_reg_values(f, true); v; v = enum_reg_values(f, false)) {
      rc = fn ? fn(v, context) : 0;
      delete v;
      if (rc != 0) break;
    }
    unload_reg_file(f);
    if (rc != 0) {
      while (enum_reg_file_names(dir, false)) {
      }
      return rc;
    }
  }
  return 0;
}

}  // namespace reg_file_import
