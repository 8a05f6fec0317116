/**
 * @file src/webui/confighttp_api.cpp
 * @brief The JSON API of the web configuration service: applications and
 *        covers, clients, the pairing PIN and credentials, the configuration
 *        file, the log, restart and the display persistence reset.
 */
#include "src/webui/confighttp.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <limits>
#include <stdexcept>

#include <curl/curl.h>
#include <fmt/format.h>

#include "src/config/config.h"
#include "src/config/config_text.h"
#include "src/core/file_util.h"
#include "src/core/json_input.h"
#include "src/core/logging.h"
#include "src/core/version.h"
#include "src/display/display_device.h"
#include "src/gamestream/client_store.h"
#include "src/gamestream/httpshared.h"
#include "src/gamestream/nvhttp_pairing.h"
#include "src/http/http_download.h"
#include "src/platform/common.h"
#include "src/process/app_catalogue.h"
#include "src/process/app_ids.h"
#include "src/process/process.h"
#include "src/stream/rtsp.h"
#include "src/webui/confighttp_app_fields.h"

namespace fs = std::filesystem;

namespace confighttp {
  // upload_cover compares this with the whole host part of the URL it is sent, so a subdomain or
  // any other spelling counts as a different host. The same text is quoted in the refusal the
  // client reads.
  std::string cover_image_host = "images.igdb.com";

  namespace {
    /**
     * The text a client gets for a handler's exception: ours, never the
     * exception's own, which can quote the request's bytes (not always UTF-8)
     * or name library internals such as "stoi".
     */
    std::string refusal_text(const std::exception &error) {
      // The order matters from here on: parse_error derives from json::exception, so the general
      // test must come after it or malformed JSON would be reported as a field problem. The
      // nesting error goes first to keep its own message.
      if (dynamic_cast<const json_input::nesting_error *>(&error)) {
        return json_input::nesting_message;
      }
      if (dynamic_cast<const nlohmann::json::parse_error *>(&error)) {
        return "Invalid JSON";
      }
      // The library's own out_of_range, thrown by at() for a missing key, derives from
      // json::exception and not from std::out_of_range, so a missing "name" ends here and not
      // among the number errors.
      if (dynamic_cast<const nlohmann::json::exception *>(&error)) {
        return "A field is missing or has the wrong type";
      }
      // These are what std::stoi throws: invalid_argument for "abc" or empty text, out_of_range
      // for "99999999999", which does not fit an int.
      if (dynamic_cast<const std::invalid_argument *>(&error) || dynamic_cast<const std::out_of_range *>(&error)) {
        return "A number is missing or out of range";
      }
      return "Bad Request";
    }

    /** Runs a handler's body; an exception becomes a warning with the prefix and its text, and a 400 with ours. */
    template<class body_t>
    void answer_or_bad_request(const resp_https_t &response, const req_https_t &request, const char *prefix, body_t body) {
      // The body has to answer as its last step, because the catch writes a response of its own
      // and a throw after an answer would lead to a second one. A return inside the body leaves
      // only the lambda, so the handlers put nothing after this call.
      try {
        body();
      } catch (const std::exception &e) {
        // The text may quote what the client sent (a JSON token, a number).
        BOOST_LOG(warning) << prefix << logging::client_text_in_brackets(e.what());
        reply_bad_request(response, request, refusal_text(e));
      }
    }

    /** The checks of a handler that changes state: authentication, then CSRF for the client, then the log. */
    bool check_state_change(const resp_https_t &response, const req_https_t &request) {
      // A check that fails has already answered, so callers just return. Authentication comes
      // before CSRF because the token is looked up by client id, which is the Basic user name when
      // one was sent. The log comes last, so a request refused here is not logged by this
      // function.
      if (!check_auth(response, request)) {
        return false;
      }
      if (!check_csrf(response, request, get_client_id(request))) {
        return false;
      }
      log_request(request);
      return true;
    }

