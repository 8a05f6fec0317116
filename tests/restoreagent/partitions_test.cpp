/**
 * @file tests/restoreagent/partitions_test.cpp
 * @brief Partition ids, volume inspection and lookup, the BCD store and the
 *        default boot entry, on the substitute's machine model.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include <windows.h>
#include <winioctl.h>
#include <winsim/core.h>

#include "restoreagent/boot_config.h"
#include "restoreagent/partitions.h"
#include "tests/restoreagent/agent_test_support.h"
#include "tests/restoreagent/machine_scene.h"

namespace fs = std::filesystem;
using namespace restoreagent;
using namespace restoreagent_test;

// An id has one of two shapes: "mbr-", eight lowercase hex digits and a decimal offset, or a
// lowercase GUID in braces. The check is on text alone, so no machine model is set up here.
TEST(restoreagent_partition_ids, accept_guid_ids_and_well_formed_mbr_ids) {
  struct case_t {
    const char *text;
    bool valid;
  };
  // Most rejected rows differ from a good one in a single respect. For the offset, 19 digits pass,
  // while 20 digits, which overflow a signed 64-bit integer, a leading zero, an empty number and a
  // stray letter fail.
  const case_t cases[] = {
    {"mbr-0a1b2c3d-1048576", true},
    {"mbr-0a1b2c3d-1", true},
    {"mbr-0a1b2c3d-1234567890123456789", true},
    {"mbr-0a1b2c3d-12345678901234567890", false},
    {"mbr-0A1B2C3D-1048576", false},
    {"mbr-0a1b2c3d-01048576", false},
    {"mbr-0a1b2c3d-", false},
    {"mbr-0a1b2c3-1048576", false},
    {"mbr-0a1b2c3d-10485x6", false},
    {"MBR-0a1b2c3d-1048576", false},
    {"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", true},
    {"{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}", false},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.valid, is_partition_id(wide(c.text)));
  }
}

// The scene variable is not read again but has to stay in scope: its constructor builds the
// machine that inspect_volume queries, and its destructor resets it.
TEST(restoreagent_partitions, inspect_a_gpt_and_an_mbr_volume) {
  machine_scene_t gpt;
  auto source = inspect_volume(u'C');
  EXPECT_EQ(wide("C:\\"), source.root);
  EXPECT_EQ(wide(source_id), source.partition_id);
  EXPECT_EQ(0u, source.disk_number);
  EXPECT_EQ(source_length, source.length);
  EXPECT_EQ(static_cast<DWORD>(BusTypeSata), source.bus_type);
  // Looking up by id must lead back to the same partition and yield the root of its current
  // letter, here D:.
  EXPECT_EQ(wide(store_id), find_partition(wide(store_id)).partition_id);
  EXPECT_EQ(wide("D:\\"), find_partition(wide(store_id)).root);
}

// The id of an MBR partition joins the disk signature in hex and the partition's start in bytes:
// signature 0x0a1b2c3d and offset 1048576 give "mbr-0a1b2c3d-1048576".
TEST(restoreagent_partitions, mbr_ids_name_primary_ntfs_partitions_of_signed_disks) {
  machine_scene_t mbr {true};
  EXPECT_EQ(wide("mbr-0a1b2c3d-1048576"), inspect_volume(u'C').partition_id);
  EXPECT_EQ(wide("C:\\"), find_partition(wide("mbr-0a1b2c3d-1048576")).root);

  // A partition inside the extended partition has no id.
  auto logical = mbr.volume("{a0000000-0000-4000-8000-0000000000ff}", 'F', "", 400000000000);
  // The offset 400000000000 lies beyond the end of the boot partition, so the volume clashes with
  // none of the scene's own.
  logical.logical = true;
  machine::add_volume(logical);
  EXPECT_EQ("MBR_PRIMARY_REQUIRED", code_of(error_of([] { inspect_volume(u'F'); })));
  // The id is well formed, so it passes the syntax check. The lookup fails because inspecting F:
  // raises an error and no other letter carries this id.
  EXPECT_EQ("PARTITION_NOT_UNIQUE", code_of(error_of([] { find_partition(wide("mbr-0a1b2c3d-400000000000")); })));

  // From here make_partition_id gets a hand-built record. One field is wrong at a time, so each
  // error can be traced to that field: first the zero offset, then a type other than 7.
  PARTITION_INFORMATION_EX partition {};
  partition.PartitionStyle = PARTITION_STYLE_MBR;
  partition.Mbr.PartitionType = 7;
  partition.StartingOffset.QuadPart = 0;
  EXPECT_EQ("MBR_NTFS_PRIMARY_REQUIRED", code_of(error_of([&] { make_partition_id(partition, 0); })));
  partition.StartingOffset.QuadPart = 1048576;
  partition.Mbr.PartitionType = 0x0c;
  EXPECT_EQ("MBR_NTFS_PRIMARY_REQUIRED", code_of(error_of([&] { make_partition_id(partition, 0); })));
  partition.Mbr.PartitionType = 7;
  partition.PartitionLength.QuadPart = source_length;
  // The record itself now qualifies, so the failure comes from asking for the layout of disk 9,
  // which the scene does not have.
  EXPECT_EQ("MBR_LAYOUT_QUERY", code_of(error_of([&] { make_partition_id(partition, 9); })));
  // The planted failure hits the next call of that name. Its Windows code follows the colon in the
  // error text: ERROR_GEN_FAILURE is 31.
  winsim::fail_next("DeviceIoControl(IOCTL_DISK_GET_DRIVE_LAYOUT_EX)", ERROR_GEN_FAILURE);
  EXPECT_EQ("MBR_LAYOUT_QUERY:31", error_of([&] { make_partition_id(partition, 0); }));

  // The disk's signature is left unset. Without one, an MBR id could not tell this disk's
  // partitions from another's.
  machine::disk_t unsigned_disk;
  unsigned_disk.number = 1;
  unsigned_disk.gpt = false;
  machine::add_disk(unsigned_disk);
  EXPECT_EQ("MBR_SIGNATURE_REQUIRED", code_of(error_of([&] { make_partition_id(partition, 1); })));
}

// Each added volume breaks one condition and has its own letter, GUID and partition id, so the
// errors stay separate. Q: belongs to no volume and fails on opening.
TEST(restoreagent_partitions, volumes_that_do_not_qualify_raise_their_code) {
  machine_scene_t scene;
  auto usb_volume = scene.volume("{a0000000-0000-4000-8000-000000000001}", 'E', "{e0000000-0000-4000-8000-000000000001}", 1048576);
  // The volume must point at disk 1, since the bus type is a property of the disk, not of the
  // volume.
  usb_volume.disk = 1;
  machine::disk_t usb;
  usb.number = 1;
  usb.bus_type = BusTypeUsb;
  machine::add_disk(usb);
  machine::add_volume(usb_volume);
  auto spanned = scene.volume("{a0000000-0000-4000-8000-000000000002}", 'G', "{e0000000-0000-4000-8000-000000000002}", 2097152);
  spanned.extents = 2;
  machine::add_volume(spanned);
  auto recovery = scene.volume("{a0000000-0000-4000-8000-000000000003}", 'H', "{e0000000-0000-4000-8000-000000000003}", 3145728);
  recovery.partition_type = "{de94bba4-06d1-4d40-a16a-bfd50179d6ac}";
  machine::add_volume(recovery);

  struct case_t {
    WCHAR letter;
    const char *code;
  };
  const case_t cases[] = {
    {u'E', "INTERNAL_DISK_REQUIRED"},
    {u'G', "SINGLE_EXTENT_REQUIRED"},
    {u'H', "DATA_PARTITION_REQUIRED"},
    {u'Q', "VOLUME_OPEN"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(c.code, code_of(error_of([&] { inspect_volume(c.letter); })));
  }
  // C: qualifies otherwise, so the two errors below come from the planted failures alone.
  winsim::fail_next("DeviceIoControl(IOCTL_DISK_GET_PARTITION_INFO_EX)", ERROR_GEN_FAILURE);
  EXPECT_EQ("PARTITION_QUERY:31", error_of([] { inspect_volume(u'C'); }));
  winsim::fail_next("DeviceIoControl(IOCTL_STORAGE_QUERY_PROPERTY)", ERROR_GEN_FAILURE);
  EXPECT_EQ("DISK_QUERY:31", error_of([] { inspect_volume(u'C'); }));

  // Failing letters are skipped: the USB partition is simply not found.
  EXPECT_EQ("PARTITION_NOT_UNIQUE", code_of(error_of([] { find_partition(wide("{e0000000-0000-4000-8000-000000000001}")); })));
  // A malformed id gets its own code, which keeps it apart from a valid id that matches nothing.
  EXPECT_EQ("INVALID_PARTITION_ID", code_of(error_of([] { find_partition(wide("C:")); })));
  // Two letters showing one id.
  auto twin = scene.volume("{a0000000-0000-4000-8000-000000000004}", 'J', source_id, 1048576);
  machine::add_volume(twin);
  // The same code covers no match and several matches. C: and J: now share source_id, and the
  // lookup must refuse rather than pick one.
  EXPECT_EQ("PARTITION_NOT_UNIQUE", code_of(error_of([] { find_partition(wide(source_id)); })));
}

TEST(restoreagent_partitions, ntfs_is_required_where_asked) {
  machine_scene_t scene;
  EXPECT_EQ("", error_of([] { require_ntfs(wide("C:\\")); }));
  // This relies on volumes() listing C: first, the volume the scene adds first. The entry is a
  // copy, so the change takes effect through update_volume.
  auto source = machine::volumes().front();
  source.file_system = "FAT32";
  machine::update_volume(source);
  EXPECT_EQ("NTFS_REQUIRED", code_of(error_of([] { require_ntfs(wide("C:\\")); })));
}

TEST(restoreagent_boot_store, unlettered_efi_system_partition_is_mounted_at_s_and_found) {
  machine_scene_t scene;
  const auto state = wide(machine_scene_t::windows_state_path());
  // The state file names the partition by its esp id, and the second argument is the disk it must
  // be on. With no letter assigned, the lookup has to run mountvol before it can build the path.
  EXPECT_EQ(wide("S:\\EFI\\Microsoft\\Boot\\BCD"), locate_bcd_store(state, 0));
  EXPECT_EQ(std::vector<std::string> {"\"X:\\Windows\\System32\\mountvol.exe\" S: /S"}, machine::tool_runs());
  // Now lettered: found in the first pass, no second mount.
  EXPECT_EQ(wide("S:\\EFI\\Microsoft\\Boot\\BCD"), locate_bcd_store(state, 0));
  EXPECT_EQ(1u, machine::tool_runs().size());
  // The partition is found by its id, but it lies on disk 0 and the caller asks for disk 1.
  EXPECT_EQ("ESP_DISK", code_of(error_of([&] { locate_bcd_store(state, 1); })));
}

// The steps build on one another: each repairs the previous fault before planting the next, so
// their order matters.
TEST(restoreagent_boot_store, efi_system_partition_failures) {
  machine_scene_t scene;
  const auto state = wide(machine_scene_t::windows_state_path());
  // S: taken by another volume: nothing can be mounted there.
  const char *other = "{a0000000-0000-4000-8000-000000000005}";
  machine::add_volume(scene.volume(other, 'S', "{e0000000-0000-4000-8000-000000000005}", 1048576));
  EXPECT_EQ("ESP_LETTER_BUSY", code_of(error_of([&] { locate_bcd_store(state, 0); })));
  // Freeing S: lets mountvol succeed in the next step, which then fails on the id instead.
  machine::set_letter(other, 0);
  const auto esp_volume = [] {
    for (const auto &volume : machine::volumes()) {
      if (volume.guid == boot_volume) {
        return volume;
      }
    }
    return machine::volume_t {};
  };
  // mountvol mounts an EFI system partition, but not the one the install names.
  auto esp = esp_volume();
  esp.partition_id = "{99999999-4444-4555-8666-777777777777}";
  machine::update_volume(esp);
  EXPECT_EQ("ESP_NOT_FOUND", error_of([&] { locate_bcd_store(state, 0); }));
  // A lettered partition with the id that is no EFI system partition.
  esp = esp_volume();
  // The volume is read again because the step above gave it S:. The older copy has no letter, and
  // this case needs a lettered partition.
  esp.partition_id = esp_id;
  esp.partition_type = machine::basic_data_type;
  machine::update_volume(esp);
  EXPECT_EQ("ESP_TYPE", code_of(error_of([&] { locate_bcd_store(state, 0); })));
  esp.partition_type = machine::efi_system_type;
  machine::update_volume(esp);
  fs::remove(scene.boot_folder() / "EFI" / "Microsoft" / "Boot" / "BCD");
  EXPECT_EQ("REPARSE_OR_MISSING", code_of(error_of([&] { locate_bcd_store(state, 0); })));
  std::string text = scene.base_state();
  // The replacement has the same length but ends in G, which is not a hex digit.
  text.replace(text.find(esp_id), std::string(esp_id).size(), "{33333333-4444-4555-8666-77777777777G}");
  scene.write_state(text);
  EXPECT_EQ("ESP_ID", code_of(error_of([&] { locate_bcd_store(state, 0); })));
}

TEST(restoreagent_boot_store, mbr_boot_partition_is_mounted_at_the_first_free_letter) {
  machine_scene_t scene {true};
  const auto state = wide(machine_scene_t::windows_state_path());
  // C: and D: are taken; E: is the first free letter.
  EXPECT_EQ(wide("E:\\Boot\\BCD"), locate_bcd_store(state, 0));
  // The MBR path sets the mount point through the Windows API, so no tool run is recorded.
  EXPECT_TRUE(machine::tool_runs().empty());
  // The boot partition now has E:, so the next free one is F:.
  EXPECT_EQ(wide("F:\\Boot\\BCD"), locate_bcd_store(state, 0));
  EXPECT_EQ("MBR_BOOT_NOT_UNIQUE", code_of(error_of([&] { locate_bcd_store(state, 1); })));
}

TEST(restoreagent_boot_store, mbr_boot_partition_failures) {
  machine_scene_t scene {true};
  const auto state = wide(machine_scene_t::windows_state_path());
  // Starts from a fresh base_state on each call, so replacements do not pile up. The value
  // replaced runs from after "bootPartition=" up to the carriage return.
  const auto with_boot = [&](const std::string &boot) {
    std::string text = scene.base_state();
    const auto at = text.find("bootPartition=") + std::string("bootPartition=").size();
    text.replace(at, text.find('\r', at) - at, boot);
    scene.write_state(text);
  };
  // A GUID is a valid partition id in general, but not for the boot partition of an MBR install.
  with_boot(std::string(source_id));
  EXPECT_EQ("MBR_BOOT_ID", code_of(error_of([&] { locate_bcd_store(state, 0); })));
  // The boot partition may not be the source partition, even though the id is well formed and
  // exists.
  with_boot(scene.source_partition_id());
  EXPECT_EQ("BOOT_TARGET_COLLISION", code_of(error_of([&] { locate_bcd_store(state, 0); })));
  // The correct id is put back so that the next two errors stem from the planted failures; 5 is
  // ERROR_ACCESS_DENIED.
  with_boot(scene.boot_partition_id());

  winsim::fail_next("FindFirstVolumeW", ERROR_ACCESS_DENIED);
  EXPECT_EQ("BOOT_VOLUME_ENUM:5", error_of([&] { locate_bcd_store(state, 0); }));
  winsim::fail_next("SetVolumeMountPointW", ERROR_ACCESS_DENIED);
  EXPECT_EQ("MBR_BOOT_MOUNT:5", error_of([&] { locate_bcd_store(state, 0); }));

  // Every letter from D to Z but X in use.
  for (char letter = 'E'; letter <= 'Z'; ++letter) {
    if (letter == 'X') {
      continue;
    }
    // Gives each letter a distinct GUID by its distance from E: E (0) ends in "aa", K (6) in "a0",
    // U (16) in "ba" and Z (21) in "bf".
    const std::string guid = std::string("{b0000000-0000-4000-8000-0000000000") + static_cast<char>('a' + (letter - 'E') / 16) +
                             "abcdef0123456789"[(letter - 'E') % 16] + "}";
    machine::add_volume(scene.volume(guid.c_str(), letter, guid.c_str(), 1048576));
  }
  // X: is free in the model, yet it is not offered as a mount letter.
  EXPECT_EQ("MBR_BOOT_LETTER_REQUIRED", error_of([&] { locate_bcd_store(state, 0); }));

  auto boot = machine::volume_t {};
  for (const auto &volume : machine::volumes()) {
    if (volume.guid == boot_volume) {
      boot = volume;
    }
  }
  // All usable letters are still taken, so getting this code shows that the file system is checked
  // before a letter is chosen.
  boot.file_system = "FAT32";
  machine::update_volume(boot);
  EXPECT_EQ("MBR_BOOT_NTFS_REQUIRED", code_of(error_of([&] { locate_bcd_store(state, 0); })));
  // The volume is still FAT32. The different code shows that the search for an active partition
  // comes before the file system check.
  boot.boot_indicator = false;
  machine::update_volume(boot);
  EXPECT_EQ("MBR_BOOT_NOT_UNIQUE", code_of(error_of([&] { locate_bcd_store(state, 0); })));
}

TEST(restoreagent_boot_default, runs_bcdedit_twice_with_the_entry_and_timeout) {
  machine_scene_t scene;
  const auto state = wide(machine_scene_t::windows_state_path());
  const auto with_timeout = [&](const std::string &timeout) {
    std::string text = scene.base_state();
    // 14 is the length of "bootTimeout=30", so the old value is replaced together with its key.
    text.replace(text.find("bootTimeout=30"), 14, "bootTimeout=" + timeout);
    scene.write_state(text);
  };
  struct case_t {
    const char *timeout;
    bool accepted;
  };
  // Accepted are whole numbers from 0 to 999; an empty value, four digits and a unit suffix are
  // refused.
  const case_t cases[] = {{"0", true}, {"999", true}, {"", false}, {"1000", false}, {"5s", false}};
  for (const auto &c : cases) {
    SCOPED_TRACE(c.timeout);
    with_timeout(c.timeout);
    const auto error = error_of([&] { set_boot_default(state, wide("S:\\EFI\\Microsoft\\Boot\\BCD"), false); });
    EXPECT_EQ(c.accepted ? "" : "BOOT_METADATA", code_of(error));
  }
  with_timeout("999");
  // Accepted cases above have already recorded bcdedit runs, so the checks below count from this
  // point.
  const auto runs_before = machine::tool_runs().size();
  // With true, the install's loader becomes the default with a fixed timeout of 5. With false,
  // defaultLoader and the state file's timeout, here 999, are put back.
  set_boot_default(state, wide("S:\\EFI\\Microsoft\\Boot\\BCD"), true);
  set_boot_default(state, wide("S:\\EFI\\Microsoft\\Boot\\BCD"), false);
  const auto runs = machine::tool_runs();
  // An assertion that stops the test, because the lines below index four entries past runs_before.
  ASSERT_EQ(runs_before + 4, runs.size());
  const std::string bcdedit = "\"X:\\Windows\\System32\\bcdedit.exe\" /store \"S:\\EFI\\Microsoft\\Boot\\BCD\" ";
  EXPECT_EQ(bcdedit + "/default " + loader_id, runs[runs_before]);
  EXPECT_EQ(bcdedit + "/timeout 5", runs[runs_before + 1]);
  EXPECT_EQ(bcdedit + "/default " + default_loader_id, runs[runs_before + 2]);
  EXPECT_EQ(bcdedit + "/timeout 999", runs[runs_before + 3]);

  std::string text = scene.base_state();
  // The new id is one digit short, so it is refused although the timeout in the text is valid.
  text.replace(text.find(loader_id), std::string(loader_id).size(), "{44444444-5555-4666-8777-88888888888}");
  scene.write_state(text);
  EXPECT_EQ("BOOT_METADATA", code_of(error_of([&] { set_boot_default(state, wide("S:\\BCD"), true); })));
}
