/*
 * Gives each shared mapping one owner: a move empties the source, and reset() unmaps what is held.
 */
#include "mapped_region.h"

#include <sys/mman.h>

namespace kernel {

MappedRegion MappedRegion::mapShared(int fd, size_t size) {
    if (fd < 0 || size == 0) return {};
    void *data = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    // Failure is MAP_FAILED, not null, so operator bool would take it for a mapping.
    if (data == MAP_FAILED) return {};
    return MappedRegion(data, size);
}

MappedRegion &MappedRegion::operator=(MappedRegion &&other) noexcept {
    if (this != &other) {
        reset();
        data_ = other.data_;
        size_ = other.size_;
        other.data_ = nullptr;
        other.size_ = 0;
    }
    return *this;
}

void MappedRegion::reset() {
    if (data_) ::munmap(data_, size_);
    // Cleared so that the destructor's later reset() unmaps nothing twice.
    data_ = nullptr;
    size_ = 0;
}

} // namespace kernel
