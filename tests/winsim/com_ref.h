#pragma once

namespace test_support {
  /** Releases a COM reference at the end of the scope. */
  template <class T>
  struct com_t {
    T *p = nullptr;

    com_t() = default;
    com_t(const com_t &) = delete;
    com_t &operator=(const com_t &) = delete;

    ~com_t() {
      if (p) {
        p->Release();
      }
    }

    T *operator->() const {
      return p;
    }

    T **out() {
      return &p;
    }

    void **out_void() {
      return reinterpret_cast<void **>(&p);
    }
  };
}  // namespace test_support
