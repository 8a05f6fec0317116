/**
 * @file tests/support/simulated_display_device.cpp
 * @brief The simulated display device and its freezing storage.
 */
#include "tests/support/simulated_display_device.h"

#include <algorithm>
#include <utility>

namespace test_support {
  using namespace display_device;

  namespace {
    // Brings a topology to one canonical order so that two of them can be compared with ==. For
    // example, {{"B","A"},{"C"}} and {{"C"},{"A","B"}} both become {{"A","B"},{"C"}}. It works on
    // its own copy, so the caller's order stays as it was.
    ActiveTopology sortedTopology(ActiveTopology topology) {
      for (auto &group : topology) {
        std::ranges::sort(group);
      }
      // Groups are compared by their contents, so their members must be in order before the groups
      // are sorted.
      std::ranges::sort(topology);
      return topology;
    }
  }  // namespace

  // Each id in the topology must also be among the displays, because mode and HDR reads look
  // active ids up with at(), which throws for an unknown one.
  SimulatedDisplayDevice::SimulatedDisplayDevice(std::vector<SimulatedDisplay> displays, ActiveTopology topology, std::shared_ptr<CrashSwitch> crash_switch, std::shared_ptr<CallLog> call_log):
      topology_ {std::move(topology)},
      crash_switch_ {std::move(crash_switch)},
      call_log_ {std::move(call_log)} {
    for (auto &display : displays) {
      // The key is copied into the map before the move assignment runs. Of two displays with the
      // same id, the later one wins.
      displays_[display.device_id] = std::move(display);
    }
    if (!topology_.empty() && !topology_.front().empty()) {
      primary_group_head_ = topology_.front().front();
    }
  }

  // A new display starts inactive, since the topology is left alone until setTopology names it. An
  // id already known has its mode and HDR state replaced.
  void SimulatedDisplayDevice::attachDisplay(const SimulatedDisplay &display) {
    const std::scoped_lock lock {mutex_};
    displays_[display.device_id] = display;
  }

  void SimulatedDisplayDevice::removeDisplay(const std::string &device_id) {
    const std::scoped_lock lock {mutex_};
    displays_.erase(device_id);
    for (auto &group : topology_) {
      std::erase(group, device_id);
    }
    // Code that reads front().front() relies on there being no empty group. Dropping one also
    // renumbers the display names: in {{"A"},{"B"}}, removing "A" turns "B" from DISPLAY2 into
    // DISPLAY1.
    std::erase_if(topology_, [](const auto &group) { return group.empty(); });
    if (!isActive(primary_group_head_) && !topology_.empty()) {
      primary_group_head_ = topology_.front().front();
    }
  }

  void SimulatedDisplayDevice::setApiAvailable(bool available) {
    const std::scoped_lock lock {mutex_};
    // Only the answer of isApiAccessAvailable depends on this flag; the other operations go on
    // working.
    api_available_ = available;
  }

  // Counts add up over repeated calls, while the skip is replaced. With count 2 and skip 1, the
  // next call works, the two after it fail and the fourth works. The name must match the string
  // the operation passes to enter.
  void SimulatedDisplayDevice::failNext(const std::string &operation, int count, int skip) {
    const std::scoped_lock lock {mutex_};
    failures_[operation] += count;
    passes_before_failures_[operation] = skip;
  }

  // The HDR failure set by failHdrChangeOf and the keepModesOnSet flag stay in force.
  void SimulatedDisplayDevice::clearFailures() {
    const std::scoped_lock lock {mutex_};
    failures_.clear();
    passes_before_failures_.clear();
  }

  void SimulatedDisplayDevice::failHdrChangeOf(const std::string &device_id) {
    const std::scoped_lock lock {mutex_};
    failing_hdr_device_ = device_id;
  }

  void SimulatedDisplayDevice::keepModesOnSet(bool keep) {
    const std::scoped_lock lock {mutex_};
    keep_modes_on_set_ = keep;
  }

  // This and the other readers for tests bypass enter, so they add nothing to the log, do not
  // advance the crash switch and still answer while it is frozen.
  ActiveTopology SimulatedDisplayDevice::topology() const {
    const std::scoped_lock lock {mutex_};
    return topology_;
  }

