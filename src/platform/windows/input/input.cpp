/**
 * @file src/platform/windows/input/input.cpp
 * @brief The platform input object and the keyboard, mouse and text events
 *        that reach the virtual HID keyboard and mouse.
 */
#include "src/platform/windows/input/input_state.h"

#include <atomic>
#include <cmath>
#include <vector>

#include <fmt/format.h>

#include "src/config/config.h"
#include "src/core/logging.h"
#include "src/platform/windows/hid/hid_backend.h"

namespace platf {
  namespace {
    constexpr const char *synthetic_pointer_module = "user32.dll";
    constexpr float absolute_range = 65535.0f;
    constexpr std::uint8_t flag_client_layout = 0x01;

    std::atomic<bool> active_announced {false};
    std::atomic<bool> failure_announced {false};

    // Finds the entry point at run time, so the program still starts on a Windows whose user32
    // lacks it; the result is then nullptr. GetModuleHandleA adds no reference to the module, so
    // there is nothing to release.
    FARPROC find_user32_entry(const char *name) {
      HMODULE user32 = GetModuleHandleA(synthetic_pointer_module);
      return user32 ? GetProcAddress(user32, name) : nullptr;
    }

    // The caller picks the function type and the compiler cannot check it against the real export,
    // so the aliases in input_state.h must match the signature and calling convention exactly. A
    // missing entry stays nullptr through both casts.
    template <class Function>
    Function user32_entry(const char *name) {
      return reinterpret_cast<Function>(reinterpret_cast<void *>(find_user32_entry(name)));
    }

    /** Connects a bus client once to learn whether the driver is there. */
    bool probe_gamepad_bus() {
      PVIGEM_CLIENT probe = vigem_alloc();
      if (!probe) {
        return false;
      }
      const VIGEM_ERROR status = vigem_connect(probe);
      const bool found = status == VIGEM_ERROR_NONE;
      // Only a connected client is disconnected, but the allocation is freed on both paths.
      if (found) {
        vigem_disconnect(probe);
      } else {
        BOOST_LOG(fatal) << "ViGEmBus is not installed or running. You must install ViGEmBus for gamepad support!";
      }
      vigem_free(probe);
      return found;
    }

    // These keys share their make code with another key, and only the extended flag tells them
    // apart. Left arrow (0x25) and numpad 4 (0x64) both have 0x4B in the table, so without the
    // flag the arrow would arrive as the numpad key. The default range runs from Page Up (0x21) to
    // the down arrow (0x28).
    bool is_extended_key(std::uint16_t modcode) {
      switch (modcode) {
        case VK_INSERT:
        case VK_DELETE:
        case VK_LWIN:
        case VK_RWIN:
        case VK_APPS:
        case VK_DIVIDE:
        case VK_RCONTROL:
        case VK_RMENU:
          return true;
        default:
          return modcode >= VK_PRIOR && modcode <= VK_DOWN;
      }
    }

    /**
     * Keys whose make code has the E0 prefix but which are not sent as
     * extended: their second byte alone would name another key (volume mute
     * would type "d"), so they go by virtual key and the backend maps or
     * rejects them itself.
     */
    bool needs_virtual_key_record(std::uint16_t modcode) {
      switch (modcode) {
        case VK_CANCEL:
        case VK_SNAPSHOT:
        case VK_SLEEP:
          return true;
        default:
          return modcode >= 0xA6 && modcode <= 0xB7;
      }
    }

