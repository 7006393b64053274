// SPDX-License-Identifier: MIT
// An allocator whose large blocks are mapped from the system and unmapped when freed.
#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <cstdint>
#include <new>

namespace tovrin {

// Blocks from this size on bypass malloc. malloc keeps a large freed block in the arena of the
// thread that freed it once its own mapping threshold has grown, so buffers that live for one
// call would otherwise stay resident per calling thread.
inline constexpr size_t kPageAllocatorMinMapped = size_t{128} << 10;

// For vectors that live for one call and may be large (candidates of a search).
template <typename T>
struct PageAllocator {
    using value_type = T;

    PageAllocator() = default;
    template <typename U>
    PageAllocator(const PageAllocator<U>&) noexcept {}

    T* allocate(size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        const size_t bytes = n * sizeof(T);
        if (bytes < kPageAllocatorMinMapped) return static_cast<T*>(::operator new(bytes));
        void* p =
            ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED) throw std::bad_alloc();
        return static_cast<T*>(p);
    }

    void deallocate(T* p, size_t n) noexcept {
        const size_t bytes = n * sizeof(T);
        if (bytes < kPageAllocatorMinMapped)
            ::operator delete(p);
        else
            ::munmap(p, bytes);
    }

    template <typename U>
    friend bool operator==(const PageAllocator&, const PageAllocator<U>&) {
        return true;
    }
};

}  // namespace tovrin
