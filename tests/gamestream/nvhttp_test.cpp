/**
 * @file tests/gamestream/nvhttp_test.cpp
 * @brief The GameStream host's servers end to end: `nvhttp::start` on free
 *        loopback ports with a host identity in a temporary folder, asked by
 *        libcurl over HTTP and over TLS with client certificates.
 */
#include "src/gamestream/nvhttp.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/json_parser.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <curl/curl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "src/gamestream/client_store.h"
#include "src/config/config.h"
#include "src/core/crypto.h"
#include "src/core/file_util.h"
#include "src/core/globals.h"
#include "src/gamestream/httpshared.h"
#include "src/process/process.h"
#include "src/video/video_capabilities.h"
#include "tests/support/free_port.h"
#include "tests/support/log_capture.h"
#include "tests/support/raw_http.h"

namespace {
  using test_support::send_raw;
  namespace asio = boost::asio;
  namespace fs = std::filesystem;
  namespace pt = boost::property_tree;
  using namespace std::chrono_literals;

  /** A client's certificate and key, as files for libcurl and as text for the store. */
  struct client_identity_t {
    // The PEM text goes into the state file or the certificate queue; the paths name the same
    // certificate and its key on disk for libcurl.
    std::string cert_pem;
    std::string cert_path;
    std::string key_path;
  };

  // Makes a fresh 2048-bit key pair, with the name as the certificate's common name, and writes
  // both PEM files into an existing folder. Each temporary stream closes at the end of its
  // statement, so the files are complete before libcurl opens them.
  client_identity_t make_client(const fs::path &folder, const std::string &name) {
    auto creds = crypto::make_key_and_cert(name, 2048);
    client_identity_t client {creds.x509, (folder / (name + "-cert.pem")).string(), (folder / (name + "-key.pem")).string()};
    std::ofstream {client.cert_path} << creds.x509;
    std::ofstream {client.key_path} << creds.pkey;
    return client;
  }

  // Body callback for libcurl, which may call it several times for one reply. Returning any other
  // number than size * count would make libcurl abort the transfer.
  std::size_t append_body(char *data, std::size_t size, std::size_t count, void *out) {
    static_cast<std::string *>(out)->append(data, size * count);
    return size * count;
  }

  // Three outcomes kept apart: result tells whether the transfer worked, status is the HTTP status
  // and stays 0 when no response came, and the body carries the host's own status_code. A refused
  // certificate gives CURLE_OK, 200 and a body with "401".
  struct reply_t {
    CURLcode result;
    long status;
    std::string body;
  };