    /** The scan code to send, or 0 for a virtual-key record; `force_extended` set for the Windows keys. */
    std::uint16_t choose_scancode(std::uint16_t modcode, std::uint8_t flags, bool &force_extended) {
      force_extended = false;
      if (needs_virtual_key_record(modcode)) {
        return 0;
      }
      // Without the client-layout flag the code is read as a US English key and goes by its table
      // position, so 0x41 gives 0x1E whatever layout the host uses. The mask keeps the index
      // inside the 256 entries, and a key with no entry yields 0, which turns into a virtual-key
      // record.
      if (!(flags & flag_client_layout)) {
        return vk_to_scancode_table[modcode & 0xFF];
      }
      // A code in the client's own layout has no fixed key position, so it stays a virtual key
      // unless the setting demands scan codes. MapVirtualKeyA below then translates it by the
      // host's layout.
      if (!config::input.always_send_scancodes) {
        return 0;
      }
      if (modcode == VK_LWIN || modcode == VK_RWIN) {
        force_extended = true;
        return 0;
      }
      // Pause has the multi-byte make code E1 1D 45, which a single scan code cannot express. The
      // table has no entry for it either, so both paths end in a virtual-key record.
      if (modcode == VK_PAUSE) {
        return 0;
      }
      return static_cast<std::uint16_t>(MapVirtualKeyA(modcode, MAPVK_VK_TO_VSC));
    }

    INPUT mouse_record(DWORD flags, LONG dx = 0, LONG dy = 0, DWORD mouse_data = 0) {
      INPUT input {};
      input.type = INPUT_MOUSE;
      input.mi.dx = dx;
      input.mi.dy = dy;
      input.mi.mouseData = mouse_data;
      input.mi.dwFlags = flags;
      return input;
    }

    INPUT keyboard_record(WORD virtual_key, WORD scancode, DWORD flags) {
      INPUT input {};
      input.type = INPUT_KEYBOARD;
      input.ki.wVk = virtual_key;
      input.ki.wScan = scancode;
      input.ki.dwFlags = flags;
      return input;
    }

    // Maps 0..extent onto the 0..65535 range that absolute mouse records use. Position 960 of 1920
    // gives 65535 / 1920 * 960 = 32767.5, rounded to 32768, and position 1920 gives 65535.
    LONG scale_to_absolute(float position, std::int32_t extent) {
      return static_cast<LONG>(std::lround(absolute_range / static_cast<float>(extent) * position));
    }
  }  // namespace

