/**
 * @file restoreagent/actions.cpp
 * @brief Capture, reset and probe.
 */
#include "restoreagent/actions.h"

#include <cstdio>
#include <vector>

#include <bcrypt.h>

#include "restoreagent/agent_error.h"
#include "restoreagent/boot_config.h"
#include "restoreagent/handle_guard.h"
#include "restoreagent/job_support.h"
#include "restoreagent/state_file.h"
#include "restoreagent/tool_runner.h"

namespace restoreagent {
  namespace {
    // One mebibyte per read, so hashing an image of many gigabytes needs only this much buffer.
    constexpr DWORD image_block_bytes = 1048576;
    constexpr ULONG sha256_bytes = 32;
    // 2 GiB (2,147,483,648 bytes) demanded on top of the source's used bytes.
    constexpr ULONGLONG store_headroom_bytes = 0x80000000ULL;
    // Two hexadecimal digits for each of the 32 digest bytes.
    constexpr std::size_t digest_length = 64;
    constexpr const WCHAR *job_section = RA_WIDE("job");
    constexpr const WCHAR *baseline_section = RA_WIDE("baseline");
    constexpr const WCHAR *windows_hive = RA_WIDE("Windows\\System32\\config\\SYSTEM");

    /// The CNG objects of one digest, released in reverse order.
    struct sha256_state_t {
      BCRYPT_ALG_HANDLE provider = nullptr;
      BCRYPT_HASH_HANDLE hash = nullptr;

      sha256_state_t() = default;
      // A copy would hold the same handles and release them a second time.
      sha256_state_t(const sha256_state_t &) = delete;
      sha256_state_t &operator=(const sha256_state_t &) = delete;

      // The hash was created from the provider, so it goes first. The null tests cover a throw
      // part-way: if creating the hash fails, only the provider is closed.
      ~sha256_state_t() {
        if (hash) {
          BCryptDestroyHash(hash);
        }
        if (provider) {
          BCryptCloseAlgorithmProvider(provider, 0);
        }
      }
    };

    // Each byte gives exactly two lower-case digits, so 0x0A becomes "0a"; the buffer's third
    // character is the terminator. The case matters, because is_digest_text accepts lower case
    // only and reset compares digests as text.
    std::string hex_of(const UCHAR *bytes, std::size_t count) {
      std::string text;
      for (std::size_t index = 0; index < count; ++index) {
        char digits[3];
        std::snprintf(digits, sizeof(digits), "%02x", bytes[index]);
        text += digits;
      }
      return text;
    }

    /// The arguments every dism run ends with: scratch folder and log file.
    wide_text_t dism_tail(const job_t &job) {
      // Starts with a space so that callers can append it straight to their last argument. The
      // scratch folder named here must already exist, which run_action sees to.
      return RA_WIDE(" /ScratchDir:") + quote_argument(job.install_folder + RA_WIDE("\\scratch")) + RA_WIDE(" /LogPath:") +
             quote_argument(job.install_folder + RA_WIDE("\\dism.log"));
    }

    // A folder left by an earlier run is reused; new or old, it passes the same path check before
    // dism gets it.
    void prepare_scratch_folder(const job_t &job) {
      const auto scratch = job.install_folder + RA_WIDE("\\scratch");
      if (!path_exists(scratch)) {
        check_or_throw(CreateDirectoryW(scratch.c_str(), nullptr) != FALSE, "SCRATCH_CREATE");
      }
      require_real_path(scratch);
    }

    // Compares against the uncompressed size, since the compression ratio is not known beforehand.
    // With 60 GiB used on the source, the store needs more than 62 GiB available. The store figure
    // is what the caller may use, while the source figure is total minus free for the whole
    // volume.
    void check_store_space(const job_t &job) {
      ULARGE_INTEGER store_available {};
      check_or_throw(GetDiskFreeSpaceExW(job.store.root.c_str(), &store_available, nullptr, nullptr) != FALSE, "SPACE_QUERY");
      ULARGE_INTEGER source_total {};
      ULARGE_INTEGER source_free {};
      check_or_throw(GetDiskFreeSpaceExW(job.source.root.c_str(), nullptr, &source_total, &source_free) != FALSE, "SOURCE_SPACE_QUERY");
      const ULONGLONG source_used = source_total.QuadPart - source_free.QuadPart;
      check_or_throw(store_available.QuadPart > source_used + store_headroom_bytes, "STORE_SPACE_LOW");
    }

    void get_wim_info(const job_t &job, const wide_text_t &image_path) {
      run_system_tool(RA_WIDE("dism.exe"), RA_WIDE("/Get-WimInfo /WimFile:") + quote_argument(image_path) + RA_WIDE(" /Index:1") + dism_tail(job));
    }

