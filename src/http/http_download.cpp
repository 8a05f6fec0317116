/**
 * @file src/http/http_download.cpp
 * @brief Percent-encoding, URL hosts and file downloads through libcurl.
 */
#include "src/http/http_download.h"

#include <climits>
#include <filesystem>
#include <mutex>

#include <curl/curl.h>

#include "src/core/file_util.h"
#include "src/core/logging.h"
#include "src/core/uniq_ptr.h"
#include "src/platform/file.h"

namespace httpshared {
  namespace {
    using curl_ptr = util::uniq_ptr<CURL, curl_easy_cleanup>;
    using curl_url_ptr = util::uniq_ptr<CURLU, curl_url_cleanup>;

    // Text that libcurl allocated must go back through curl_free. The wrapper gives that function,
    // which takes a void pointer, the signature for char.
    void curl_free_text(char *text) {
      curl_free(text);
    }

    using curl_text_ptr = util::uniq_ptr<char, curl_free_text>;

    /** libcurl's process-wide set-up is not thread-safe; run it once before any handle. */
    void ensure_curl_initialised() {
      static std::once_flag once;
      // A thread that arrives during the set-up waits here until it has finished, so no caller
      // goes on with a half-initialised library.
      std::call_once(once, [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
      });
    }

    /** A URL part, or empty when the URL does not parse or lacks it. */
    std::string url_part(const std::string &url, CURLUPart part) {
      curl_url_ptr handle {curl_url()};
      if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return {};
      }
      char *text = nullptr;
      if (curl_url_get(handle.get(), part, &text, 0) != CURLUE_OK) {
        return {};
      }
      // Owned before the copy is made, so the text is released even if building the string throws.
      curl_text_ptr owned {text};
      return owned.get();
    }

    /** The URL as it may be logged: a password in it is replaced. */
    std::string url_for_log(const std::string &url) {
      curl_url_ptr handle {curl_url()};
      if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
        return url;
      }
      char *password = nullptr;
      // This also fails when the URL simply has no password; then there is nothing to hide and the
      // URL is logged as given.
      if (curl_url_get(handle.get(), CURLUPART_PASSWORD, &password, 0) != CURLUE_OK) {
        return url;
      }
      curl_text_ptr owned_password {password};
      char *redacted = nullptr;
      // Only the password changes: "user:pw@host" becomes "user:redacted@host". From here on a
      // password is known to be present, so a failure gives a fixed text and never falls back to
      // the URL itself.
      if (curl_url_set(handle.get(), CURLUPART_PASSWORD, "redacted", 0) != CURLUE_OK ||
          curl_url_get(handle.get(), CURLUPART_URL, &redacted, 0) != CURLUE_OK) {
        return "[redacted URL]";
      }
      curl_text_ptr owned_redacted {redacted};
      return owned_redacted.get();
    }

    /** Where the body goes, and how much of it may come. */
    struct body_sink_t {
      platf::atomic_file_t &file;
      std::uint64_t max_bytes;
      std::uint64_t written = 0;
      bool too_large = false;
    };

    // libcurl calls this for each piece of the body. Returning anything but the number of bytes
    // received makes it abort the transfer.
    std::size_t write_body(char *data, std::size_t size, std::size_t count, void *user) {
      auto &sink = *static_cast<body_sink_t *>(user);
      auto bytes = size * count;
      // Checked before writing, so the file never grows past the limit. With a limit of 1000 and
      // 900 written, a piece of 100 is stored and one of 101 is refused. The flag lets
      // download_file tell this case from a failed write, as both end with the same curl code.
      if (sink.written + bytes > sink.max_bytes) {
        sink.too_large = true;
        return 0;  // ends the transfer with a write error
      }
      if (!sink.file.write({data, bytes})) {
        return 0;  // ends the transfer with a write error
      }
      sink.written += bytes;
      return bytes;
    }

    // The handle keeps only a pointer to the sink, so the sink must outlive the transfer; it does,
    // since the call below blocks until the end.
    CURLcode transfer(CURL *curl, const std::string &url, long ssl_version, const download_limits_t &limits, body_sink_t &sink) {
      curl_easy_setopt(curl, CURLOPT_SSLVERSION, ssl_version);
      curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
      // libcurl may be built with other schemes, such as file; this keeps a URL from reaching
      // them.
      curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
      // Turns a status of 400 or above into an error, so that an error page is not stored as the
      // download.
      curl_easy_setopt(curl, CURLOPT_FAILONERROR, 1L);
      curl_easy_setopt(curl, CURLOPT_TIMEOUT, static_cast<long>(limits.timeout.count()));
      // Refuses a body whose announced length is too large before it is received; write_body does
      // the counting when no length was announced.
      curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(limits.max_bytes));
      // Keeps libcurl from using signals for its time-outs, which is unsuitable in a process with
      // several threads.
      curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
      curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, write_body);
      curl_easy_setopt(curl, CURLOPT_WRITEDATA, &sink);
      return curl_easy_perform(curl);
    }
  }  // namespace

  std::string url_escape(const std::string &text) {
    // curl_easy_escape takes the length as an int, so longer text cannot be passed on. The empty
    // result looks the same as that of empty input.
    if (text.size() > static_cast<std::size_t>(INT_MAX)) {
      return {};
    }
    ensure_curl_initialised();
    curl_text_ptr escaped {curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()))};
    return escaped ? std::string {escaped.get()} : std::string {};
  }

  std::string url_host(const std::string &url) {
    ensure_curl_initialised();
    return url_part(url, CURLUPART_HOST);
  }

  bool download_file(const std::string &url, const std::string &file, long ssl_version, const download_limits_t &limits) {
    ensure_curl_initialised();
    curl_ptr curl {curl_easy_init()};
    if (!curl) {
      BOOST_LOG(error) << "Couldn't create CURL instance";
      return false;
    }

    auto folder = file_util::parent_directory(file);
    try {
      // A bare file name has no folder part, and then there is nothing to create.
      if (!folder.empty()) {
        file_util::make_directories(folder);
      }
    } catch (const std::filesystem::filesystem_error &) {
      BOOST_LOG(error) << "Couldn't create directory [" << folder << ']';
      return false;
    }

    platf::atomic_file_t body {file};
    if (!body.is_open()) {
      BOOST_LOG(error) << "Couldn't open [" << file << ']';
      return false;
    }

    body_sink_t sink {body, limits.max_bytes};
    auto result = transfer(curl.get(), url, ssl_version, limits, sink);
    if (result != CURLE_OK) {
      BOOST_LOG(error) << "Couldn't download " << logging::client_text_in_brackets(url_for_log(url)) << " [code:" << static_cast<int>(result) << ']';
      // The limit shows up in two ways: write_body stopped the transfer, or libcurl saw too large
      // a size itself.
      if (sink.too_large || result == CURLE_FILESIZE_EXCEEDED) {
        BOOST_LOG(error) << "The download is larger than " << limits.max_bytes << " bytes";
      }
      return false;  // the temporary file goes with `body`
    }
    // Reached only after a complete transfer; until this call the destination still has its old
    // content.
    if (!body.commit()) {
      BOOST_LOG(error) << "Couldn't store [" << file << ", error:" << body.error_code() << ']';
      return false;
    }
    return true;
  }
}  // namespace httpshared
