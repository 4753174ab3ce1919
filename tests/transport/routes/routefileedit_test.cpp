// The pieces of a route file that the TCP and the MQTT route writers share: the Psk element of a
// pre-shared-key route (password, password with a case-sensitive identity, or key) and the path
// of a route that goes into a file of its own; the bounds of the one reader of route files.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <pugixml.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "transport/routes/AdsSysAddRemote.h"
#include "transport/routes/RouteFileEdit.h"
#include "transport/routes/RouteFileLoad.h"

namespace {

std::vector<uint8_t> Text(const std::string& s) {
  std::vector<uint8_t> v(s.begin(), s.end());
  v.push_back(0);
  return v;
}

std::string Xml(const pugi::xml_node& node) {
  std::ostringstream out;
  node.print(out, "", pugi::format_raw);
  return out.str();
}

TEST(RouteFileEditTest, PskElementCarriesPasswordOrKey) {
  struct Case {
    const char* what;
    uint32_t flags;
    std::vector<uint8_t> password;
    std::vector<uint8_t> key;
    const char* xml;
  };
  const Case cases[] = {
      {"password", 0, Text("pw"), {}, "<Psk><Identity>Station1</Identity><Pwd>pw</Pwd></Psk>"},
      {"case-sensitive identity", MV_ADDROUTE_TLS_CASE_SENSITIVE, Text("pw"), {},
       "<Psk><Identity>Station1</Identity><Pwd IdentityCaseSensitive=\"true\">pw</Pwd></Psk>"},
      // A password field of its NUL alone is no password: the key is written instead.
      {"key", MV_ADDROUTE_TLS_CASE_SENSITIVE, Text(""), {0x01, 0xAB, 0xFF},
       "<Psk><Identity>Station1</Identity><Key>01abff</Key></Psk>"},
  };
  for (const Case& c : cases) {
    AddRemoteTls tls;
    tls.flags = (MV_TLS_KIND_PSK << 4) | c.flags;
    tls.field[1] = Text("Station1");
    tls.field[2] = c.password;
    tls.field[3] = c.key;
    pugi::xml_document doc;
    pugi::xml_node parent = doc.append_child("Tls");
    AppendRoutePsk(parent, tls);
    EXPECT_EQ(Xml(parent), std::string("<Tls>") + c.xml + "</Tls>") << c.what;
  }
}

TEST(RouteFileEditTest, OwnRouteFileLiesInTheRoutesFolder) {
  std::filesystem::path dir = std::filesystem::path(testing::TempDir()) / "routefileedit_test";
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  EXPECT_EQ(OwnRouteFilePath(dir.string(), "Broker"), (dir / "Routes" / "Broker.xml").string());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "Routes"));
  EXPECT_EQ(OwnRouteFilePath(dir.string() + "/", "B"), (dir / "Routes" / "B.xml").string());
  EXPECT_EQ(OwnRouteFilePath("", "Broker"), "");
  EXPECT_EQ(OwnRouteFilePath(dir.string(), ""), "");
  // A file where the folder should be: no path, nothing written.
  std::filesystem::remove_all(dir / "Routes");
  { std::ofstream(dir / "Routes") << "x"; }
  EXPECT_EQ(OwnRouteFilePath(dir.string(), "Broker"), "");
  std::filesystem::remove_all(dir);
}

// Route files at and just past the bounds, and the files that never were route files.
TEST(RouteFileLoadTest, ReadsUpToTheBoundsAndRefusesBeyond) {
  auto nested = [](unsigned depth) {
    std::string s;
    for (unsigned i = 0; i < depth; ++i) s += "<a>";
    for (unsigned i = 0; i < depth; ++i) s += "</a>";
    return s;
  };
  // MvConfig counts as level 1, so the nest inside it is one level less than the whole.
  std::string atSize = "<MvConfig>" + std::string(kRouteFileMaxSize - 21, ' ') + "</MvConfig>";
  struct Case {
    const char* what;
    std::string text;
    RouteFileStatus want;
  } cases[] = {
      {"deepest", "<MvConfig>" + nested(kRouteFileMaxDepth - 1) + "</MvConfig>",
       RouteFileStatus::Loaded},
      {"one too deep", "<MvConfig>" + nested(kRouteFileMaxDepth) + "</MvConfig>",
       RouteFileStatus::TooDeep},
      {"deep after a shallow sibling",
       "<MvConfig><b/><c><d/></c>" + nested(kRouteFileMaxDepth) + "</MvConfig>",
       RouteFileStatus::TooDeep},
      {"largest", atSize, RouteFileStatus::Loaded},
      {"one byte too large", atSize + " ", RouteFileStatus::TooLarge},
      {"not XML", "<MvConfig><RemoteConnections>", RouteFileStatus::Malformed},
  };
  ASSERT_EQ(cases[3].text.size(), kRouteFileMaxSize);
  char tmpl[] = "/tmp/mvroutebounds-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::filesystem::path dir = tmpl;
  std::string path = (dir / "StaticRoutes.xml").string();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.text;
    pugi::xml_document doc;
    RouteFileLoad r = LoadRouteDocument(doc, path);
    EXPECT_EQ(r.status, c.want);
    EXPECT_EQ(static_cast<bool>(doc.child("MvConfig")), c.want == RouteFileStatus::Loaded);
  }
  pugi::xml_document doc;
  EXPECT_EQ(LoadRouteDocument(doc, (dir / "none.xml").string()).status, RouteFileStatus::Missing);
  EXPECT_EQ(LoadRouteDocument(doc, dir.string()).status, RouteFileStatus::Unreadable);
  std::filesystem::remove_all(dir);
}

}  // namespace
