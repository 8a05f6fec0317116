/**
 * @file tests/webui/confighttp_files_test.cpp
 * @brief Routes, pages and assets, directory browsing, file versions of
 *        real PE files and the gamepad driver's status.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include <winsim/core.h>
#include <winsim/drives.h>

#include "src/core/host_clock.h"
#include "src/platform/common.h"
#include "tests/support/log_capture.h"
#include "tests/webui/webui_fixture.h"

using namespace webui_test;

namespace {
  // Drives the web interface's request handling in process against a small web root built in a
  // temporary folder, and checks status, body and headers. SetUp lays out pages, assets and one
  // file outside the assets folder, the tests send requests through get() or a hand-built
  // request_t, and TearDown resets the simulated Windows state before the base fixture cleans up.
  // The table tests loop over rows under SCOPED_TRACE, so a failure names its row. The version
  // test calls the platform reader directly, while the driver status test reaches the version
  // through a route.
  class ConfigHttpFiles: public webui_fixture_t {
  protected:
    void SetUp() override {
      webui_fixture_t::SetUp();
      set_credentials("admin", "pw");
      folder.write("assets/web/index.html", "<p>index</p>");
      folder.write("assets/web/apps.html", "<p>apps</p>");
      folder.write("assets/web/welcome.html", "<p>welcome</p>");
      folder.write("assets/web/password.html", "<p>password</p>");
      folder.write("assets/web/assets/app.css", "body{}");
      folder.write("assets/web/assets/app.CSS", "body{}");
      folder.write("assets/web/assets/LICENSE", "license");
      folder.write("secret.css", "outside");
      // The link sits inside the assets folder but its target is outside it, so a check on the
      // request path's text alone would let it through.
      std::filesystem::create_symlink(folder.path() / "secret.css", folder.path() / "assets/web/assets/link.css");
    }

    void TearDown() override {
      winsim::reset_all();
      webui_fixture_t::TearDown();
    }

    // Sends an authorised request, leaving the method at request_t's default. The query goes in as
    // given, so callers must percent-encode it themselves.
    static reply_t get(const std::string &path, const std::string &query = {}) {
      request_t request;
      request.path = path;
      request.query = query;
      request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
      return run(request);
    }
  };

  std::string fixture(const char *name) {
    return std::string {PE_FIXTURES} + "/" + name;
  }
}  // namespace

// Each row is one request with valid credentials, so a 400 or 404 here comes from the routing and
// not from a failed login.
TEST_F(ConfigHttpFiles, RoutesPagesAndDefaults) {
  struct case_t {
    const char *method;
    const char *path;
    int status;
    const char *body;
  };
  // A page answers to its bare name, with or without a trailing slash, but not to its file name:
  // /index.html is a 404 although that file exists. Matching is case-sensitive, as /API/apps
  // shows, and a wrong method on a known page gives 400 rather than 404.
  const case_t cases[] = {
    {"GET", "/", 200, "<p>index</p>"},
    {"GET", "/apps", 200, "<p>apps</p>"},
    {"GET", "/apps/", 200, "<p>apps</p>"},
    {"GET", "/apps/x", 404, R"({"error":"Not Found","status_code":404})"},
    {"GET", "/index.html", 404, R"({"error":"Not Found","status_code":404})"},
    {"GET", "/API/apps", 404, R"({"error":"Not Found","status_code":404})"},
    {"GET", "/assets/", 404, R"({"error":"Not Found","status_code":404})"},
    {"POST", "/apps", 400, R"({"error":"Bad Request","status":false,"status_code":400})"},
    {"DELETE", "/", 400, R"({"error":"Bad Request","status":false,"status_code":400})"},
    {"GET", "/welcome", 307, ""},
    {"GET", "/logout", 200, ""},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    request_t request;
    request.method = c.method;
    request.path = c.path;
    request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
    const auto reply = run(request);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.body, reply.body);
    EXPECT_EQ("DENY", reply.header("X-Frame-Options"));
  }
  EXPECT_EQ("text/html; charset=utf-8", get("/").header("Content-Type"));
  EXPECT_EQ("/", get("/welcome").header("Location"));
}

namespace {
  // Kept at namespace scope because the clock source is installed as a plain function, which
  // cannot capture a test's local variable.
  host_clock::time_point asset_log_now;

  host_clock::time_point read_asset_log_now() {
    return asset_log_now;
  }
}  // namespace

// Separates the two refusals: 404 for a name that leads to no file, 400 for a path that leaves the
// folder or an extension that is not served. app.CSS and LICENSE both exist on disk, so their 400
// comes from the name and not from a missing file.
TEST_F(ConfigHttpFiles, AssetsTable) {
  struct case_t {
    std::string path;
    int status;
    const char *content_type;
  };
  const case_t cases[] = {
    {"/assets/app.css", 200, "text/css"},
    {"/assets/" + std::string(30000, 'a') + "/../../x.js", 404, "application/json"},  // a name the file system refuses
    {"/assets/app.CSS", 400, "application/json"},
    {"/assets/missing.js", 404, "application/json"},
    {"/assets/LICENSE", 400, "application/json"},
    {"/assets/../password.html", 400, "application/json"},
    {"/assets/link.css", 400, "application/json"},
  };
  // The refusal line is written at most once in a while; each case comes a while after the last.
  asset_log_now = std::chrono::steady_clock::now();
  host_clock::set_source(read_asset_log_now);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path.substr(0, 64));
    asset_log_now += std::chrono::minutes {1};
    // A fresh capture for each row keeps a refusal logged by an earlier row from satisfying this
    // row's check.
    test_support::log_capture_t log;
    request_t request;
    request.path = c.path;
    request.remote = "8.8.8.8";  // files ask for no access check
    const auto reply = run(request);
    EXPECT_EQ(c.status, reply.status);
    EXPECT_EQ(c.content_type, reply.header("Content-Type"));
    // Only the 400 rows that escape the folder must log the line. The overlong name also contains
    // dot-dot but ends as 404, and the 400s for app.CSS and LICENSE are left unchecked.
    if (c.status == 400 && (c.path.find("..") != std::string::npos || c.path.find("link") != std::string::npos)) {
      EXPECT_TRUE(log.contains("that is outside the assets folder"));
    }
  }
}

// The same icon path is asked for before and after the file is written, so an earlier 404 must not
// be remembered.
TEST_F(ConfigHttpFiles, MissingIconAndLogoAre404) {
  EXPECT_EQ(404, get("/images/lumivane.ico").status);
  EXPECT_EQ(404, get("/images/logo-lumivane-45.png").status);
  folder.write("assets/web/images/lumivane.ico", "icon");
  const auto reply = get("/images/lumivane.ico");
  EXPECT_EQ("icon", reply.body);
  EXPECT_EQ("image/x-icon", reply.header("Content-Type"));
}

// Covers how a requested path is resolved to a folder and how its entries are filtered and
// ordered. The tree needs a case-sensitive file system, since b.txt and B.txt must both exist.
TEST_F(ConfigHttpFiles, BrowseResolution) {
  const auto root = folder.path() / "tree";
  folder.write("tree/Games/b.txt", "");
  folder.write("tree/Games/B.txt", "");
  folder.write("tree/Games/run.EXE", "");
  folder.write("tree/Games/c.Cmd", "");
  folder.write("tree/Games/.exe", "");
  folder.write("tree/Games/setup.exe.", "");
  std::filesystem::create_directories(root / "Games" / "A");
  std::filesystem::create_directories(root / "Games" / "b");
  // The link's target is never created, and the expected lists leave the entry out without the
  // whole listing failing.
  std::filesystem::create_symlink(root / "gone", root / "Games" / "dangling");
  const auto games = (root / "Games").string();

  struct case_t {
    const char *name;
    std::string path;
    const char *type;
    std::string listed;  ///< empty: 400
    std::vector<std::string> names;
  };
  // Directories come first and each group is ordered without regard to case, so b.txt and B.txt
  // stand before c.Cmd. The executable filter keeps directories and matches extensions in any
  // case, but drops .exe, which is a bare name without an extension, and setup.exe., whose
  // extension is only a dot. One missing last part falls back to its parent; two are refused.
  const std::vector<case_t> cases {
    {"a directory", games, "", games, {"A", "b", ".exe", "b.txt", "B.txt", "c.Cmd", "run.EXE", "setup.exe."}},
    {"a file lists its folder", games + "/b.txt", "", games, {"A", "b", ".exe", "b.txt", "B.txt", "c.Cmd", "run.EXE", "setup.exe."}},
    {"directories only", games, "directory", games, {"A", "b"}},
    {"executables", games, "executable", games, {"A", "b", "c.Cmd", "run.EXE"}},
    {"a missing last part lists the parent", games + "/nothing", "directory", games, {"A", "b"}},
    {"two missing parts", games + "/no/thing", "", "", {}},
    {"dot-dot resolved", root.string() + "/x/../Games", "directory", games, {"A", "b"}},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const auto reply = get("/api/browse", "path=" + SimpleWeb::Percent::encode(c.path) + "&type=" + c.type);
    if (c.listed.empty()) {
      EXPECT_EQ(R"({"error":"Path is not a directory","status":false,"status_code":400})", reply.body);
      continue;
    }
    const auto listing = reply.json();
    EXPECT_EQ(c.listed, listing["path"]);
    // Holds for every row that lists something, because they all resolve to Games directly below
    // the root.
    EXPECT_EQ(root.string(), listing["parent"]);
    std::vector<std::string> names;
    for (const auto &entry : listing["entries"]) {
      names.push_back(entry["name"]);
    }
    EXPECT_EQ(c.names, names);
  }
}

TEST_F(ConfigHttpFiles, BrowseDrivesAndBadText) {
  // Bit 0 stands for drive A, so bits 2, 3 and 25 give C, D and Z. An empty path, a slash and an
  // encoded backslash all have to list these drives with an empty parent.
  winsim::drives::set_logical_drives((1u << 2) | (1u << 3) | (1u << 25));
  for (const char *path : {"", "/", "%5C"}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(R"({"entries":[{"name":"C:\\","path":"C:\\","type":"directory"},{"name":"D:\\","path":"D:\\","type":"directory"},{"name":"Z:\\","path":"Z:\\","type":"directory"}],"parent":"","path":""})", get("/api/browse", std::string {"path="} + path).body);
  }
  EXPECT_EQ(400, get("/api/browse", "path=%FF%FE").status);
  EXPECT_NE(std::string::npos, get("/api/browse", "path=%FF%FE").json()["error"].get<std::string>().find("Cannot convert character sequence"));

  // A name that is not UTF-8 is dropped; the rest still serialises.
  folder.write("odd/\xff.txt", "");
  folder.write("odd/fine.txt", "");
  test_support::log_capture_t log;
  const auto listing = get("/api/browse", "path=" + SimpleWeb::Percent::encode((folder.path() / "odd").string())).json();
  ASSERT_EQ(1u, listing["entries"].size());
  EXPECT_EQ("fine.txt", listing["entries"][0]["name"]);
  EXPECT_TRUE(log.contains("BrowseDirectory: skipping entry due to error: "));
}

// Checks both results of the reader together: the return value, and the output string, which must
// change only on success.
TEST_F(ConfigHttpFiles, FileVersionsOfRealPeFiles) {
  struct case_t {
    const char *file;
    const char *version;  ///< nullptr: no version
  };
  const case_t cases[] = {
    {"1.16.5.0.sys", "1.16.5.0"},
    {"1.21.442.0.sys", "1.21.442.0"},
    {"2.0.0.0.sys", "2.0.0.0"},
    {"no_resource.sys", nullptr},
    {"missing.sys", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.file);
    // A sentinel rather than an empty string, so a failed read that cleared the output would be
    // noticed.
    std::string version = "unchanged";
    EXPECT_EQ(c.version != nullptr, platf::get_file_version(fixture(c.file), version));
    EXPECT_EQ(c.version ? c.version : "unchanged", version);
  }

  // Cut short inside its headers or sections, a file fails cleanly and
  // leaves the version alone; losing only the last byte (of the symbols the
  // linker appends after the sections) keeps the resource whole.
  const auto whole = test_support::read_text(fixture("1.21.442.0.sys"));
  struct cut_t {
    std::size_t length;
    const char *version;  ///< nullptr: no version
  };
  // The lengths run from an empty file through cuts in the headers to half the file, and each must
  // fail without reading past the end. The last row shows that a shortened file is not refused as
  // such, only one whose needed parts are gone.
  const cut_t cuts[] = {
    {0, nullptr},
    {2, nullptr},
    {64, nullptr},
    {300, nullptr},
    {whole.size() / 2, nullptr},
    {whole.size() - 1, "1.21.442.0"},
  };
  for (const auto &cut : cuts) {
    SCOPED_TRACE(cut.length);
    const auto path = folder.write("cut.sys", whole.substr(0, cut.length));
    std::string version = "unchanged";
    EXPECT_EQ(cut.version != nullptr, platf::get_file_version(path, version));
    EXPECT_EQ(cut.version ? cut.version : "unchanged", version);
  }
  // A PE file stores the offset of its main header at 0x3C. These little-endian bytes read as
  // 0x7FFFFFFF, far past the end of the file, so the reader has to check the offset before
  // following it.
  const auto bent = folder.write("bent.sys", std::string(whole).replace(0x3C, 4, "\xff\xff\xff\x7f"));
  std::string version;
  EXPECT_FALSE(platf::get_file_version(bent, version));
}

// Points SystemRoot at a folder in the temporary tree, so the route looks up the driver there and
// reads the version from a real file.
TEST_F(ConfigHttpFiles, GamepadDriverStatusTable) {
  struct case_t {
    const char *fixture;  ///< nullptr: no driver file
    const char *reply;
  };
  const case_t cases[] = {
    {"1.21.442.0.sys", R"({"installed":true,"packaged_version":"1.21.442.0","version":"1.21.442.0","version_compatible":true})"},
    {"1.17.0.0.sys", R"({"installed":true,"packaged_version":"1.21.442.0","version":"1.17.0.0","version_compatible":true})"},
    {"1.16.5.0.sys", R"({"installed":true,"packaged_version":"1.21.442.0","version":"1.16.5.0","version_compatible":false})"},
    {"2.0.0.0.sys", R"({"installed":true,"packaged_version":"1.21.442.0","version":"2.0.0.0","version_compatible":true})"},
    {"no_resource.sys", R"({"installed":false,"packaged_version":"1.21.442.0","version":"","version_compatible":false})"},
    {nullptr, R"({"installed":false,"packaged_version":"1.21.442.0","version":"","version_compatible":false})"},
  };
  const auto system_root = folder.path() / "Windows";
  const char *saved = std::getenv("SystemRoot");
  // Copied before setenv runs, because the pointer from getenv may no longer be valid once the
  // variable changes.
  const std::string saved_value = saved ? saved : "";
  setenv("SystemRoot", system_root.c_str(), 1);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.fixture ? c.fixture : "none");
    // Clears the previous row's driver: copy_file refuses to overwrite an existing file, and the
    // last row needs the driver to be absent.
    std::filesystem::remove_all(system_root);
    if (c.fixture) {
      std::filesystem::create_directories(system_root / "System32" / "drivers");
      std::filesystem::copy_file(fixture(c.fixture), system_root / "System32" / "drivers" / "ViGEmBus.sys");
    }
    EXPECT_EQ(c.reply, get("/api/vigembus/status").body);
  }
  // An unset variable is removed again rather than left as an empty string, which later tests in
  // this process would see as a value.
  if (saved) {
    setenv("SystemRoot", saved_value.c_str(), 1);
  } else {
    unsetenv("SystemRoot");
  }
}
