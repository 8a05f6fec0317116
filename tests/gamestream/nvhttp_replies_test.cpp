/**
 * @file tests/gamestream/nvhttp_replies_test.cpp
 * @brief The decimal and query-argument readers, the XML form, and the reply
 *        guard on a real HTTP server.
 */
#include "src/gamestream/nvhttp_replies.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/property_tree/xml_parser.hpp>
#include <gtest/gtest.h>

#include "src/process/process.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"
#include "tests/support/xml_check.h"

namespace {
  namespace asio = boost::asio;
  using http_t = SimpleWeb::HTTP;

  // The parser takes a begin and end pointer, so the length of the text bounds it and not a
  // terminating zero.
  std::int64_t decimal(const std::string &text) {
    return nvhttp::parse_decimal(text.data(), text.data() + text.size());
  }

  TEST(parse_decimal, reads_digits_sign_and_anything_else_by_distance_from_zero) {
    struct case_t {
      const char *text;
      std::int64_t expected;
    };
    // Each character adds its distance from '0' after the running value is multiplied by ten. So
    // "+5" gives -5 * 10 + 5 = -45, and "1a" gives 1 * 10 + 49 = 59. 4294967297 is 2^32 + 1 and
    // would come back as 1 from a 32-bit result. A lone "-" has no digits and yields 0.
    const case_t cases[] = {
      {"120", 120},
      {"-7", -7},
      {"0042", 42},
      {"7", 7},
      {"-", 0},
      {"+5", -45},  // '+' is 5 below '0'
      {"1a", 59},  // 'a' is 49 above '0'
      {"4294967297", 4294967297},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", INT64_MIN},  // wraps
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.text);
      EXPECT_EQ(decimal(c.text), c.expected);
    }
  }

  TEST(query_arg, finds_names_without_regard_to_case_or_falls_back) {
    auto args = SimpleWeb::QueryString::parse("uniqueid=ABC&Mode=1920x1080&empty=");
    EXPECT_EQ(nvhttp::query_arg(args, "UNIQUEID"), "ABC");
    EXPECT_EQ(nvhttp::query_arg(args, "mode"), "1920x1080");
    // An argument that is present but empty counts as found, so the default must not replace it.
    EXPECT_EQ(nvhttp::query_arg(args, "empty", "default"), "");
    EXPECT_EQ(nvhttp::query_arg(args, "appid", "unknown"), "unknown");
    try {
      // Without a default the missing name is an error, and the exception text is just the name
      // that was asked for.
      nvhttp::query_arg(args, "rikey");
      FAIL() << "a missing argument without default must throw";
    } catch (const std::out_of_range &e) {
      EXPECT_STREQ(e.what(), "rikey");
    }
  }

  TEST(xml_text, writes_declaration_then_unindented_root) {
    nvhttp::pt::ptree tree;
    // Children of the special "<xmlattr>" node are written as attributes of the element that holds
    // them, here root.
    tree.put("root.<xmlattr>.status_code", 200);
    tree.put("root.hostname", "a & b");
    tree.put("root.PairStatus", 1);
    EXPECT_EQ(nvhttp::xml_text(tree),
              "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\"><hostname>a &amp; b</hostname><PairStatus>1</PairStatus></root>");
    // An empty tree is no error at this level: it leaves the declaration with no root element.
    EXPECT_EQ(nvhttp::xml_text({}), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
  }

  TEST(xml_text, leaves_out_what_xml_cannot_carry) {
    struct case_t {
      const char *name;
      std::string text;
      std::string written;
    };
    // Literals such as "a\x01" "b" are split because a hex escape would swallow the following b or
    // c as another digit. The NUL case passes its length, since a plain literal would end at the
    // NUL. Characters XML forbids vanish, while malformed UTF-8 turns into U+FFFD (ef bf bd): once
    // for the cut two-byte sequence, but once per byte for the overlong, surrogate and
    // out-of-range forms, so f4 90 80 80 becomes four of them.
    const case_t cases[] = {
      {"control characters", "a\x01" "b\x07" "c\x1b" "\x7f", "abc\x7f"},
      {"NUL", std::string {"a\0b", 3}, "ab"},
      {"U+FFFE and U+FFFF", "a\xef\xbf\xbe\xef\xbf\xbf", "a"},
      {"a lone continuation byte", "a\x80", "a\xef\xbf\xbd"},
      {"a cut sequence", "a\xe4\xb8", "a\xef\xbf\xbd"},
      {"an overlong slash", "a\xc0\xaf", "a\xef\xbf\xbd\xef\xbf\xbd"},
      {"a surrogate", "a\xed\xa0\x80", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond U+10FFFF", "a\xf4\x90\x80\x80", "a\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"allowed text", "\t\n\xc3\xa9\xe4\xb8\xad\xef\xbf\xbd\xf0\x9f\x8e\xae", "\t\n\xc3\xa9\xe4\xb8\xad\xef\xbf\xbd\xf0\x9f\x8e\xae"},
    };
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      nvhttp::pt::ptree tree;
      // The same text goes into an attribute and an element, because both places must be cleaned.
      tree.put("root.<xmlattr>.status_message", c.text);
      tree.put("root.hostname", c.text);
      const auto document = nvhttp::xml_text(tree);
      // This stops the test before the parser below, which would throw on a malformed document and
      // hide the reason.
      ASSERT_EQ("", test_support::xml_fault(document)) << document;
      std::istringstream stream {document};
      nvhttp::pt::ptree read;
      // Reading the document back undoes the escaping, so the expected values can be plain text.
      // No trimming is requested, which keeps the leading tab and newline of the last case.
      boost::property_tree::read_xml(stream, read);
      EXPECT_EQ(c.written, read.get<std::string>("root.hostname"));
      EXPECT_EQ(c.written, read.get<std::string>("root.<xmlattr>.status_message"));
    }
  }

  /** Reads until the server closes. */
  std::string get(unsigned short port, const std::string &path) {
    asio::io_context io;
    asio::ip::tcp::socket socket {io};
    socket.connect({asio::ip::make_address("127.0.0.1"), port});
    // The request does not ask for the connection to be closed, so it is up to the server when the
    // loop below ends.
    asio::write(socket, asio::buffer("GET " + path + " HTTP/1.1\r\nHost: h\r\n\r\n"));
    std::string received;
    boost::system::error_code ec;
    char chunk[4096];
    while (!ec) {
      // At the end of the stream the read sets the error code and returns 0, so nothing is
      // appended and the loop stops. Other read errors end it the same way, with what had arrived
      // so far.
      received.append(chunk, socket.read_some(asio::buffer(chunk), ec));
    }
    return received;
  }

  std::string body_of(const std::string &reply) {
    // A reply without the blank line after its header has no body to compare and gives an empty
    // string, as does no reply at all.
    auto end_of_header = reply.find("\r\n\r\n");
    return end_of_header == std::string::npos ? std::string {} : reply.substr(end_of_header + 4);
  }

  TEST(xml_reply_guard, sends_on_return_and_on_exception_unless_disabled) {
    SimpleWeb::Server<http_t> server;
    std::promise<std::string> order;
    server.resource["^/ok$"]["GET"] = [](nvhttp::resp_t<http_t> response, nvhttp::req_t<http_t>) {
      nvhttp::pt::ptree tree;
      // The guard is created while the tree is still empty and sends when it is destroyed. It must
      // be declared after the tree, so that it goes first and the tree still exists at that
      // moment.
      auto reply = nvhttp::send_xml_reply<http_t>(tree, response);
      tree.put("root.<xmlattr>.status_code", 200);
    };
    server.resource["^/throws$"]["GET"] = [](nvhttp::resp_t<http_t> response, nvhttp::req_t<http_t>) {
      nvhttp::pt::ptree tree;
      auto reply = nvhttp::send_xml_reply<http_t>(tree, response);
      tree.put("root.<xmlattr>.status_code", 400);
      // Unwinding destroys the guard, so the client still receives the status 400 that was put
      // before the throw.
      throw std::runtime_error("handler failed half-way");
    };
    server.resource["^/empty$"]["GET"] = [&order](nvhttp::resp_t<http_t> response, nvhttp::req_t<http_t>) {
      nvhttp::pt::ptree tree;
      // The callback records whether the response pointer is still set when it runs. The guard is
      // expected to have sent the reply and given the pointer up by then. The promise can be set
      // only once, so this path may be requested only once.
      nvhttp::xml_reply_guard_t<http_t> reply {tree, response, {true, [&order, &response]() {
                                                                    order.set_value(response ? "response still held" : "reply queued first");
                                                                  }}};
      throw std::runtime_error("nothing was put");
    };
    server.resource["^/held$"]["GET"] = [](nvhttp::resp_t<http_t> response, nvhttp::req_t<http_t>) {
      nvhttp::pt::ptree tree;
      auto reply = nvhttp::send_xml_reply<http_t>(tree, response);
      reply.disable();
    };
    server.config.address = "127.0.0.1";
    // Port 0 lets the system choose a free port, which the start callback reports.
    server.config.port = 0;
    std::promise<unsigned short> bound;
    auto bound_port = bound.get_future();
    std::thread thread {[&server, &bound]() {
      server.start([&bound](unsigned short port) {
        bound.set_value(port);
      });
    }};
    // Waiting here ensures that the server is bound before the first request connects.
    auto port = bound_port.get();
    test_support::log_capture_t log;

    auto ok = get(port, "/ok");
    // Searching backwards from position 0 can match only at the start, so this is a prefix check
    // that leaves the length itself open.
    EXPECT_EQ(ok.rfind("HTTP/1.1 200 OK\r\nContent-Length: ", 0), 0u);
    EXPECT_EQ(body_of(ok), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"200\"/>");
    EXPECT_EQ(body_of(get(port, "/throws")), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<root status_code=\"400\"/>");

    EXPECT_EQ(body_of(get(port, "/empty")), "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n");
    EXPECT_EQ(order.get_future().get(), "reply queued first");
    EXPECT_TRUE(log.contains("Error: Property tree is empty. Probably, control flow got interrupted by an unexpected C++ exception. "
                             "This is a bug in Lumivane. Moonlight-qt will report Malformed XML (missing root element).\n"));

    // A disabled guard writes nothing; the layer closes the silent connection.
    EXPECT_EQ(get(port, "/held"), "");

    // Stopping the server lets the start call in the thread return; without it the join would wait
    // forever.
    server.stop();
    thread.join();
  }

  /** A named pipe whose reader (a command of the launcher) blocks until the test lets it go. */
  class gate_t {
  public:
    explicit gate_t(std::filesystem::path path):
        path_ {std::move(path)} {
      // A constructor cannot use the ASSERT macros, because they return a value-less statement
      // from the function, so a failure is only recorded here.
      EXPECT_EQ(mkfifo(path_.c_str(), 0600), 0);
    }

    ~gate_t() {
      open_gate();
    }

    /** A command that waits at the gate and then exits 0. */
    std::string command() const {
      // Opening the pipe for reading blocks until a writer appears, and cat then reads until that
      // writer closes. The quotes keep a path with spaces in one piece.
      return "/bin/cat \"" + path_.string() + "\"";
    }

    /** Returns once the command has reached the gate; it waits there until `open_gate`. */
    void wait_for_arrival() {
      // Opening for writing blocks until a reader has the pipe open, which is what proves that the
      // command is running. Call it only when the command is about to start.
      writer_ = open(path_.c_str(), O_WRONLY);
      ASSERT_GE(writer_, 0);
    }

    void open_gate() {
      // The value -1 means that no writer is open, so the destructor may call this again after the
      // test has done so.
      if (writer_ >= 0) {
        close(writer_);
        writer_ = -1;
      }
    }

  private:
    std::filesystem::path path_;
    int writer_ = -1;
  };

  /** "/serverinfo" on a real HTTP server while the launcher is busy elsewhere. */
  class serverinfo_while_busy_test: public testing::Test {
  protected:
    void SetUp() override {
      server.resource["^/serverinfo$"]["GET"] = nvhttp::serverinfo<http_t>;
      server.config.address = "127.0.0.1";
      server.config.port = 0;
      std::promise<unsigned short> bound;
      auto bound_port = bound.get_future();
      thread = std::thread {[this, &bound]() {
        server.start([&bound](unsigned short port) {
          bound.set_value(port);
        });
      }};
      port = bound_port.get();
    }

    void TearDown() override {
      // The launcher is shared by the whole process, so an app still running must be ended before
      // the next test.
      proc::launcher.terminate();
      server.stop();
      thread.join();
    }

    /** The server info, asked for while the launcher may hold its lock. */
    std::future<std::string> ask_for_serverinfo() {
      // The request runs in its own thread, so the test can put a deadline on it and open the gate
      // even if the reply is stuck.
      return std::async(std::launch::async, [this]() {
        return body_of(get(port, "/serverinfo"));
      });
    }

    SimpleWeb::Server<http_t> server;
    std::thread thread;
    unsigned short port = 0;
    test_support::temp_folder_t folder;
  };

  TEST_F(serverinfo_while_busy_test, answers_while_preparation_and_undo_commands_block) {
    gate_t prep_gate {folder.path() / "prep"};
    gate_t undo_gate {folder.path() / "undo"};
    proc::catalogue_t catalogue;
    catalogue.apps.push_back({});
    catalogue.apps.back().name = "Desktop";
    catalogue.apps.back().id = "7";
    // Both commands block on their own pipe, so the test can hold the launcher first in its
    // preparation and later in its undo step.
    catalogue.apps.back().prep_cmds.push_back({prep_gate.command(), undo_gate.command(), false});
    proc::launcher.set_catalogue(std::move(catalogue));

    // A deadline only against a hang: a reply is expected at once.
    constexpr auto hang = std::chrono::seconds {20};
    // The launch waits for the preparation command, so it needs a thread of its own while the test
    // talks to the server.
    auto launched = std::async(std::launch::async, []() {
      return proc::launcher.execute(7, {});
    });
    prep_gate.wait_for_arrival();
    auto during_prep = ask_for_serverinfo();
    // The outcome is noted before the gate opens, because afterwards a reply that had been waiting
    // for the launcher could arrive too. The checks come after the opening, so a failure does not
    // leave the command blocked.
    const bool answered_during_prep = during_prep.wait_for(hang) == std::future_status::ready;
    prep_gate.open_gate();
    ASSERT_EQ(launched.get(), 0);
    EXPECT_TRUE(answered_during_prep);
    // The app already counts as current while its preparation is still running.
    EXPECT_NE(during_prep.get().find("<currentgame>7</currentgame><state>LUMIVANE_SERVER_BUSY</state>"), std::string::npos);

    auto ended = std::async(std::launch::async, []() {
      proc::launcher.terminate();
    });
    undo_gate.wait_for_arrival();
    auto during_undo = ask_for_serverinfo();
    const bool answered_during_undo = during_undo.wait_for(hang) == std::future_status::ready;
    undo_gate.open_gate();
    ended.get();
    EXPECT_TRUE(answered_during_undo);
    // During the undo step either state is accepted; what matters is that a full reply came.
    EXPECT_NE(during_undo.get().find("<state>"), std::string::npos);
    // Once terminate has returned, the server must report no current game and be free again.
    EXPECT_NE(body_of(get(port, "/serverinfo")).find("<currentgame>0</currentgame><state>LUMIVANE_SERVER_FREE</state>"), std::string::npos);
  }
}  // namespace