    // Builds the image under a fresh name, so an earlier baseline file is never overwritten, and
    // records it only after the image was written, hashed and read back by dism. A throw before
    // the final commit leaves the recorded baseline as it was.
    void capture(job_t &job) {
      const auto image_name = RA_WIDE("baseline-") + new_guid_string() + RA_WIDE(".wim");
      const auto image_path = job.install_folder + RA_WIDE("\\") + image_name;
      check_store_space(job);
      // Paired with the call passing false in run_job, which is reached only when the action
      // returns without throwing.
      set_boot_default(job.state_path, job.bcd_store, true);
      run_system_tool(RA_WIDE("dism.exe"), RA_WIDE("/Capture-Image /ImageFile:") + quote_argument(image_path) + RA_WIDE(" /CaptureDir:") + quote_argument(job.source.root) +
                                             RA_WIDE(" /Name:VendrakelBaseline /Compress:fast /CheckIntegrity /Verify") + dism_tail(job));
      const auto digest = sha256_file(image_path);
      get_wim_info(job, image_path);

      // The baseline and the status become true together, in one commit.
      const auto journal = journal_path(job.state_path);
      // The journal starts as a whole copy so that keys not set below survive the commit. TRUE
      // makes the copy fail if a journal already exists, rather than overwrite it.
      check_or_throw(CopyFileW(job.state_path.c_str(), journal.c_str(), TRUE) != FALSE, "STATE_COPY");
      ini_set(journal, baseline_section, RA_WIDE("file"), image_name);
      ini_set(journal, baseline_section, RA_WIDE("sha256"), widen(digest));
      ini_set(journal, baseline_section, RA_WIDE("createdUtc"), utc_timestamp());
      ini_set(journal, job_section, RA_WIDE("status"), RA_WIDE("complete"));
      commit_journal(journal, job.state_path);
    }

    // The name comes from the state file and is joined to the install folder, so only the exact
    // form made by capture passes: 9 + 38 + 4 = 51 characters, the 38 being a GUID with its
    // braces. The length is tested first, which keeps the later positions within the text.
    bool is_baseline_name(const wide_text_t &name) {
      constexpr std::size_t prefix_length = 9;  // "baseline-"
      constexpr std::size_t guid_length = 38;
      return name.size() == 51 && name.compare(0, prefix_length, RA_WIDE("baseline-")) == 0 &&
             is_guid_id(name.substr(prefix_length, guid_length)) && name.compare(prefix_length + guid_length, 4, RA_WIDE(".wim")) == 0;
    }

    bool is_digest_text(const wide_text_t &digest) {
      return digest.size() == digest_length && digest.find_first_not_of(RA_WIDE("0123456789abcdef")) == wide_text_t::npos;
    }

    // diskpart selects by drive letter, not by partition id: a root of "D:\" gives "select volume
    // D". The letter must therefore be confirmed to belong to the source just before the script
    // runs, as reset does.
    std::string format_script(const partition_record &source) {
      const char letter = static_cast<char>(source.root.front());
      return std::string("select volume ") + letter + "\r\nformat fs=ntfs quick label=Windows\r\nexit\r\n";
    }

    // Everything that can be checked without touching the source comes before the format: the
    // recorded names, the digest, dism's reading of the image and the partition's identity. The
    // function can also run again from the start after an interruption, since applying the image
    // begins with a new format.
    void reset(job_t &job) {
      const auto image_name = ini_get(job.state_path, baseline_section, RA_WIDE("file"));
      const auto recorded_digest = ini_get(job.state_path, baseline_section, RA_WIDE("sha256"));
      check_or_throw(is_baseline_name(image_name), "BASELINE_NAME");
      check_or_throw(is_digest_text(recorded_digest), "BASELINE_DIGEST");
      const auto image_path = job.install_folder + RA_WIDE("\\") + image_name;
      check_or_throw(widen(sha256_file(image_path)) == recorded_digest, "BASELINE_CORRUPT");
      get_wim_info(job, image_path);
      set_boot_default(job.state_path, job.bcd_store, true);

      // Looks the partition up again by id, because hashing the image takes time and the script
      // depends on the letter still being the one found by run_job.
      const auto source_now = find_partition(job.source.partition_id);
      check_or_throw(source_now.root == job.source.root && source_now.length == job.source.length, "TARGET_CHANGED");
      // Must be committed before the format. If the machine stops in between or later, the next
      // run reads this phase and skips the check for an installed Windows, which could no longer
      // succeed.
      ini_set_journaled(job.state_path, job_section, RA_WIDE("phase"), RA_WIDE("destructive"));
      // Set after the commit, so the flag given to the failure path never runs ahead of the state
      // file.
      job.destructive = true;

      // A new name each time, because write_new_file refuses an existing file and a repeated reset
      // may find the earlier script.
      const auto script_path = job.install_folder + RA_WIDE("\\format-") + new_guid_string() + RA_WIDE(".txt");
      write_new_file(script_path, format_script(job.source));
      run_system_tool(RA_WIDE("diskpart.exe"), RA_WIDE("/s ") + quote_argument(script_path));
      const auto source_formatted = find_partition(job.source.partition_id);
      // Judges the format by the volume itself: the partition must keep its letter and the Windows
      // folder must be gone. Otherwise the image would be applied over old files.
      check_or_throw(source_formatted.root == job.source.root && !path_exists(job.source.root + RA_WIDE("Windows")), "FORMAT_NOT_CONFIRMED");

      run_system_tool(RA_WIDE("dism.exe"), RA_WIDE("/Apply-Image /ImageFile:") + quote_argument(image_path) + RA_WIDE(" /Index:1 /ApplyDir:") + quote_argument(job.source.root) +
                                             RA_WIDE(" /CheckIntegrity /Verify") + dism_tail(job));
      // The hive must be in place before the status says "complete", because a later run that
      // finds that status goes straight to the boot default and the reboot.
      require_real_path(job.source.root + windows_hive);
      ini_set_journaled(job.state_path, job_section, RA_WIDE("status"), RA_WIDE("complete"));
    }

