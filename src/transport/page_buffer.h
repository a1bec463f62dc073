// A buffer mapped straight from the system and unmapped when it goes, so that its memory is given
// back at once (the allocator keeps large freed blocks once it has seen a few).
#pragma once

#include <cstddef>
#include <utility>

namespace vobrent::transport {

class PageBuffer {
 public:
  PageBuffer() = default;
  // Throws std::bad_alloc when the system has no memory for it.
  explicit PageBuffer(std::size_t size);
  PageBuffer(PageBuffer&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  PageBuffer& operator=(PageBuffer&& o) noexcept;
  PageBuffer(const PageBuffer&) = delete;
  PageBuffer& operator=(const PageBuffer&) = delete;
  ~PageBuffer();

  char* data() const { return data_; }
  std::size_t size() const { return size_; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  char* data_ = nullptr;
  std::size_t size_ = 0;
};

}  // namespace vobrent::transport