  std::string SimulatedDisplayDevice::primaryDevice() const {
    const std::scoped_lock lock {mutex_};
    const auto *group {groupOf(primary_group_head_)};
    // The smallest id of the group stands for it, whichever member is stored as head: with the
    // group {"B","A"} and head "B" this gives "A".
    return group ? *std::ranges::min_element(*group) : std::string {};
  }

  DeviceDisplayModeMap SimulatedDisplayDevice::allModes() const {
    const std::scoped_lock lock {mutex_};
    DeviceDisplayModeMap modes;
    for (const auto &[device_id, display] : displays_) {
      modes[device_id] = display.mode;
    }
    return modes;
  }

  HdrStateMap SimulatedDisplayDevice::allHdrStates() const {
    const std::scoped_lock lock {mutex_};
    HdrStateMap states;
    for (const auto &[device_id, display] : displays_) {
      states[device_id] = display.hdr_state;
    }
    return states;
  }

  std::vector<std::string> SimulatedDisplayDevice::calls() const {
    const std::scoped_lock lock {mutex_};
    return call_log_->snapshot();
  }

  void SimulatedDisplayDevice::clearCalls() {
    const std::scoped_lock lock {mutex_};
    call_log_->clear();
  }

  const std::shared_ptr<CrashSwitch> &SimulatedDisplayDevice::crashSwitch() const {
    return crash_switch_;
  }

  // An operation of the backend's contract calls this before it acts. Logging comes first, so
  // failed calls are recorded too. The crash switch comes before the injected failures, so a
  // frozen call does not use one up.
  bool SimulatedDisplayDevice::enter(const std::string &operation) const {
    const std::scoped_lock lock {mutex_};
    call_log_->push(operation);
    if (!crash_switch_->enter()) {
      return false;
    }
    if (auto failure = failures_.find(operation); failure != failures_.end() && failure->second > 0) {
      // Passes are used up only while a failure is pending, and a call that passes leaves the
      // failure count alone.
      if (auto &passes = passes_before_failures_[operation]; passes > 0) {
        --passes;
        return true;
      }
      --failure->second;
      return false;
    }
    return true;
  }

  bool SimulatedDisplayDevice::isActive(const std::string &device_id) const {
    const std::scoped_lock lock {mutex_};
    return groupOf(device_id) != nullptr;
  }

  // The pointer leads into topology_ and holds only until that changes, so callers keep the mutex
  // while they use it. Two ids are in the same group exactly when their non-null pointers are
  // equal.
  const std::vector<std::string> *SimulatedDisplayDevice::groupOf(const std::string &device_id) const {
    const std::scoped_lock lock {mutex_};
    for (const auto &group : topology_) {
      if (std::ranges::find(group, device_id) != group.end()) {
        return &group;
      }
    }
    return nullptr;
  }

  bool SimulatedDisplayDevice::isApiAccessAvailable() const {
    const std::scoped_lock lock {mutex_};
    return enter("isApiAccessAvailable") && api_available_;
  }

  EnumeratedDeviceList SimulatedDisplayDevice::enumAvailableDevices() const {
    const std::scoped_lock lock {mutex_};
    if (!enter("enumAvailableDevices")) {
      return {};
    }
    EnumeratedDeviceList devices;
    for (const auto &[device_id, display] : displays_) {
      EnumeratedDevice device;
      device.device_id = device_id;
      device.friendly_name = "Simulated " + device_id;
      // Inactive displays are still listed, but without a display name or info.
      if (isActive(device_id)) {
        device.display_name = getDisplayName(device_id);
        // Both members of a duplicated primary group report primary. The origin is the same
        // default for each active display, so it does not tell them apart.
        device.info = EnumeratedDevice::Info {
          .resolution = display.mode.resolution,
          .resolution_scale = Rational {100, 100},
          .refresh_rate = display.mode.refresh_rate,
          .primary = groupOf(device_id) == groupOf(primary_group_head_),
          .origin_point = {},
          .hdr_state = display.hdr_state,
        };
      }
      devices.push_back(std::move(device));
    }
    return devices;
  }

