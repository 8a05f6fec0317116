/**
 * @file tests/winsim/machine_test.cpp
 * @brief The substitute's machine model (volumes, disks and their storage
 *        requests, drive-letter paths, the MiniNT key, GUIDs, the dialog and
 *        the endless wait), private-profile files, file attributes with
 *        reparse points, copies, reads and CNG SHA-256.
 */
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <bcrypt.h>
#include <objbase.h>
#include <windows.h>
#include <winioctl.h>
#include <winsim/core.h>
#include <winsim/machine.h>
#include <winuser.h>

#include "tests/support/temp_folder.h"

namespace {
  namespace fs = std::filesystem;
  namespace machine = winsim::machine;
  using wide_string_t = std::basic_string<WCHAR>;

  // Tests a simulated machine through the Win32 calls a program would use, then the profile, file
  // and hash calls that need no such model. The winsim_machine fixture builds one disk and a C:
  // volume backed by a temporary folder; its tests reach them by device name, drive path or volume
  // GUID and compare the answers with the fixture's numbers. State set through winsim::machine is
  // shared by the whole process, so the fixture resets it after each test. Expected strings pass
  // through wide(), which widens byte by byte and therefore suits ASCII alone.
  wide_string_t wide(const std::string &ascii) {
    return wide_string_t(ascii.begin(), ascii.end());
  }

  class winsim_machine: public testing::Test {
  protected:
    void SetUp() override {
      machine::create(folder.path());
      machine::disk_t disk;
      disk.number = 0;
      // 17 is BusTypeNvme, which the storage property query is later expected to report.
      disk.bus_type = 17;
      machine::add_disk(disk);
      machine::volume_t volume;
      volume.guid = "{a0000000-0000-4000-8000-00000000000c}";
      volume.letter = 'C';
      volume.partition_id = "{11111111-2222-4333-8444-555555555555}";
      // The partition length, total size and free space all differ, so a query that reads the
      // wrong field cannot pass by chance.
      volume.length = 1000;
      volume.total_bytes = 4000;
      volume.free_bytes = 1500;
      // Keeps the host folder that holds the volume's files, so tests can place a file there and
      // reach it as C:\.
      c_folder = machine::add_volume(volume);
    }

    void TearDown() override {
      winsim::reset_all();
    }

    test_support::temp_folder_t folder;
    fs::path c_folder;
  };

