// Reads arbitrary boot configuration documents: the value readers on every element and
// attribute, the real-time parameters, and the ADS records of every init command's object
// description, as a start would from a file that an engineering tool or a peer wrote.
#include <cstdint>
#include <pugixml.hpp>

#include "service/boot/SysBootConfig.h"
#include "service/boot/SysInitCmdRecords.h"
#include "service/boot/SysXmlValues.h"

namespace {

volatile uint64_t g_sink;
uint64_t g_sum;

void Walk(pugi::xml_node n, int depth) {
  if (depth > 64) return;
  for (pugi::xml_node c : n.children()) {
    unsigned long v64 = 0;
    unsigned int v32 = 0;
    g_sum += static_cast<uint64_t>(XmlGetLong(c)) + XmlGet64BitValue(c, v64) +
             XmlGet32BitValue(c, v32) + XmlGetBool(c);
    for (pugi::xml_attribute a : c.attributes()) {
      g_sum += static_cast<uint64_t>(XmlGetLong(a));
      g_sum += static_cast<uint64_t>(XmlGetTimeAttribute(c, a.name(), 0));
      g_sum += XmlGetBoolAttribute(c, a.name(), false);
    }
    unsigned int count = 0;
    unsigned char* bytes = XmlGetBinData(c.text().get(), count);
    delete[] bytes;
    unsigned char small[4];
    g_sum += XmlGetBinData(c.text().get(), small, sizeof(small));
    Walk(c, depth + 1);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  pugi::xml_document doc;
  if (!doc.load_buffer(data, size)) return 0;
  Walk(doc, 0);
  unsigned int rt[8];
  g_sum += XmlParseRtParams(doc, rt, 8);
  pugi::xml_node root = doc.child("MvBootProject");
  for (const char* list : {"InitCmds", "PostCmds"}) {
    for (pugi::xml_node cmd : root.child(list).children("InitCmd")) {
      SysInitCmdData out;
      if (pugi::xml_node c = cmd.child("createObj")) BuildCreateObjRecord(c, out);
      if (pugi::xml_node s = cmd.child("setObjState")) BuildSetObjStateRecord(s, out);
      if (pugi::xml_node s = cmd.child("setObjStates"))
        BuildSetObjStatesRecord(s, static_cast<uint32_t>(XmlGetLong(cmd.child("iGrp"))), out);
      if (pugi::xml_node v = cmd.child("cncVirtualFile")) BuildCncText(v, out);
      if (pugi::xml_node d = cmd.child("data")) out.bytes = InitCmdHexData(d.text().get());
      g_sum += out.bytes.size() + out.parts.size();
    }
  }
  g_sink = g_sum;
  return 0;
}
