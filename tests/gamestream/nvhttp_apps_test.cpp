/**
 * @file tests/gamestream/nvhttp_apps_test.cpp
 * @brief Application list, cover art, launch, resume and cancel: the launch
 *        session a query builds, and a paired client against the real host
 *        with its RTSP server on loopback.
 */
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/gamestream/client_store.h"
#include "src/gamestream/nvhttp_apps.h"
#include "src/gamestream/nvhttp_pairing.h"
#include "src/process/process.h"
#include "src/stream/rtsp_server.h"
#include "src/stream/session.h"
#include "src/video/video_capabilities.h"
#include "tests/support/display_session.h"
#include "tests/support/gamestream_host.h"
#include "tests/support/log_capture.h"
#include "tests/support/eventually.h"
#include "tests/support/rtsp_client.h"

namespace {
  using namespace std::chrono_literals;
  using test_support::launch_arguments_t;

  // Turns name and value pairs into the argument map that build_launch_session reads, so each row
  // of the case table can spell its query in place. The map ignores the case of names, and emplace
  // keeps a repeated name as a second entry rather than overwriting the first.
  SimpleWeb::CaseInsensitiveMultimap query(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    SimpleWeb::CaseInsensitiveMultimap args;
    for (const auto &[name, value] : pairs) {
      args.emplace(name, value);
    }
    return args;
  }

