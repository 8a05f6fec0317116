/**
 * @file src/platform/windows/audio/com_ptr.h
 * @brief Owning pointers for COM interfaces and COM task memory.
 */
#pragma once

#include <memory>

#include <windows.h>

#include <combaseapi.h>
#include <propidl.h>

namespace platf::audio {
  /** Releases one reference of a COM interface. */
  struct com_release_t {
    template <class Interface>
    void operator()(Interface *object) const noexcept {
      object->Release();
    }
  };

  /** Holds one reference of a COM interface and releases it when dropped. */
  template <class Interface>
  using com_ptr = std::unique_ptr<Interface, com_release_t>;

  /** Frees COM task memory. */
  struct task_memory_free_t {
    void operator()(void *memory) const noexcept {
      CoTaskMemFree(memory);
    }
  };

  /** Owns a block of COM task memory (an endpoint id, a mix format). */
  template <class T>
  using task_memory_ptr = std::unique_ptr<T, task_memory_free_t>;

  /** A property value that clears itself. */
  class prop_variant_t {
  public:
    prop_variant_t() {
      PropVariantInit(&value);
    }

    ~prop_variant_t() {
      PropVariantClear(&value);
    }

    prop_variant_t(const prop_variant_t &) = delete;
    prop_variant_t &operator=(const prop_variant_t &) = delete;

    PROPVARIANT value;
  };
}  // namespace platf::audio
