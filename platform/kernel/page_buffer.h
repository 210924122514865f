// Committed, zero-filled, page-granular memory, released whole.
#pragma once

#include <cstddef>

namespace kernel {

class PageBuffer {
public:
    PageBuffer() = default;
    // An empty buffer when the memory cannot be had; a size of 0 fails too.
    static PageBuffer allocate(size_t size);

    ~PageBuffer();
    PageBuffer(PageBuffer &&other) noexcept;
    PageBuffer &operator=(PageBuffer &&other) noexcept;
    PageBuffer(const PageBuffer &) = delete;
    PageBuffer &operator=(const PageBuffer &) = delete;

    void *data() const { return data_; }
    size_t size() const { return size_; } // as requested; the pages behind run to a page end
    explicit operator bool() const { return data_ != nullptr; }
    void release();
    // Gives the whole pages within [offset, offset + length) back to the system; they stay
    // mapped and read as zeros. The part pages at either end are kept.
    void discard(size_t offset, size_t length);

private:
    PageBuffer(void *data, size_t size) : data_(data), size_(size) {}
    void *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace kernel