  // Runs without the fixture, because machine::create must not have been called for these answers.
  TEST(winsim_no_machine, has_no_volumes_devices_or_windows_pe) {
    EXPECT_EQ(1u << 2, GetLogicalDrives());  // C: alone, the mask without a machine model
    WCHAR name[MAX_PATH];
    EXPECT_EQ(INVALID_HANDLE_VALUE, FindFirstVolumeW(name, MAX_PATH));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    for (const char16_t *device : {u"\\\\.\\C:", u"\\\\.\\PhysicalDrive0", u"\\\\?\\Volume{a0000000-0000-4000-8000-00000000000c}"}) {
      EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(device, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr));
      EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());
    }
    HKEY key = nullptr;
    // The registry call returns its error code directly instead of through GetLastError. The key
    // marks Windows PE, so it must be absent here and present once a machine exists.
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, KEY_READ, &key));
    EXPECT_EQ(IDCANCEL, MessageBoxW(nullptr, u"text", u"caption", MB_RETRYCANCEL));
  }

  TEST_F(winsim_machine, drive_paths_name_the_volume_folders) {
    // The temporary stream closes at the end of the statement, so the content is on disk before
    // the next line looks at it.
    std::ofstream {c_folder / "state.ini"} << "[a]\r\nb=c\r\n";
    EXPECT_EQ((c_folder / "state.ini").string(), machine::native_path(u"C:\\state.ini"));
    EXPECT_EQ((c_folder / "state.ini").string(), machine::native_path(u"\\\\?\\Volume{a0000000-0000-4000-8000-00000000000c}\\state.ini"));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesW(u"c:\\state.ini"));
    // No volume has the letter E, so the path itself is at fault: ERROR_PATH_NOT_FOUND, not
    // ERROR_FILE_NOT_FOUND.
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW(u"E:\\state.ini"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
    WCHAR system[MAX_PATH];
    // The returned length leaves out the terminator: 3 characters for X:\, 7 for Windows, 1 for
    // the separator and 8 for System32 make 19.
    ASSERT_EQ(19u, GetSystemDirectoryW(system, MAX_PATH));
    EXPECT_EQ(wide("X:\\Windows\\System32"), wide_string_t(system));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW(system));
    // Bit 0 stands for A, so C is bit 2 and X is bit 23. The fixture adds just C:; the X: system
    // drive comes with the machine model.
    EXPECT_EQ((1u << 2) | (1u << 23), GetLogicalDrives());
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExW(HKEY_LOCAL_MACHINE, u"SYSTEM\\CurrentControlSet\\Control\\MiniNT", 0, KEY_READ, &key));
    EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));
  }

  TEST_F(winsim_machine, storage_requests_fill_the_records_of_the_volume_and_disk) {
    // An access of 0 is enough for these queries, which read no volume data.
    HANDLE volume = CreateFileW(u"\\\\.\\C:", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, volume);
    PARTITION_INFORMATION_EX partition {};
    DWORD returned = 0;
    ASSERT_TRUE(DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &partition, sizeof(partition), &returned, nullptr));
    // The full size of PARTITION_INFORMATION_EX: 32 bytes up to the union and 112 for its GPT
    // part. The call below announces 100 bytes and must therefore be refused.
    EXPECT_EQ(144u, returned);
    EXPECT_EQ(PARTITION_STYLE_GPT, partition.PartitionStyle);
    EXPECT_EQ(1048576, partition.StartingOffset.QuadPart);
    EXPECT_EQ(1000, partition.PartitionLength.QuadPart);
    EXPECT_EQ(0x11111111u, partition.Gpt.PartitionId.Data1);
    // The start of the well-known GPT type for a basic data partition. The fixture does not set
    // it, so it comes from the model's defaults, as does the 1 MiB starting offset.
    EXPECT_EQ(0xebd0a0a2u, partition.Gpt.PartitionType.Data1);
    EXPECT_FALSE(DeviceIoControl(volume, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &partition, 100, &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER), GetLastError());

    VOLUME_DISK_EXTENTS extents {};
    ASSERT_TRUE(DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof(extents), &returned, nullptr));
    EXPECT_EQ(1u, extents.NumberOfDiskExtents);
    EXPECT_EQ(0u, extents.Extents[0].DiskNumber);
    // auto makes a copy, so changing it has no effect on the machine until update_volume passes it
    // back.
    auto spanned = machine::volumes().front();
    spanned.extents = 2;
    machine::update_volume(spanned);
    // The handle opened before the update must see the new value. The buffer has room for one
    // extent, so the call fails with ERROR_MORE_DATA but still fills in the count of 2, which a
    // caller needs to size its retry.
    EXPECT_FALSE(DeviceIoControl(volume, IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, &extents, sizeof(extents), &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_MORE_DATA), GetLastError());
    EXPECT_EQ(2u, extents.NumberOfDiskExtents);
    CloseHandle(volume);

    HANDLE disk = CreateFileW(u"\\\\.\\PhysicalDrive0", 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, disk);
    // All zeros is a valid request: it selects the device property and the standard query type.
    STORAGE_PROPERTY_QUERY query {};
    std::vector<BYTE> descriptor(4096);
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof(query), descriptor.data(), 4096, &returned, nullptr));
    EXPECT_EQ(BusTypeNvme, reinterpret_cast<STORAGE_DEVICE_DESCRIPTOR *>(descriptor.data())->BusType);
    // LONGLONG elements give the buffer the 8-byte alignment that the layout record needs for the
    // cast below; 65536 / 8 makes 8192 elements.
    std::vector<LONGLONG> layout_buffer(65536 / sizeof(LONGLONG));
    ASSERT_TRUE(DeviceIoControl(disk, IOCTL_DISK_GET_DRIVE_LAYOUT_EX, nullptr, 0, layout_buffer.data(), 65536, &returned, nullptr));
    const auto &layout = *reinterpret_cast<DRIVE_LAYOUT_INFORMATION_EX *>(layout_buffer.data());
    EXPECT_EQ(static_cast<DWORD>(PARTITION_STYLE_GPT), layout.PartitionStyle);
    EXPECT_EQ(1u, layout.PartitionCount);
    EXPECT_EQ(1048576, layout.PartitionEntry[0].StartingOffset.QuadPart);
    // Partition information belongs to a volume handle here. A whole-disk handle gets
    // ERROR_INVALID_FUNCTION even though the buffer is large enough.
    EXPECT_FALSE(DeviceIoControl(disk, IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &partition, sizeof(partition), &returned, nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_INVALID_FUNCTION), GetLastError());
    CloseHandle(disk);
    EXPECT_EQ(INVALID_HANDLE_VALUE, CreateFileW(u"\\\\.\\PhysicalDrive1", 0, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr));
  }

  TEST_F(winsim_machine, volume_queries_enumeration_and_mount_points) {
    ULARGE_INTEGER available {}, total {}, free {};
    ASSERT_TRUE(GetDiskFreeSpaceExW(u"C:\\", &available, &total, &free));
    EXPECT_EQ(1500u, available.QuadPart);
    EXPECT_EQ(4000u, total.QuadPart);
    WCHAR file_system[64];
    ASSERT_TRUE(GetVolumeInformationW(u"C:\\", nullptr, 0, nullptr, nullptr, nullptr, file_system, 64));
    EXPECT_EQ(wide("NTFS"), wide_string_t(file_system));

    // Has a GUID but no letter, so it can be found by enumeration and is free to be mounted later
    // in the test.
    machine::volume_t unlettered;
    unlettered.guid = "{a0000000-0000-4000-8000-0000000000ee}";
    machine::add_volume(unlettered);
    WCHAR name[MAX_PATH];
    HANDLE search = FindFirstVolumeW(name, MAX_PATH);
    ASSERT_NE(INVALID_HANDLE_VALUE, search);
    // The search returns the volumes in the order they were added, each name with a trailing
    // backslash. The third step ends with ERROR_NO_MORE_FILES, the normal end of the loop and not
    // a fault.
    EXPECT_EQ(wide("\\\\?\\Volume{a0000000-0000-4000-8000-00000000000c}\\"), wide_string_t(name));
    ASSERT_TRUE(FindNextVolumeW(search, name, MAX_PATH));
    EXPECT_EQ(wide("\\\\?\\Volume{a0000000-0000-4000-8000-0000000000ee}\\"), wide_string_t(name));
    EXPECT_FALSE(FindNextVolumeW(search, name, MAX_PATH));
    EXPECT_EQ(static_cast<DWORD>(ERROR_NO_MORE_FILES), GetLastError());
    EXPECT_TRUE(FindVolumeClose(search));

    // C: already belongs to a volume, so mounting over it is refused; the same volume then goes to
    // the unused letter S.
    EXPECT_FALSE(SetVolumeMountPointW(u"C:\\", u"\\\\?\\Volume{a0000000-0000-4000-8000-0000000000ee}\\"));
    EXPECT_EQ(static_cast<DWORD>(ERROR_DIR_NOT_EMPTY), GetLastError());
    ASSERT_TRUE(SetVolumeMountPointW(u"S:\\", u"\\\\?\\Volume{a0000000-0000-4000-8000-0000000000ee}\\"));
    // Nothing creates EFI in this test, so native_path translates a path without needing it to
    // exist.
    EXPECT_EQ(machine::volume_folder("{a0000000-0000-4000-8000-0000000000ee}").string() + "/EFI", machine::native_path(u"S:\\EFI"));
  }

  TEST_F(winsim_machine, guids_dialogs_clock_and_the_endless_wait_follow_the_script) {
    GUID guid {};
    ASSERT_EQ(S_OK, CLSIDFromString(u"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c7}", &guid));
    WCHAR text[40];
    // The count includes the terminator: 38 characters and one more make 39. A buffer of 38 has no
    // room for it, so the later call returns 0.
    ASSERT_EQ(39, StringFromGUID2(guid, text, 40));
    EXPECT_EQ(wide("{EBD0A0A2-B9E5-4433-87C0-68B6B72699C7}"), wide_string_t(text));
    // The last group has 11 digits instead of 12, which makes the text malformed.
    EXPECT_EQ(CO_E_CLASSSTRING, CLSIDFromString(u"{ebd0a0a2-b9e5-4433-87c0-68b6b72699c}", &guid));
    EXPECT_EQ(0, StringFromGUID2(guid, text, 38));

    // Queued GUIDs are handed out first. With one queued, the second CoCreateGuid falls back to a
    // generated one, recognizable by the version digit 4 in the top four bits of Data3.
    machine::queue_guids({"{00000001-0000-4000-8000-000000000000}"});
    ASSERT_EQ(S_OK, CoCreateGuid(&guid));
    EXPECT_EQ(1u, guid.Data1);
    ASSERT_EQ(S_OK, CoCreateGuid(&guid));
    EXPECT_EQ(0x4000, guid.Data3 & 0xf000);

    machine::set_utc(2026, 2, 3, 4, 5, 6);
    SYSTEMTIME now {};
    GetSystemTime(&now);
    EXPECT_EQ(2026, now.wYear);
    EXPECT_EQ(6, now.wSecond);

    machine::set_message_box_answer(IDRETRY);
    // The dialog is recorded instead of shown. Its text is compared as UTF-8, so Cyrillic and
    // Chinese characters must survive the conversion from UTF-16.
    EXPECT_EQ(IDRETRY, MessageBoxW(nullptr, u"Текст 文字", u"Caption", MB_RETRYCANCEL | MB_ICONERROR));
    ASSERT_EQ(1u, machine::dialogs().size());
    EXPECT_EQ("Текст 文字", machine::dialogs()[0].text);
    // MB_RETRYCANCEL (0x05) combined with MB_ICONERROR (0x10).
    EXPECT_EQ(0x15u, machine::dialogs()[0].flags);

    machine::set_infinite_sleep_exit_code(70);
    // The endless wait ends the process with the scripted code. EXPECT_EXIT runs the statement in
    // a child process, so the test program itself goes on.
    EXPECT_EXIT(Sleep(INFINITE), testing::ExitedWithCode(70), "");
  }

  class winsim_profile: public testing::Test {
  protected:
    // Binary mode keeps the mix of CRLF and LF line ends exactly as the test wrote it.
    void write(const std::string &text) const {
      std::ofstream {path, std::ios::binary | std::ios::trunc} << text;
    }

    // Builds the result from the returned length, not from the terminator, over a buffer filled
    // with '#'. A length that is too large thus shows up as extra characters, and the spare
    // element keeps a length equal to size within the buffer.
    wide_string_t get(const char16_t *section, const char16_t *key, DWORD size = 64) const {
      std::vector<WCHAR> buffer(size + 1, u'#');
      const DWORD length = GetPrivateProfileStringW(section, key, u"fallback", buffer.data(), size, file.c_str());
      return wide_string_t(buffer.data(), length);
    }

    test_support::temp_folder_t folder;
    // Members are initialized in the order they are declared: path needs folder, and file needs
    // path, so these three must not be reordered.
    fs::path path = folder.path() / "profile.ini";
    wide_string_t file = path.u16string();
  };

  TEST_F(winsim_profile, reads_with_windows_rules) {
    // Covers spaces around section names, keys and values, quotes that protect inner spaces, and
    // both kinds of line end. Lookups ignore case.
    write("; comment\r\n[ Install ]\r\n Id = {abc} \r\nquoted=\"  spaced  \"\r\nempty=\r\n[job]\nstatus=running\n");
    EXPECT_EQ(wide("{abc}"), get(u"install", u"ID"));
    EXPECT_EQ(wide("  spaced  "), get(u"INSTALL", u"quoted"));
    // The key exists with an empty value, which must not be replaced by the fallback.
    EXPECT_EQ(wide(""), get(u"install", u"empty"));
    EXPECT_EQ(wide("fallback"), get(u"install", u"missing"));
    EXPECT_EQ(wide("fallback"), get(u"nowhere", u"id"));
    EXPECT_EQ(wide("running"), get(u"job", u"status"));
    // A size of 4 holds three characters and the terminator, so running is cut to run and the
    // returned length is 3.
    EXPECT_EQ(wide("run"), get(u"job", u"status", 4));
  }

  TEST_F(winsim_profile, writes_keys_and_sections_in_place) {
    EXPECT_TRUE(WritePrivateProfileStringW(u"job", u"status", u"pending", file.c_str()));
    EXPECT_TRUE(WritePrivateProfileStringW(u"job", u"action", u"probe", file.c_str()));
    EXPECT_TRUE(WritePrivateProfileStringW(u"baseline", u"file", u"a.wim", file.c_str()));
    // Matches the existing section and key regardless of case and rewrites the line where it
    // stands. The key takes the new spelling, while the section header stays [job].
    EXPECT_TRUE(WritePrivateProfileStringW(u"JOB", u"Status", u"complete", file.c_str()));
    EXPECT_EQ("[job]\r\nStatus=complete\r\naction=probe\r\n[baseline]\r\nfile=a.wim\r\n", test_support::read_text(path));
    // A null value deletes the key and leaves the rest of the section alone.
    EXPECT_TRUE(WritePrivateProfileStringW(u"job", u"action", nullptr, file.c_str()));
    EXPECT_EQ("[job]\r\nStatus=complete\r\n[baseline]\r\nfile=a.wim\r\n", test_support::read_text(path));
    EXPECT_FALSE(WritePrivateProfileStringW(u"job", u"a", u"b", (folder.path() / "no" / "x.ini").u16string().c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_PATH_NOT_FOUND), GetLastError());
  }

  TEST(winsim_file_info, attributes_copies_and_reads) {
    test_support::temp_folder_t folder;
    const auto file = folder.write("a.txt", "abc");
    fs::create_symlink(file, folder.path() / "link.txt");
    fs::create_directory_symlink(folder.path(), folder.path() / "link_dir");
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_ARCHIVE), GetFileAttributesW(file.u16string().c_str()));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW(folder.path().u16string().c_str()));
    // A link reports its own attributes and not those of its target, so there is no archive bit. A
    // link to a folder carries the directory bit in addition.
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT), GetFileAttributesW((folder.path() / "link.txt").u16string().c_str()));
    EXPECT_EQ(static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY), GetFileAttributesW((folder.path() / "link_dir").u16string().c_str()));
    EXPECT_EQ(INVALID_FILE_ATTRIBUTES, GetFileAttributesW((folder.path() / "none").u16string().c_str()));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_NOT_FOUND), GetLastError());

    EXPECT_FALSE(CreateDirectoryW(folder.path().u16string().c_str(), nullptr));
    EXPECT_EQ(static_cast<DWORD>(ERROR_ALREADY_EXISTS), GetLastError());
    const auto copy = (folder.path() / "b.txt").u16string();
    // TRUE forbids overwriting, so the same call succeeds once and then fails with
    // ERROR_FILE_EXISTS.
    EXPECT_TRUE(CopyFileW(file.u16string().c_str(), copy.c_str(), TRUE));
    EXPECT_FALSE(CopyFileW(file.u16string().c_str(), copy.c_str(), TRUE));
    EXPECT_EQ(static_cast<DWORD>(ERROR_FILE_EXISTS), GetLastError());

    HANDLE handle = CreateFileW(copy.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    ASSERT_NE(INVALID_HANDLE_VALUE, handle);
    char bytes[8] = {};
    DWORD read = 0;
    ASSERT_TRUE(ReadFile(handle, bytes, sizeof(bytes), &read, nullptr));
    EXPECT_EQ("abc", std::string(bytes, read));
    // At the end of the file ReadFile still succeeds and reports 0 bytes; a read loop has to stop
    // on the count, not on a failure.
    ASSERT_TRUE(ReadFile(handle, bytes, sizeof(bytes), &read, nullptr));
    EXPECT_EQ(0u, read);
    CloseHandle(handle);
  }

  TEST(winsim_bcrypt, sha256_of_the_standard_vector) {
    BCRYPT_ALG_HANDLE provider = nullptr;
    ASSERT_EQ(0, BCryptOpenAlgorithmProvider(&provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0));
    BCRYPT_HASH_HANDLE hash = nullptr;
    // No buffer for the hash object is passed, so its memory is left to the library and released
    // by BCryptDestroyHash.
    ASSERT_EQ(0, BCryptCreateHash(provider, &hash, nullptr, 0, nullptr, 0, 0));
    UCHAR input[] = {'a', 'b', 'c'};
    ASSERT_EQ(0, BCryptHashData(hash, input, 3, 0));
    UCHAR digest[32];
    ASSERT_EQ(0, BCryptFinishHash(hash, digest, 32, 0));
    // The first and last bytes of the published SHA-256 digest of abc; the 30 between them are not
    // compared.
    EXPECT_EQ(0xba, digest[0]);
    EXPECT_EQ(0xad, digest[31]);
    // The hash is destroyed before the provider it was created from is closed.
    EXPECT_EQ(0, BCryptDestroyHash(hash));
    EXPECT_EQ(0, BCryptCloseAlgorithmProvider(provider, 0));
    BCRYPT_ALG_HANDLE other = nullptr;
    EXPECT_EQ(STATUS_NOT_FOUND, BCryptOpenAlgorithmProvider(&other, u"MD5", nullptr, 0));
  }
}  // namespace
