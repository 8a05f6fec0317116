/**
 * @file winsim/src/dns/service_registration.cpp
 * @brief The simulated "dnsapi.dll": DNS service registration completed on
 *        threads of its own, as the Windows DNS service does.
 */
#include <algorithm>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "core/failures.h"
#include "modules/module_table.h"

#include <windns.h>
#include <winerror.h>
#include <winsim/dnsapi.h>
#include <winsim/modules.h>

namespace winsim::dnsapi {
  namespace {
    constexpr std::string_view module_name = "dnsapi.dll";

    /// An instance handed to a callback, with the texts it points to.
    struct owned_instance_t {
      // Points into the two strings below, so the object must stay at one address: moving a short
      // string can move its characters. It is therefore kept behind a unique_ptr.
      DNS_SERVICE_INSTANCE record {};
      std::u16string instance_name;
      std::u16string host_name;
    };

    // The state shared by the exported functions, the completion threads and the test controls.
    // The mutex guards all of it and is not recursive, so no code may call back into the service
    // while holding it.
    struct dns_service_t {
      std::mutex mutex;
      std::condition_variable released;
      completion_t register_completion;
      completion_t deregister_completion;
      // Grows with every release. A held request remembers the value from when it was accepted and
      // waits until it differs, so a release that comes before its thread starts waiting is not
      // lost.
      std::uint64_t release_generation = 0;
      std::vector<request_t> requests;
      std::vector<std::u16string> registered;
      // Owns each instance given to a callback, keyed by the pointer the callback received, until
      // that pointer is freed or the service is reset.
      std::map<PDNS_SERVICE_INSTANCE, std::unique_ptr<owned_instance_t>> handed_out;
      int handed_out_count = 0;
      int freed_count = 0;
      std::vector<std::thread> completions;

      dns_service_t();

      // Threads must be joined before the vector goes away, since destroying a joinable
      // std::thread ends the program.
      ~dns_service_t() {
        finish_completions();
      }

      /// Releases held requests and waits for every completion thread.
      void finish_completions() {
        std::vector<std::thread> running;
        {
          std::lock_guard lock {mutex};
          ++release_generation;
          released.notify_all();
          // The threads are moved out under the lock and joined after it is released. Each of them
          // needs the mutex to finish, so joining while holding it would deadlock.
          running.swap(completions);
        }
        for (auto &thread : running) {
          thread.join();
        }
      }
    };

    void install_module(std::string_view left_out);

    dns_service_t &dns_service() {
      static dns_service_t service;
      return service;
    }

    void restore_defaults() {
      auto &service = dns_service();
      // Comes before the clearing, so that no running thread can add a registration or an instance
      // to the emptied state. It takes the mutex itself and must therefore be called without it.
      service.finish_completions();
      {
        std::lock_guard lock {service.mutex};
        service.register_completion = {};
        service.deregister_completion = {};
        service.requests.clear();
        service.registered.clear();
        service.handed_out.clear();
        service.handed_out_count = 0;
        service.freed_count = 0;
      }
      // Installs the full set of exports again, which undoes an earlier install_without.
      install_module({});
    }

    dns_service_t::dns_service_t() {
      // The loader's reset uninstalls every module, so it must run before
      // ours installs this one again.
      modules::module_table();
      core::register_reset(restore_defaults);
    }

    // Keeps a null pointer distinct from an empty string, so a test can tell which one the caller
    // passed.
    std::optional<std::u16string> text_or_none(PCWSTR text) {
      if (text == nullptr) {
        return std::nullopt;
      }
      return std::u16string {text};
    }

    std::vector<std::optional<std::u16string>> texts_of(PWSTR *texts, DWORD count) {
      std::vector<std::optional<std::u16string>> copied;
      if (texts == nullptr) {
        return copied;
      }
      // Null entries are kept as empty optionals, so keys and values with the same index still
      // belong together. The array must hold at least count entries.
      for (DWORD index = 0; index < count; ++index) {
        copied.push_back(text_or_none(texts[index]));
      }
      return copied;
    }

