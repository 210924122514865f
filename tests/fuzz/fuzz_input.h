// Reads a fuzz input as a stream of small values; past its end every value is zero,
// so any input decodes to some sequence of steps.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

class FuzzInput {
public:
    FuzzInput(const uint8_t *data, size_t size) : data_(data), size_(size) {}

    bool empty() const { return offset_ >= size_; }

    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }

    uint32_t word() {
        uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= uint32_t{byte()} << (8 * i);
        return value;
    }

    // A value in [0, bound), bound > 0.
    uint32_t below(uint32_t bound) { return bound <= 256 ? byte() % bound : word() % bound; }

    // Copies up to `size` bytes into `out` and zero-fills the rest.
    void bytes(void *out, size_t size) {
        size_t available = offset_ < size_ ? size_ - offset_ : 0;
        size_t n = size < available ? size : available;
        if (n) std::memcpy(out, data_ + offset_, n);
        std::memset(static_cast<uint8_t *>(out) + n, 0, size - n);
        offset_ += n;
    }

private:
    const uint8_t *data_;
    size_t size_;
    size_t offset_ = 0;
};