  /** One GET with libcurl; over HTTPS with the client's certificate, the server's not checked. */
  reply_t curl_get(const std::string &url, const client_identity_t *client = nullptr) {
    reply_t reply {CURLE_OK, 0, {}};
    CURL *curl = curl_easy_init();
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(curl, CURLOPT_SSL_VERIFYHOST, 0L);
    if (client) {
      curl_easy_setopt(curl, CURLOPT_SSLCERT, client->cert_path.c_str());
      curl_easy_setopt(curl, CURLOPT_SSLKEY, client->key_path.c_str());
    }
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, append_body);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply.body);
    // Limits the whole transfer, so a server that hangs shows up as a failed result instead of
    // blocking the test run.
    curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
    reply.result = curl_easy_perform(curl);
    curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &reply.status);
    curl_easy_cleanup(curl);
    return reply;
  }

  // Throws when the text is not well-formed XML, so the empty body of a failed request ends the
  // test with an error. Attributes are found under the "<xmlattr>" child of their element.
  pt::ptree parse_xml(const std::string &text) {
    std::istringstream in {text};
    pt::ptree tree;
    pt::read_xml(in, tree);
    return tree;
  }

  /** The host in a temporary configuration folder, on free loopback ports. */
  class nvhttp_test: public testing::Test {
  protected:
    void SetUp() override {
      // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
      char folder_template[] = "/tmp/lumivane_nvhttp_XXXXXX";
      ASSERT_NE(mkdtemp(folder_template), nullptr);
      folder = folder_template;

      config::general.flags = 0;
      // HTTP listens on this base port and HTTPS five below it, so both have to be free: a base of
      // 47989 means HTTPS on 47984.
      config::general.port = test_support::free_base_port();
      config::general.address_family = "ipv4";
      config::general.bind_address = "127.0.0.1";
      config::nvhttp.lumivane_name = "test-host";
      config::nvhttp.external_ip.clear();
      config::nvhttp.pkey = (folder / "credentials" / "cakey.pem").string();
      config::nvhttp.cert = (folder / "credentials" / "cacert.pem").string();
      config::nvhttp.file_state = (folder / "lumivane_state.json").string();
      config::general.credentials_file = config::nvhttp.file_state;
      // The stores and the unique id are process-wide, so what an earlier test left there is
      // dropped before init sets up this test's identity.
      reset_store();
      ASSERT_EQ(httpshared::init(), 0);

      http_url = "http://127.0.0.1:" + std::to_string(config::general.port);
      https_url = "https://127.0.0.1:" + std::to_string(config::general.port - 5);
    }

    // The service thread is joined first, because it uses the globals reset below and the files in
    // the folder. The configuration and probe results outlive the fixture, so they are put back
    // for later tests in this process.
    void TearDown() override {
      stop();
      reset_store();
      config::general.bind_address.clear();
      config::general.port = 47989;
      config::nvhttp.external_ip.clear();
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
      for (auto &supported : video::last_probe_yuv444_support) {
        supported = false;
      }
      fs::remove_all(folder);
    }

    // Forgets devices, certificates and the host's id in memory only; the state file is untouched,
    // which the restart test depends on.
    static void reset_store() {
      std::lock_guard lock {nvhttp::client_store_mutex};
      nvhttp::named_devices.clear();
      nvhttp::client_cert_store.clear();
      httpshared::unique_id.clear();
    }

    /** Runs the service thread and waits until both ports accept. */
    void start() {
      // A new hub for each run: a "shutdown" already raised in the previous hub would otherwise
      // end the next run at once. It has to be in place before the thread starts, since
      // nvhttp::start waits for the event of the current hub.
      mail::hub = std::make_shared<safe::mail_raw_t>();
      shutdown_event = mail::hub->event<bool>("shutdown");
      service = std::thread {nvhttp::start};
      // The cast gives both list elements one type, which the braced list needs; port - 5 alone is
      // an int.
      for (auto port : {config::general.port, static_cast<std::uint16_t>(config::general.port - 5)}) {
        ASSERT_TRUE(wait_until_accepting(port)) << port;
      }
    }

    // Raises "shutdown" and waits for nvhttp::start to return. Does nothing when no thread is
    // running, so TearDown may call it after a test that already stopped the host or that ran
    // nvhttp::start on its own thread.
    void stop() {
      if (!service.joinable()) {
        return;
      }
      shutdown_event->set(true);
      service.join();
    }

    // Tries up to 500 times with 10 ms between attempts, so it gives up after about five seconds
    // at the earliest. The successful probe connection closes again on return without having sent
    // a byte.
    bool wait_until_accepting(std::uint16_t port) {
      for (int attempt = 0; attempt < 500; ++attempt) {
        asio::io_context io;
        asio::ip::tcp::socket socket {io};
        boost::system::error_code ec;
        // The error_code overload reports a refused connection without throwing, which is the
        // normal case while the server is still starting.
        socket.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
        if (!ec) {
          return true;
        }
        std::this_thread::sleep_for(10ms);
      }
      return false;
    }

    /** Devices in the state file before the host starts; the store is built from it. */
    void write_paired_devices(const std::vector<std::pair<const client_identity_t *, bool>> &devices) {
      pt::ptree array;
      int index = 0;
      for (const auto &[client, enabled] : devices) {
        pt::ptree device;
        device.put("name", "device " + std::to_string(index));
        device.put("cert", client->cert_pem);
        // The index advances only here, after the name was built from it, so the first device is
        // "device 0" with "UUID-0".
        device.put("uuid", "UUID-" + std::to_string(index++));
        device.put("enabled", enabled);
        // Children with an empty key are what write_json turns into a JSON array.
        array.push_back({"", device});
      }
      pt::ptree tree;
      // This fixed id replaces the one SetUp obtained, once the host loads the file; the
      // paired-client test expects it in /serverinfo.
      tree.put("root.uniqueid", "HOST-ID");
      tree.add_child("root.named_devices", array);
      pt::write_json(config::nvhttp.file_state, tree);
    }

    fs::path folder;
    std::string http_url;
    std::string https_url;
    // Belongs to the hub of the latest run; stop() raises it, and some tests read it to see
    // whether the host raised it itself.
    safe::event_post_t<bool> shutdown_event;
    // Must be joined before the fixture is destroyed, because destroying a joinable std::thread
    // ends the process.
    std::thread service;
  };

  TEST_F(nvhttp_test, http_server_info_describes_the_host) {
    video::active_hevc_mode = 3;
    video::active_av1_mode = 2;
    video::last_probe_yuv444_support[video::hevc_index] = true;
    config::nvhttp.external_ip = "203.0.113.7";
    start();

    auto reply = curl_get(http_url + "/serverinfo?uniqueid=0123456789ABCDEF");
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    auto tree = parse_xml(reply.body);
    const auto &root = tree.get_child("root");
    EXPECT_EQ(root.get<std::string>("<xmlattr>.status_code"), "200");

    // A list of pairs rather than a map, so the comparison also covers the order of the elements
    // and any extra or repeated one. The attributes appear as a child of root and are skipped.
    std::vector<std::pair<std::string, std::string>> elements;
    for (const auto &[name, value] : root) {
      if (name != "<xmlattr>") {
        elements.emplace_back(name, value.data());
      }
    }
    // PairStatus is "0" here although the request carries a uniqueid, as it came over plain HTTP.
    // The codec bits add up to 0x190301, so the element holds the decimal text 1639169.
    const std::vector<std::pair<std::string, std::string>> expected {
      {"hostname", "test-host"},
      {"appversion", "7.1.431.-1"},
      {"GfeVersion", "3.23.0.74"},
      {"uniqueid", httpshared::unique_id},
      {"HttpsPort", std::to_string(config::general.port - 5)},
      {"ExternalPort", std::to_string(config::general.port)},
      {"MaxLumaPixelsHEVC", "1869449984"},
      {"mac", "00:00:00:00:00:00"},
      {"LocalIP", "127.0.0.1"},
      {"ServerCodecModeSupport", std::to_string(0x1 | 0x100 | 0x200 | 0x80000 | 0x100000 | 0x10000)},
      {"ExternalIP", "203.0.113.7"},
      {"PairStatus", "0"},
      {"currentgame", "0"},
      {"state", "LUMIVANE_SERVER_FREE"},
    };
    EXPECT_EQ(elements, expected);
    // The length of a UUID in text form: 32 hexadecimal digits and 4 hyphens.
    EXPECT_EQ(httpshared::unique_id.size(), 36u);

    // Checks the bytes on the wire, which libcurl and the XML parser would hide. rfind with
    // position 0 can match only at the start, so it serves as a prefix test.
    auto raw = send_raw(config::general.port, "GET /serverinfo HTTP/1.1\r\nHost: h\r\n\r\n");
    EXPECT_EQ(raw.rfind("HTTP/1.1 200 OK\r\nContent-Length: ", 0), 0u) << raw;
    EXPECT_NE(raw.find("\r\n\r\n<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\"><hostname>test-host</hostname>"), std::string::npos) << raw;
  }

  TEST_F(nvhttp_test, codec_bits_follow_the_probe_and_external_ip_is_optional) {
    video::active_hevc_mode = 1;  // not offered, whatever 4:4:4 found
    video::last_probe_yuv444_support[video::hevc_index] = true;
    video::last_probe_yuv444_support[video::h264_index] = true;
    video::active_av1_mode = 3;
    video::last_probe_yuv444_support[video::av1_index] = true;
    start();

    auto tree = parse_xml(curl_get(http_url + "/serverinfo").body);
    // The bits add up to 0x670001, so the expected text is 6750209. None of the bits that HEVC
    // added in the test above is among them, although its 4:4:4 flag is set.
    EXPECT_EQ(tree.get<std::string>("root.ServerCodecModeSupport"), std::to_string(0x1u | 0x40000u | 0x10000u | 0x200000u | 0x20000u | 0x400000u));
    EXPECT_EQ(tree.get<std::string>("root.MaxLumaPixelsHEVC"), "0");
    // SetUp left the external address empty, and then the element is left out altogether instead
    // of being sent empty.
    EXPECT_FALSE(tree.get_child_optional("root.ExternalIP"));
  }

  TEST_F(nvhttp_test, a_running_application_makes_the_host_busy) {
    proc::catalogue_t catalogue;
    catalogue.apps.push_back({});
    // The id is text in the catalogue but a number in execute(), so "5" here is what execute(5,
    // {}) looks up.
    catalogue.apps.back().name = "Desktop";
    catalogue.apps.back().id = "5";
    proc::launcher.set_catalogue(std::move(catalogue));
    ASSERT_EQ(proc::launcher.execute(5, {}), 0);
    start();

    auto tree = parse_xml(curl_get(http_url + "/serverinfo").body);
    // The launcher is process-wide, so the application ends before the checks: get() throws when
    // an element is missing and would skip a later terminate().
    proc::launcher.terminate();
    EXPECT_EQ(tree.get<std::string>("root.currentgame"), "5");
    EXPECT_EQ(tree.get<std::string>("root.state"), "LUMIVANE_SERVER_BUSY");
  }

  TEST_F(nvhttp_test, unknown_paths_and_methods) {
    start();
    // A trailing slash or a different case is a different path: routes match the whole path
    // exactly, without the query.
    for (auto path : {"/nothing", "/serverinfo/", "/SERVERINFO"}) {
      SCOPED_TRACE(path);
      auto raw = send_raw(config::general.port, std::string("GET ") + path + "?uniqueid=1 HTTP/1.1\r\nHost: h\r\n\r\n");
      std::string xml = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"404\"/>";
      // An unknown path carries 404 in both the HTTP status line and the XML, unlike a refused
      // certificate, which is an HTTP 200 with 401 only in the XML.
      EXPECT_EQ(raw, "HTTP/1.1 404 NOT FOUND\r\nContent-Length: " + std::to_string(xml.size()) + "\r\n\r\n" + xml);
    }
    // No route for another method: the connection closes without a reply.
    EXPECT_EQ(send_raw(config::general.port, "POST /serverinfo HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"), "");
    EXPECT_EQ(send_raw(config::general.port, "NOT HTTP\r\n\r\n"), "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n");
    // The declared length alone is enough for the refusal; no body is ever sent.
    EXPECT_EQ(send_raw(config::general.port, "GET /serverinfo HTTP/1.1\r\nHost: h\r\nContent-Length: 600000000\r\n\r\n"),
              "HTTP/1.1 413 Payload Too Large\r\nContent-Length: 0\r\n\r\n");
    // After all the malformed requests above, an ordinary one must still be answered.
    EXPECT_EQ(curl_get(http_url + "/serverinfo").status, 200);
  }

  TEST_F(nvhttp_test, request_dump_names_secrets_without_their_values) {
    test_support::log_capture_t log;
    start();
    // "%zz" is no valid percent escape; the dump is expected to show it as it came instead of
    // dropping the parameter.
    curl_get(http_url + "/serverinfo?uniqueid=ABC&rikey=00112233SECRETKEY&salt=SALTVALUE&bad=%zz");
    auto text = log.text();
    EXPECT_NE(text.find("Debug: TUNNEL :: NONE\n"), std::string::npos);
    EXPECT_NE(text.find("Debug: METHOD :: GET\n"), std::string::npos);
    EXPECT_NE(text.find("Debug: DESTINATION :: [/serverinfo]\n"), std::string::npos);
    EXPECT_NE(text.find("Debug: [uniqueid] -- [ABC]\n"), std::string::npos);
    EXPECT_NE(text.find("Debug: [rikey] -- [redacted]\n"), std::string::npos);
    EXPECT_NE(text.find("Debug: [bad] -- [%zz]\n"), std::string::npos);
    // Searches the whole captured log, not only the parameter lines, so a secret repeated in
    // another line, such as a full request target, would fail the test too.
    EXPECT_EQ(text.find("SECRETKEY"), std::string::npos);
    EXPECT_EQ(text.find("SALTVALUE"), std::string::npos);
  }

  TEST_F(nvhttp_test, https_refuses_unpaired_and_certificateless_clients) {
    auto stranger = make_client(folder, "stranger");
    test_support::log_capture_t log;
    start();

    // The TLS handshake is allowed to finish so that the client can read why it is refused: the
    // transfer succeeds with HTTP 200 and the refusal is in the XML attributes.
    auto reply = curl_get(https_url + "/serverinfo?uniqueid=1", &stranger);
    ASSERT_EQ(reply.result, CURLE_OK);
    EXPECT_EQ(reply.status, 200);
    auto root = parse_xml(reply.body).get_child("root.<xmlattr>");
    EXPECT_EQ(root.get<std::string>("status_code"), "401");
    EXPECT_EQ(root.get<std::string>("query"), "");
    EXPECT_EQ(root.get<std::string>("status_message"), "The client is not authorized. Certificate verification failed.");
    EXPECT_TRUE(log.contains("Warning: SSL Verification error :: ok\n"));

    // With no client certificate at all there is no XML refusal to read; the transfer itself
    // fails.
    EXPECT_NE(curl_get(https_url + "/serverinfo").result, CURLE_OK);

    // Plain text on the TLS port fails its handshake; both servers go on.
    EXPECT_EQ(send_raw(static_cast<std::uint16_t>(config::general.port - 5), "GET /serverinfo HTTP/1.1\r\n\r\n").find("HTTP/1.1"), std::string::npos);
    EXPECT_EQ(parse_xml(curl_get(https_url + "/applist", &stranger).body).get<std::string>("root.<xmlattr>.status_code"), "401");
    EXPECT_EQ(curl_get(http_url + "/serverinfo").status, 200);
  }

  TEST_F(nvhttp_test, https_serves_paired_enabled_clients_only) {
    auto phone = make_client(folder, "phone");
    auto tablet = make_client(folder, "tablet");
    write_paired_devices({{&phone, true}, {&tablet, false}});
    test_support::log_capture_t log;
    start();

    // Sending the uniqueid parameter is what turns PairStatus to "1" for an admitted client, even
    // with an empty value. The next requests show the rest of the rule: without it the status is
    // "0", and neither the case of its name nor an undecodable value matters.
    auto paired = parse_xml(curl_get(https_url + "/serverinfo?uniqueid=", &phone).body);
    EXPECT_EQ(paired.get<std::string>("root.<xmlattr>.status_code"), "200");
    EXPECT_EQ(paired.get<std::string>("root.uniqueid"), "HOST-ID");
    EXPECT_EQ(paired.get<std::string>("root.PairStatus"), "1");
    EXPECT_EQ(paired.get<std::string>("root.LocalIP"), "127.0.0.1");
    EXPECT_EQ(paired.get<std::string>("root.mac"), "00:00:00:00:00:00");  // loopback has no MAC
    EXPECT_EQ(parse_xml(curl_get(https_url + "/serverinfo", &phone).body).get<std::string>("root.PairStatus"), "0");
    EXPECT_EQ(parse_xml(curl_get(https_url + "/serverinfo?UniqueID=%zz", &phone).body).get<std::string>("root.PairStatus"), "1");

    auto unknown = curl_get(https_url + "/nothing", &phone);
    EXPECT_EQ(unknown.status, 404);
    EXPECT_EQ(parse_xml(unknown.body).get<std::string>("root.<xmlattr>.status_code"), "404");
    EXPECT_TRUE(log.contains("Debug: TUNNEL :: HTTPS\n"));

    // Every attempt gets its own 401 reply; only the log line is shared between them.
    for (int i = 0; i < 5; ++i) {
      auto disabled = parse_xml(curl_get(https_url + "/serverinfo", &tablet).body);
      EXPECT_EQ(disabled.get<std::string>("root.<xmlattr>.status_code"), "401");
    }
    // A disabled client may knock without end: its refusals share a line.
    const std::string refusal {"Info: Client is disabled -- denied"};
    const auto text = log.text();
    EXPECT_NE(text.find(refusal + "\n"), std::string::npos);
    // The first and the last occurrence are at the same place, so the line was written exactly
    // once.
    EXPECT_EQ(text.find(refusal), text.rfind(refusal));
  }

  TEST_F(nvhttp_test, a_stalled_handshake_does_not_hold_up_other_clients) {
    auto phone = make_client(folder, "phone");
    write_paired_devices({{&phone, true}});
    start();

    // The socket lives until the end of the test body, so its handshake stays unfinished during
    // both requests below. A TLS record header has five bytes and only four are sent, which leaves
    // the server waiting.
    asio::io_context io;
    asio::ip::tcp::socket stalled {io};
    stalled.connect({asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(config::general.port - 5)});
    // The first bytes of a TLS record header, then nothing.
    asio::write(stalled, asio::buffer(std::string_view("\x16\x03\x01\x02", 4)));

    EXPECT_EQ(parse_xml(curl_get(https_url + "/serverinfo", &phone).body).get<std::string>("root.<xmlattr>.status_code"), "200");
    EXPECT_EQ(curl_get(http_url + "/serverinfo").status, 200);
  }

  TEST_F(nvhttp_test, identity_survives_a_restart) {
    start();
    auto first_id = parse_xml(curl_get(http_url + "/serverinfo").body).get<std::string>("root.uniqueid");
    stop();
    auto key = file_util::read_file(config::nvhttp.pkey.c_str());
    auto cert = file_util::read_file(config::nvhttp.cert.c_str());
    EXPECT_EQ(nvhttp::server_cert_pem, cert);
    EXPECT_EQ(nvhttp::server_key_pem, key);

    // Clears the id in memory, so the second run can report the first id only if it was kept on
    // disk. The unchanged key and certificate files show that the host did not create new ones.
    reset_store();
    ASSERT_EQ(httpshared::init(), 0);
    start();
    EXPECT_EQ(parse_xml(curl_get(http_url + "/serverinfo").body).get<std::string>("root.uniqueid"), first_id);
    EXPECT_EQ(file_util::read_file(config::nvhttp.pkey.c_str()), key);
    EXPECT_EQ(file_util::read_file(config::nvhttp.cert.c_str()), cert);
  }

  TEST_F(nvhttp_test, a_port_in_use_ends_the_host_with_a_fatal_line) {
    asio::io_context io;
    auto https_port = static_cast<std::uint16_t>(config::general.port - 5);
    // Holds only the HTTPS port; the HTTP port stays free, so this also shows that one failed
    // server is enough to end the whole host.
    asio::ip::tcp::acceptor squatter {io, {asio::ip::make_address("127.0.0.1"), https_port}};
    test_support::log_capture_t log;

    mail::hub = std::make_shared<safe::mail_raw_t>();
    shutdown_event = mail::hub->event<bool>("shutdown");
    nvhttp::start();  // returns by itself: the failed server raised "shutdown"

    EXPECT_TRUE(shutdown_event->ready());
    // The expected text stops after the colon because the reason that follows comes from the
    // failed start and is not fixed here.
    EXPECT_TRUE(log.contains("Fatal: Couldn't start http server on ports [" + std::to_string(https_port) + ", " +
                             std::to_string(config::general.port) + "]: "));
  }

  TEST_F(nvhttp_test, a_shutdown_before_the_servers_start_ends_quietly) {
    test_support::log_capture_t log;
    mail::hub = std::make_shared<safe::mail_raw_t>();
    shutdown_event = mail::hub->event<bool>("shutdown");
    // Raised before the host runs: nvhttp::start has to notice an event that is already set,
    // otherwise this call would never return.
    shutdown_event->set(true);
    nvhttp::start();
    EXPECT_FALSE(log.contains("Fatal:"));
  }

  TEST_F(nvhttp_test, unloadable_certificate_ends_the_host_with_a_fatal_line) {
    // Replaces the content of the certificate file. A file stream creates no folders, so this
    // relies on the credentials folder existing after SetUp.
    std::ofstream {config::nvhttp.cert} << "not a certificate";
    test_support::log_capture_t log;
    mail::hub = std::make_shared<safe::mail_raw_t>();
    shutdown_event = mail::hub->event<bool>("shutdown");
    nvhttp::start();
    EXPECT_TRUE(shutdown_event->ready());
    EXPECT_TRUE(log.contains("Fatal: Couldn't load the certificate [" + config::nvhttp.cert + "]"));
  }

  /** An HTTPS server with the host's client check and /serverinfo, on a free loopback port. */
  struct check_server_t {
    // Needs the certificate and key files that the fixture's SetUp provides. The callback keeps
    // this and a reference to the queue, so the object must stay where it was built and the queue
    // must outlive it.
    check_server_t(nvhttp::cert_queue_t &queue) {
      server = std::make_unique<nvhttp::https_server_t>(config::nvhttp.cert, config::nvhttp.pkey);
      server->verify = [this, &queue](SSL *ssl) {
        return nvhttp::verify_client(*server, queue, ssl);
      };
      server->on_verify_failed = nvhttp::reply_unauthorized;
      server->resource["^/serverinfo$"]["GET"] = nvhttp::serverinfo<nvhttp::LumivaneHTTPS>;
      server->config.address = "127.0.0.1";
      // Port 0 lets the system choose a free port; the start callback reports which one it was.
      server->config.port = 0;
      std::promise<unsigned short> bound;
      auto bound_port = bound.get_future();
      thread = std::thread([this, &bound]() {
        server->start([&bound](unsigned short port) {
          bound.set_value(port);
        });
      });
      // get() blocks until the server is bound. That makes the URL usable at once, and it keeps
      // the local promise alive until the server thread has set it.
      url = "https://127.0.0.1:" + std::to_string(bound_port.get()) + "/serverinfo";
    }

    // stop() makes start() return on the server thread; only then can the join finish.
    ~check_server_t() {
      server->stop();
      thread.join();
    }

    // Each call uses a new libcurl handle, hence a new connection and handshake, so the client
    // check runs every time. Returns the status_code from the XML, "200" or "401".
    std::string status_for(const client_identity_t &client) const {
      return parse_xml(curl_get(url, &client).body).get<std::string>("root.<xmlattr>.status_code");
    }

    std::unique_ptr<nvhttp::https_server_t> server;
    std::thread thread;
    std::string url;
  };

  /** The client check alone, on an HTTPS server of the test's own with its own queue. */
  class client_check_test: public nvhttp_test {
  protected:
    void SetUp() override {
      nvhttp_test::SetUp();
      // Built only now, because the server reads the configuration and the files that the base
      // SetUp prepared; that is why it is held in an optional.
      check_server.emplace(queue);
    }

    void TearDown() override {
      // The server stops before the base class clears the stores and deletes the folder.
      check_server.reset();
      nvhttp_test::TearDown();
    }

    std::string status_for(const client_identity_t &client) {
      return check_server->status_for(client);
    }

    // Declared before the server, so it is destroyed after it; the server's callback refers to it.
    nvhttp::cert_queue_t queue {nvhttp::paired_cert_queue_capacity};
    std::optional<check_server_t> check_server;
  };

  TEST_F(client_check_test, a_newly_paired_certificate_is_admitted_on_the_next_handshake) {
    auto phone = make_client(folder, "phone");
    EXPECT_EQ(status_for(phone), "401");
    test_support::log_capture_t log;
    // Nothing restarts the server: the handshake that follows takes the certificate from the queue
    // and then admits it. The log capture begins after the first refusal, so the lines expected
    // below come from this second handshake.
    queue.push(crypto::x509_from_pem(phone.cert_pem));
    EXPECT_EQ(status_for(phone), "200");
    EXPECT_TRUE(log.contains("Debug: Added cert [/CN=phone]\n"));
    EXPECT_TRUE(log.contains("Debug: [/CN=phone] -- verified\n"));
  }

  TEST_F(client_check_test, the_31st_waiting_certificate_drops_the_30_before_it) {
    auto phone = make_client(folder, "phone");
    auto tablet = make_client(folder, "tablet");
    queue.push(crypto::x509_from_pem(phone.cert_pem));
    // With a capacity of 30 this makes 31 pushes: the phone and 29 tablets fill the queue, and the
    // last tablet finds it full. The 30 waiting ones are dropped and that tablet stays alone, so
    // the tablet gets in and the phone does not.
    for (std::uint32_t i = 0; i < nvhttp::paired_cert_queue_capacity; ++i) {
      queue.push(crypto::x509_from_pem(tablet.cert_pem));
    }
    EXPECT_EQ(status_for(tablet), "200");
    EXPECT_EQ(status_for(phone), "401");
  }

  // Counts occurrences that do not overlap, as the search continues behind each match. The part
  // must not be empty, or the position would never advance.
  std::size_t count_of(const std::string &text, const std::string &part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size())) {
      ++count;
    }
    return count;
  }

  TEST_F(client_check_test, each_server_writes_one_warning_line_for_repeated_refusals) {
    auto stranger = make_client(folder, "stranger");
    const std::string warning = "Warning: SSL Verification error :: ok\n";
    test_support::log_capture_t log;
    for (int attempt = 0; attempt < 5; ++attempt) {
      EXPECT_EQ(status_for(stranger), "401");
    }
    // Exactly one: refusals by the servers of earlier tests in this process
    // hold back nothing here.
    EXPECT_EQ(count_of(log.text(), warning), 1u) << log.text();

    // Shares the queue but not the first server's memory of refusals: its three refusals add one
    // line of their own, which brings the total from 1 to 2.
    check_server_t second_server {queue};
    for (int attempt = 0; attempt < 3; ++attempt) {
      EXPECT_EQ(second_server.status_for(stranger), "401");
    }
    EXPECT_EQ(count_of(log.text(), warning), 2u) << log.text();
  }
}  // namespace