    // Copies the texts because the caller's structures need not outlive the call, while the record
    // and the completion thread do. Pointers such as credentials and addresses are noted as
    // present or absent and not followed.
    request_t record_of(std::string_view function, const DNS_SERVICE_REGISTER_REQUEST &request, bool has_cancel) {
      request_t recorded {};
      recorded.function = std::string {function};
      recorded.version = request.Version;
      recorded.interface_index = request.InterfaceIndex;
      recorded.has_callback = request.pRegisterCompletionCallback != nullptr;
      recorded.query_context = request.pQueryContext;
      recorded.has_credentials = request.hCredentials != nullptr;
      recorded.unicast_enabled = request.unicastEnabled;
      recorded.has_cancel = has_cancel;
      // Without an instance, the fields below keep their empty defaults; the request is still
      // recorded before accept refuses it.
      if (const auto *instance = request.pServiceInstance) {
        recorded.instance_name = text_or_none(instance->pszInstanceName);
        recorded.host_name = text_or_none(instance->pszHostName);
        recorded.has_ip4_address = instance->ip4Address != nullptr;
        recorded.has_ip6_address = instance->ip6Address != nullptr;
        recorded.port = instance->wPort;
        recorded.priority = instance->wPriority;
        recorded.weight = instance->wWeight;
        recorded.property_count = instance->dwPropertyCount;
        recorded.has_keys = instance->keys != nullptr;
        recorded.has_values = instance->values != nullptr;
        recorded.keys = texts_of(instance->keys, instance->dwPropertyCount);
        recorded.values = texts_of(instance->values, instance->dwPropertyCount);
        recorded.instance_interface_index = instance->dwInterfaceIndex;
      }
      return recorded;
    }

    /// A copy of the request's instance for the callback; the service's lock must be held.
    PDNS_SERVICE_INSTANCE hand_out_instance(dns_service_t &service, const request_t &request) {
      auto owned = std::make_unique<owned_instance_t>();
      owned->instance_name = request.instance_name.value_or(u"");
      owned->host_name = request.host_name.value_or(u"");
      // The strings get their final contents before their addresses are taken, as a later
      // assignment could move the characters. Missing names become empty strings, not null.
      owned->record.pszInstanceName = owned->instance_name.data();
      owned->record.pszHostName = owned->host_name.data();
      owned->record.wPort = request.port;
      owned->record.wPriority = request.priority;
      owned->record.wWeight = request.weight;
      owned->record.dwInterfaceIndex = request.instance_interface_index;
      // Taken before ownership moves into the map, after which the local pointer is empty. The
      // address of the object itself does not change.
      auto *record = &owned->record;
      service.handed_out.emplace(record, std::move(owned));
      ++service.handed_out_count;
      return record;
    }

    /// The registration list after a successful completion; the lock must be held.
    void apply_completion(dns_service_t &service, const request_t &request) {
      auto name = request.instance_name.value_or(u"");
      if (request.function == "DnsServiceRegister") {
        service.registered.push_back(name);
        return;
      }
      // Removes one match at most: a name registered twice and deregistered once remains listed
      // once. Deregistering an unknown name changes nothing.
      auto found = std::find(service.registered.begin(), service.registered.end(), name);
      if (found != service.registered.end()) {
        service.registered.erase(found);
      }
    }

    // Runs on its own thread for each accepted request. The request and the completion settings
    // are its own copies, so later calls to the setters do not affect it.
    void complete(request_t request, completion_t completion, PDNS_SERVICE_REGISTER_COMPLETE callback, std::uint64_t generation) {
      auto &service = dns_service();
      PDNS_SERVICE_INSTANCE instance = nullptr;
      {
        std::unique_lock lock {service.mutex};
        if (completion.held) {
          // Waiting gives up the mutex, so other requests and release_held can proceed. The
          // condition also guards against spurious wake-ups.
          service.released.wait(lock, [&] {
            return service.release_generation != generation;
          });
        }
        if (completion.status == ERROR_SUCCESS) {
          apply_completion(service, request);
        }
        // Does not depend on the status, so a failed completion can also hand over an instance
        // that the callback has to free.
        if (completion.with_instance) {
          instance = hand_out_instance(service, request);
        }
      }
      // Called without the lock, because a callback may free its instance through
      // service_free_instance, which takes the same mutex.
      callback(completion.status, request.query_context, instance);
    }

