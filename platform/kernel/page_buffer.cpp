#include "page_buffer.h"

#include <algorithm>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>

namespace kernel {
namespace {

size_t pageSize() {
    const long page = ::sysconf(_SC_PAGESIZE);
    return page > 0 ? static_cast<size_t>(page) : 4096;
}

} // namespace

PageBuffer PageBuffer::allocate(size_t size) {
    const size_t page = pageSize();
    if (size == 0 || size > SIZE_MAX - (page - 1)) return {};
    // With 4096-byte pages a request for 5000 bytes maps 8192; the check above keeps this addition
    // from wrapping.
    const size_t length = (size + page - 1) / page * page;
    void *data = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (data == MAP_FAILED) return {};
    return PageBuffer(data, size);
}

PageBuffer::~PageBuffer() { release(); }

PageBuffer::PageBuffer(PageBuffer &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

PageBuffer &PageBuffer::operator=(PageBuffer &&other) noexcept {
    // Without this test a self-move would unmap the pages it is meant to keep.
    if (this != &other) {
        release();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
    }
    return *this;
}

// munmap takes the requested size and unmaps up to the end of its last page.
void PageBuffer::release() {
    if (data_) ::munmap(data_, size_);
    data_ = nullptr;
    size_ = 0;
}

void PageBuffer::discard(size_t offset, size_t length) {
    if (!data_ || offset >= size_) return;
    length = std::min(length, size_ - offset);
    const size_t page = pageSize();
    const size_t first = (offset + page - 1) / page * page;
    // A range that runs to the buffer's end takes its last page along: nothing else is on it.
    const size_t end = offset + length == size_ ? (size_ + page - 1) / page * page : (offset + length) / page * page;
    if (end > first) ::madvise(static_cast<char *>(data_) + first, end - first, MADV_DONTNEED);
}

} // namespace kernel
