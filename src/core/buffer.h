/**
 * @file src/core/buffer.h
 * @brief An owned array with its element count.
 */
#pragma once

#include <cstddef>
#include <memory>
#include <utility>

namespace util {
  /**
   * @brief An owned array with its element count.
   *
   * Moving it moves the array and leaves the source empty; it is not copied.
   * Elements start value-initialised (zero for bytes).
   */
  template <class T>
  class buffer_t {
  public:
    buffer_t() = default;

    explicit buffer_t(std::size_t size):
        _size {size},
        _elements {std::make_unique<T[]>(size)} {
    }

    buffer_t(buffer_t &&other) noexcept:
        _size {std::exchange(other._size, 0)},
        _elements {std::move(other._elements)} {
    }

    buffer_t &operator=(buffer_t &&other) noexcept {
      if (this != &other) {
        _size = std::exchange(other._size, 0);
        _elements = std::move(other._elements);
      }
      return *this;
    }

    /**
     * @brief Keeps only the first `size` elements, for a buffer filled short
     *        of its room (an encoder's output). A larger `size` changes nothing.
     */
    void truncate(std::size_t size) {
      if (size < _size) {
        _size = size;
      }
    }

    std::size_t size() const {
      return _size;
    }

    bool empty() const {
      return _size == 0;
    }

    T *data() {
      return _elements.get();
    }

    const T *data() const {
      return _elements.get();
    }

    T &operator[](std::size_t index) {
      return _elements[index];
    }

    const T &operator[](std::size_t index) const {
      return _elements[index];
    }

    T *begin() {
      return data();
    }

    T *end() {
      return data() + _size;
    }

    const T *begin() const {
      return data();
    }

    const T *end() const {
      return data() + _size;
    }

  private:
    std::size_t _size = 0;
    std::unique_ptr<T[]> _elements;
  };
}  // namespace util
