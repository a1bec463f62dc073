/*
 * Allocates the buffer as an anonymous private mapping and unmaps it on destruction or on
 * move-assignment.
 */
#include "transport/page_buffer.h"

#include <sys/mman.h>

#include <new>

namespace vobrent::transport {

PageBuffer::PageBuffer(std::size_t size) {
  void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (p == MAP_FAILED) throw std::bad_alloc();
  data_ = static_cast<char*>(p);
  size_ = size;
}

PageBuffer& PageBuffer::operator=(PageBuffer&& o) noexcept {
  if (this != &o) {
    // The local takes the current mapping and unmaps it when this block ends, after o's pointer
    // has been taken.
    PageBuffer old(std::move(*this));
    data_ = std::exchange(o.data_, nullptr);
    size_ = std::exchange(o.size_, 0);
  }
  return *this;
}

PageBuffer::~PageBuffer() {
  if (data_ != nullptr) ::munmap(data_, size_);
}

}  // namespace vobrent::transport
