/**
 * @file src/platform/windows/net/publish.cpp
 * @brief mDNS publishing through the DNS service registration functions,
 *        loaded from "dnsapi.dll" at run time.
 */
#include "src/platform/windows/net/publish.h"

#include <string>

#include <fmt/format.h>

#include "src/core/logging.h"
#include "src/core/thread_safe.h"
#include "src/net/network.h"
#include "src/platform/common.h"
#include "src/platform/windows/system/misc.h"
#include "src/platform/windows/system/system_error.h"

namespace platf::publish {
  namespace {
    using completion_alarm_t = safe::alarm_t<PDNS_SERVICE_INSTANCE>;

    // Gives "_nvstream._tcp.local", the type and domain that `host_instance` appends to the
    // instance name after a dot.
    const std::string service_name = fmt::format("{}.{}", "_nvstream._tcp", "local");

    // `load_dnsapi` fills these three. The library has to stay loaded for as long as they may be
    // called, which includes the guard's destructor.
    decltype(DnsServiceFreeInstance) *free_instance = nullptr;
    decltype(DnsServiceDeRegister) *deregister = nullptr;
    decltype(DnsServiceRegister) *register_ = nullptr;

    /**
     * Completion of a registration or withdrawal. The context is a reference
     * to the request's alarm that this callback owns, so a completion that
     * comes after the requester gave up still finds the alarm alive.
     */
    VOID WINAPI register_cb(DWORD status, PVOID context, PDNS_SERVICE_INSTANCE instance) {
      // Deletes the heap-allocated reference on return, not necessarily the alarm, which lives on
      // while `register_service` still holds its own reference.
      std::unique_ptr<completion_alarm_t> alarm {static_cast<completion_alarm_t *>(context)};
      // A failure is logged but still rings the alarm below, so the requester wakes at once
      // instead of sitting out its timeout.
      if (status != ERROR_SUCCESS) {
        log_system_error("register_cb()", status);
      }
      (*alarm)->ring(instance);
    }

    /** The texts and arrays a service instance points to. */
    struct instance_texts_t {
      std::basic_string<WCHAR> instance_name;
      std::basic_string<WCHAR> host_name;
      // One property slot whose key and value are both null; its size has to match the
      // `dwPropertyCount` of 1 set in `host_instance`.
      PWSTR keys[1] {nullptr};
      PWSTR values[1] {nullptr};
    };

    // The returned record holds raw pointers into `texts`, so `texts` must stay in place, unmoved
    // and unchanged, while the record is used.
    DNS_SERVICE_INSTANCE host_instance(instance_texts_t &texts) {
      auto host_name = platf::get_host_name();
      // If the instance name comes out as "PC", the full text is "PC._nvstream._tcp.local"; a host
      // name "PC" becomes "PC.local" below.
      texts.instance_name = utf8_to_wide(net::service_instance_name(host_name) + "." + service_name);
      texts.host_name = utf8_to_wide(host_name + ".local");

      DNS_SERVICE_INSTANCE instance {};
      instance.pszInstanceName = texts.instance_name.data();
      instance.pszHostName = texts.host_name.data();
      instance.wPort = net::offset_port(net::http_port_offset);
      instance.dwPropertyCount = 1;
      instance.keys = texts.keys;
      instance.values = texts.values;
      instance.dwInterfaceIndex = 0;
      return instance;
    }
  }  // namespace

  int load_dnsapi(HMODULE module) {
    free_instance = reinterpret_cast<decltype(free_instance)>(GetProcAddress(module, "DnsServiceFreeInstance"));
    deregister = reinterpret_cast<decltype(deregister)>(GetProcAddress(module, "DnsServiceDeRegister"));
    register_ = reinterpret_cast<decltype(register_)>(GetProcAddress(module, "DnsServiceRegister"));
    if (free_instance && deregister && register_) {
      return 0;
    }
    BOOST_LOG(error) << "mDNS service not available in dnsapi.dll";
    FreeLibrary(module);
    return -1;
  }