    DWORD accept(std::string_view function, PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL cancel) {
      auto &service = dns_service();
      // Held until the function returns. The new thread needs this mutex first, so its callback
      // cannot run while the request is still being accepted, though it may run before the caller
      // has looked at the returned status.
      std::lock_guard lock {service.mutex};
      if (request == nullptr) {
        return ERROR_INVALID_PARAMETER;
      }
      auto recorded = record_of(function, *request, cancel != nullptr);
      // Recorded before the failure and argument checks, so refused requests can be inspected too.
      // A null request is the exception, as there is nothing to record.
      service.requests.push_back(recorded);
      if (auto error = core::take_failure(function)) {
        return error;
      }
      if (request->pServiceInstance == nullptr || request->pRegisterCompletionCallback == nullptr) {
        return ERROR_INVALID_PARAMETER;
      }
      // The settings are fixed at this point; changing them later affects just the requests that
      // follow.
      auto completion = function == "DnsServiceRegister" ? service.register_completion : service.deregister_completion;
      // The current generation goes along, so a held request waits for the next release after its
      // acceptance, not for an earlier one.
      service.completions.emplace_back(complete, std::move(recorded), completion, request->pRegisterCompletionCallback, service.release_generation);
      return DNS_REQUEST_PENDING;
    }

    DWORD WINAPI service_register(PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL cancel) {
      return accept("DnsServiceRegister", request, cancel);
    }

    DWORD WINAPI service_deregister(PDNS_SERVICE_REGISTER_REQUEST request, PDNS_SERVICE_CANCEL cancel) {
      return accept("DnsServiceDeRegister", request, cancel);
    }

    VOID WINAPI service_free_instance(PDNS_SERVICE_INSTANCE instance) {
      auto &service = dns_service();
      std::lock_guard lock {service.mutex};
      // Erasing destroys the record and its texts. A null, unknown or already freed pointer is not
      // in the map, so it is ignored and not counted.
      if (service.handed_out.erase(instance) > 0) {
        ++service.freed_count;
      }
    }

    // Builds the export list anew each time. A name in left_out that matches no export, such as
    // the empty one, leaves the list complete.
    void install_module(std::string_view left_out) {
      modules::module_t module {std::string {module_name}, {}};
      if (left_out != "DnsServiceRegister") {
        module.exports.emplace_back("DnsServiceRegister", service_register);
      }
      if (left_out != "DnsServiceDeRegister") {
        module.exports.emplace_back("DnsServiceDeRegister", service_deregister);
      }
      if (left_out != "DnsServiceFreeInstance") {
        module.exports.emplace_back("DnsServiceFreeInstance", service_free_instance);
      }
      modules::install(std::move(module));
    }

    /// Present from the start, as on any Windows 10 machine.
    const bool installed_at_load = [] {
      // Creates the service before installing, so its reset is registered, after the loader's own,
      // by the time the module can be used.
      dns_service();
      install_module({});
      return true;
    }();
  }  // namespace

  void set_register_completion(completion_t completion) {
    auto &service = dns_service();
    std::lock_guard lock {service.mutex};
    service.register_completion = completion;
  }

  void set_deregister_completion(completion_t completion) {
    auto &service = dns_service();
    std::lock_guard lock {service.mutex};
    service.deregister_completion = completion;
  }

  // Frees the held requests accepted so far. If the generation goes from 4 to 5, those that stored
  // 4 continue, while a request accepted afterwards stores 5 and waits for the next call.
  void release_held() {
    auto &service = dns_service();
    std::lock_guard lock {service.mutex};
    ++service.release_generation;
    service.released.notify_all();
  }

  // Returns a copy in order of acceptance; like the other readers, it stays valid after a reset.
  std::vector<request_t> requests() {
    auto &service = dns_service();
    std::lock_guard lock {service.mutex};
    return service.requests;
  }

  // Names appear in the order their completions succeeded, which can differ from the order of the
  // requests. A held or failed registration is not in the list.
  std::vector<std::u16string> registered_instances() {
    auto &service = dns_service();
    std::lock_guard lock {service.mutex};
    return service.registered;
  }

  // A running total that freeing does not lower. Comparing it with instances_freed() shows whether
  // callbacks released everything they received.
  int instances_handed_out() {
    auto &service = dns_service();
    std::lock_guard lock {service.mutex};
    return service.handed_out_count;
  }

  int instances_freed() {
    auto &service = dns_service();
    std::lock_guard lock {service.mutex};
    return service.freed_count;
  }

  // Simulates a system library that lacks one export, until the next reset restores it. An export
  // address fetched earlier still leads to the same function.
  void install_without(std::string_view export_name) {
    install_module(export_name);
  }
}  // namespace winsim::dnsapi
