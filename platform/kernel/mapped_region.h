// A shared read-write mapping of a descriptor, unmapped when it goes.
#pragma once

#include <cstddef>

namespace kernel {

class MappedRegion {
public:
    MappedRegion() = default;
    // An empty region when the mapping fails.
    static MappedRegion mapShared(int fd, size_t size);

    ~MappedRegion() { reset(); }
    MappedRegion(MappedRegion &&other) noexcept : data_(other.data_), size_(other.size_) {
        other.data_ = nullptr;
        other.size_ = 0;
    }
    MappedRegion &operator=(MappedRegion &&other) noexcept;
    MappedRegion(const MappedRegion &) = delete;
    MappedRegion &operator=(const MappedRegion &) = delete;

    void *data() const { return data_; }
    size_t size() const { return size_; }
    explicit operator bool() const { return data_ != nullptr; }
    void reset();

private:
    MappedRegion(void *data, size_t size) : data_(data), size_(size) {}
    void *data_ = nullptr;
    size_t size_ = 0;
};

} // namespace kernel
