/**
 * @file tests/support/fake_igd.cpp
 * @brief The fake gateway's HTTP and SOAP answers, and the discovery that
 *        points miniupnpc at it.
 */
#include "tests/support/fake_igd.h"

#include <cstdlib>
#include <cstring>
#include <regex>
#include <stdexcept>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <miniupnpc/miniupnpc.h>

namespace test_support {
  namespace {
    // Acts as a UPnP device on loopback, so that a miniupnpc client can find it, read its
    // description and call its actions. Discovery is answered by a replacement `upnpDiscover` that
    // returns a list entry pointing at a configured URL. One server thread then takes connections
    // in turn, reads a request, and answers a GET with the description or a SOAP call from an
    // in-memory mapping table. Tests steer and inspect that table, the planned failures and the
    // call record from their own threads, all under the gateway's mutex. Discovery keeps separate
    // process-wide state under a mutex of its own, which lasts until it is reset.
    constexpr const char *ip_connection_service = "urn:schemas-upnp-org:service:WANIPConnection:1";
    constexpr const char *firewall_service = "urn:schemas-upnp-org:service:WANIPv6FirewallControl:1";
    constexpr const char *common_service = "urn:schemas-upnp-org:service:WANCommonInterfaceConfig:1";

    // The path names three URLs: "IPConn" gives /ctl/IPConn, /evt/IPConn and /IPConn.xml. The
    // server does not route by them; SOAP calls are told apart by their SOAPAction header.
    std::string service_xml(const char *type, const char *id, const char *path) {
      return std::string("<service><serviceType>") + type + "</serviceType><serviceId>urn:upnp-org:serviceId:" + id +
             "</serviceId><controlURL>/ctl/" + path + "</controlURL><eventSubURL>/evt/" + path + "</eventSubURL><SCPDURL>/" + path +
             ".xml</SCPDURL></service>";
    }

    // The nesting follows the UPnP gateway layout: the common interface service belongs to the WAN
    // device, while the IP connection and firewall services belong to the connection device inside
    // it.
    std::string gateway_description() {
      return std::string("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                         "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                         "<deviceType>urn:schemas-upnp-org:device:InternetGatewayDevice:1</deviceType>"
                         "<friendlyName>Fake gateway</friendlyName><deviceList><device>"
                         "<deviceType>urn:schemas-upnp-org:device:WANDevice:1</deviceType><serviceList>") +
             service_xml(common_service, "WANCommonIFC1", "CmnIfCfg") +
             "</serviceList><deviceList><device><deviceType>urn:schemas-upnp-org:device:WANConnectionDevice:1</deviceType><serviceList>" +
             service_xml(ip_connection_service, "WANIPConn1", "IPConn") + service_xml(firewall_service, "WANIPv6Firewall1", "IP6FCtl") +
             "</serviceList></device></deviceList></device></deviceList></device></root>";
    }

    // A well-formed description without any WAN service, so a client can fetch and parse it and
    // still find no gateway there.
    std::string other_device_description() {
      return std::string("<?xml version=\"1.0\"?>\r\n<root xmlns=\"urn:schemas-upnp-org:device-1-0\">"
                         "<specVersion><major>1</major><minor>0</minor></specVersion><device>"
                         "<deviceType>urn:schemas-upnp-org:device:MediaServer:1</deviceType>"
                         "<friendlyName>Not a gateway</friendlyName><serviceList>") +
             service_xml("urn:schemas-upnp-org:service:ContentDirectory:1", "ContentDirectory", "Content") + "</serviceList></device></root>";
    }

    // The length is counted in bytes of the body. "Connection: close" matches the server, which
    // closes each connection after one answer. Any status other than 200 gets the error text.
    std::string http_response(int status, const std::string &body) {
      return "HTTP/1.1 " + std::to_string(status) + (status == 200 ? " OK" : " Internal Server Error") +
             "\r\nContent-Type: text/xml; charset=\"utf-8\"\r\nConnection: close\r\nContent-Length: " + std::to_string(body.size()) +
             "\r\n\r\n" + body;
    }

    // The inner text is inserted as it is, without XML escaping, so callers pass finished markup.
    std::string envelope(const std::string &inner) {
      return "<?xml version=\"1.0\"?>\r\n<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
             "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" +
             inner + "</s:Body></s:Envelope>";
    }

