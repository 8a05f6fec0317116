/**
 * @file winsim/src/process/crt_files.cpp
 * @brief _fileno, _get_osfhandle and _wfsopen.
 */
#include "process/crt_files.h"

#include <cerrno>
#include <fcntl.h>
#include <map>
#include <mutex>
#include <unistd.h>

#include <io.h>
#include <share.h>

#include "strings/utf.h"

namespace winsim::process {
  namespace {
    // The mutex guards the map from descriptor to the handle last given out for it.
    struct descriptor_handles_t {
      std::mutex mutex;
      std::map<int, HANDLE> handles;
    };

    descriptor_handles_t &descriptor_handles() {
      static descriptor_handles_t state;
      return state;
    }
  }  // namespace

  int descriptor_of(HANDLE handle) {
    auto object = core::find_handle_as<crt_file_object_t>(handle);
    // The -1 for a handle that is no file object is what standard_descriptor turns into
    // ERROR_INVALID_HANDLE.
    return object ? object->fd : -1;
  }
}  // namespace winsim::process

extern "C" int _fileno(std::FILE *stream) {
  return fileno(stream);
}

extern "C" std::intptr_t _get_osfhandle(int fd) {
  // F_GETFD changes nothing and fails for a descriptor that is not open, which makes it a cheap
  // test.
  if (fd < 0 || fcntl(fd, F_GETFD) < 0) {
    errno = EBADF;
    return -1;
  }
  auto &state = winsim::process::descriptor_handles();
  std::lock_guard lock {state.mutex};
  // One handle per descriptor, as the C runtime keeps one per descriptor.
  auto &handle = state.handles[fd];
  // A stored handle is reused only while it still leads back to this descriptor. Otherwise a new
  // one replaces it, as happens on first use, when the map has just created a null entry.
  if (winsim::process::descriptor_of(handle) != fd) {
    handle = winsim::core::open_handle(std::make_shared<winsim::process::crt_file_object_t>(fd));
  }
  return reinterpret_cast<std::intptr_t>(handle);
}

// The sharing mode is accepted but has no effect.
extern "C" std::FILE *_wfsopen(const WCHAR *filename, const WCHAR *mode, int) {
  if (!filename || !mode) {
    errno = EINVAL;
    return nullptr;
  }
  const auto path = winsim::strings::to_utf8(filename);
  const auto narrow_mode = winsim::strings::to_utf8(mode);
  return std::fopen(path.c_str(), narrow_mode.c_str());
}