  // Each row builds one session straight from a query, with no host or client involved, and
  // compares the parsed fields with the row. A piece of mode that the query leaves out is expected
  // as 0.
  TEST(build_launch_session, reads_the_launch_query) {
    // 32 hexadecimal digits for 16 bytes. The first byte, 00, and the last, ff, differ, so the
    // checks of aes_key[0] and aes_key[15] below also show that the byte order is kept.
    const std::string key = "00112233445566778899aabbccddeeff";
    struct case_t {
      const char *name;
      SimpleWeb::CaseInsensitiveMultimap args;
      int width, height, fps;
      bool cipher;
      std::uint8_t iv_last_byte;
    };
    // In "2560x1440x120x9" the fourth piece is ignored, and "1920x1080" leaves fps at 0. The
    // rikeyid 4294967297 is 2^32 + 1, so its low 32 bits are 1 and the expected IV byte is 1, as
    // for rikeyid 1. A corever of 1 or 2 gives a cipher; 0, -1 and no corever at all give none.
    const case_t cases[] = {
      {"two pieces of mode", query({{"rikey", key}, {"rikeyid", "1"}, {"mode", "1920x1080"}}), 1920, 1080, 0, false, 1},
      {"four pieces of mode", query({{"rikey", key}, {"rikeyid", "4294967297"}, {"mode", "2560x1440x120x9"}}), 2560, 1440, 120, false, 1},
      {"no mode", query({{"rikey", key}, {"rikeyid", "2"}}), 0, 0, 0, false, 2},
      {"corever 0", query({{"rikey", key}, {"rikeyid", "1"}, {"corever", "0"}}), 0, 0, 0, false, 1},
      {"corever -1", query({{"rikey", key}, {"rikeyid", "1"}, {"corever", "-1"}}), 0, 0, 0, false, 1},
      {"corever 1", query({{"rikey", key}, {"rikeyid", "1"}, {"corever", "1"}}), 0, 0, 0, true, 1},
      {"corever 2", query({{"rikey", key}, {"rikeyid", "1"}, {"corever", "2"}}), 0, 0, 0, true, 1},
    };
    // Starting at 0 makes the first comparison demand a nonzero id; later rounds demand that ids
    // keep growing. pending_id further down relies on this when it uses 0 for "nothing pending".
    std::uint32_t previous_id = 0;
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      auto session = nvhttp::build_launch_session(true, c.args);
      // ASSERT rather than EXPECT, because every check that follows dereferences the session.
      ASSERT_TRUE(session);
      EXPECT_GT(session->session_id, previous_id);
      previous_id = session->session_id;
      EXPECT_EQ(c.width, session->width);
      EXPECT_EQ(c.height, session->height);
      EXPECT_EQ(c.fps, session->fps);
      EXPECT_EQ(c.cipher, session->rtsp_cipher.has_value());
      EXPECT_EQ(c.cipher ? "rtspenc://" : "rtsp://", session->url_scheme);
      crypto::aes_t iv(16, 0);
      // The key id fills the first four IV bytes in big-endian order and the other twelve stay
      // zero. For rikeyid 2 these are 00 00 00 02, so the value lands at index 3.
      iv[3] = c.iv_last_byte;
      EXPECT_EQ(iv, session->aes_iv);
      EXPECT_EQ(16u, session->aes_key.size());
      EXPECT_EQ(0x00, session->aes_key[0]);
      EXPECT_EQ(0xff, session->aes_key[15]);
      EXPECT_TRUE(session->host_audio);
      // The queries carry neither surround information nor a uniqueid, so this check and the next
      // one fix the defaults that stand in for them.
      EXPECT_EQ(196610, session->surround_audio_info);
      EXPECT_EQ("unknown", session->client_uniqueid);
      EXPECT_EQ(16u, session->ping_payload.size());
      // npos means that no character outside the set was found: with the length check above, the
      // payload is exactly 16 uppercase hexadecimal digits.
      EXPECT_EQ(std::string::npos, session->ping_payload.find_first_not_of("0123456789ABCDEF"));
      EXPECT_NE(0u, session->connect_data);
    }
  }

  using test_support::eventually;

  /** Threads of this process now. */
  std::size_t process_threads() {
    // Linux shows one directory entry per thread under /proc/self/task, so the distance between
    // the begin and end iterators is the thread count. It is a snapshot; threads may start or end
    // while it is taken.
    return static_cast<std::size_t>(std::distance(std::filesystem::directory_iterator {"/proc/self/task"}, std::filesystem::directory_iterator {}));
  }

  // A plain function without arguments, so that it can be handed to eventually as the condition to
  // poll.
  bool has_parked_request() {
    return test_support::parked_pairing_requests() > 0;
  }

  /** A paired client and the host with its RTSP server; the catalogue holds the desktop (id 1) and a game (id 2). */
  class launch_test: public testing::Test {
  protected:
    // The stream settings are saved before anything can change them, since TearDown writes them
    // back. Then the catalogue is filled and the client paired, so each test starts with a client
    // the host accepts over HTTPS.
    void SetUp() override {
      saved_stream = config::stream;
      proc::catalogue_t catalogue;
      proc::app_t desktop;
      desktop.name = "Desktop";
      desktop.id = "1";
      proc::app_t game;
      game.name = "Game";
      game.id = "2";
      game.image_path = (host.folder / "game.png").string();
      // Binary mode keeps the line-ending bytes of the cover as they are; the test of the cover
      // compares the served body with the same constant. The temporary stream closes at the end of
      // this statement, so the file is complete before it can be asked for.
      std::ofstream {game.image_path, std::ios::binary} << cover;
      catalogue.apps = {desktop, game};
      // The launcher is a global that outlives the test, which is why TearDown sets an empty
      // catalogue again.
      proc::launcher.set_catalogue(catalogue);

      // The host holds back its answer to the first pairing request until a PIN arrives. The
      // callback therefore waits until that request is parked, and only then submits the PIN;
      // submitted earlier, it would find nobody waiting.
      auto outcome = client.pair("4321", [] {
        ASSERT_TRUE(eventually(has_parked_request));
        EXPECT_TRUE(nvhttp::submit_pin("4321", "launcher"));
      });
      // The ASSERT inside the callback leaves just the callback, so the outcome is checked here. A
      // fatal failure in SetUp keeps the test body from running with an unpaired client.
      ASSERT_TRUE(outcome.paired());
    }

    // Everything reset here is process-wide: the running app, the catalogue, live sessions, a
    // pending launch, the stream settings and the two codec modes. Anything left over would show
    // up in the next test, for instance as a 503 for a launch that is still pending.
    void TearDown() override {
      proc::launcher.terminate();
      proc::launcher.set_catalogue({});
      rtsp_stream::stop_all_sessions();
      rtsp_stream::global_server.pending_launch.pop_if([](const auto &) {
        return true;
      });
      config::stream = saved_stream;
      video::active_hevc_mode = 0;
      video::active_av1_mode = 0;
    }

    /** Another paired client, whose requests leave from `local_address`. */
    test_support::gamestream_client_t paired_client(const std::string &pin, const std::string &local_address) {
      test_support::gamestream_client_t other {host.address()};
      other.local_address = local_address;
      auto outcome = other.pair(pin, [&pin] {
        ASSERT_TRUE(eventually(has_parked_request));
        EXPECT_TRUE(nvhttp::submit_pin(pin, "other"));
      });
      // EXPECT and not ASSERT: the fatal form returns without a value, which does not compile in a
      // function that returns a client.
      EXPECT_TRUE(outcome.paired());
      return other;
    }

    // Looks without taking, so asking does not change whether a launch is pending.
    bool launch_pending() {
      return rtsp_stream::global_server.pending_launch.ready();
    }

    // The predicate accepts whatever is pending, and nothing happens when the slot is empty. Tests
    // call this after an ANNOUNCE, because the launch still holds the slot then and would get the
    // next client refused.
    void drop_pending_launch() {
      rtsp_stream::global_server.pending_launch.pop_if([](const auto &) {
        return true;
      });
    }

    /** The seven requests of a client's handshake, each on its own connection, every answer 200. */
    void run_handshake(const std::string &session_url, const std::optional<std::string> &key) {
      const std::string scheme = key ? "rtspenc://" : "rtsp://";
      // The comparison covers the scheme, the address and the port, so the URL from the reply is
      // known to lead to this host's RTSP server before the handshake begins.
      ASSERT_EQ(scheme + "127.0.0.1:" + std::to_string(host.rtsp_port()), session_url);
      test_support::rtsp_client_t rtsp {"127.0.0.1", host.rtsp_port(), key};
      // A refused ANNOUNCE starts nothing: the launch's session is still to be made.
      auto out_of_range = rtsp.announce(test_support::rtsp_client_t::announce_sdp({{"x-nv-video[0].maxFPS", "100000"}}));
      EXPECT_EQ("RTSP/1.0 400 BAD REQUEST", out_of_range.status_line);
      // The reply repeats the sequence number of its request, and the refused ANNOUNCE was the
      // first one sent.
      EXPECT_EQ("1", out_of_range.header("CSeq"));
      // The elements of a braced list are evaluated from left to right, so the requests go out in
      // the order written. The indexes used below follow from it: replies[1] answers DESCRIBE and
      // replies[2] the audio SETUP.
      const test_support::rtsp_reply_t replies[] {
        rtsp.options(),
        rtsp.describe(),
        rtsp.setup("audio"),
        rtsp.setup("video"),
        rtsp.setup("control"),
        rtsp.announce(test_support::rtsp_client_t::announce_sdp()),
        rtsp.play(),
      };
      for (const auto &reply : replies) {
        EXPECT_EQ("RTSP/1.0 200 OK", reply.status_line) << reply.text;
      }
      // By default the probe offers H.264 only.
      EXPECT_EQ(std::string::npos, replies[1].body.find("sprop-parameter-sets=AAAAAU"));
      // The Session header may carry parameters after a semicolon. The part before it is compared;
      // without a semicolon find gives npos and substr keeps the whole text.
      EXPECT_EQ("DEADBEEFCAFE", replies[2].header("Session").substr(0, replies[2].header("Session").find(';')));
      // The launch made its one session.
      auto second = rtsp.announce(test_support::rtsp_client_t::announce_sdp());
      EXPECT_EQ("RTSP/1.0 403 Forbidden", second.status_line);
      // One refused ANNOUNCE plus the seven requests of the handshake make eight, so this request
      // is number 9. A refused request still uses up its number.
      EXPECT_EQ("9", second.header("CSeq"));
    }

    // Starts with the PNG signature and holds no zero byte, so writing it to the stream and
    // comparing it as a C string both cover the full text.
    static constexpr const char *cover = "\x89PNG\r\n\x1a\n cover bytes";
    config::stream_t saved_stream;
    /** The display configuration a launch's probe lists displays from, as the host starts it. */
    test_support::display_session_t displays;
    test_support::gamestream_host_t host {0, true};
    // Declared last because members are built in declaration order and its initialiser asks the
    // host for its address.
    test_support::gamestream_client_t client {host.address()};
  };

  // Walks the ordinary path of a client: list, cover, launch, handshake, cancel. The launch part
  // runs once plain and once encrypted on the same host, so the second round also shows that
  // cancel left nothing behind to block a new launch.
  TEST_F(launch_test, lists_launches_streams_and_cancels) {
    auto list = client.applist();
    ASSERT_EQ(200, list.status_code());
    std::vector<std::string> titles;
    for (const auto &[name, app] : list.tree.get_child("root")) {
      // The root element has children other than apps, so entries are picked by name. Title, id
      // and HDR flag are then joined into one text, such as "Desktop/1/0", which lets a single
      // comparison check content and order.
      if (name == "App") {
        titles.push_back(app.get<std::string>("AppTitle") + "/" + app.get<std::string>("ID") + "/" + app.get<std::string>("IsHdrSupported"));
      }
    }
    EXPECT_EQ((std::vector<std::string> {"Desktop/1/0", "Game/2/0"}), titles);

    auto asset = client.appasset("2");
    EXPECT_EQ(200, asset.http.http_status);
    EXPECT_EQ(cover, asset.http.body);

    for (bool encrypted : {false, true}) {
      SCOPED_TRACE(encrypted ? "rtspenc" : "rtsp");
      launch_arguments_t arguments;
      arguments.appid = "1";
      if (encrypted) {
        arguments.corever = "1";
      }
      auto launch = client.launch(arguments);
      ASSERT_EQ(200, launch.status_code()) << launch.http.body;
      EXPECT_EQ("1", launch.element("gamesession"));
      EXPECT_EQ(1, proc::launcher.running());
      // The handshake client gets the same key that the launch carried. With a different key the
      // host could not read its encrypted requests.
      run_handshake(launch.element("sessionUrl0"), encrypted ? std::optional {arguments.key()} : std::nullopt);
      // Exactly one: neither the ANNOUNCE refused with 400 nor the one refused with 403 added a
      // session.
      EXPECT_EQ(1, rtsp_stream::live_session_count());

      auto cancel = client.cancel();
      EXPECT_EQ(200, cancel.status_code());
      EXPECT_EQ("1", cancel.element("cancel"));
      EXPECT_EQ(0, rtsp_stream::live_session_count());
      EXPECT_EQ(0, proc::launcher.running());
      drop_pending_launch();
    }
  }

  TEST_F(launch_test, applist_stays_well_formed_whatever_the_names_hold) {
    // Names saved before text was checked on save, or written into the file by hand.
    struct case_t {
      std::string stored;
      std::string listed;
    };
    // Control characters and the code points U+FFFE and U+FFFF, which XML 1.0 does not allow, are
    // dropped, while tab and newline stay. Each byte that is not valid UTF-8 becomes U+FFFD, so
    // "Bad" plus two stray bytes ends in two of them. The first literal is split because "\x07e"
    // would be read as one escape, and the second gives its length because a C string would stop
    // at the zero byte.
    const std::vector<case_t> cases {
      {"Ga\x01m\x07" "e\x1b", "Game"},
      {std::string {"Nul\0l", 5}, "Null"},
      {"No\xef\xbf\xbe\xef\xbf\xbfn", "Non"},
      {"Tab\tand\nline", "Tab\tand\nline"},
      {"Caf\xc3\xa9 & <\"x\">", "Caf\xc3\xa9 & <\"x\">"},
      {"Bad\xff\xc3", "Bad\xef\xbf\xbd\xef\xbf\xbd"},
    };
    proc::catalogue_t catalogue;
    for (const auto &c : cases) {
      proc::app_t app;
      app.name = c.stored;
      // The id is taken before the push, so the first app gets "1". Titles are later compared by
      // position, which needs the list to keep catalogue order.
      app.id = std::to_string(catalogue.apps.size() + 1);
      catalogue.apps.push_back(app);
    }
    proc::launcher.set_catalogue(catalogue);

    auto list = client.applist();
    // An empty fault means the body parsed as XML. This has to hold before the tree is read.
    ASSERT_EQ("", list.xml_fault) << list.http.body;
    std::vector<std::string> titles;
    for (const auto &[name, app] : list.tree.get_child("root")) {
      if (name == "App") {
        titles.push_back(app.get<std::string>("AppTitle"));
      }
    }
    // Fatal on a mismatch, because the loop below indexes titles with the positions of cases.
    ASSERT_EQ(cases.size(), titles.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
      EXPECT_EQ(cases[i].listed, titles[i]);
    }
  }

  // The steps share one host and build on each other: nothing runs at first, then an encrypted
  // launch leaves an app running, and the last resume needs that app. Moving a step changes which
  // refusal applies to it.
  TEST_F(launch_test, refusals_of_launch_and_resume) {
    // The status and message come from the XML body. The element that must read 0 varies: refusals
    // here name either "resume" or "gamesession", so the caller passes the one to expect.
    auto expect_reply = [](const test_support::xml_reply_t &reply, int status, const std::string &message, const std::string &element, const std::string &value) {
      EXPECT_EQ(status, reply.status_code()) << reply.http.body;
      EXPECT_EQ(message, reply.status_message());
      EXPECT_EQ(value, reply.element(element));
    };

    launch_arguments_t no_appid;
    // Resetting the optional leaves the parameter out of the query altogether, which differs from
    // sending it empty.
    no_appid.appid.reset();
    expect_reply(client.launch(no_appid), 400, "Missing a required launch parameter", "resume", "0");

    launch_arguments_t short_key;
    short_key.rikey = "00112233";
    expect_reply(client.launch(short_key), 400, "The session key must be 32 hexadecimal digits", "resume", "0");
    launch_arguments_t non_hex_key;
    // 31 zeros and a "g" have the right length of 32, so this key can fail only on its content,
    // while the one before fails on its length.
    non_hex_key.rikey = std::string(31, '0') + "g";
    expect_reply(client.launch(non_hex_key), 400, "The session key must be 32 hexadecimal digits", "resume", "0");

    launch_arguments_t broken_layout;
    // %0D%0A is an encoded line break: once decoded, the value holds a second line, "a=x", and the
    // launch is refused as a whole.
    broken_layout.extra = "surroundParams=642012345%0D%0Aa=x";
    expect_reply(client.launch(broken_layout), 400, "Invalid surround parameters", "resume", "0");
    EXPECT_FALSE(launch_pending());

    expect_reply(client.resume({}), 503, "No running app to resume", "resume", "0");

    launch_arguments_t unknown_app;
    unknown_app.appid = "7";
    // The catalogue holds just the ids 1 and 2, so 7 names no app.
    expect_reply(client.launch(unknown_app), 404, "Failed to start the specified application", "gamesession", "0");
    EXPECT_FALSE(launch_pending());

    config::stream.lan_encryption_mode = 2;
    test_support::log_capture_t log;
    // The default arguments ask for no encryption, so under mode 2 this launch is refused; the one
    // with corever 1 further down passes.
    expect_reply(client.launch({}), 403, "Encryption is mandatory for this host but unsupported by the client", "gamesession", "0");
    EXPECT_TRUE(log.contains("Rejecting client that cannot comply with mandatory encryption requirement"));
    EXPECT_FALSE(launch_pending());

    launch_arguments_t encrypted;
    encrypted.appid = "1";
    encrypted.corever = "1";
    auto launched = client.launch(encrypted);
    EXPECT_EQ(200, launched.status_code());
    EXPECT_TRUE(launched.element("sessionUrl0").starts_with("rtspenc://"));
    EXPECT_TRUE(launch_pending());
    // Clears the pending launch but leaves the app running, so the next launch is refused because
    // of the app and not because of a launch in waiting.
    drop_pending_launch();

    expect_reply(client.launch(encrypted), 400, "An app is already running on this host", "resume", "0");
    expect_reply(client.resume({}), 403, "Encryption is mandatory for this host but unsupported by the client", "gamesession", "0");

    // Written by hand because the query must lack the session key: it carries the uniqueid and
    // rikeyid alone.
    auto missing = client.get_https("/resume?uniqueid=" + client.uniqueid() + "&rikeyid=1");
    expect_reply(missing, 400, "Missing a required resume parameter", "resume", "0");

    config::stream.lan_encryption_mode = 0;
    auto resumed = client.resume({});
    EXPECT_EQ(200, resumed.status_code());
    EXPECT_EQ("1", resumed.element("resume"));
    EXPECT_TRUE(resumed.element("sessionUrl0").starts_with("rtsp://"));
    EXPECT_TRUE(launch_pending());
  }

  TEST_F(launch_test, a_new_launch_replaces_its_clients_pending_one_and_keeps_another_clients) {
    // Peeks with no waiting time and leaves the launch in place. An id of 0 stands for nothing
    // pending, as session ids start above it.
    auto pending_id = [] {
      auto pending = rtsp_stream::global_server.pending_launch.peek(0ms);
      return pending ? pending->session_id : 0u;
    };
    test_support::log_capture_t log;
    ASSERT_EQ(200, client.launch({}).status_code());
    const auto first = pending_id();
    ASSERT_EQ(200, client.launch({}).status_code());
    const auto second = pending_id();
    EXPECT_NE(first, second) << "the client's own pending launch is replaced";
    EXPECT_FALSE(log.contains("A launch is already pending"));

    // This client shares the first one's address, so the host has to tell the two apart by
    // something other than where they connect from.
    auto other = paired_client("8765", "127.0.0.1");
    auto refused = other.launch({});
    EXPECT_EQ(503, refused.status_code());
    EXPECT_EQ(second, pending_id()) << "another client's pending launch is kept";
  }

  TEST_F(launch_test, a_launch_is_served_or_refused_at_once_never_acknowledged_and_dropped) {
    // Client B comes from A's address, or from an address of its own.
    for (const std::string b_address : {"127.0.0.1", "127.0.0.2"}) {
      SCOPED_TRACE("B from " + b_address);
      launch_arguments_t game;
      game.appid = "1";
      auto a_launch = client.launch(game);
      ASSERT_EQ(200, a_launch.status_code()) << a_launch.http.body;
      // Kept for the comparison further down, which shows that the refused requests of B left this
      // very launch in its slot.
      const auto a_pending = rtsp_stream::global_server.pending_launch.peek(0ms);
      ASSERT_TRUE(a_pending);

      auto b = paired_client("8765", b_address);
      auto b_resume = b.resume({});
      EXPECT_EQ(503, b_resume.status_code()) << b_resume.http.body;
      EXPECT_EQ("Another client is starting a stream; try again in a few seconds", b_resume.status_message());
      EXPECT_EQ("0", b_resume.element("resume"));
      EXPECT_FALSE(b_resume.has_element("sessionUrl0"));
      // With the app ended, the launch below cannot be refused for an app already running, and
      // running() staying 0 proves that the refusal came before anything was started.
      proc::launcher.terminate();
      auto b_launch = b.launch(game);
      EXPECT_EQ(503, b_launch.status_code()) << b_launch.http.body;
      EXPECT_EQ("Another client is starting a stream; try again in a few seconds", b_launch.status_message());
      EXPECT_EQ("0", b_launch.element("gamesession"));
      EXPECT_EQ(0, proc::launcher.running()) << "a refused launch starts nothing";
      EXPECT_EQ(a_pending, rtsp_stream::global_server.pending_launch.peek(0ms)) << "A's launch is kept for A";

      // A's launch, taken by A's control stream, no longer holds the door: B's launch is served, from B's address.
      rtsp_stream::drop_launch_session(a_pending->session_id);
      // The same request got 503 above; all that changed in between is that A's launch is gone.
      b_launch = b.launch(game);
      ASSERT_EQ(200, b_launch.status_code()) << b_launch.http.body;
      test_support::rtsp_client_t b_rtsp {"127.0.0.1", host.rtsp_port()};
      // Set before the first request, so that B's RTSP connections leave from the address its
      // launch came from.
      b_rtsp.local_address = b_address;
      EXPECT_EQ(200, b_rtsp.options().status);
      EXPECT_EQ(200, b_rtsp.announce(test_support::rtsp_client_t::announce_sdp()).status);
      EXPECT_EQ(1, rtsp_stream::live_session_count());

      // Ends the session and the app, so the second address starts from the same state as the
      // first.
      ASSERT_EQ(200, b.cancel().status_code());
    }
  }

  TEST_F(launch_test, launch_and_resume_are_refused_while_the_host_streams_its_most_sessions) {
    // Sessions that wait for their pings hold their places for the whole test.
    config::stream.ping_timeout = std::chrono::hours {1};
    test_support::rtsp_client_t rtsp {"127.0.0.1", host.rtsp_port()};
    const auto sdp = test_support::rtsp_client_t::announce_sdp();
    std::vector<test_support::gamestream_client_t> others;
    for (std::size_t place = 0; place < rtsp_stream::max_live_sessions; ++place) {
      // The fixture's client takes place 0 and the others are paired on the way, with PINs 5001,
      // 5002 and so on. The reference from emplace_back is used only within its own round, since
      // the next one may move the vector's elements.
      auto &streaming = place == 0 ? client : others.emplace_back(paired_client(std::to_string(5000 + place), "127.0.0.1"));
      ASSERT_EQ(200, streaming.launch({}).status_code());
      ASSERT_EQ(200, rtsp.announce(sdp).status);
      // The ANNOUNCE made the session but left the launch pending. Without this the next client
      // would be refused for that launch long before the limit is reached.
      drop_pending_launch();
    }

    auto beyond = paired_client("6000", "127.0.0.1");
    auto refused = beyond.launch({});
    EXPECT_EQ(503, refused.status_code()) << refused.http.body;
    EXPECT_EQ("The host streams to as many clients as it can; try again when one has ended", refused.status_message());
    EXPECT_EQ("0", refused.element("gamesession"));
    EXPECT_FALSE(launch_pending()) << "nothing is acknowledged that ANNOUNCE would refuse";

    // A client that streams already has its place: its new session replaces its old one.
    auto again = client.launch({});
    ASSERT_EQ(200, again.status_code()) << again.http.body;
    EXPECT_EQ(200, rtsp.announce(sdp).status);
    // Still the maximum, not one more: the new session took over the place of the client's old
    // one.
    EXPECT_EQ(static_cast<int>(rtsp_stream::max_live_sessions), rtsp_stream::live_session_count());
  }

  // One client resumes and announces a hundred times without ending anything. Each round has to
  // replace the session of the round before; if sessions piled up, the limit on live sessions
  // would be met within a few rounds.
  TEST_F(launch_test, resume_and_announce_without_end_leave_one_session_of_the_client) {
    launch_arguments_t game;
    game.appid = "1";
    ASSERT_EQ(200, client.launch(game).status_code());
    test_support::rtsp_client_t rtsp {"127.0.0.1", host.rtsp_port()};
    const auto sdp = test_support::rtsp_client_t::announce_sdp();
    ASSERT_EQ(200, rtsp.announce(sdp).status);
    constexpr int resumes = 100;
    for (int resume = 0; resume < resumes; ++resume) {
      auto resumed = client.resume({});
      ASSERT_EQ(200, resumed.status_code()) << resumed.http.body;
      ASSERT_EQ(200, rtsp.announce(sdp).status) << resume;
    }
    const auto live = rtsp_stream::live_session_count();
    // The figures are printed for the reader of the test output. The thread count is not asserted,
    // only the session counts below are.
    std::cout << "[ figure   ] live sessions after " << resumes << " /resume + ANNOUNCE from one client: " << live << ", threads in the process: " << process_threads() << std::endl;
    EXPECT_EQ(1, live);
    // A second count, kept apart from the RTSP server's own: a replaced session must have stopped
    // running, not merely left the server's list.
    EXPECT_EQ(1, stream::session::running_sessions());
  }

  // The first launch is cancelled with no RTSP request made. If it stayed pending, the handshake
  // of the second launch could be matched with the abandoned key.
  TEST_F(launch_test, a_launch_cancelled_before_its_handshake_leaves_the_next_one_to_stream) {
    launch_arguments_t abandoned;
    abandoned.appid = "1";
    abandoned.corever = "1";
    ASSERT_EQ(200, client.launch(abandoned).status_code());
    ASSERT_EQ(200, client.cancel().status_code());
    EXPECT_FALSE(launch_pending()) << "cancel drops the launch no client came for";

    // A new session key: the handshake only passes under the new launch's cipher.
    launch_arguments_t again;
    again.appid = "1";
    again.corever = "1";
    auto launch = client.launch(again);
    ASSERT_EQ(200, launch.status_code()) << launch.http.body;
    run_handshake(launch.element("sessionUrl0"), again.key());
    EXPECT_EQ(1, rtsp_stream::live_session_count());
  }

  TEST_F(launch_test, resume_keeps_the_host_audio_choice_unless_asked) {
    // Reads the choice from the pending launch and clears the slot for the next step. The local
    // variable keeps the launch alive after the drop. The result is also false when nothing is
    // pending.
    auto pending_host_audio = [this] {
      auto pending = rtsp_stream::global_server.pending_launch.peek(0ms);
      drop_pending_launch();
      return pending && pending->host_audio;
    };
    launch_arguments_t host_audio;
    host_audio.appid = "1";
    host_audio.local_audio_play_mode = "1";
    ASSERT_EQ(200, client.launch(host_audio).status_code());
    EXPECT_TRUE(pending_host_audio());

    launch_arguments_t unstated;
    // Leaves the parameter out of the query, so the resume says nothing about audio and the choice
    // made at launch has to carry over.
    unstated.local_audio_play_mode.reset();
    ASSERT_EQ(200, client.resume(unstated).status_code());
    EXPECT_TRUE(pending_host_audio());

    // The default arguments do state a play mode, one that turns host audio off, so this resume
    // overrides the choice made at launch.
    launch_arguments_t off;
    ASSERT_EQ(200, client.resume(off).status_code());
    EXPECT_FALSE(pending_host_audio());
  }

  // Cancelling is answered as a success even when there is no app and no session to end.
  TEST_F(launch_test, cancel_with_nothing_running) {
    auto reply = client.cancel();
    EXPECT_EQ(200, reply.status_code());
    EXPECT_EQ("1", reply.element("cancel"));
  }

  // The query is written by hand to leave out the appid. The check is on the HTTP status itself,
  // not on a status inside an XML body.
  TEST_F(launch_test, appasset_without_appid_gets_no_reply) {
    auto reply = client.get_https("/appasset?uniqueid=" + client.uniqueid());
    EXPECT_NE(200, reply.http.http_status);
  }

  TEST_F(launch_test, pending_launch_expires) {
    // The ping time-out also bounds how long a launch stays pending, so it is shortened before the
    // launch is made.
    config::stream.ping_timeout = 50ms;
    auto launch = client.launch({});
    ASSERT_EQ(200, launch.status_code());
    // Polled, since the launch disappears some time after the 50 ms rather than at an exact
    // moment.
    EXPECT_TRUE(eventually([this] {
      return !launch_pending();
    }));
    test_support::rtsp_client_t rtsp {"127.0.0.1", host.rtsp_port()};
    // With no launch pending and no session live, the RTSP server gives an OPTIONS request no
    // answer at all, not even an error.
    EXPECT_FALSE(rtsp.options().answered);
  }
}  // namespace