  // The name comes from the group's position, so in {{"A","B"},{"C"}} both "A" and "B" are
  // DISPLAY1 and "C" is DISPLAY2. This call does not go through enter, so it is not logged and
  // cannot be made to fail.
  std::string SimulatedDisplayDevice::getDisplayName(const std::string &device_id) const {
    const std::scoped_lock lock {mutex_};
    for (std::size_t index = 0; index < topology_.size(); ++index) {
      if (std::ranges::find(topology_[index], device_id) != topology_[index].end()) {
        return "\\\\.\\DISPLAY" + std::to_string(index + 1);
      }
    }
    return {};
  }

  ActiveTopology SimulatedDisplayDevice::getCurrentTopology() const {
    const std::scoped_lock lock {mutex_};
    return enter("getCurrentTopology") ? topology_ : ActiveTopology {};
  }

  // Checks the shape only: one or two ids per group and no id twice. Whether the displays exist is
  // checked by setTopology.
  bool SimulatedDisplayDevice::isTopologyValid(const ActiveTopology &topology) const {
    const std::scoped_lock lock {mutex_};
    if (!enter("isTopologyValid") || topology.empty()) {
      return false;
    }
    std::set<std::string> seen;
    for (const auto &group : topology) {
      if (group.empty() || group.size() > 2) {
        return false;
      }
      for (const auto &device_id : group) {
        // The set spans all groups, so {{"A"},{"A"}} is refused as well as {{"A","A"}}.
        if (!seen.insert(device_id).second) {
          return false;
        }
      }
    }
    return true;
  }

  bool SimulatedDisplayDevice::isTopologyTheSame(const ActiveTopology &lhs, const ActiveTopology &rhs) const {
    const std::scoped_lock lock {mutex_};
    return enter("isTopologyTheSame") && sortedTopology(lhs) == sortedTopology(rhs);
  }

  // All checks come before the first change, so a refused topology leaves the displays and the
  // primary as they were.
  bool SimulatedDisplayDevice::setTopology(const ActiveTopology &new_topology) {
    const std::scoped_lock lock {mutex_};
    if (!enter("setTopology")) {
      return false;
    }
    std::set<std::string> seen;
    for (const auto &group : new_topology) {
      if (group.empty() || group.size() > 2) {
        return false;
      }
      for (const auto &device_id : group) {
        if (!seen.insert(device_id).second || !displays_.contains(device_id)) {
          return false;
        }
      }
    }
    if (new_topology.empty()) {
      return false;
    }
    // A mere reordering succeeds without being stored, so the display names keep their numbers.
    if (sortedTopology(new_topology) == sortedTopology(topology_)) {
      return true;
    }
    // Like the system's configuration database, a topology shown before
    // comes back with the primary display it had.
    primary_by_topology_[sortedTopology(topology_)] = primary_group_head_;
    topology_ = new_topology;
    // Suppose {{"A"},{"B"}} has "B" as primary. Changing to {{"A"}} makes "A" primary, and
    // changing back finds "B" again. Without a remembered entry, a primary that is still active
    // stays.
    if (const auto remembered = primary_by_topology_.find(sortedTopology(topology_)); remembered != primary_by_topology_.end()) {
      primary_group_head_ = remembered->second;
    } else if (!isActive(primary_group_head_)) {
      primary_group_head_ = topology_.front().front();
    }
    return true;
  }

  DeviceDisplayModeMap SimulatedDisplayDevice::getCurrentDisplayModes(const std::set<std::string> &device_ids) const {
    const std::scoped_lock lock {mutex_};
    if (!enter("getCurrentDisplayModes") || device_ids.empty()) {
      return {};
    }
    DeviceDisplayModeMap modes;
    for (const auto &device_id : device_ids) {
      // One inactive id empties the whole answer, so callers do not get a partial map.
      if (!isActive(device_id)) {
        return {};
      }
      modes[device_id] = displays_.at(device_id).mode;
    }
    return modes;
  }

  bool SimulatedDisplayDevice::setDisplayModes(const DeviceDisplayModeMap &modes) {
    const std::scoped_lock lock {mutex_};
    if (!enter("setDisplayModes") || modes.empty()) {
      return false;
    }
    for (const auto &[device_id, mode] : modes) {
      const auto *group {groupOf(device_id)};
      // Duplicated displays must be set together: for the group {"A","B"}, modes for "A" alone are
      // refused. Checking everything before writing keeps a refusal free of changes.
      if (!group || !std::ranges::all_of(*group, [&](const auto &member) { return modes.contains(member); })) {
        return false;
      }
    }
    if (!keep_modes_on_set_) {
      for (const auto &[device_id, mode] : modes) {
        displays_.at(device_id).mode = mode;
      }
    }
    return true;
  }