  // Built once by a lambda called on the spot. Entries not set below stay 0, which choose_scancode
  // passes on as "no scan code".
  const std::array<std::uint8_t, 256> vk_to_scancode_table = [] {
    std::array<std::uint8_t, 256> table {};
    const std::pair<std::uint8_t, std::uint8_t> keys[] = {
      {0x08, 0x0E}, {0x09, 0x0F}, {0x0C, 0x4C}, {0x0D, 0x1C}, {0x10, 0x2A}, {0x11, 0x1D}, {0x12, 0x38}, {0x14, 0x3A},
      {0x1B, 0x01}, {0x20, 0x39}, {0x21, 0x49}, {0x22, 0x51}, {0x23, 0x4F}, {0x24, 0x47}, {0x25, 0x4B}, {0x26, 0x48},
      {0x27, 0x4D}, {0x28, 0x50}, {0x2D, 0x52}, {0x2E, 0x53}, {0x2F, 0x63}, {0x30, 0x0B}, {0x41, 0x1E}, {0x42, 0x30},
      {0x43, 0x2E}, {0x44, 0x20}, {0x45, 0x12}, {0x46, 0x21}, {0x47, 0x22}, {0x48, 0x23}, {0x49, 0x17}, {0x4A, 0x24},
      {0x4B, 0x25}, {0x4C, 0x26}, {0x4D, 0x32}, {0x4E, 0x31}, {0x4F, 0x18}, {0x50, 0x19}, {0x51, 0x10}, {0x52, 0x13},
      {0x53, 0x1F}, {0x54, 0x14}, {0x55, 0x16}, {0x56, 0x2F}, {0x57, 0x11}, {0x58, 0x2D}, {0x59, 0x15}, {0x5A, 0x2C},
      {0x5B, 0x5B}, {0x5C, 0x5C}, {0x5D, 0x5D}, {0x60, 0x52}, {0x61, 0x4F}, {0x62, 0x50}, {0x63, 0x51}, {0x64, 0x4B},
      {0x65, 0x4C}, {0x66, 0x4D}, {0x67, 0x47}, {0x68, 0x48}, {0x69, 0x49}, {0x6A, 0x37}, {0x6B, 0x4E}, {0x6D, 0x4A},
      {0x6E, 0x53}, {0x6F, 0x35}, {0x7A, 0x57}, {0x7B, 0x58}, {0x87, 0x76}, {0x90, 0x45}, {0x91, 0x46}, {0xA0, 0x2A},
      {0xA1, 0x36}, {0xA2, 0x1D}, {0xA3, 0x1D}, {0xA4, 0x38}, {0xA5, 0x38}, {0xBA, 0x27}, {0xBB, 0x0D}, {0xBC, 0x33},
      {0xBD, 0x0C}, {0xBE, 0x34}, {0xBF, 0x35}, {0xC0, 0x29}, {0xC1, 0x73}, {0xC2, 0x7E}, {0xDB, 0x1A}, {0xDC, 0x2B},
      {0xDD, 0x1B}, {0xDE, 0x28}, {0xE2, 0x56}, {0xE9, 0x71}, {0xEA, 0x5C}, {0xEB, 0x7B}, {0xED, 0x6F}, {0xEE, 0x5A},
      {0xF1, 0x5B}, {0xF3, 0x5F}, {0xF5, 0x5E}, {0xF9, 0x5D}, {0xFB, 0x62},
      // The second byte of E0-prefixed codes; these keys go by virtual key.
      {0x03, 0x46}, {0x2C, 0x54}, {0x5F, 0x5F}, {0xA6, 0x6A}, {0xA7, 0x69}, {0xA8, 0x67}, {0xA9, 0x68}, {0xAA, 0x65},
      {0xAB, 0x66}, {0xAC, 0x32}, {0xAD, 0x20}, {0xAE, 0x2E}, {0xAF, 0x30}, {0xB0, 0x19}, {0xB1, 0x10}, {0xB2, 0x24},
      {0xB3, 0x22}, {0xB4, 0x6C}, {0xB5, 0x6D}, {0xB6, 0x6B}, {0xB7, 0x21},
    };
    for (auto [virtual_key, make_code] : keys) {
      table[virtual_key] = make_code;
    }
    // Digits 1 to 9 have consecutive make codes, 0x31 to 0x02 up to 0x39 to 0x0A. The 0 key
    // follows 9 on the keyboard, so its 0x0B is in the list above.
    for (int digit = 1; digit <= 9; ++digit) {
      table[0x30 + digit] = static_cast<std::uint8_t>(0x01 + digit);
    }
    // F1 to F10 run from 0x3B to 0x44. F11 and F12 break the sequence with 0x57 and 0x58 and are
    // listed above.
    for (int function_key = 0; function_key < 10; ++function_key) {
      table[0x70 + function_key] = static_cast<std::uint8_t>(0x3B + function_key);
    }
    // F13 (0x7C) to F23 (0x86) run from 0x64 to 0x6E, hence the inclusive bound of 10. F24 is out
    // of sequence at 0x76 and listed above.
    for (int function_key = 0; function_key <= 0x86 - 0x7C; ++function_key) {
      table[0x7C + function_key] = static_cast<std::uint8_t>(0x64 + function_key);
    }
    return table;
  }();

  input_t create_input() {
    input_t input {new input_state_t {}};
    input->vigem.bus_found_at_start = probe_gamepad_bus();
    // Each of the three pointers is nullptr on a Windows without that function; touch_pen.cpp
    // checks them all before it creates a device.
    input->create_synthetic_pointer_device = user32_entry<create_synthetic_pointer_device_fn_t>("CreateSyntheticPointerDevice");
    input->inject_synthetic_pointer_input = user32_entry<inject_synthetic_pointer_input_fn_t>("InjectSyntheticPointerInput");
    input->destroy_synthetic_pointer_device = user32_entry<destroy_synthetic_pointer_device_fn_t>("DestroySyntheticPointerDevice");
    return input;
  }