    /** As `check_state_change`, after the JSON content-type test. */
    bool check_json_state_change(const resp_https_t &response, const req_https_t &request) {
      // The && keeps this to one answer: once the content type has been refused with a 400, the
      // other checks do not run and cannot write a second response.
      return require_content_type(response, request, "application/json") && check_state_change(response, request);
    }

    // For handlers that only report state. They skip the CSRF check because a forged request would
    // change nothing; a handler that writes a file, ends an application or alters clients needs
    // check_state_change instead.
    bool check_read(const resp_https_t &response, const req_https_t &request) {
      if (!check_auth(response, request)) {
        return false;
      }
      log_request(request);
      return true;
    }

    // Parses the file anew on each call, so an index is judged against what is on disk now and not
    // against the loaded catalogue. It throws when the text is not valid JSON, so it belongs
    // inside answer_or_bad_request, where that becomes a 400.
    nlohmann::json read_apps_file() {
      return json_input::parse(file_util::read_file(config::stream.file_apps.c_str()));
    }

    /** The request's body as JSON; throws as `json_input::parse` does. */
    nlohmann::json parse_body(const req_https_t &request) {
      return json_input::parse(request->content);
    }

    /** Replaces a file; false, after an error line and a 400 naming it, when the write failed (the old file stays). */
    bool write_or_reply(const resp_https_t &response, const req_https_t &request, const std::string &path, std::string_view content) {
      if (file_util::write_file(path.c_str(), content) == 0) {
        return true;
      }
      BOOST_LOG(error) << "Web UI: couldn't write [" << path << ']';
      reply_bad_request(response, request, "Couldn't write " + path);
      return false;
    }

    /** Writes the applications file and reloads the catalogue; false after a 400 when the write failed. */
    bool save_apps_file(const resp_https_t &response, const req_https_t &request, const nlohmann::json &apps) {
      // The reload follows only a successful write, so the catalogue never takes up a list that
      // failed to reach the disk. On false the 400 is already sent and the caller must not reply.
      if (!write_or_reply(response, request, config::stream.file_apps, apps.dump(4))) {
        return false;
      }
      proc::refresh(config::stream.file_apps);
      return true;
    }

    // Missing or null "apps" counts as 0, and so does a file whose top level is not an object,
    // since find then returns end(). A single value in place of a list counts as 1.
    std::size_t apps_count(const nlohmann::json &file) {
      const auto found = file.find("apps");
      if (found == file.end() || found->is_null()) {
        return 0;
      }
      return found->is_structured() ? found->size() : 1;
    }

    /** The index of an existing entry, or a 400 with the out-of-range message. */
    bool index_in_range(const resp_https_t &response, const req_https_t &request, int index, std::size_t count) {
      // An empty list is handled apart because count - 1 below is unsigned and would wrap to a
      // huge "max index". With 3 entries, index 3 gives "'index' 3 out of range, max index is 2".
      if (count == 0) {
        reply_bad_request(response, request, "No applications found");
        return false;
      }
      if (index < 0 || static_cast<std::size_t>(index) >= count) {
        reply_bad_request(response, request, fmt::format("'index' {} out of range, max index is {}", index, count - 1));
        return false;
      }
      return true;
    }

    // Reads the file only to test the index. The caller reads it again for its own work, which
    // sees the same list as far as this service goes, because its handlers run one at a time.
    bool find_app_index(const resp_https_t &response, const req_https_t &request, int index) {
      return index_in_range(response, request, index, apps_count(read_apps_file()));
    }

    // Only arrays and objects can count as empty here. An empty string does not, so "detached": ""
    // stays in the entry and goes on to the field checks.
    bool empty_or_null(const nlohmann::json &value) {
      return value.is_null() || (value.is_structured() && value.empty());
    }

    // Compares bytes, so "Zoo" sorts before "apple". An entry without a text "name" makes at() or
    // get() throw, which ends the save with a 400 before anything is written.
    bool app_name_less(const nlohmann::json &a, const nlohmann::json &b) {
      return a.at("name").get<std::string>() < b.at("name").get<std::string>();
    }

