/**
 * @file winsim/include/winsim/display.h
 * @brief Test control of the substitute's one display world: adapters, their
 *        outputs (monitors), each output's mode and place on the desktop, and
 *        what the desktop shows.
 *
 * Every display-facing view of the substitute (DXGI and desktop duplication,
 * the display-configuration and GDI calls) reads this one model, so a scene
 * set here looks the same through all of them.
 *
 * The default scene (after start-up and after `winsim::reset_all`): one
 * adapter that is no NVIDIA, AMD or Intel GPU with one output
 * "\\.\DISPLAY1", 1920x1080 at 60 Hz, B8G8R8A8, attached at (0, 0),
 * presenting every refresh colour bars with a moving square and a frame
 * counter, and a visible pointer that moves.
 *
 * All functions are safe to call from any thread.
 */
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace winsim::display {

  /// DXGI_FORMAT values the model's pictures use.
  inline constexpr std::uint32_t format_b8g8r8a8_unorm = 87;
  inline constexpr std::uint32_t format_b8g8r8x8_unorm = 88;
  inline constexpr std::uint32_t format_r16g16b16a16_float = 10;

  /// DXGI_MODE_ROTATION values.
  enum class rotation_e : std::uint32_t {
    identity = 1,
    rotate90 = 2,
    rotate180 = 3,
    rotate270 = 4,
  };

  /// A display mode as the output runs it. `width` and `height` are the
  /// desktop (rotated) size; pictures of a 90/270 degree output are
  /// `height` x `width`, as the output scans them out.
  struct mode_t {
    std::uint32_t width = 1920;
    std::uint32_t height = 1080;
    std::uint32_t refresh_numerator = 60;
    std::uint32_t refresh_denominator = 1;
    std::uint32_t format = format_b8g8r8a8_unorm;  ///< DXGI_FORMAT
    rotation_e rotation = rotation_e::identity;
  };

  /// A 128-byte EDID base block with a valid header and checksum, the
  /// three-letter manufacturer id, product code and serial number.
  std::vector<std::uint8_t> make_edid(const std::string &manufacturer, std::uint16_t product_code, std::uint32_t serial_number);

  /// 3840x2160, 2560x1440 and 1920x1080 at 60 and 120 Hz, 1280x720 and
  /// 1024x768 at 60 Hz.
  std::vector<mode_t> default_supported_modes();

  /// What an output reports of its colour (IDXGIOutput6's description).
  struct colour_desc_t {
    std::uint32_t colour_space = 0;  ///< DXGI_COLOR_SPACE_TYPE; 12 is HDR10
    std::uint32_t bits_per_colour = 8;
    float red_primary[2] {0.64f, 0.33f};
    float green_primary[2] {0.30f, 0.60f};
    float blue_primary[2] {0.15f, 0.06f};
    float white_point[2] {0.3127f, 0.3290f};
    float min_luminance = 0.5f;
    float max_luminance = 270.0f;
    float max_full_frame_luminance = 270.0f;
  };

  /// What the desktop of an output shows.
  enum class content_e {
    test_picture,  ///< colour bars, a moving square and a frame counter, presented every refresh
    still,  ///< the last picture stays; nothing is presented until a test queues a frame
  };

  /// The monitor behind a display target, as the display configuration,
  /// the Setup API and the registry describe it.
  struct monitor_t {
    /// The target's monitor device path (DISPLAYCONFIG_TARGET_DEVICE_NAME).
    std::u16string device_path = u"\\\\?\\DISPLAY#LMV0001#5&1a2b3c4d&0&UID4352#{e6f07b5f-ee97-4a90-b076-33f57bf4eaa7}";
    /// The monitor interface's path as the Setup API lists it; empty: `device_path`.
    std::u16string interface_path;
    /// The device instance identifier, without its terminating null.
    std::u16string instance_id = u"DISPLAY\\LMV0001\\5&1a2b3c4d&0&UID4352";
    /// The device key's "EDID" value; none: the value is missing.
    std::optional<std::vector<std::uint8_t>> edid = make_edid("LMV", 0x0001, 1);
    bool friendly_name_from_edid = true;
    /// Modes the monitor takes (width, height, refresh); others are refused
    /// or, where the caller allows changes, replaced by the nearest.
    std::vector<mode_t> supported_modes = default_supported_modes();
    bool hdr_supported = false;
    bool hdr_enabled = false;
  };

  /// A further target that duplicates (clones) an output's desktop.
  struct clone_t {
    std::uint32_t target_id = 0;
    std::string monitor_name;
    monitor_t monitor;
  };

  struct output_t {
    std::u16string device_name = u"\\\\.\\DISPLAY1";
    std::string monitor_name = "Lumivane Virtual Monitor";  ///< the monitor's friendly name
    /// Left and top of the output on the virtual desktop.
    std::int32_t left = 0;
    std::int32_t top = 0;
    mode_t mode;
    bool attached = true;  ///< part of the desktop
    bool offers_output5 = true;  ///< QueryInterface gives IDXGIOutput5
    bool offers_output6 = true;  ///< QueryInterface gives IDXGIOutput6
    colour_desc_t colour;
    content_e content = content_e::test_picture;
    bool pointer_visible = true;
    bool pointer_moves = true;  ///< the pointer moves along with every presented frame
    std::int32_t pointer_x = 100;  ///< position of the pointer shape's top-left corner
    std::int32_t pointer_y = 100;
    bool protected_content = false;  ///< frames report DRM content masked out
    /// Display configuration: the video source that drives the output (its
    /// GDI name is `device_name`), the target (connector) it leaves by, the
    /// monitor there, and further targets showing the same desktop.
    std::uint32_t source_id = 0;
    std::uint32_t target_id = 0x1100;
    monitor_t monitor;
    std::vector<clone_t> clones;
    /// False: the active path has no source mode (as after a driver fault).
    bool has_source_mode = true;
  };

  struct adapter_t {
    std::u16string description = u"Lumivane Virtual Display Adapter";
    std::uint32_t vendor_id = 0x1414;  ///< neither NVIDIA (0x10DE), AMD (0x1002) nor Intel (0x8086)
    std::uint32_t device_id = 0x008C;
    std::uint32_t sub_sys_id = 0;
    std::uint32_t revision = 0;
    std::uint64_t dedicated_video_memory = 512ull << 20;
    std::uint64_t dedicated_system_memory = 0;
    std::uint64_t shared_system_memory = 4096ull << 20;
    std::uint32_t luid_low = 0x1234;  ///< LUID LowPart
    std::int32_t luid_high = 0;
    bool offers_device1 = true;  ///< the adapter's D3D11 devices give ID3D11Device1
    /// Video sources, each able to drive any target of the adapter; 0: one
    /// per target (outputs and their clones).
    std::uint32_t source_count = 0;
    std::vector<output_t> outputs;
  };

  /// The default scene's adapter with its one output.
  adapter_t default_adapter();

  /// Replaces the whole world (every adapter and output). Views that list
  /// adapters see a change (IDXGIFactory1::IsCurrent turns false).
  void set_scene(std::vector<adapter_t> adapters);

  /// The world as it is now.
  std::vector<adapter_t> scene();

  /// Sets the mode of the named output; duplications of it deliver pictures
  /// of the new mode from the next frame on. False when no such output.
  bool set_mode(const std::u16string &device_name, const mode_t &mode);

  /// Takes the named output out of the world, as when its monitor is
  /// unplugged: open duplications report access lost. False when no such output.
  bool unplug(const std::u16string &device_name);

  /// Attaches the named output to the desktop or detaches it. False when no such output.
  bool set_attached(const std::u16string &device_name, bool attached);

  /// Changes what the named output shows and its pointer; false when no such output.
  bool set_content(const std::u16string &device_name, content_e content);
  bool set_pointer(const std::u16string &device_name, bool visible, std::int32_t x, std::int32_t y, bool moves);

  /// Counts changes of the set of adapters and outputs (not of modes or
  /// content); a view that remembers it can tell whether it is current.
  std::uint64_t topology_generation();

  /// Number of frames the named output has presented so far.
  std::uint64_t presented_frames(const std::u16string &device_name);

  /// The named output as it is now, if it exists.
  std::optional<output_t> find_output(const std::u16string &device_name);

}  // namespace winsim::display
