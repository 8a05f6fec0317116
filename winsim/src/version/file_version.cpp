/**
 * @file winsim/src/version/file_version.cpp
 * @brief Version resources read from real PE files: the RT_VERSION resource
 *        found through the resource directory, and its fixed file information.
 */
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include <windows.h>

#include <winsim/machine.h>

#include "core/failures.h"

namespace {
  // Reads version information straight from the bytes of a PE file. GetFileVersionInfoSizeW and
  // GetFileVersionInfoW each load the file through read_version_block, which parses the headers,
  // walks the resource tree and cuts out the version block; nothing is cached between the calls.
  // VerQueryValueW touches no file and works on the block in the caller's buffer. Offsets taken
  // from the file are read through image_t, whose empty results turn damaged input into an error.
  constexpr std::uint32_t rt_version = 16;
  constexpr std::uint32_t resource_directory_index = 2;
  // In a directory entry this bit marks a name given as a string, or a target that is another
  // directory.
  constexpr std::uint32_t high_bit = 0x80000000u;
  /// Offset of the value in a VS_VERSIONINFO block: three WORDs, "VS_VERSION_INFO" and its NUL, padded to 4.
  constexpr std::size_t fixed_info_offset = 40;

  /// Bounds-checked little-endian reads over a file's bytes.
  class image_t {
  public:
    explicit image_t(std::string bytes):
        bytes_(std::move(bytes)) {}

    // Widened to 32 bits so that both readers return the same type. An empty result compares
    // unequal to a plain number, which lets callers test a signature without a separate check.
    std::optional<std::uint32_t> u16(std::size_t offset) const {
      return read(offset, 2);
    }

    std::optional<std::uint32_t> u32(std::size_t offset) const {
      return read(offset, 4);
    }

    bool holds(std::size_t offset, std::size_t size) const {
      // Subtracting after the first test avoids the wrap that offset + size could suffer. In a
      // 100-byte file, offset 98 with size 4 fails because only 2 bytes remain.
      return offset <= bytes_.size() && size <= bytes_.size() - offset;
    }

    // Check the range with holds first: substr throws for an offset past the end and silently
    // shortens a size that is too large.
    std::string slice(std::size_t offset, std::size_t size) const {
      return bytes_.substr(offset, size);
    }

