// An allocator that maps large blocks itself, so that they go back to the system the moment
// they are freed. The process keeps its freed memory in the allocator's arenas for the next
// request (main.cpp), which suits replies but not the read buffer of a connection: a client
// can make it grow to a full header, and thousands of them would stay that large.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace ledvar::http {

template <class T>
class MappedAllocator {
 public:
  using value_type = T;  // NOLINT: the name the standard's allocators have

  // Blocks from this size on are mapped.
  static constexpr size_t kMapFrom = 128 << 10;

  MappedAllocator() = default;
  template <class U>
  MappedAllocator(const MappedAllocator<U>&) noexcept {}  // NOLINT: converts implicitly

  T* allocate(size_t n) {  // NOLINT: the standard's name
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom) return static_cast<T*>(::operator new(bytes));
    void* p = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return static_cast<T*>(p);
  }

  void deallocate(T* p, size_t n) noexcept {  // NOLINT: the standard's name
    const size_t bytes = n * sizeof(T);
    if (bytes < kMapFrom)
      ::operator delete(p);
    else
      ::munmap(p, bytes);
  }

  template <class U>
  bool operator==(const MappedAllocator<U>&) const noexcept {
    return true;
  }
};

}  // namespace ledvar::http