    /** A boolean stored as text becomes true for exactly "true". */
    void normalise_flag(nlohmann::json &object, const char *key) {
      // Text other than "true", such as "True" or "1", becomes false. A missing key is not added,
      // and a value that is not text stays as it is.
      const auto found = object.find(key);
      if (found != object.end() && found->is_string()) {
        *found = found->get<std::string>() == "true";
      }
    }

    // Turns values stored as text into the types the client gets, for instance "elevated": "true"
    // into true. It works on the copy get_apps has parsed, so the file keeps its old form until
    // the entry is saved again.
    void normalise_app(nlohmann::json &app) {
      for (const char *key : {"exclude-global-prep-cmd", "elevated", "auto-detach", "wait-all"}) {
        normalise_flag(app, key);
      }
      // A timeout the catalogue cannot read stays as stored: the catalogue uses its default.
      if (const auto timeout = app.find("exit-timeout"); timeout != app.end() && timeout->is_string()) {
        if (const auto seconds = proc::read_exit_timeout_text(timeout->get<std::string>())) {
          *timeout = *seconds;
        }
      }
      // Each preparation command carries its own "elevated" flag, separate from the application's.
      // Entries that are not objects are passed over, since looking up a key to change in them
      // makes no sense.
      if (const auto prep = app.find("prep-cmd"); prep != app.end() && prep->is_array()) {
        for (auto &command : *prep) {
          if (command.is_object()) {
            normalise_flag(command, "elevated");
          }
        }
      }
    }

    // The trailing slash is part of the contract: upload_cover appends the file name directly.
    std::string cover_folder() {
      return file_util::path_to_utf8(platf::config_dir()) + "/covers/";
    }

    void terminate_when_no_session_left() {
      rtsp_stream::stop_all_sessions();
      // The count is taken after the stop, so a session that is still live keeps the application
      // running. With nothing running there is nothing to end.
      if (rtsp_stream::live_session_count() == 0 && proc::launcher.running() > 0) {
        proc::launcher.terminate();
      }
    }

    bool starts_with_https(std::string_view url) {
      constexpr std::string_view scheme = "https://";
      return url.size() >= scheme.size() && SimpleWeb::case_insensitive_equal(url.substr(0, scheme.size()), scheme);
    }

    /** True when a name cannot start a new line, setting or comment in the configuration file. */
    bool is_writable_setting_name(std::string_view name) {
      return !name.empty() && name.find_first_of("=# \t\r\n") == std::string_view::npos;
    }

    // Text is written without JSON quotes, and everything else as compact JSON: "on" gives on, 5
    // gives 5, and ["a","b"] gives ["a","b"].
    std::string setting_value_text(const nlohmann::json &value) {
      return value.is_string() ? value.get<std::string>() : value.dump();
    }

