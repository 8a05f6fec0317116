/**
 * @file src/core/uniq_ptr.h
 * @brief Sole ownership of library handles that have their own free function.
 */
#pragma once

#include <memory>

namespace util {
  /** Deleter policy that hands the pointer to one fixed free function. */
  template <auto free_function>
  struct Destroy {
    template <class T>
    void operator()(T *object) const noexcept {
      free_function(object);
    }
  };

  /**
   * A unique pointer released through a library's free function, e.g.
   * `util::uniq_ptr<X509, X509_free>`. It is as small as a raw pointer.
   */
  template <class T, auto free_function>
  using uniq_ptr = std::unique_ptr<T, Destroy<free_function>>;
}  // namespace util
