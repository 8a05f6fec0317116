// The substitute's input families: the US keyboard layout, the resident
// user32 module and the ViGEmBus driver.
#include <gtest/gtest.h>

#include <windows.h>
#include <winuser.h>

#include <ViGEm/Client.h>

#include <winsim/core.h>
#include <winsim/input.h>
#include <winsim/modules.h>

// Checks keyboard mapping, the resident user32 module and the bus driver in separate tests without
// a fixture, so the tests that change the substitute's settings call reset_all themselves. The
// keyboard test is a stateless table, while the other two are sequences in which each step depends
// on the state left by the one before.
TEST(winsim_keyboard_layout, virtual_keys_to_set_one_scan_codes) {
  struct case_t {
    UINT virtual_key;
    UINT map_type;
    UINT scan_code;
  };
  // The extended map type adds the 0xE0 prefix as a high byte, so VK_LEFT gives 0x4B or 0xE04B.
  // Unmapped keys and the reverse map type give 0. 0x141 has the low byte of 'A' (0x41) and must
  // not be cut down to it.
  const case_t cases[] = {
    {'A', MAPVK_VK_TO_VSC, 0x1E},
    {'A', MAPVK_VK_TO_VSC_EX, 0x1E},
    {'0', MAPVK_VK_TO_VSC, 0x0B},
    {VK_LEFT, MAPVK_VK_TO_VSC, 0x4B},
    {VK_LEFT, MAPVK_VK_TO_VSC_EX, 0xE04B},
    {VK_RCONTROL, MAPVK_VK_TO_VSC_EX, 0xE01D},
    {VK_LCONTROL, MAPVK_VK_TO_VSC_EX, 0x1D},
    {VK_VOLUME_MUTE, MAPVK_VK_TO_VSC_EX, 0xE020},
    {VK_SNAPSHOT, MAPVK_VK_TO_VSC_EX, 0xE054},
    {VK_F24, MAPVK_VK_TO_VSC, 0x76},
    {0x0A, MAPVK_VK_TO_VSC, 0},
    {'A', MAPVK_VSC_TO_VK, 0},
    {0x141, MAPVK_VK_TO_VSC, 0},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.virtual_key);
    EXPECT_EQ(c.scan_code, MapVirtualKeyW(c.virtual_key, c.map_type));
    EXPECT_EQ(c.scan_code, MapVirtualKeyA(c.virtual_key, c.map_type));
  }
}

TEST(winsim_user32, resident_with_or_without_synthetic_pointer_input) {
  EXPECT_EQ(nullptr, GetModuleHandleA("user32.dll"));
  winsim::input::install_user32(false);
  HMODULE user32 = GetModuleHandleA("user32.dll");
  ASSERT_NE(nullptr, user32);
  EXPECT_EQ(nullptr, GetProcAddress(user32, "CreateSyntheticPointerDevice"));
  // Installing again replaces the module, so the handle is fetched anew before the export is
  // looked up.
  winsim::input::install_user32(true);
  user32 = GetModuleHandleA("user32.dll");
  EXPECT_NE(nullptr, GetProcAddress(user32, "CreateSyntheticPointerDevice"));
  EXPECT_TRUE(winsim::modules::load_calls().empty());
  winsim::reset_all();
}

TEST(winsim_vigem, clients_connect_while_the_bus_is_installed) {
  PVIGEM_CLIENT client = vigem_alloc();
  EXPECT_EQ(VIGEM_ERROR_NONE, vigem_connect(client));
  EXPECT_EQ(VIGEM_ERROR_ALREADY_CONNECTED, vigem_connect(client));
  EXPECT_EQ(1, winsim::input::vigem_connected_clients());
  vigem_disconnect(client);
  EXPECT_EQ(0, winsim::input::vigem_connected_clients());

  winsim::input::set_vigem_bus_installed(false);
  EXPECT_EQ(VIGEM_ERROR_BUS_NOT_FOUND, vigem_connect(client));
  // Brings the bus back while the client allocated earlier stays usable, as the following connects
  // show.
  winsim::reset_all();
  winsim::fail_next("vigem_connect", static_cast<std::uint32_t>(VIGEM_ERROR_BUS_ACCESS_FAILED));
  EXPECT_EQ(VIGEM_ERROR_BUS_ACCESS_FAILED, vigem_connect(client));
  EXPECT_EQ(VIGEM_ERROR_NONE, vigem_connect(client));
  vigem_disconnect(client);
  vigem_free(client);
  EXPECT_EQ(0, winsim::input::vigem_allocated_clients());
}