    /** The "index" of a save: a number or boolean within 32 bits, a fraction cut toward zero; none otherwise. */
    std::optional<int> app_index(const nlohmann::json &body) {
      const auto found = body.find("index");
      if (found == body.end()) {
        return std::nullopt;
      }
      // A boolean is an index too: false selects entry 0 and true entry 1.
      if (found->is_boolean()) {
        return found->get<bool>() ? 1 : 0;
      }
      if (found->is_number_integer() || found->is_number_unsigned()) {
        // Unsigned values past the signed range wrap negative in get<std::int64_t>, so read them apart.
        if (found->is_number_unsigned() && found->get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
          return std::nullopt;
        }
        const auto value = found->get<std::int64_t>();
        if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
          return std::nullopt;
        }
        return static_cast<int>(value);
      }
      if (found->is_number_float()) {
        // Cutting comes before the range test, so 2.9 gives 2, -0.5 gives 0 and -1.5 gives -1, the
        // append index.
        const auto value = std::trunc(found->get<double>());
        // Written as a negated "in range" so that NaN, for which every comparison is false, is
        // refused too. Converting a double outside the int range would be undefined behaviour, so
        // the test must precede the cast.
        if (!(value >= std::numeric_limits<int>::min() && value <= std::numeric_limits<int>::max())) {
          return std::nullopt;
        }
        return static_cast<int>(value);
      }
      return std::nullopt;
    }
  }  // namespace

  void get_apps(resp_https_t response, req_https_t request) {
    if (!check_read(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "GetApps: ", [&] {
      auto file = read_apps_file();
      if (auto apps = file.find("apps"); apps != file.end() && apps->is_array()) {
        for (auto &app : *apps) {
          if (app.is_object()) {
            normalise_app(app);
          }
        }
      }
      reply(response, file);
    });
  }

  // Adds or replaces one application. All edits are made on the parsed copy, and the file is
  // written only at the end, so a refusal or exception on the way leaves it untouched.
  void save_app(resp_https_t response, req_https_t request) {
    if (!check_json_state_change(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "SaveApp: ", [&] {
      auto body = parse_body(request);
      if (!body.is_object()) {
        reply_bad_request(response, request, "The application must be a JSON object");
        return;
      }
      const auto text = file_util::read_file(config::stream.file_apps.c_str());
      BOOST_LOG(info) << text;
      auto file = json_input::parse(text);
      // An empty list or null says the same as no key at all, so these are dropped before the
      // field checks and do not reach the file.
      for (const char *key : {"prep-cmd", "detached"}) {
        if (const auto found = body.find(key); found != body.end() && empty_or_null(*found)) {
          body.erase(found);
        }
      }
      const auto index_or_none = app_index(body);
      if (!index_or_none) {
        reply_bad_request(response, request, "'index' must be a number");
        return;
      }
      const int index = *index_or_none;
      // "index" only addresses the entry and is not one of its fields, so it goes before the
      // fields are checked and the body is stored.
      body.erase("index");
      if (const auto problem = app_fields_problem(body)) {
        BOOST_LOG(warning) << "SaveApp: " << *problem;
        reply_bad_request(response, request, *problem);
        return;
      }
      // Creates "apps" as null when the file has none. push_back then turns the null into an
      // array, while a replacement finds a count of 0 and is refused.
      auto &apps = file["apps"];
      // -1 appends; any other negative index falls to the range check and is refused. A
      // replacement swaps the whole entry, so a field the client leaves out is gone afterwards.
      if (index == -1) {
        apps.push_back(body);
      } else {
        if (!index_in_range(response, request, index, apps_count(file))) {
          return;
        }
        apps[static_cast<std::size_t>(index)] = body;
      }
      // Sorting can move entries, so an index a client holds is valid only until the next save.
      // Appending "Beta" to ["Alpha", "Gamma"] puts it at 1 and shifts "Gamma" from 1 to 2.
      std::sort(apps.begin(), apps.end(), app_name_less);
      if (save_apps_file(response, request, file)) {
        reply(response, {{"status", true}});
      }
    });
  }

  void delete_app(resp_https_t response, req_https_t request) {
    if (!check_state_change(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "DeleteApp: ", [&] {
      // The route's first capture is the index. Digits too large for an int make stoi throw, and
      // the client gets a 400.
      const int index = std::stoi(request->path_match[1].str());
      if (!find_app_index(response, request, index)) {
        return;
      }
      auto file = read_apps_file();
      // Rebuilds the list without the one entry. Later entries move down: deleting 1 from [A, B,
      // C] leaves [A, C], with C now at 1.
      auto remaining = nlohmann::json::array();
      for (std::size_t i = 0; i < file["apps"].size(); ++i) {
        if (i != static_cast<std::size_t>(index)) {
          remaining.push_back(file["apps"][i]);
        }
      }
      file["apps"] = std::move(remaining);
      if (save_apps_file(response, request, file)) {
        reply(response, {{"status", true}, {"result", fmt::format("application {} deleted", index)}});
      }
    });
  }

  void close_app(resp_https_t response, req_https_t request) {
    if (!check_state_change(response, request)) {
      return;
    }
    proc::launcher.terminate();
    reply(response, {{"status", true}});
  }

  void get_cover(resp_https_t response, req_https_t request) {
    if (!check_read(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "GetCover: ", [&] {
      const int index = std::stoi(request->path_match[1].str());
      if (!find_app_index(response, request, index)) {
        return;
      }
      const auto file = read_apps_file();
      const auto &app = file.at("apps").at(static_cast<std::size_t>(index));
      std::string image_path;
      // A missing or null path leaves image_path empty and still goes through the resolver. A path
      // of another type throws and becomes a 400.
      if (const auto found = app.find("image-path"); found != app.end() && !found->is_null()) {
        image_path = found->get<std::string>();
      }
      const auto resolved = proc::resolve_app_image(image_path);
      // The default image stands for "no usable cover", so the client gets a 404 here and not the
      // bytes of the default picture.
      if (resolved == proc::default_cover_image) {
        BOOST_LOG(debug) << "Application at index " << index << " does not have a valid cover image";
        reply_not_found(response, request, "Cover image not found");
        return;
      }
      // Binary mode is needed on Windows, where text mode would translate line endings and could
      // stop at a 0x1A byte, damaging the image.
      std::ifstream in {resolved, std::ios::binary};
      if (!in) {
        BOOST_LOG(warning) << "Unable to read cover image file: " << logging::client_text_in_brackets(resolved);
        reply_bad_request(response, request, "Unable to read cover image file");
        return;
      }
      const std::string bytes {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
      // Written directly because reply() sends JSON; the two frame headers that reply() would add
      // must therefore be given here.
      response->write("200 OK", bytes, {{"Content-Type", "image/png"}, {"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none';"}});
    });
  }

  // Stores a cover either from a URL or from base64 data in the request. When both are sent the
  // URL wins and "data" is not looked at.
  void upload_cover(resp_https_t response, req_https_t request) {
    if (!check_json_state_change(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "UploadCover: ", [&] {
      const auto body = parse_body(request);
      const auto key = body.value("key", std::string {});
      if (key.empty()) {
        reply_bad_request(response, request, "Cover key is required");
        return;
      }
      const auto url = body.value("url", std::string {});
      const auto folder = cover_folder();
      file_util::make_directories(folder);
      // The key goes into the file name escaped, so the name can differ from the key. The client
      // learns the final path from the reply.
      const auto path = folder + httpshared::url_escape(key) + ".png";
      if (!url.empty()) {
        // The host is tested before the scheme and before any transfer, so a URL for another host
        // causes no download.
        if (httpshared::url_host(url) != cover_image_host) {
          reply_bad_request(response, request, "Only " + cover_image_host + " is allowed");
          return;
        }
        // The scheme test stands first, so a URL without https is never fetched. Both failures
        // give the client the same message.
        if (!starts_with_https(url) || !httpshared::download_file(url, path, CURL_SSLVERSION_TLSv1_2)) {
          reply_bad_request(response, request, "Failed to download cover");
          return;
        }
      } else {
        const auto data = body.value("data", std::string {});
        const auto bytes = SimpleWeb::Crypto::Base64::decode(data);
        // An empty decoding result counts as an error only when some text was sent, since empty
        // text also decodes to nothing.
        if (bytes.empty() && !data.empty()) {
          reply_bad_request(response, request, "Cover data is not valid base64");
          return;
        }
        if (!write_or_reply(response, request, path, bytes)) {
          return;
        }
      }
      reply(response, {{"status", true}, {"path", path}});
    });
  }

  void get_clients(resp_https_t response, req_https_t request) {
    if (!check_read(response, request)) {
      return;
    }
    reply(response, {{"named_certs", nvhttp::client_list_json()}, {"status", true}});
  }

  void update_client(resp_https_t response, req_https_t request) {
    if (!check_json_state_change(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "Update Client: ", [&] {
      const auto body = parse_body(request);
      const auto uuid = body.value("uuid", std::string {});
      // A request without "enabled" enables the client. A missing "uuid" is looked up as empty
      // text, while a field of the wrong type throws and gives a 400.
      const bool enabled = body.value("enabled", true);
      const bool found = nvhttp::set_client_enabled(uuid, enabled);
      if (found && !enabled) {
        terminate_when_no_session_left();
      }
      reply(response, {{"status", found}});
    });
  }

  void unpair(resp_https_t response, req_https_t request) {
    if (!check_json_state_change(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "Unpair: ", [&] {
      const auto body = parse_body(request);
      const bool removed = nvhttp::unpair_client(body.value("uuid", std::string {}));
      // The running application is ended only when this removal left no paired client. An unknown
      // uuid removes nothing, so it ends nothing even if the list is empty.
      if (removed && nvhttp::client_list_json().empty()) {
        proc::launcher.terminate();
      }
      reply(response, {{"status", removed}});
    });
  }

  void unpair_all(resp_https_t response, req_https_t request) {
    if (!check_state_change(response, request)) {
      return;
    }
    const bool removed = nvhttp::unpair_all_clients();
    // Runs whatever the removal reported, unlike in unpair; "status" tells the client only about
    // the removal.
    proc::launcher.terminate();
    reply(response, {{"status", removed}});
  }

  void save_pin(resp_https_t response, req_https_t request) {
    if (!check_json_state_change(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "SavePin: ", [&] {
      const auto body = parse_body(request);
      const auto name = body.value("name", std::string {});
      const auto pin = body.value("pin", std::string {});
      // The cast folds both bounds into one test: "-1" becomes 4294967295 and is refused like
      // "10000". The number serves only this test, and submit_pin gets the text, so "0042" keeps
      // its zeros. Text without a number makes stoi throw.
      if (static_cast<std::uint32_t>(std::stoi(pin)) > 9999) {
        reply_bad_request(response, request, "PIN must be between 0000 and 9999");
        return;
      }
      // The request the PIN went to is named, so that a PIN taken by a stranger's request shows.
      const auto recipient = nvhttp::submit_pin(pin, name);
      if (!recipient) {
        reply(response, {{"status", false}});
        return;
      }
      reply(response, {{"address", recipient->address}, {"device_name", recipient->device_name}, {"status", true}});
    });
  }

  // Sets the first credentials or changes the stored ones. The checks are spelled out here because
  // check_state_change demands credentials, which do not exist on first use.
  void save_password(resp_https_t response, req_https_t request) {
    if (!require_content_type(response, request, "application/json")) {
      return;
    }
    const bool credentials_exist = !config::general.username.empty();
    // With no user stored there is nothing to authenticate against, so only the origin gate
    // applies. Otherwise check_auth runs, which includes that gate.
    if (credentials_exist ? !check_auth(response, request) : !check_origin(response, request)) {
      return;
    }
    if (!check_csrf(response, request, get_client_id(request))) {
      return;
    }
    log_request(request);
    answer_or_bad_request(response, request, "SavePassword: ", [&] {
      const auto body = parse_body(request);
      const auto current_username = body.value("currentUsername", std::string {});
      const auto current_password = body.value("currentPassword", std::string {});
      const auto new_password = body.value("newPassword", std::string {});
      const auto confirm_password = body.value("confirmNewPassword", std::string {});
      auto new_username = body.value("newUsername", std::string {});
      // An empty new name keeps the current one, so a client can change the password alone. On
      // first use "currentUsername" serves as the new name in the same way.
      if (new_username.empty()) {
        new_username = current_username;
      }
      if (new_username.empty()) {
        reply_bad_request(response, request, "Invalid Username");
        return;
      }
      // The current name and password must also be in the body, in addition to the Basic
      // credentials that check_auth has accepted.
      if (credentials_exist) {
        if (!matches_stored_credentials(current_username, current_password)) {
          reply_bad_request(response, request, "Invalid Current Credentials");
          return;
        }
      }
      if (new_password.empty() || new_password != confirm_password) {
        reply_bad_request(response, request, "Password Mismatch");
        return;
      }
      if (httpshared::save_credentials(config::general.credentials_file, new_username, new_password) != 0) {
        reply_bad_request(response, request, "Couldn't write " + config::general.credentials_file);
        return;
      }
      // Loading follows a successful write only, so a failed save leaves the credentials in use as
      // they were.
      httpshared::load_credentials(config::general.credentials_file);
      reply(response, {{"status", true}});
    });
  }

  void get_config(resp_https_t response, req_https_t request) {
    if (!check_read(response, request)) {
      return;
    }
    nlohmann::json settings {{"status", true}, {"platform", "windows"}, {"version", version::version_text}};
    // Values come from the file and not from the running configuration, so a setting the file does
    // not name is missing from the reply.
    for (const auto &[name, value] : config::parse_config_text(file_util::read_file(config::general.config_file.c_str()))) {
      settings[name] = value;
    }
    reply(response, settings);
  }

  std::optional<std::string> config_file_text(const nlohmann::json &settings) {
    std::string text;
    config::vars_t expected;
    for (const auto &[name, value] : settings.items()) {
      // Null and empty text mean "not set", so no line is written. The text is built from the
      // given settings alone: a setting the client leaves out disappears from the file.
      if (value.is_null() || (value.is_string() && value.get<std::string>().empty())) {
        continue;
      }
      const auto value_text = setting_value_text(value);
      if (!is_writable_setting_name(name)) {
        return std::nullopt;
      }
      text += name + " = " + value_text + "\n";
      expected.emplace(name, value_text);
    }
    // Parsing the text back catches what the name test cannot see in values. A value such as "1"
    // followed by a line break and "b = 2" would put a second setting in the file; the result then
    // differs from what was sent and the whole save is refused.
    if (config::parse_config_text(text) != expected) {
      return std::nullopt;
    }
    return text;
  }

  void save_config(resp_https_t response, req_https_t request) {
    if (!check_json_state_change(response, request)) {
      return;
    }
    answer_or_bad_request(response, request, "SaveConfig: ", [&] {
      const auto settings = parse_body(request);
      // Checked before config_file_text, because items() also walks arrays and single values and
      // would make up names for them.
      if (!settings.is_object()) {
        BOOST_LOG(warning) << "SaveConfig: the body is not a JSON object";
        reply_bad_request(response, request, "The configuration must be a JSON object");
        return;
      }
      const auto text = config_file_text(settings);
      if (!text) {
        BOOST_LOG(warning) << "SaveConfig: a setting would not read back as sent";
        reply_bad_request(response, request, "A setting's name or value cannot be written to the configuration file");
        return;
      }
      // Replaces the file only; the settings held in memory are not touched here.
      if (write_or_reply(response, request, config::general.config_file, *text)) {
        reply(response, {{"status", true}});
      }
    });
  }

  // Answers without any credential check, so it must return nothing beyond the language setting.
  void get_locale(resp_https_t response, req_https_t request) {
    log_request(request);
    reply(response, {{"status", true}, {"locale", config::general.locale}});
  }

  void get_logs(resp_https_t response, req_https_t request) {
    if (!check_read(response, request)) {
      return;
    }
    // The whole log is read into memory and sent as plain text, with the frame headers given by
    // hand because reply() is for JSON.
    const auto content = file_util::read_file(config::general.log_path.c_str());
    response->write("200 OK", content, {{"Content-Type", "text/plain"}, {"X-Frame-Options", "DENY"}, {"Content-Security-Policy", "frame-ancestors 'none';"}});
  }

  void restart(resp_https_t response, req_https_t request) {
    if (!check_state_change(response, request)) {
      return;
    }
    // No answer: the connection ends with the host.
    platf::restart();
  }

  void reset_display_device_persistence(resp_https_t response, req_https_t request) {
    if (!check_state_change(response, request)) {
      return;
    }
    // The answer is 200 either way, so the client has to read "status" to learn whether the reset
    // worked.
    reply(response, {{"status", display_device::reset_persistence()}});
  }
}  // namespace confighttp
