/**
 * @file tests/support/simulated_display_device.h
 * @brief A display device in memory that keeps the backend's contract, with
 *        a call log, failure injection and a crash switch.
 *
 * The crash switch stands for the host process dying: from the frozen call
 * on, every call of the device and of a `FreezingPersistence` sharing the
 * switch changes nothing and fails, so no guard can tidy up. Thawing the
 * switch is the next run of the host over the same displays and file.
 */
#pragma once

#include "display_library/settings_persistence.h"
#include "display_library/win_display_device_interface.h"

#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace test_support {
  /** @brief The names of the calls made, in order, safe to share between threads. */
  class CallLog {
  public:
    void push(std::string call) {
      const std::scoped_lock lock {mutex_};
      calls_.push_back(std::move(call));
    }

    [[nodiscard]] std::vector<std::string> snapshot() const {
      const std::scoped_lock lock {mutex_};
      return calls_;
    }

    void clear() {
      const std::scoped_lock lock {mutex_};
      calls_.clear();
    }

  private:
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
  };

  /** @brief Counts the calls of the device and its storage, and freezes at a chosen one. */
  class CrashSwitch {
  public:
    /** @brief Freeze at the call with this index (0 = the next call); the call itself fails. */
    void freezeAtCall(std::size_t index) {
      freeze_at_ = index;
    }

    /** @brief Freeze now. */
    void freeze() {
      frozen_ = true;
    }

    /** @brief The next run of the host: calls work again and counting restarts. */
    void thaw() {
      frozen_ = false;
      freeze_at_.reset();
      calls_ = 0;
    }

    [[nodiscard]] bool isFrozen() const {
      return frozen_;
    }

    /** @brief Count one call; true when it may act. */
    bool enter() {
      if (freeze_at_ && calls_ == *freeze_at_) {
        frozen_ = true;
      }
      ++calls_;
      return !frozen_;
    }

  private:
    std::size_t calls_ {0};
    std::optional<std::size_t> freeze_at_;
    bool frozen_ {false};
  };

  /** @brief One display of the simulation. */
  struct SimulatedDisplay {
    std::string device_id;
    display_device::DisplayMode mode {{1920, 1080}, {60, 1}};
    std::optional<display_device::HdrState> hdr_state;  ///< no value: no HDR support
  };

  /**
   * @brief The displays' topology, modes, primary display and HDR states.
   *
   * The primary display is the first id of the group whose desktop is at the
   * origin; all members of that group count as primary. A topology shown
   * before comes back with its primary display, as from the system's
   * configuration database. Safe to use from several threads. Call names are
   * logged as the interface spells them, in call order, with the storage's
   * "store" and "clear" when a `FreezingPersistence` shares the log.
   */
  class SimulatedDisplayDevice: public display_device::WinDisplayDeviceInterface {
  public:
    /** @brief The displays, all attached; the topology holds the active ones, its first group primary. */
    SimulatedDisplayDevice(std::vector<SimulatedDisplay> displays, display_device::ActiveTopology topology, std::shared_ptr<CrashSwitch> crash_switch = std::make_shared<CrashSwitch>(), std::shared_ptr<CallLog> call_log = std::make_shared<CallLog>());

    // What the tests set and read.
    void attachDisplay(const SimulatedDisplay &display);
    void removeDisplay(const std::string &device_id);
    void setApiAvailable(bool available);
    /** @brief After `skip` more calls that work, the next `count` calls of the named operation fail without a change. */
    void failNext(const std::string &operation, int count = 1, int skip = 0);
    /** @brief Forget the failures not yet used. */
    void clearFailures();
    /** @brief `setHdrStates` fails on this display after switching the ones before it. */
    void failHdrChangeOf(const std::string &device_id);
    /** @brief `setDisplayModes` reports success but leaves the modes as they are. */
    void keepModesOnSet(bool keep);

    [[nodiscard]] display_device::ActiveTopology topology() const;
    [[nodiscard]] std::string primaryDevice() const;
    [[nodiscard]] display_device::DeviceDisplayModeMap allModes() const;
    [[nodiscard]] display_device::HdrStateMap allHdrStates() const;
    [[nodiscard]] std::vector<std::string> calls() const;
    void clearCalls();
    [[nodiscard]] const std::shared_ptr<CrashSwitch> &crashSwitch() const;

    // The backend's contract.
    [[nodiscard]] bool isApiAccessAvailable() const override;
    [[nodiscard]] display_device::EnumeratedDeviceList enumAvailableDevices() const override;
    [[nodiscard]] std::string getDisplayName(const std::string &device_id) const override;
    [[nodiscard]] display_device::ActiveTopology getCurrentTopology() const override;
    [[nodiscard]] bool isTopologyValid(const display_device::ActiveTopology &topology) const override;
    [[nodiscard]] bool isTopologyTheSame(const display_device::ActiveTopology &lhs, const display_device::ActiveTopology &rhs) const override;
    [[nodiscard]] bool setTopology(const display_device::ActiveTopology &new_topology) override;
    [[nodiscard]] display_device::DeviceDisplayModeMap getCurrentDisplayModes(const std::set<std::string> &device_ids) const override;
    [[nodiscard]] bool setDisplayModes(const display_device::DeviceDisplayModeMap &modes) override;
    [[nodiscard]] bool isPrimary(const std::string &device_id) const override;
    [[nodiscard]] bool setAsPrimary(const std::string &device_id) override;
    [[nodiscard]] display_device::HdrStateMap getCurrentHdrStates(const std::set<std::string> &device_ids) const override;
    [[nodiscard]] bool setHdrStates(const display_device::HdrStateMap &states) override;

  private:
    /** @brief Log the call and consume the crash switch and injected failures; true when it may act. */
    bool enter(const std::string &operation) const;
    [[nodiscard]] bool isActive(const std::string &device_id) const;
    [[nodiscard]] const std::vector<std::string> *groupOf(const std::string &device_id) const;

    // Every operation holds it, so that tests may change the scene while a
    // worker thread uses the device; recursive, as operations call others.
    mutable std::recursive_mutex mutex_;
    std::map<std::string, SimulatedDisplay> displays_;
    display_device::ActiveTopology topology_;
    std::string primary_group_head_;
    std::map<display_device::ActiveTopology, std::string> primary_by_topology_;
    bool api_available_ {true};
    bool keep_modes_on_set_ {false};
    std::string failing_hdr_device_;
    std::shared_ptr<CrashSwitch> crash_switch_;
    std::shared_ptr<CallLog> call_log_;
    mutable std::map<std::string, int> failures_;
    mutable std::map<std::string, int> passes_before_failures_;
  };

  /** @brief A storage that passes to another while the crash switch lets it, and fails once it is frozen. */
  class FreezingPersistence: public display_device::SettingsPersistenceInterface {
  public:
    FreezingPersistence(std::shared_ptr<display_device::SettingsPersistenceInterface> storage, std::shared_ptr<CrashSwitch> crash_switch, std::shared_ptr<CallLog> call_log);

    [[nodiscard]] bool store(const std::vector<std::uint8_t> &data) override;
    [[nodiscard]] std::optional<std::vector<std::uint8_t>> load() const override;
    [[nodiscard]] bool clear() override;

    /** @brief The next `count` stores fail without a change. */
    void failNextStore(int count = 1);
    /** @brief The next `count` clears fail without a change. */
    void failNextClear(int count = 1);

  private:
    std::shared_ptr<display_device::SettingsPersistenceInterface> storage_;
    std::shared_ptr<CrashSwitch> crash_switch_;
    std::shared_ptr<CallLog> call_log_;
    int failing_stores_ {0};
    int failing_clears_ {0};
  };
}  // namespace test_support