    // Touches only the state file, so a probe exercises run_job's checks, boot default and reboot
    // without changing the source partition.
    void probe(job_t &job) {
      ini_set_journaled(job.state_path, job_section, RA_WIDE("status"), RA_WIDE("complete"));
      ini_set_journaled(job.state_path, RA_WIDE("install"), RA_WIDE("probeUtc"), utc_timestamp());
    }
  }  // namespace

  void write_new_file(const wide_text_t &path, const std::string &content) {
    handle_guard_t file {CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr)};
    check_or_throw(file.valid(), "FILE_EXISTS_OR_UNWRITABLE");
    DWORD written = 0;
    // Comparing the count with the full size catches a short write, and also content too long for
    // a DWORD, whose cast length would be smaller. The flush comes before success is reported
    // because another program reads the file next.
    const BOOL wrote = WriteFile(file.get(), content.data(), static_cast<DWORD>(content.size()), &written, nullptr);
    check_or_throw(wrote != FALSE && written == content.size() && FlushFileBuffers(file.get()) != FALSE, "FILE_WRITE");
  }

  std::string sha256_file(const wide_text_t &path) {
    require_real_path(path);
    // Other readers are allowed but writers are not, so the content cannot change through a new
    // handle while it is hashed.
    handle_guard_t file {CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_FLAG_SEQUENTIAL_SCAN, nullptr)};
    check_or_throw(file.valid(), "IMAGE_OPEN");
    // Owns the CNG handles from here on, so any check below may throw without leaking them.
    sha256_state_t digest;
    check_or_throw(BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&digest.provider, BCRYPT_SHA256_ALGORITHM, nullptr, 0)), "HASH_PROVIDER");
    check_or_throw(BCRYPT_SUCCESS(BCryptCreateHash(digest.provider, &digest.hash, nullptr, 0, nullptr, 0, 0)), "HASH_CREATE");
    std::vector<UCHAR> block(image_block_bytes);
    for (;;) {
      DWORD read = 0;
      check_or_throw(ReadFile(file.get(), block.data(), image_block_bytes, &read, nullptr) != FALSE, "IMAGE_READ");
      // A successful read of zero bytes is the end of the file. A file of 2,500,000 bytes gives
      // 1,048,576 twice, then 402,848, then 0; only the bytes read are hashed, never the stale
      // rest of the block. An empty file gives the digest of no data.
      if (read == 0) {
        break;
      }
      check_or_throw(BCRYPT_SUCCESS(BCryptHashData(digest.hash, block.data(), read, 0)), "HASH_DATA");
    }
    UCHAR value[sha256_bytes] = {};
    check_or_throw(BCRYPT_SUCCESS(BCryptFinishHash(digest.hash, value, sha256_bytes, 0)), "HASH_FINISH");
    return hex_of(value, sha256_bytes);
  }

  // Returning normally means that the action has committed status "complete"; failures leave by
  // exception. The last branch takes any other action, so it relies on run_job having admitted
  // only the three known ones.
  void run_action(job_t &job) {
    prepare_scratch_folder(job);
    if (job.action == RA_WIDE("capture")) {
      capture(job);
    } else if (job.action == RA_WIDE("reset")) {
      reset(job);
    } else {
      probe(job);
    }
  }

}  // namespace restoreagent