  bool SimulatedDisplayDevice::isPrimary(const std::string &device_id) const {
    const std::scoped_lock lock {mutex_};
    // The activity check matters because groupOf gives null for an inactive id, and two nulls
    // would compare equal.
    return enter("isPrimary") && isActive(device_id) && groupOf(device_id) == groupOf(primary_group_head_);
  }

  bool SimulatedDisplayDevice::setAsPrimary(const std::string &device_id) {
    const std::scoped_lock lock {mutex_};
    if (!enter("setAsPrimary") || !isActive(device_id)) {
      return false;
    }
    // Either member of a duplicated group makes the whole group primary. The topology's order, and
    // with it the display names, stays unchanged.
    primary_group_head_ = device_id;
    return true;
  }

  HdrStateMap SimulatedDisplayDevice::getCurrentHdrStates(const std::set<std::string> &device_ids) const {
    const std::scoped_lock lock {mutex_};
    if (!enter("getCurrentHdrStates") || device_ids.empty()) {
      return {};
    }
    HdrStateMap states;
    for (const auto &device_id : device_ids) {
      if (!isActive(device_id)) {
        return {};
      }
      // A display without HDR support keeps its entry, with no value.
      states[device_id] = displays_.at(device_id).hdr_state;
    }
    return states;
  }

  bool SimulatedDisplayDevice::setHdrStates(const HdrStateMap &states) {
    const std::scoped_lock lock {mutex_};
    if (!enter("setHdrStates") || states.empty()) {
      return false;
    }
    HdrStateMap switched;
    for (const auto &[device_id, state] : states) {
      // An entry without a value asks for no change, so it is skipped even for a display that is
      // inactive or has no HDR.
      if (!state) {
        continue;
      }
      const bool changeable {isActive(device_id) && displays_.at(device_id).hdr_state && device_id != failing_hdr_device_};
      if (!changeable) {
        // Undoes the changes made earlier in this call. If "A" was switched and "B" then fails,
        // "A" gets its previous state back.
        for (const auto &[switched_id, previous] : switched) {
          displays_.at(switched_id).hdr_state = previous;
        }
        return false;
      }
      auto &current {displays_.at(device_id).hdr_state};
      if (current != state) {
        switched[device_id] = current;
        current = state;
      }
    }
    return true;
  }

  // Sharing the switch and log with a device puts both in one sequence, so a freeze index counts
  // device calls and storage calls together.
  FreezingPersistence::FreezingPersistence(std::shared_ptr<SettingsPersistenceInterface> storage, std::shared_ptr<CrashSwitch> crash_switch, std::shared_ptr<CallLog> call_log):
      storage_ {std::move(storage)},
      crash_switch_ {std::move(crash_switch)},
      call_log_ {std::move(call_log)} {}

  // Follows the same order as the device's enter: log, crash switch, injected failure. A store
  // that fails by injection has therefore already been counted by the switch.
  bool FreezingPersistence::store(const std::vector<std::uint8_t> &data) {
    call_log_->push("store");
    if (!crash_switch_->enter()) {
      return false;
    }
    if (failing_stores_ > 0) {
      --failing_stores_;
      return false;
    }
    return storage_->store(data);
  }

  // Loading is neither logged nor counted, so it does not shift the index at which the switch
  // freezes.
  std::optional<std::vector<std::uint8_t>> FreezingPersistence::load() const {
    return crash_switch_->isFrozen() ? std::nullopt : storage_->load();
  }

  bool FreezingPersistence::clear() {
    call_log_->push("clear");
    if (!crash_switch_->enter()) {
      return false;
    }
    // Clears have their own counter, so failures set for stores do not affect them.
    if (failing_clears_ > 0) {
      --failing_clears_;
      return false;
    }
    return storage_->clear();
  }

  // Repeated calls add up. Neither thawing the switch nor the device's clearFailures resets this
  // count.
  void FreezingPersistence::failNextStore(int count) {
    failing_stores_ += count;
  }

  void FreezingPersistence::failNextClear(int count) {
    failing_clears_ += count;
  }
}  // namespace test_support