  private:
    std::optional<std::uint32_t> read(std::size_t offset, std::size_t size) const {
      if (!holds(offset, size)) {
        return std::nullopt;
      }
      std::uint32_t value = 0;
      for (std::size_t i = 0; i < size; ++i) {
        // The unsigned char cast stops bytes of 0x80 and above from spreading sign bits. Bytes 4D
        // 5A become 0x4D | 0x5A00 = 0x5A4D.
        value |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes_[offset + i])) << (8 * i);
      }
      return value;
    }

    std::string bytes_;
  };

  // Links a range of addresses in the loaded image to the place of its bytes in the file.
  struct section_t {
    std::uint32_t virtual_address;
    std::uint32_t virtual_size;
    std::uint32_t raw_size;
    std::uint32_t raw_offset;
  };

  struct pe_t {
    std::vector<section_t> sections;
    // Zero means that the image has no resource directory.
    std::uint32_t resource_rva = 0;
  };

  /// The sections and the resource directory's address; none for a file that is no well-formed PE image.
  std::optional<pe_t> read_headers(const image_t &image) {
    if (image.u16(0) != 0x5A4D) {  // "MZ"
      return std::nullopt;
    }
    const auto pe_offset = image.u32(0x3C);
    if (!pe_offset || image.u32(*pe_offset) != 0x00004550) {  // "PE\0\0"
      return std::nullopt;
    }
    // The COFF header follows the 4-byte signature and is 20 bytes long; the optional header comes
    // right after it.
    const std::size_t coff = *pe_offset + 4;
    const auto section_count = image.u16(coff + 2);
    const auto optional_size = image.u16(coff + 16);
    const std::size_t optional = coff + 20;
    const auto magic = image.u16(optional);
    if (!section_count || !optional_size || !magic || (*magic != 0x10B && *magic != 0x20B)) {
      return std::nullopt;
    }
    // The directories start at 96 in a 32-bit optional header (0x10B) and at 112 in a 64-bit one
    // (0x20B). Their count is the 4 bytes just before them.
    const std::size_t directories = optional + (*magic == 0x10B ? 96 : 112);
    const auto directory_count = image.u32(directories - 4);
    pe_t pe;
    // Index 2 exists only when at least 3 directories are declared. For 0x10B its address is read
    // at 96 + 8 * 2 = 112 within the optional header.
    if (directory_count && *directory_count > resource_directory_index) {
      pe.resource_rva = image.u32(directories + 8 * resource_directory_index).value_or(0);
    }
    // The section table is located by the declared size of the optional header, which need not
    // match a fixed layout.
    const std::size_t table = optional + *optional_size;
    for (std::uint32_t i = 0; i < *section_count; ++i) {
      const std::size_t header = table + 40 * i;
      const auto virtual_size = image.u32(header + 8);
      const auto virtual_address = image.u32(header + 12);
      const auto raw_size = image.u32(header + 16);
      const auto raw_offset = image.u32(header + 20);
      // One header that runs past the end of the file rejects the whole image; fields that are
      // merely zero are accepted.
      if (!virtual_size || !virtual_address || !raw_size || !raw_offset) {
        return std::nullopt;
      }
      pe.sections.push_back({*virtual_address, *virtual_size, *raw_size, *raw_offset});
    }
    return pe;
  }

  /// The file offset of `size` bytes at `rva`, when a section holds them in the file.
  std::optional<std::size_t> file_offset(const image_t &image, const pe_t &pe, std::uint32_t rva, std::size_t size) {
    for (const auto &section : pe.sections) {
      // The lower bound is tested first so that the unsigned subtraction cannot wrap. The upper
      // bound is the raw size, because addresses beyond it have no bytes in the file.
      if (rva < section.virtual_address || rva - section.virtual_address >= section.raw_size) {
        continue;
      }
      const std::size_t within = rva - section.virtual_address;
      if (size > section.raw_size - within) {
        return std::nullopt;
      }
      // With a section at address 0x3000, raw size 0x200 and raw offset 0x1400, 0x60 bytes at
      // 0x3050 lie 0x50 in, fit the remaining 0x1B0, and give 0x1450.
      const std::size_t offset = section.raw_offset + within;
      return image.holds(offset, size) ? std::optional {offset} : std::nullopt;
    }
    return std::nullopt;
  }

  /// The entry of a resource directory with `id`, or its first entry when `id` is none; the entry's OffsetToData.
  std::optional<std::uint32_t> directory_entry(const image_t &image, std::size_t directory, std::optional<std::uint32_t> id) {
    const auto named = image.u16(directory + 12);
    const auto numbered = image.u16(directory + 14);
    if (!named || !numbered) {
      return std::nullopt;
    }
    // Entries of 8 bytes follow the 16-byte directory header, the named ones before the numbered
    // ones.
    for (std::uint32_t i = 0; i < *named + *numbered; ++i) {
      const std::size_t entry = directory + 16 + 8 * i;
      const auto name = image.u32(entry);
      const auto target = image.u32(entry + 4);
      if (!name || !target) {
        return std::nullopt;
      }
      // An entry named by a string never matches a numeric id, but it does count as the first
      // entry when no id is given.
      if (!id || (!(*name & high_bit) && *name == *id)) {
        return target;
      }
    }
    return std::nullopt;
  }

  /// The VS_VERSIONINFO block's bytes, or the error for why there is none.
  std::optional<std::string> version_resource(const image_t &image, DWORD &error) {
    // The error is set ahead of each stage, so an early return reports the stage that failed.
    error = ERROR_BAD_EXE_FORMAT;
    const auto pe = read_headers(image);
    if (!pe) {
      return std::nullopt;
    }
    error = ERROR_RESOURCE_TYPE_NOT_FOUND;
    if (pe->resource_rva == 0) {
      return std::nullopt;
    }
    const auto root = file_offset(image, *pe, pe->resource_rva, 16);
    if (!root) {
      return std::nullopt;
    }
    // Type, then name, then language: the first two lead to subdirectories, the last to a data entry.
    std::optional<std::uint32_t> id = rt_version;
    std::size_t directory = *root;
    // The fixed depth bounds the walk even if directories point back at each other.
    for (int level = 0; level < 2; ++level) {
      const auto target = directory_entry(image, directory, id);
      // Targets are relative to the resource root, not to the current directory: 0x80000018 is a
      // subdirectory at root + 0x18. Its 16-byte header must lie within the file.
      if (!target || !(*target & high_bit) || !image.holds(*root + (*target & ~high_bit), 16)) {
        return std::nullopt;
      }
      directory = *root + (*target & ~high_bit);
      // Only the type is matched by number; the name level takes its first entry.
      id.reset();
    }
    const auto data_entry = directory_entry(image, directory, std::nullopt);
    if (!data_entry || (*data_entry & high_bit)) {
      return std::nullopt;
    }
    // The data entry is found by an offset from the root, but the address it holds is an image
    // address and must go through the sections.
    const auto data_rva = image.u32(*root + *data_entry);
    const auto data_size = image.u32(*root + *data_entry + 4);
    if (!data_rva || !data_size) {
      return std::nullopt;
    }
    const auto data = file_offset(image, *pe, *data_rva, *data_size);
    // The minimum is 40 + 52 = 92 bytes, so a returned block has room for the complete fixed
    // information.
    if (!data || *data_size < fixed_info_offset + sizeof(VS_FIXEDFILEINFO)) {
      return std::nullopt;
    }
    return image.slice(*data, *data_size);
  }

  /// The version block of a file, or none with the last error set.
  std::optional<std::string> read_version_block(LPCWSTR file_name) {
    // Both file functions come through here, so both look for a failure under this one name,
    // before the file name is examined.
    if (const auto injected = winsim::core::take_failure("GetFileVersionInfoSizeW")) {
      SetLastError(injected);
      return std::nullopt;
    }
    if (!file_name) {
      SetLastError(ERROR_INVALID_PARAMETER);
      return std::nullopt;
    }
    std::ifstream in {winsim::machine::native_path(file_name), std::ios::binary};
    if (!in) {
      SetLastError(ERROR_FILE_NOT_FOUND);
      return std::nullopt;
    }
    const image_t image {std::string {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()}};
    DWORD error = 0;
    auto block = version_resource(image, error);
    if (!block) {
      SetLastError(error);
    }
    return block;
  }
}  // namespace

