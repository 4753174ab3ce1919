// Feeds arbitrary bytes to message formatting: a message text, one argument format and a packed
// argument block taken from the input. The block is copied into a heap buffer of exactly its
// size, so any read past it is caught; every argument is formatted in both syntaxes.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <pugixml.hpp>
#include <string>
#include <vector>

#include "eventlogger/texts/MvXmlFormatter.h"

using namespace MvEventLoggerCommon;
using namespace MvEventArgDeserialization;

namespace {

std::string Take(const uint8_t*& p, size_t& n) {
  if (n == 0) return {};
  size_t len = std::min<size_t>(p[0], n - 1);
  std::string s(reinterpret_cast<const char*>(p + 1), len);
  p += 1 + len;
  n -= 1 + len;
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static MvEventLoggerUm::MvXmlFormatter* fmt = [] {
    auto* f = new MvEventLoggerUm::MvXmlFormatter(MvEventLoggerUm::MvFormatterFolders{});
    f->MvAddRef();
    return f;
  }();
  const uint8_t* p = data;
  size_t n = size;
  std::string message = Take(p, n);
  std::string format = Take(p, n);
  if (n < 20) return 0;
  MvEventArguments a;
  std::memcpy(&a, p, 20);
  std::vector<uint8_t> block(p + 20, p + n);
  pugi::xml_document doc;
  pugi::xml_node ev = doc.append_child("Event");
  ev.append_child("Id").text().set(1);
  pugi::xml_node pf = ev.append_child("ParaFormat");
  pf.append_attribute("ParaNo").set_value(1);
  pf.text().set(format.c_str());
  MvEventKey key{{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}, 1, 0};
  auto list = DeserializeEventArguments(fmt, key, a, block.data(), block.size());
  for (const auto& arg : list) {
    arg->GetString(1033, format, PrintfStyle);
    arg->GetString(1031, format, DotNetStyle);
  }
  MvXmlFormatterBase& base = *fmt;
  base.FormatMessageString(key, message, ev, list, 1033, false);
  fmt->GetMessageString(key, a, block.data(), block.size(), 0);
  return 0;
}