    // The client reads the UPnP code from the fault's detail; callers send this body with status
    // 500.
    std::string fault(int code) {
      return envelope("<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail>"
                      "<UPnPError xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" +
                      std::to_string(code) + "</errorCode><errorDescription>Fake failure</errorDescription></UPnPError></detail></s:Fault>");
    }

    // The leading line break ties the match to the start of a header line, so a name inside the
    // request line or another value does not count. Case is ignored. A missing header and an empty
    // one both give an empty string.
    std::string header_value(const std::string &head, const std::string &name) {
      std::regex pattern("\r\n" + name + ":[ \t]*([^\r]*)", std::regex::icase);
      std::smatch match;
      return std::regex_search(head, match, pattern) ? match[1].str() : std::string {};
    }

    /** Reads a request's head and its body of Content-Length bytes; false when the peer went first. */
    bool read_request(int connection, std::string &head, std::string &body) {
      std::string received;
      char buffer[4096];
      std::size_t head_end;
      // TCP may split the head anywhere, so the whole text so far is searched again after each
      // read.
      while ((head_end = received.find("\r\n\r\n")) == std::string::npos) {
        auto count = recv(connection, buffer, sizeof(buffer), 0);
        if (count <= 0) {
          return false;
        }
        received.append(buffer, static_cast<std::size_t>(count));
      }
      // The head keeps the line break of its last header; the body starts after the four bytes of
      // the blank line. Body bytes that came along with the head are kept here.
      head = received.substr(0, head_end + 2);
      body = received.substr(head_end + 4);
      auto length_text = header_value(head, "Content-Length");
      // Without a Content-Length, as in a GET, the body is taken as complete.
      std::size_t length = length_text.empty() ? 0 : std::stoul(length_text);
      while (body.size() < length) {
        auto count = recv(connection, buffer, sizeof(buffer), 0);
        if (count <= 0) {
          return false;
        }
        body.append(buffer, static_cast<std::size_t>(count));
      }
      return true;
    }

    // A send may take only part of the data, so the loop goes on from what was accepted.
    // MSG_NOSIGNAL turns a closed peer into an error instead of a SIGPIPE that would end the test
    // program; the rest is then dropped.
    void send_all(int connection, const std::string &data) {
      std::size_t sent = 0;
      while (sent < data.size()) {
        auto count = send(connection, data.data() + sent, data.size() - sent, MSG_NOSIGNAL);
        if (count <= 0) {
          return;
        }
        sent += static_cast<std::size_t>(count);
      }
    }
  }  // namespace

  fake_igd_t::fake_igd_t(bool is_igd):
      _is_igd {is_igd} {
    // The port stays 0 in the address, so the kernel picks a free one and gateways in parallel
    // tests do not collide; getsockname then reads it back.
    _listener = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof(address);
    if (_listener < 0 || bind(_listener, reinterpret_cast<sockaddr *>(&address), size) != 0 || listen(_listener, 8) != 0 ||
        getsockname(_listener, reinterpret_cast<sockaddr *>(&address), &size) != 0) {
      throw std::runtime_error("fake gateway: cannot listen on 127.0.0.1");
    }
    _port = ntohs(address.sin_port);
    // Started last, when the socket is listening and the port is known, because the thread uses
    // this object at once.
    _server = std::thread {&fake_igd_t::serve, this};
  }

  fake_igd_t::~fake_igd_t() {
    {
      std::lock_guard lock {_mutex};
      // Set before the shutdown, so that the server thread finds it true when its accept fails and
      // leaves the loop.
      _stopping = true;
    }
    // Wakes the blocked accept, which then fails.
    shutdown(_listener, SHUT_RDWR);
    // Joining comes before the close, so the descriptor number cannot be reused while the thread
    // may still accept on it. A request in progress is finished first.
    _server.join();
    close(_listener);
  }

  std::string fake_igd_t::description_url() const {
    return "http://127.0.0.1:" + std::to_string(_port) + "/rootDesc.xml";
  }

