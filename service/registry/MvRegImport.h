// Importer of ".reg" files in the registry-editor export format (8-bit text, or UTF-16LE with
// byte-order mark): reads a whole file, splits it into logical entries, parses key headers and
// value lines into keys with their values, and hands each value to a callback. The daemon
// imports the RegFiles folder of its target directory at start-up (MvRegImportDaemon.cpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ams/registry/MvRegistry.h"

namespace reg_file_import {

// The whole file text, the read position and the number of bytes left.
class file_buffer {
 public:
  file_buffer(std::vector<char> text);
  virtual ~file_buffer() = default;
  const char* position() const { return text_.data() + pos_; }
  size_t left() const { return left_; }
  void advance(size_t n) {
    pos_ += n;
    left_ -= n;
  }

 private:
  std::vector<char> text_;
  size_t pos_ = 0;
  size_t left_ = 0;
};

class reg_value {
 public:
  reg_value(std::string name, uint32_t type, std::vector<uint8_t> data);
  virtual ~reg_value() = default;
  virtual size_t get_size() const { return data_.size(); }
  virtual const char* get_name() const { return name_.c_str(); }
  virtual size_t get_name_length() const { return name_.size(); }
  virtual uint32_t get_type() const { return type_; }
  virtual const char* get_type_name() const { return name_.c_str(); }
  // Never null, also for an empty value.
  virtual const uint8_t* get_value() const { return data_.empty() ? &empty_ : data_.data(); }

 private:
  std::string name_;
  std::vector<uint8_t> data_;
  uint32_t type_;
  static constexpr uint8_t empty_ = 0;
};

class reg_key {
 public:
  reg_key(std::string root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}
  virtual ~reg_key() = default;
  virtual size_t size() const;

  std::vector<std::unique_ptr<reg_value>> values;
  size_t position = 0;
  const std::string& root() const { return root_; }
  const std::string& path() const { return path_; }

 private:
  std::string root_;
  std::string path_;
};

class reg_file : public file_buffer {
 public:
  using file_buffer::file_buffer;
  std::vector<std::unique_ptr<reg_key>> keys;
  size_t current = 0;
};

// One logical entry: a growable buffer that starts at 4096 bytes.
class file_entry_buffer {
 public:
  file_entry_buffer() { text.reserve(4096); }
  virtual ~file_entry_buffer() = default;
  std::string text;
};

// The record handed to the import callback; its texts and data point into the parsed file.
struct reg_value_data {
  const char* root;
  const char* key_path;
  const char* value_name;
  const void* data;
  uint64_t size;
  uint32_t type;
};

// Next ".reg" entry name of `dir` (sorted by name); `first` starts a new listing. Null at the end.
const char* enum_reg_file_names(const char* dir, bool first);
// 0 with `file` set, -1 not loadable, -2 not parsable.
int load_parse_reg_file(const char* path, reg_file*& file);
reg_file* load_reg_file(const char* path);
// 0, or -4 (identification line), -5 (first key), -6 (keys and values).
int parse_reg_file(reg_file* file);
void unload_reg_file(reg_file* file);
// A new record for the next value in file order (delete it after use), or null after the last.
reg_value_data* enum_reg_values(reg_file* file, bool restart);
HKEY get_hkey_for_root_key(std::string path);

typedef void (*log_output_fn)(const char* text, size_t length);
log_output_fn set_log_output(log_output_fn fn);
bool enable_verbose_logging(bool on);
void log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void verbose_log(const char* format, ...) __attribute__((format(printf, 1, 2)));
void verbose_print_keys(reg_file* file);

int import_reg_files_from_directory(const char* dir, int (*fn)(const reg_value_data*, void*),
                                    void* context);

}  // namespace reg_file_import

// The daemon's callback: writes one value through the registry API and flushes it.
int SetRegValue(const reg_file_import::reg_value_data* value, void* context);
// Imports the ".reg" files of the target directory's RegFiles folder; 0 or the import's result.
int ImportAdditionalRegFiles();