  // Turns the asynchronous DNS calls into a blocking one: the request carries a reference to an
  // alarm, `register_cb` rings it with the resulting instance, and this function waits for the
  // ring. Both directions share this path and differ in the instance they send and in what they do
  // with the answer.
  int register_service(bool registering, PDNS_SERVICE_INSTANCE &existing_instance, std::chrono::milliseconds timeout) {
    auto alarm = std::make_shared<safe::alarm_raw_t<PDNS_SERVICE_INSTANCE>>();
    instance_texts_t texts;
    auto instance = host_instance(texts);

    DNS_SERVICE_REGISTER_REQUEST request {};
    request.Version = 1;
    request.InterfaceIndex = 0;
    // A withdrawal passes the instance that the service handed out at registration; the freshly
    // built one is then unused.
    request.pServiceInstance = registering ? &instance : existing_instance;
    request.pRegisterCompletionCallback = register_cb;
    // A second owner of the alarm, on the heap because the context is a plain pointer. Whichever
    // of callback and requester finishes last frees the alarm.
    request.pQueryContext = new completion_alarm_t {alarm};
    request.hCredentials = nullptr;
    request.unicastEnabled = FALSE;

    const char *call = registering ? "DnsServiceRegister()" : "DnsServiceDeRegister()";
    auto status = registering ? register_(&request, nullptr) : deregister(&request, nullptr);
    // Pending is the only status that counts as accepted; even a zero status takes the refusal
    // path.
    if (status != DNS_REQUEST_PENDING) {
      // Refused: no completion follows, so the callback's reference is ours to drop.
      delete static_cast<completion_alarm_t *>(request.pQueryContext);
      log_system_error(call, status);
      return -1;
    }

    // The callback's reference is not deleted on a timeout, since the completion may still arrive
    // and will delete it itself.
    if (!alarm->wait_for(timeout)) {
      BOOST_LOG(error) << call << " gave no completion within [" << timeout.count() << " ms]";
      return -1;
    }

    auto completed_instance = alarm->status();
    if (registering) {
      // A null answer is stored too, which leaves the guard with nothing to withdraw.
      existing_instance = completed_instance;
      return completed_instance ? 0 : -1;
    }
    if (!completed_instance) {
      return -1;
    }
    // Both the service's answer and the registration's instance are ours to free.
    free_instance(completed_instance);
    // The service may answer with the very pointer that was passed in; the comparison keeps it
    // from being freed twice.
    if (existing_instance != completed_instance) {
      free_instance(existing_instance);
    }
    existing_instance = nullptr;
    return 0;
  }

  mdns_registration_t::~mdns_registration_t() {
    if (!existing_instance) {
      return;
    }
    // Uses the default timeout, so destroying the guard can block for up to 5 seconds.
    if (register_service(false, existing_instance) != 0) {
      BOOST_LOG(error) << "Unable to unregister Lumivane mDNS service";
      return;
    }
    BOOST_LOG(info) << "Unregistered Lumivane mDNS service";
  }

  std::unique_ptr<deinit_t> start() {
    HMODULE module = LoadLibraryA("dnsapi.dll");
    // `load_dnsapi` frees the module itself when it fails, so there is nothing to release here. On
    // success the module stays loaded for the later withdrawal.
    if (!module || load_dnsapi(module) != 0) {
      BOOST_LOG(error) << "Couldn't load dnsapi.dll, You'll need to add PC manually from Moonlight";
      return nullptr;
    }

    auto registration = std::make_unique<mdns_registration_t>();
    // Writes straight into the guard's field, which is what its destructor checks to decide
    // whether to withdraw.
    if (register_service(true, registration->existing_instance) != 0) {
      BOOST_LOG(error) << "Unable to register Lumivane mDNS service";
      return registration;
    }
    BOOST_LOG(info) << "Registered Lumivane mDNS service";
    return registration;
  }
}  // namespace platf::publish