  // Connections are served one after another, so a slow client or a hook that blocks holds up the
  // next.
  void fake_igd_t::serve() {
    for (;;) {
      int connection = accept4(_listener, nullptr, nullptr, SOCK_CLOEXEC);
      if (connection < 0) {
        // A failed accept ends the thread only during destruction; after any other failure it
        // tries again.
        std::lock_guard lock {_mutex};
        if (_stopping) {
          return;
        }
        continue;
      }
      std::string head;
      std::string body;
      // A peer that left before completing its request gets no answer, only the close.
      if (read_request(connection, head, body)) {
        send_all(connection, answer(head, body));
      }
      close(connection);
    }
  }

  std::string fake_igd_t::answer(const std::string &request_head, const std::string &body) {
    // The path is not looked at: any GET returns the device description.
    if (request_head.starts_with("GET ")) {
      return http_response(200, _is_igd ? gateway_description() : other_device_description());
    }

    // SOAPAction: "urn:schemas-upnp-org:service:WANIPConnection:1#AddPortMapping"
    auto soap_action = header_value(request_head, "SOAPAction");
    std::smatch parts;
    // Splits the header at '#', with or without quotes: the first part is the service type, the
    // second the action name. A POST without a usable header gets error 401.
    if (!std::regex_search(soap_action, parts, std::regex(R"(\"?([^#\"]+)#([A-Za-z]+))"))) {
      return http_response(500, fault(401));
    }
    call_t call {parts[2].str(), {}};
    // Matches only leaf elements with a plain name, no attributes and the same closing name.
    // `<NewProtocol>TCP</NewProtocol>` becomes an argument, while the prefixed envelope and action
    // elements are passed over. Text is taken without decoding entities, and a repeated name keeps
    // its last value.
    std::regex argument(R"(<([A-Za-z]+)>([^<]*)</\1>)");
    for (std::sregex_iterator it(body.begin(), body.end(), argument), end; it != end; ++it) {
      call.arguments[(*it)[1].str()] = (*it)[2].str();
    }

    // The hook is copied under the lock but runs outside it, so it can itself use the gateway's
    // locking methods. It runs before the action, so a mapping or failure it sets already affects
    // this answer, and the call is on record by then.
    call_hook_t hook;
    {
      std::lock_guard lock {_mutex};
      _calls.push_back(call);
      hook = _hook;
    }
    if (hook) {
      hook(call);
    }

    auto [code, arguments] = run_action(call);
    if (code != 0) {
      return http_response(500, fault(code));
    }
    // The response element carries the service type the client named in its request.
    auto service = parts[1].str();
    return http_response(200, envelope("<u:" + call.action + "Response xmlns:u=\"" + service + "\">" + arguments + "</u:" + call.action + "Response>"));
  }

  // Must be called with the mutex held, as `run_action` does. Takes the first planned failure that
  // fits the action and uses up one of its turns.
  std::optional<int> fake_igd_t::take_failure(const call_t &call) {
    auto [first, last] = _failures.equal_range(call.action);
    for (auto failure = first; failure != last; ++failure) {
      auto &port = failure->second.external_port;
      // An empty port fits every call. A planned port excludes only calls that name a different
      // one; a call without an external port still matches.
      if (!port.empty() && call.arguments.count("NewExternalPort") && call.arguments.at("NewExternalPort") != port) {
        continue;
      }
      // The code is copied before a possible erase, which would invalidate the entry. With a count
      // of 2, the first call leaves 1 and the second reaches 0 and removes it.
      auto code = failure->second.code;
      if (--failure->second.remaining <= 0) {
        _failures.erase(failure);
      }
      return code;
    }
    return std::nullopt;
  }

