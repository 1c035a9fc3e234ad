#pragma once

#include <sys/mman.h>

#include <cstddef>
#include <limits>
#include <new>

namespace kest {

// Takes blocks of tens of megabytes straight from the system, asking for
// transparent huge pages on them, and smaller ones from operator new. The
// cells of a million-record table are written for the first time once, and
// with 4 KB pages that costs a page fault every hundred cells: more than
// filling them.
template <class T>
struct LargeBlockAllocator {
    using value_type = T;
    static constexpr std::size_t kLargeBytes = std::size_t{32} << 20;

    LargeBlockAllocator() = default;
    template <class U>
    LargeBlockAllocator(const LargeBlockAllocator<U>& /*other*/) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::numeric_limits<std::size_t>::max() / sizeof(T))
            throw std::bad_array_new_length();
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeBytes)
            return static_cast<T*>(::operator new(bytes));
        void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        if (p == MAP_FAILED)
            throw std::bad_alloc();
        // Only a hint: without huge pages the block works the same.
        madvise(p, bytes, MADV_HUGEPAGE);
        return static_cast<T*>(p);
    }

    void deallocate(T* p, std::size_t n) noexcept {
        const std::size_t bytes = n * sizeof(T);
        if (bytes < kLargeBytes)
            ::operator delete(p);
        else
            munmap(p, bytes);
    }

    friend bool operator==(const LargeBlockAllocator&, const LargeBlockAllocator&) { return true; }
};

}  // namespace kest
