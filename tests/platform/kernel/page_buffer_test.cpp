/*
 * Checks the contract of PageBuffer: page-aligned, zero-filled memory with a single owner that
 * goes back to the kernel on release. The size tests touch each byte up to the end of the last
 * page, while the ownership tests move, assign and release buffers and then ask the kernel whether
 * the old addresses are still mapped. The discard test fills a buffer with a pattern and compares
 * each byte with the range expected to read as zeros.
 */
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <sys/mman.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "page_buffer.h"

namespace {

using kernel::PageBuffer;

const size_t kPage = static_cast<size_t>(::sysconf(_SC_PAGESIZE));

// mincore() fails with ENOMEM for an unmapped page, so other errors count as mapped. The address
// must lie on a page boundary, or EINVAL would make an unmapped one look mapped.
bool mapped(void *address) {
    unsigned char resident;
    return ::mincore(address, 1, &resident) == 0 || errno != ENOMEM;
}

class PageBufferSizeTest : public ::testing::TestWithParam<size_t> {};

// Zero-filled and writable to the end of its last page, whatever size was asked.
TEST_P(PageBufferSizeTest, ZeroFilledWritableToThePageEnd) {
    const size_t size = GetParam();
    PageBuffer buffer = PageBuffer::allocate(size);
    ASSERT_TRUE(buffer);
    EXPECT_EQ(buffer.size(), size);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(buffer.data()) % kPage, 0u);
    // Rounds up to whole pages: with 4096-byte pages, a size of 4097 gives 8192.
    const size_t pages = (size + kPage - 1) / kPage * kPage;
    auto *bytes = static_cast<volatile unsigned char *>(buffer.data());
    for (size_t i = 0; i < pages; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (size_t i = 0; i < pages; ++i) bytes[i] = 0x5A;
}

INSTANTIATE_TEST_SUITE_P(Sizes, PageBufferSizeTest,
                         ::testing::Values(1, 3, kPage - 1, kPage, kPage + 1, 65536, 3 * kPage + 7,
                                           (size_t{1} << 22) + 1));

TEST(PageBufferTest, SizesThatCannotBeHadGiveAnEmptyBuffer) {
    // The last size is the smallest that wraps when rounded up: adding kPage - 1 to it gives
    // exactly 0.
    for (size_t size : {size_t{0}, SIZE_MAX, SIZE_MAX - kPage + 2}) {
        PageBuffer buffer = PageBuffer::allocate(size);
        EXPECT_FALSE(buffer) << size;
        EXPECT_EQ(buffer.data(), nullptr);
        EXPECT_EQ(buffer.size(), 0u);
    }
    EXPECT_FALSE(PageBuffer());
}

TEST(PageBufferTest, MovingHandsTheMemoryOverAndAssignmentFreesTheOld) {
    PageBuffer first = PageBuffer::allocate(100);
    ASSERT_TRUE(first);
    void *memory = first.data();
    static_cast<char *>(memory)[99] = 'q';

    PageBuffer second(std::move(first));
    EXPECT_FALSE(first);
    EXPECT_EQ(first.size(), 0u);
    EXPECT_EQ(second.data(), memory);
    EXPECT_EQ(second.size(), 100u);
    EXPECT_EQ(static_cast<char *>(second.data())[99], 'q');

    PageBuffer third = PageBuffer::allocate(2 * kPage);
    ASSERT_TRUE(third);
    void *old = third.data();
    third = std::move(second);
    EXPECT_FALSE(mapped(old)) << "the assigned-over buffer was not freed";
    EXPECT_EQ(third.data(), memory);
    EXPECT_FALSE(second);

    // Moving onto itself must not free the memory before taking it over.
    third = std::move(third);
    EXPECT_EQ(third.data(), memory);
}

TEST(PageBufferTest, ReleaseFreesOnceAndLeavesItEmpty) {
    PageBuffer buffer = PageBuffer::allocate(3 * kPage + 1);
    ASSERT_TRUE(buffer);
    void *memory = buffer.data();
    buffer.release();
    EXPECT_FALSE(buffer);
    EXPECT_EQ(buffer.size(), 0u);
    EXPECT_FALSE(mapped(memory));
    // The odd byte in the size needs a fourth page, which starts at 3 * kPage; an unmap of the
    // size rounded down would leave it behind.
    EXPECT_FALSE(mapped(static_cast<char *>(memory) + 3 * kPage)) << "the last page stayed";
    buffer.release();
}

// Discarding gives back exactly the whole pages of the range: the bytes around it stay.
TEST(PageBufferTest, DiscardGivesBackTheWholePagesOfTheRangeOnly) {
    const size_t size = 4 * kPage + 100;
    struct Case {
        const char *what;
        size_t offset, length;
        size_t firstZero, endZero; // the bytes that read as zeros afterwards
    };
    // Part pages at both ends: bytes 10 to 2 * kPage + 10 fully cover just the second page. The
    // buffer's own short last page counts as whole once the range reaches the end. Equal bounds
    // mean nothing is zeroed.
    const Case cases[] = {
        {"whole pages", kPage, 2 * kPage, kPage, 3 * kPage},
        {"part pages at both ends", 10, 2 * kPage, kPage, 2 * kPage},
        {"less than a page", kPage + 1, kPage - 2, 0, 0},
        {"to the end, last page part", 3 * kPage, kPage + 100, 3 * kPage, size},
        {"past the end", 2 * kPage, 10 * kPage, 2 * kPage, size},
        {"out of the buffer", size, kPage, 0, 0},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        PageBuffer buffer = PageBuffer::allocate(size);
        ASSERT_TRUE(buffer);
        auto *bytes = static_cast<unsigned char *>(buffer.data());
        for (size_t i = 0; i < size; ++i) bytes[i] = 0x5A;
        buffer.discard(c.offset, c.length);
        size_t wrong = 0;
        // Counts mismatches instead of asserting per byte, so a failure gives one total.
        for (size_t i = 0; i < size; ++i) wrong += bytes[i] != (i >= c.firstZero && i < c.endZero ? 0 : 0x5A);
        EXPECT_EQ(wrong, 0u);
    }
    PageBuffer().discard(0, kPage); // an empty buffer has nothing to give back
}

} // namespace
