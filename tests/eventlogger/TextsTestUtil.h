// A copy of the fixture tree of message, location and translation files in a temporary folder,
// a formatter over it, and a builder of packed argument blocks.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "eventlogger/texts/MvXmlFormatter.h"

namespace MvTest {

inline _GUID Guid(uint32_t d1, uint16_t d2 = 0, uint8_t last = 1) {
  _GUID g{d1, d2, 0, {0, 0, 0, 0, 0, 0, 0, last}};
  return g;
}

class TextsTree : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/mvtexts-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root = tmpl;
    // By the source tree, not __FILE__: a compiler cache with a base directory makes that relative.
    std::filesystem::path src =
        std::filesystem::path(MV_SOURCE_DIR) / "tests" / "eventlogger" / "data" / "texts";
    std::filesystem::copy(src, root, std::filesystem::copy_options::recursive);
  }
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(root, ec);
  }
  MvEventLoggerUm::MvFormatterFolders Folders(bool withResource = true) const {
    MvEventLoggerUm::MvFormatterFolders f;
    f.haveResource = withResource;
    f.resource = root + "/resource";
    f.haveBootProject = true;
    f.bootProject = root + "/boot/";
    f.target = root + "/target";
    f.eventMessages = root + "/target/EventMessages/";
    return f;
  }
  std::string root;
};

// A packed argument block behind a small header, as an event record carries it.
struct ArgBlock {
  std::vector<uint16_t> codes;
  std::vector<uint8_t> data;
  template <class T>
  ArgBlock& Add(uint16_t code, T v) {
    codes.push_back(code);
    const auto* p = reinterpret_cast<const uint8_t*>(&v);
    data.insert(data.end(), p, p + sizeof(T));
    return *this;
  }
  ArgBlock& Raw(uint16_t code, const std::vector<uint8_t>& bytes) {
    codes.push_back(code);
    data.insert(data.end(), bytes.begin(), bytes.end());
    return *this;
  }
  ArgBlock& Str(uint16_t code, const std::string& s) {
    codes.push_back(code);
    data.insert(data.end(), s.begin(), s.end());
    data.push_back(0);
    return *this;
  }
  // The record bytes: the codes from offset 0, the data right behind them. `cut` bytes are
  // dropped from the end of the data (and of the record), `count` overrides the argument count.
  std::vector<uint8_t> Build(MvEventArguments& a, size_t cut = 0, int count = -1) const {
    std::vector<uint8_t> rec(codes.size() * 2);
    if (!codes.empty()) std::memcpy(rec.data(), codes.data(), rec.size());
    rec.insert(rec.end(), data.begin(), data.end() - static_cast<long>(cut));
    a.count = count < 0 ? static_cast<uint32_t>(codes.size()) : static_cast<uint32_t>(count);
    a.typesOffset = 0;
    a.typesLength = static_cast<uint32_t>(codes.size() * 2);
    a.dataOffset = a.typesLength;
    a.dataLength = static_cast<uint32_t>(data.size() - cut);
    return rec;
  }
};

}  // namespace MvTest