extern "C" DWORD WINAPI GetFileVersionInfoSizeW(LPCWSTR lptstrFilename, LPDWORD lpdwHandle) {
  if (lpdwHandle) {
    *lpdwHandle = 0;
  }
  const auto block = read_version_block(lptstrFilename);
  // Zero can only mean failure, because an accepted block has at least 92 bytes.
  return block ? static_cast<DWORD>(block->size()) : 0;
}

extern "C" BOOL WINAPI GetFileVersionInfoW(LPCWSTR lptstrFilename, DWORD, DWORD dwLen, LPVOID lpData) {
  if (!lpData) {
    SetLastError(ERROR_INVALID_PARAMETER);
    return FALSE;
  }
  const auto block = read_version_block(lptstrFilename);
  if (!block) {
    return FALSE;
  }
  // A buffer shorter than the block receives the leading dwLen bytes, and the call still succeeds.
  std::memcpy(lpData, block->data(), std::min<std::size_t>(dwLen, block->size()));
  return TRUE;
}

// Answers only the root query, a single backslash; others return FALSE with the last error
// untouched. The returned pointer leads into the caller's block, so it lasts as long as that
// buffer.
extern "C" BOOL WINAPI VerQueryValueW(LPCVOID pBlock, LPCWSTR lpSubBlock, LPVOID *lplpBuffer, PUINT puLen) {
  if (!pBlock || !lpSubBlock || !lplpBuffer || !puLen || std::u16string_view {lpSubBlock} != u"\\") {
    return FALSE;
  }
  const auto *bytes = static_cast<const unsigned char *>(pBlock);
  // The second WORD of the block is the length of its value, low byte first: 34 00 gives 52, just
  // enough for VS_FIXEDFILEINFO.
  const unsigned value_length = bytes[2] | (bytes[3] << 8);
  VS_FIXEDFILEINFO info;
  if (value_length < sizeof(info)) {
    return FALSE;
  }
  // Copied into a local because the caller's buffer need not be aligned for the structure.
  std::memcpy(&info, bytes + fixed_info_offset, sizeof(info));
  if (info.dwSignature != static_cast<DWORD>(VS_FFI_SIGNATURE)) {
    return FALSE;
  }
  *lplpBuffer = const_cast<unsigned char *>(bytes + fixed_info_offset);
  *puLen = sizeof(VS_FIXEDFILEINFO);
  return TRUE;
}