  // Returns an error code, 0 for success, and the response's argument markup. The lock is held
  // throughout, so each action is atomic towards the test's own changes.
  std::pair<int, std::string> fake_igd_t::run_action(const call_t &call) {
    std::lock_guard lock {_mutex};
    // Planned failures come first, so a failing action leaves the mapping table untouched.
    if (auto code = take_failure(call)) {
      return {*code, {}};
    }
    auto argument = [&](const char *name) {
      auto found = call.arguments.find(name);
      return found == call.arguments.end() ? std::string {} : found->second;
    };
    // Port and protocol are compared as text, so 5000/TCP and 5000/UDP are separate mappings.
    // Arguments that are absent count as empty.
    const key_t key {argument("NewExternalPort"), argument("NewProtocol")};

    if (call.action == "GetStatusInfo") {
      return {0, "<NewConnectionStatus>Connected</NewConnectionStatus><NewLastConnectionError>ERROR_NONE</NewLastConnectionError><NewUptime>1000</NewUptime>"};
    }
    if (call.action == "GetExternalIPAddress") {
      return {0, "<NewExternalIPAddress>203.0.113.1</NewExternalIPAddress>"};
    }
    if (call.action == "GetSpecificPortMappingEntry") {
      auto found = _mappings.find(key);
      if (found == _mappings.end()) {
        return {714, {}};
      }
      const auto &entry = found->second;
      return {0, "<NewInternalPort>" + entry.internal_port + "</NewInternalPort><NewInternalClient>" + entry.internal_client +
                   "</NewInternalClient><NewEnabled>1</NewEnabled><NewPortMappingDescription>" + entry.description +
                   "</NewPortMappingDescription><NewLeaseDuration>" + entry.lease + "</NewLeaseDuration>"};
    }
    if (call.action == "AddPortMapping") {
      // Once leases are refused, only the text "0" passes; a missing duration is refused as well.
      if (_refuses_leased && argument("NewLeaseDuration") != "0") {
        return {725, {}};
      }
      // An existing mapping under the same key is overwritten, whichever client holds it; no
      // conflict is reported.
      _mappings[key] = {argument("NewInternalClient"), argument("NewInternalPort"), argument("NewPortMappingDescription"), argument("NewLeaseDuration")};
      return {0, {}};
    }
    if (call.action == "DeletePortMapping") {
      // The erase count decides: 1 removed means success, 0 gives the same 714 as looking up an
      // absent mapping.
      return {_mappings.erase(key) ? 0 : 714, {}};
    }
    if (call.action == "GetFirewallStatus") {
      return {0, "<FirewallEnabled>" + std::to_string(_firewall_enabled) + "</FirewallEnabled><InboundPinholeAllowed>" + std::to_string(_pinholes_allowed) + "</InboundPinholeAllowed>"};
    }
    // Hands out increasing IDs without storing the pinhole or consulting the firewall flags; the
    // recorded call is the trace a test can check.
    if (call.action == "AddPinhole") {
      return {0, "<UniqueID>" + std::to_string(_next_pinhole_id++) + "</UniqueID>"};
    }
    return {401, {}};
  }

  // Writes the table directly: no call is recorded, no hook runs and no planned failure is used
  // up.
  void fake_igd_t::set_mapping(const key_t &key, mapping_t mapping) {
    std::lock_guard lock {_mutex};
    _mappings[key] = std::move(mapping);
  }

  // Returns a copy, so the result stays valid while the server thread changes the table.
  std::optional<fake_igd_t::mapping_t> fake_igd_t::mapping(const key_t &key) const {
    std::lock_guard lock {_mutex};
    auto found = _mappings.find(key);
    if (found == _mappings.end()) {
      return std::nullopt;
    }
    return found->second;
  }

  std::map<fake_igd_t::key_t, fake_igd_t::mapping_t> fake_igd_t::mappings() const {
    std::lock_guard lock {_mutex};
    return _mappings;
  }

  // Adds to failures already planned for the action rather than replacing them.
  void fake_igd_t::fail_action(const std::string &action, int code, int count, const std::string &external_port) {
    std::lock_guard lock {_mutex};
    _failures.emplace(action, failure_t {external_port, code, count});
  }

  // Affects later additions only; leased mappings already in the table stay.
  void fake_igd_t::refuse_leased_mappings() {
    std::lock_guard lock {_mutex};
    _refuses_leased = true;
  }

  void fake_igd_t::set_firewall(bool enabled, bool inbound_pinhole_allowed) {
    std::lock_guard lock {_mutex};
    _firewall_enabled = enabled;
    _pinholes_allowed = inbound_pinhole_allowed;
  }

  // Replaces the earlier hook; an empty one turns it off. A request that has already copied the
  // old hook still runs it.
  void fake_igd_t::on_call(call_hook_t hook) {
    std::lock_guard lock {_mutex};
    _hook = std::move(hook);
  }