  // The order matters: targets are detached while the client is still connected, then the client
  // goes, then the resends are cancelled and the targets freed, and the state that holds the slots
  // is deleted last. A failed detach is only logged, so the remaining slots are still torn down.
  void free_input(input_state_t *input) {
    if (!input) {
      return;
    }
    auto &vigem = input->vigem;
    if (vigem.client) {
      for (auto &slot : vigem.slots) {
        if (!slot.target || !vigem_target_is_attached(slot.target)) {
          continue;
        }
        const VIGEM_ERROR status = vigem_target_remove(vigem.client, slot.target);
        if (status != VIGEM_ERROR_NONE) {
          BOOST_LOG(warning) << "Couldn't detach gamepad from ViGEm [" << fmt::format("{:08X}", static_cast<std::uint32_t>(status)) << ']';
        }
      }
      vigem_disconnect(vigem.client);
      vigem_free(vigem.client);
    }
    for (auto &slot : vigem.slots) {
      // A resend still queued would reach the freed slot where the pool runs on.
      cancel_ds4_resend(slot);
      if (slot.target) {
        vigem_target_free(slot.target);
      }
    }
    delete input;
  }

  int input_caps() {
    // An Xbox 360 pad has no touchpad, so only that explicit choice drops the controller touch
    // capability; other values, "auto" included, keep it.
    int caps = config::input.gamepad == "x360" ? 0 : controller_touch;
    if (!find_user32_entry("CreateSyntheticPointerDevice")) {
      BOOST_LOG(warning) << "Touch input requires Windows 10 1809 or later";
      return caps;
    }
    if (config::input.native_pen_touch) {
      caps |= pen_touch;
    }
    return caps;
  }

  // Defined where client_input_raw_t is a complete type, so that delete runs its destructor, which
  // stops the refresh tasks and destroys the pointer devices.
  void client_input_deleter_t::operator()(client_input_raw_t *context) const {
    delete context;
  }

  // The context keeps the plain pointer without owning it, so the input object must outlive each
  // context made from it.
  client_input_t new_client_input(input_state_t *input) {
    return client_input_t {new client_input_raw_t {input}};
  }

  void inject_input(const INPUT &input) {
    auto &backend = vendrakel_hid::hid_backend();
    bool delivered = false;
    if (backend.open()) {
      // The lock is held for the submission alone and released before the logging below.
      std::lock_guard lock {backend.mutex()};
      delivered = backend.submit_input(input);
    }
    if (delivered) {
      // A success re-arms the failure message, so the next run of failures is logged again.
      // exchange returns the old value, so when several threads get here at once just one of them
      // writes the line.
      failure_announced = false;
      if (!active_announced.exchange(true)) {
        BOOST_LOG(info) << "Vendrakel WinUHid input active.";
      }
      return;
    }
    if (!failure_announced.exchange(true)) {
      BOOST_LOG(error) << "Vendrakel WinUHid input failed (unsupported key or device unavailable).";
    }
  }

  void mouse_move_abs(input_state_t *, const touch_port_t &touch_port, float x, float y) {
    // The port's width and height count as the whole virtual desktop: its right and bottom edges
    // land on 65535.
    inject_input(mouse_record(MOUSEEVENTF_MOVE | MOUSEEVENTF_VIRTUALDESK | MOUSEEVENTF_ABSOLUTE, scale_to_absolute(x, touch_port.width), scale_to_absolute(y, touch_port.height)));
  }

  void mouse_move_rel(input_state_t *, int delta_x, int delta_y) {
    inject_input(mouse_record(MOUSEEVENTF_MOVE, delta_x, delta_y));
  }

