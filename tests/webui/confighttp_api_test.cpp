/**
 * @file tests/webui/confighttp_api_test.cpp
 * @brief The JSON API's handlers: configuration, applications, covers, the
 *        PIN range and credentials, with their refusals leaving files intact.
 */
#include <gtest/gtest.h>

#include <windows.h>
#include <winsim/console.h>
#include <winsim/core.h>

#include "src/core/file_util.h"
#include "src/platform/common.h"
#include "tests/webui/webui_fixture.h"

using namespace webui_test;

namespace {
  class ConfigHttpApi: public webui_fixture_t {
  protected:
    void SetUp() override {
      webui_fixture_t::SetUp();
      set_credentials("admin", "pw");
    }

    static reply_t post_json(const std::string &path, const std::string &body) {
      request_t request;
      request.method = "POST";
      request.path = path;
      request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
      request.header.emplace("Content-Type", "application/json");
      request.content = body;
      return run(request);
    }

    static reply_t get(const std::string &path) {
      request_t request;
      request.path = path;
      request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
      return run(request);
    }
  };
}  // namespace

TEST_F(ConfigHttpApi, SaveConfigWritesWhatReadsBackAndRefusesTheRest) {
  struct case_t {
    const char *name;
    const char *body;
    const char *written;  ///< nullptr: refused, file unchanged
  };
  const case_t cases[] = {
    {"sorted, skipping empty and null", R"({"upnp":true,"port":47989,"locale":"","x":null})", "port = 47989\nupnp = true\n"},
    {"bracketed multi-line value", R"({"global_prep_cmd":"[\n  {\"do\":\"a\"}\n]"})", "global_prep_cmd = [\n  {\"do\":\"a\"}\n]\n"},
    {"a line break adding a setting", R"({"locale":"en\nport = 1"})", nullptr},
    {"a name with =", R"({"a=b":"1"})", nullptr},
    {"a name with #", R"({"a#b":"1"})", nullptr},
    {"a name with a blank", R"({"a b":"1"})", nullptr},
    {"a name with a line break", R"({"a\nb":"1"})", nullptr},
    {"a value with a comment", R"({"locale":"en # x"})", nullptr},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_text(config::general.config_file, "old = 1\n");
    const auto reply = post_json("/api/config", c.body);
    if (c.written) {
      EXPECT_EQ(R"({"status":true})", reply.body);
      EXPECT_EQ(c.written, test_support::read_text(config::general.config_file));
    } else {
      EXPECT_EQ(400, reply.status);
      EXPECT_EQ("old = 1\n", test_support::read_text(config::general.config_file));
    }
  }
}

TEST_F(ConfigHttpApi, FailedWritesAnswer400NamingTheFileAndKeepIt) {
  struct case_t {
    const char *name;
    std::string file;
    const char *path;
    const char *body;
  };
  const std::vector<case_t> cases {
    {"configuration", config::general.config_file, "/api/config", R"({"port":"47989"})"},
    {"applications", config::stream.file_apps, "/api/apps", R"({"name":"A","index":-1})"},
    {"credentials", config::general.credentials_file, "/api/password", R"({"currentUsername":"admin","currentPassword":"pw","newPassword":"n","confirmNewPassword":"n"})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    const std::string old_text = R"({"apps":[]})";
    test_support::write_text(c.file, old_text);
    winsim::fail_next("MoveFileExW", ERROR_DISK_FULL);
    const auto reply = post_json(c.path, c.body);
    winsim::reset_all();
    EXPECT_EQ(400, reply.status);
    EXPECT_NE(std::string::npos, reply.json()["error"].get<std::string>().find(c.file));
    EXPECT_EQ(old_text, test_support::read_text(c.file));
  }
  EXPECT_EQ("admin", config::general.username);
  EXPECT_EQ(200, get("/api/apps").status);
}

namespace {
  /** A value `depth` arrays deep, as a hostile client sends it. */
  std::string nested_arrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
  }
}  // namespace

TEST_F(ConfigHttpApi, HostileBodiesAnswer400WithOurOwnTextAndKeepTheFiles) {
  struct case_t {
    const char *name;
    const char *path;
    std::string body;
    const char *error;
  };
  const std::vector<case_t> cases {
    {"configuration nested 20,000 deep", "/api/config", R"({"a":)" + nested_arrays(20'000) + "}", "JSON nested deeper than 64 levels"},
    {"configuration nested 65 deep", "/api/config", R"({"a":)" + nested_arrays(64) + "}", "JSON nested deeper than 64 levels"},
    {"application nested 2,000 deep", "/api/apps", R"({"name":"A","index":-1,"x":)" + nested_arrays(2'000) + "}", "JSON nested deeper than 64 levels"},
    {"configuration null", "/api/config", "null", "The configuration must be a JSON object"},
    {"configuration list", "/api/config", "[]", "The configuration must be a JSON object"},
    {"configuration text", "/api/config", R"("port = 1")", "The configuration must be a JSON object"},
    {"application list", "/api/apps", "[]", "The application must be a JSON object"},
    {"configuration not UTF-8", "/api/config", "{\"locale\":\"\xff\xfe\"}", "Invalid JSON"},
    {"application not UTF-8", "/api/apps", "{\"name\":\"\xc3\",\"index\":-1}", "Invalid JSON"},
    {"PIN not UTF-8", "/api/pin", "{\"pin\":\"\x80\"}", "Invalid JSON"},
  };
  const std::string apps_text = R"({"apps":[{"name":"a"}],"env":{}})";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_text(config::general.config_file, "old = 1\n");
    test_support::write_text(config::stream.file_apps, apps_text);
    const auto reply = post_json(c.path, c.body);
    ASSERT_EQ(400, reply.status);
    EXPECT_EQ(c.error, reply.json()["error"]);
    EXPECT_EQ("old = 1\n", test_support::read_text(config::general.config_file));
    EXPECT_EQ(apps_text, test_support::read_text(config::stream.file_apps));
  }
  const auto accepted = post_json("/api/config", R"({"a":)" + nested_arrays(63) + "}");
  EXPECT_EQ(R"({"status":true})", accepted.body);
}

TEST_F(ConfigHttpApi, SaveAppRefusesWhatTheCatalogueOrAClientCannotRead) {
  struct case_t {
    const char *name;
    const char *fields;  ///< members added to {"name":"A","index":-1}, or replacing them
    const char *error;  ///< nullptr: saved
  };
  const case_t cases[] = {
    {"exit-timeout not a number", R"("exit-timeout":"abc")", "'exit-timeout' must be a whole number of seconds"},
    {"exit-timeout a fraction", R"("exit-timeout":1.5)", "'exit-timeout' must be a whole number of seconds"},
    {"exit-timeout beyond 32 bits", R"("exit-timeout":"99999999999")", "'exit-timeout' must be a whole number of seconds"},
    {"exit-timeout null", R"("exit-timeout":null)", "'exit-timeout' must be a whole number of seconds"},
    {"flag as yes", R"("elevated":"yes")", "'elevated' must be true or false"},
    {"flag as 2", R"("wait-all":2)", "'wait-all' must be true or false"},
    {"flag as a list", R"("auto-detach":[])", "'auto-detach' must be true or false"},
    {"command not text", R"("cmd":["x"])", "'cmd' must be text"},
    {"image path not text", R"("image-path":12)", "'image-path' must be text"},
    {"preparation not a list", R"("prep-cmd":{"do":"x"})", "'prep-cmd' must be a list of commands"},
    {"preparation entry not an object", R"("prep-cmd":["x"])", "'prep-cmd' must be a list of commands"},
    {"preparation do not text", R"("prep-cmd":[{"do":1}])", "'do' must be text"},
    {"preparation flag", R"("prep-cmd":[{"do":"x","elevated":"maybe"}])", "'elevated' must be true or false"},
    {"detached entry not text", R"("detached":[1])", "'detached' must be a list of commands"},
    {"name with U+0001", R"("name":"A\u0001")", "Text may not hold control characters or U+FFFE and U+FFFF"},
    {"name with BEL", R"("name":"A\u0007")", "Text may not hold control characters or U+FFFE and U+FFFF"},
    {"name with NUL", R"("name":"A\u0000")", "Text may not hold control characters or U+FFFE and U+FFFF"},
    {"name with ESC", R"("name":"A\u001b")", "Text may not hold control characters or U+FFFE and U+FFFF"},
    {"name with U+FFFE", R"("name":"A\ufffe")", "Text may not hold control characters or U+FFFE and U+FFFF"},
    {"command with BEL", R"("cmd":"run\u0007")", "Text may not hold control characters or U+FFFE and U+FFFF"},
    {"detached with ESC", R"("detached":["\u001b[0m"])", "Text may not hold control characters or U+FFFE and U+FFFF"},
    {"other member with U+0001", R"("note":{"x\u0001":"y"})", "Text may not hold control characters or U+FFFE and U+FFFF"},
    {"flags, timeout and commands as the web page sends them", R"("elevated":true,"wait-all":false,"exit-timeout":10,"prep-cmd":[{"do":"a","undo":"","elevated":true}],"detached":["b"])", nullptr},
    {"texts the catalogue reads", R"("elevated":"true","auto-detach":" 0 ","exclude-global-prep-cmd":1,"exit-timeout":"-1")", nullptr},
    {"tab, line feed and other characters", R"("name":"A\tB\nC \u00e9\u4e2d\ud83c\udfae")", nullptr},
  };
  const std::string original = R"({"apps":[{"name":"b"}],"env":{}})";
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_text(config::stream.file_apps, original);
    const auto reply = post_json("/api/apps", std::string {R"({"name":"A","index":-1,)"} + c.fields + "}");
    if (!c.error) {
      EXPECT_EQ(R"({"status":true})", reply.body);
      continue;
    }
    EXPECT_EQ(c.error, reply.json()["error"]);
    EXPECT_EQ(original, test_support::read_text(config::stream.file_apps));
  }
}

TEST_F(ConfigHttpApi, GetConfigGivesEverySettingAsText) {
  test_support::write_text(config::general.config_file, "# comment\nport = 47989\n");
  const auto reply = get("/api/config").json();
  EXPECT_EQ("47989", reply["port"]);
  EXPECT_EQ("windows", reply["platform"]);
  EXPECT_EQ(true, reply["status"]);
}

TEST_F(ConfigHttpApi, SaveAppAppendsReplacesAndRefusesKeepingTheFile) {
  const std::string original = R"({"apps":[{"name":"b"},{"name":"c"}],"env":{}})";
  struct case_t {
    const char *name;
    const char *body;
    const char *error;  ///< nullptr: saved
  };
  const case_t cases[] = {
    {"append", R"({"name":"A","index":-1,"prep-cmd":[],"detached":null})", nullptr},
    {"replace", R"({"name":"z","index":0})", nullptr},
    {"index past the end", R"({"name":"z","index":5})", "'index' 5 out of range, max index is 1"},
    {"index below -1", R"({"name":"z","index":-2})", "'index' -2 out of range, max index is 1"},
    {"no name", R"({"index":-1})", "Application 'name' is required"},
    {"name not a string", R"({"name":3,"index":-1})", "'name' must be text"},
    {"no index", R"({"name":"z"})", "'index' must be a number"},
    {"index too large", R"({"name":"z","index":1e300})", "'index' must be a number"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    test_support::write_text(config::stream.file_apps, original);
    const auto reply = post_json("/api/apps", c.body);
    if (c.error) {
      EXPECT_EQ(c.error, reply.json()["error"]);
      EXPECT_EQ(original, test_support::read_text(config::stream.file_apps));
      continue;
    }
    EXPECT_EQ(R"({"status":true})", reply.body);
  }
  test_support::write_text(config::stream.file_apps, original);
  post_json("/api/apps", R"({"name":"A","index":-1,"prep-cmd":[]})");
  const auto saved = nlohmann::json::parse(test_support::read_text(config::stream.file_apps));
  EXPECT_EQ(R"([{"name":"A"},{"name":"b"},{"name":"c"}])", saved["apps"].dump());
}

TEST_F(ConfigHttpApi, GetAppsNormalisesTextFlags) {
  test_support::write_text(config::stream.file_apps, R"({"apps":[{"name":"a","elevated":"true","wait-all":"false","auto-detach":"TRUE","exit-timeout":"10","prep-cmd":[{"elevated":"true"}]}]})");
  EXPECT_EQ(R"({"apps":[{"auto-detach":false,"elevated":true,"exit-timeout":10,"name":"a","prep-cmd":[{"elevated":true}],"wait-all":false}]})", get("/api/apps").body);
}

TEST_F(ConfigHttpApi, GetAppsKeepsAnsweringWhenTheFileHoldsABadValue) {
  test_support::write_text(config::stream.file_apps, R"({"apps":[{"name":"a","exit-timeout":"soon"},{"name":"b","exit-timeout":"99999999999"}]})");
  EXPECT_EQ(R"({"apps":[{"exit-timeout":"soon","name":"a"},{"exit-timeout":"99999999999","name":"b"}]})", get("/api/apps").body);
}

TEST_F(ConfigHttpApi, DeleteAppChecksTheIndex) {
  test_support::write_text(config::stream.file_apps, R"({"apps":[]})");
  EXPECT_EQ("No applications found", [&] {
    request_t request;
    request.method = "DELETE";
    request.path = "/api/apps/0";
    request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
    return run(request).json()["error"];
  }());
  test_support::write_text(config::stream.file_apps, R"({"apps":[{"name":"a"},{"name":"b"}]})");
  request_t request;
  request.method = "DELETE";
  request.path = "/api/apps/1";
  request.header.emplace("Authorization", "Basic " + basic("admin:pw"));
  EXPECT_EQ(R"({"result":"application 1 deleted","status":true})", run(request).body);
  EXPECT_EQ(R"([{"name":"a"}])", nlohmann::json::parse(test_support::read_text(config::stream.file_apps))["apps"].dump());
}

TEST_F(ConfigHttpApi, CoverUploadRefusesBadDataAndPlainHttp) {
  const auto covers = std::filesystem::path {platf::config_dir()} / "covers";
  const auto cover = covers / "game%2F1.png";
  std::filesystem::create_directories(covers);
  test_support::write_text(cover, "old cover");

  auto reply = post_json("/api/covers/upload", R"({"key":"game/1","data":"not base64!"})");
  EXPECT_EQ(400, reply.status);
  EXPECT_EQ("old cover", test_support::read_text(cover));

  reply = post_json("/api/covers/upload", R"({"key":"game/1","url":"http://)" + confighttp::cover_image_host + R"(/x.png"})");
  EXPECT_EQ("Failed to download cover", reply.json()["error"]);
  reply = post_json("/api/covers/upload", R"({"key":"game/1","url":"https://elsewhere.test/x.png"})");
  EXPECT_EQ("Only " + confighttp::cover_image_host + " is allowed", reply.json()["error"]);
  EXPECT_EQ("old cover", test_support::read_text(cover));

  reply = post_json("/api/covers/upload", R"({"key":"game/1","data":"YQpiCg=="})");
  EXPECT_EQ(true, reply.json()["status"]);
  EXPECT_EQ("a\nb\n", test_support::read_text(cover));
  std::filesystem::remove_all(covers);
}

TEST_F(ConfigHttpApi, PinTable) {
  struct case_t {
    const char *name;
    const char *body;
    const char *reply;
  };
  const case_t cases[] = {
    {"five digits", R"({"pin":"12345"})", R"({"error":"PIN must be between 0000 and 9999","status":false,"status_code":400})"},
    {"negative", R"({"pin":"-1"})", R"({"error":"PIN must be between 0000 and 9999","status":false,"status_code":400})"},
    {"two digits, nobody waiting", R"({"pin":"12"})", R"({"status":false})"},
    {"four digits, nobody waiting", R"({"pin":"1234","name":"tv"})", R"({"status":false})"},
    {"letters", R"({"pin":"abcd"})", R"({"error":"A number is missing or out of range","status":false,"status_code":400})"},
    {"a number", R"({"pin":1234})", R"({"error":"A field is missing or has the wrong type","status":false,"status_code":400})"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.reply, post_json("/api/pin", c.body).body);
  }
}

TEST_F(ConfigHttpApi, PasswordChangeTable) {
  struct case_t {
    const char *name;
    const char *body;
    const char *error;
  };
  const case_t cases[] = {
    {"no user name", R"({"newPassword":"n","confirmNewPassword":"n"})", "Invalid Username"},
    {"wrong current password", R"({"currentUsername":"admin","currentPassword":"x","newPassword":"n","confirmNewPassword":"n"})", "Invalid Current Credentials"},
    {"empty new password", R"({"currentUsername":"admin","currentPassword":"pw"})", "Password Mismatch"},
    {"mismatch", R"({"currentUsername":"admin","currentPassword":"pw","newPassword":"n","confirmNewPassword":"m"})", "Password Mismatch"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.error, post_json("/api/password", c.body).json()["error"]);
  }
  EXPECT_EQ(R"({"status":true})", post_json("/api/password", R"({"currentUsername":"ADMIN","currentPassword":"pw","newPassword":"n","confirmNewPassword":"n"})").body);
  EXPECT_EQ(401, get("/api/apps").status);
  EXPECT_EQ("ADMIN", config::general.username);  // the current name, as sent, when no new one is given
}

TEST_F(ConfigHttpApi, FirstCredentialsNeedNoAuthorizationButPassTheOriginGate) {
  config::general.username.clear();
  request_t request;
  request.method = "POST";
  request.path = "/api/password";
  request.header.emplace("Content-Type", "application/json");
  request.content = R"({"newUsername":"admin","newPassword":"pw","confirmNewPassword":"pw"})";
  request.remote = "8.8.8.8";
  EXPECT_EQ(403, run(request).status);
  request.remote = "192.168.1.9";
  EXPECT_EQ(R"({"status":true})", run(request).body);
  EXPECT_EQ("admin", config::general.username);
}

namespace {
  int requested_exit_code = -1;

  int record_exit_request(int exit_code, bool) {
    requested_exit_code = exit_code;
    return 0;
  }
}  // namespace

TEST_F(ConfigHttpApi, HostControlRoutes) {
  winsim::console::set_console_window(false);  // no new copy of the test program at exit
  platf::set_exit_request(record_exit_request);
  request_t restart;
  restart.method = "POST";
  restart.path = "/api/restart";
  restart.header.emplace("Authorization", "Basic " + basic("admin:pw"));
  EXPECT_EQ(0, run(restart).status) << "no answer: the connection ends with the host";
  EXPECT_EQ(0, requested_exit_code);
  platf::set_exit_request(nullptr);
  winsim::reset_all();

  request_t reset = restart;
  reset.path = "/api/reset-display-device-persistence";
  EXPECT_EQ(R"({"status":true})", run(reset).body);

  config::general.locale = "de";
  request_t locale;
  locale.path = "/api/configLocale";
  EXPECT_EQ(R"({"locale":"de","status":true})", run(locale).body);

  config::general.log_path = (folder.path() / "lumivane.log").string();
  test_support::write_text(config::general.log_path, "line\n");
  const auto logs = get("/api/logs");
  EXPECT_EQ("line\n", logs.body);
  EXPECT_EQ("text/plain", logs.header("Content-Type"));
}

TEST_F(ConfigHttpApi, CoverOfAnApplicationByIndex) {
  const std::string png_bytes = std::string("\x89PNG\r\n\x1a\n", 8) + std::string("\0\0\0\rIHDR cover bytes", 21);
  const auto cover = folder.write("covers/game.png", png_bytes);
  const auto not_png = folder.write("covers/text.png", "plain text");
  test_support::write_text(config::stream.file_apps, nlohmann::json {{"apps", {
                                                                                  {{"name", "with a cover"}, {"image-path", cover.string()}},
                                                                                  {{"name", "without an image"}},
                                                                                  {{"name", "image missing"}, {"image-path", (folder.path() / "nowhere.png").string()}},
                                                                                  {{"name", "image not a PNG"}, {"image-path", not_png.string()}},
                                                                                }}}
                                                                       .dump());
  struct case_t {
    const char *path;
    int status;
    std::string body;  ///< the image, or the error text
  };
  const case_t cases[] = {
    {"/api/covers/0", 200, png_bytes},
    {"/api/covers/1", 404, "Cover image not found"},
    {"/api/covers/2", 404, "Cover image not found"},
    {"/api/covers/3", 404, "Cover image not found"},
    {"/api/covers/4", 400, "'index' 4 out of range, max index is 3"},
    {"/api/covers/99999999999", 400, "A number is missing or out of range"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.path);
    const auto reply = get(c.path);
    EXPECT_EQ(c.status, reply.status);
    if (c.status == 200) {
      EXPECT_EQ(c.body, reply.body);
      EXPECT_EQ("image/png", reply.header("Content-Type"));
    } else {
      EXPECT_EQ(c.body, reply.json()["error"]);
    }
  }

  test_support::write_text(config::stream.file_apps, R"({"apps":[]})");
  EXPECT_EQ("No applications found", get("/api/covers/0").json()["error"]);
}