  std::vector<fake_igd_t::call_t> fake_igd_t::calls() const {
    std::lock_guard lock {_mutex};
    return _calls;
  }

  // Filters a snapshot, so the lock is not held during the comparison and calls arriving meanwhile
  // are left out.
  std::vector<fake_igd_t::call_t> fake_igd_t::calls_of(const std::string &action) const {
    std::vector<call_t> matching;
    for (auto &call : calls()) {
      if (call.action == action) {
        matching.push_back(call);
      }
    }
    return matching;
  }

  namespace fake_discovery {
    namespace {
      struct discovery_state_t {
        std::mutex mutex;
        std::string description_url;
        bool real = false;
        std::vector<call_t> calls;
      };

      // A function-local static is built on first use, so even a discovery during another object's
      // static initialization finds it ready.
      discovery_state_t &state() {
        static discovery_state_t discovery;
        return discovery;
      }

      /** One device, laid out as miniupnpc's list is: the texts after the record, one block freed with free(). */
      UPNPDev *device_at(const std::string &url) {
        const std::string search_target = "urn:schemas-upnp-org:device:InternetGatewayDevice:1";
        const std::string usn = "uuid:fake-gateway";
        // The 3 is for the terminators of the three texts. Zeroed memory leaves the next pointer
        // null, which makes this a list of one.
        auto *device = static_cast<UPNPDev *>(std::calloc(1, sizeof(UPNPDev) + url.size() + search_target.size() + usn.size() + 3));
        char *text = device->buffer;
        device->descURL = std::strcpy(text, url.c_str());
        // Steps past the terminator, so each text starts right behind the previous one within the
        // same block.
        text += url.size() + 1;
        device->st = std::strcpy(text, search_target.c_str());
        text += search_target.size() + 1;
        device->usn = std::strcpy(text, usn.c_str());
        return device;
      }
    }  // namespace

    // An empty URL makes discovery find no device, which is also the state after a reset.
    void answer_with(std::string description_url) {
      std::lock_guard lock {state().mutex};
      state().description_url = std::move(description_url);
    }

    void use_real_discovery(bool real) {
      std::lock_guard lock {state().mutex};
      state().real = real;
    }

    std::vector<call_t> calls() {
      std::lock_guard lock {state().mutex};
      return state().calls;
    }

    // The state outlives a single test, so one that changed it has to call this or the next
    // inherits its URL, mode and recorded calls.
    void reset() {
      std::lock_guard lock {state().mutex};
      state().description_url.clear();
      state().real = false;
      state().calls.clear();
    }
  }  // namespace fake_discovery
}  // namespace test_support

using namespace test_support;

/**
 * Replaces miniupnpc's discovery in programs that link the fake gateway. The
 * real one is reached only when a test inside its own network namespace asks
 * for it.
 */
extern "C" UPNPDev *upnpDiscover(int delay, const char *multicastif, const char *minissdpdsock, int localport, int ipv6, unsigned char ttl, int *error) {
  auto &discovery = fake_discovery::state();
  std::string url;
  bool real;
  {
    std::lock_guard lock {discovery.mutex};
    // Recorded in both modes. Of the two strings only their presence is kept, so the record does
    // not depend on the caller's memory.
    discovery.calls.push_back({delay, multicastif != nullptr, minissdpdsock != nullptr, localport, ipv6, ttl});
    url = discovery.description_url;
    // Settings are copied out so that the lock is free during a real discovery, which may wait for
    // its whole delay.
    real = discovery.real;
  }
  if (real) {
    using discover_t = UPNPDev *(*) (int, const char *, const char *, int, int, unsigned char, int *);
    // RTLD_NEXT looks past this definition to the library's own; calling the name directly would
    // come back here.
    auto real_discover = reinterpret_cast<discover_t>(dlsym(RTLD_NEXT, "upnpDiscover"));
    return real_discover(delay, multicastif, minissdpdsock, localport, ipv6, ttl, error);
  }
  // The pointer is optional. Success is reported even when no device follows, so an empty result
  // reads as nothing found rather than as an error.
  if (error) {
    *error = UPNPDISCOVER_SUCCESS;
  }
  return url.empty() ? nullptr : fake_discovery::device_at(url);
}