  void mouse_button(input_state_t *, int button, bool release) {
    switch (button) {
      case 1:
        inject_input(mouse_record(release ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_LEFTDOWN));
        return;
      case 2:
        inject_input(mouse_record(release ? MOUSEEVENTF_MIDDLEUP : MOUSEEVENTF_MIDDLEDOWN));
        return;
      case 3:
        inject_input(mouse_record(release ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_RIGHTDOWN));
        return;
      default:
        // Button 4 is the first side button; any other number that reaches this branch is sent as
        // the second.
        inject_input(mouse_record(release ? MOUSEEVENTF_XUP : MOUSEEVENTF_XDOWN, 0, 0, button == 4 ? XBUTTON1 : XBUTTON2));
        return;
    }
  }

  void mouse_scroll(input_state_t *, int distance) {
    // The wheel field is unsigned but read as signed, so a negative distance passes through as
    // two's complement: -120, one notch towards the user, becomes 0xFFFFFF88.
    inject_input(mouse_record(MOUSEEVENTF_WHEEL, 0, 0, static_cast<DWORD>(distance)));
  }

  void mouse_hscroll(input_state_t *, int distance) {
    inject_input(mouse_record(MOUSEEVENTF_HWHEEL, 0, 0, static_cast<DWORD>(distance)));
  }

  // A record names the key either by scan code or by virtual key, with the other field 0. Left
  // arrow without the client-layout flag becomes scan code 0x4B with the scan code and extended
  // flags, plus key-up on release. Press and release need the same code and flags, or the release
  // may name a different key.
  void key_event(input_state_t *, std::uint16_t modcode, bool release, std::uint8_t flags) {
    bool force_extended = false;
    const std::uint16_t scancode = choose_scancode(modcode, flags, force_extended);
    INPUT input = scancode ? keyboard_record(0, scancode, KEYEVENTF_SCANCODE) : keyboard_record(modcode, 0, 0);
    if (force_extended || is_extended_key(modcode)) {
      input.ki.dwFlags |= KEYEVENTF_EXTENDEDKEY;
    }
    if (release) {
      input.ki.dwFlags |= KEYEVENTF_KEYUP;
    }
    inject_input(input);
  }

  void text_event(input_state_t *, const char *utf8, int size) {
    // Besides empty text this stops a size of -1, which MultiByteToWideChar would take as "read up
    // to the terminating null".
    if (size <= 0) {
      return;
    }
    // One UTF-16 unit per byte is always enough: a 4-byte UTF-8 character needs two units and
    // shorter ones need one.
    std::vector<WCHAR> units(static_cast<std::size_t>(size));
    // Malformed UTF-8 makes the call return 0, so the whole text is dropped rather than typed with
    // replacement characters.
    const int count = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, utf8, size, units.data(), size);
    if (count <= 0) {
      return;
    }
    // All presses go before all releases, so the two halves of a surrogate pair arrive as
    // neighbouring key-downs. "ab" is sent as a down, b down, a up, b up.
    for (int index = 0; index < count; ++index) {
      inject_input(keyboard_record(0, static_cast<WORD>(units[index]), KEYEVENTF_UNICODE));
    }
    for (int index = 0; index < count; ++index) {
      inject_input(keyboard_record(0, static_cast<WORD>(units[index]), KEYEVENTF_UNICODE | KEYEVENTF_KEYUP));
    }
  }

  std::vector<gamepad_choice_t> gamepad_choices(input_state_t *input) {
    // Without an input object there is no probe result to report, so the names are returned with
    // only "auto" enabled and no reasons.
    if (!input) {
      return {{"auto", true, ""}, {"x360", false, ""}, {"ds4", false, ""}};
    }
    // Uses the result stored by create_input and does not probe again, so a bus driver installed
    // later shows up only after a new input object is made.
    const bool bus = input->vigem.bus_found_at_start;
    const std::string reason = bus ? "" : "gamepads.vigem-not-available";
    std::vector<gamepad_choice_t> choices {{"auto", true, ""}, {"x360", bus, reason}, {"ds4", bus, reason}};
    for (const auto &choice : choices) {
      if (!choice.enabled) {
        BOOST_LOG(warning) << "Gamepad " << choice.name << " is disabled due to " << choice.reason;
      }
    }
    return choices;
  }
}  // namespace platf
