/*
 * Checks that the buffer hands out zeroed, page-aligned memory and gives it back exactly when it
 * should. Each test allocates, looks at the pointer and size, and then touches the bytes or asks
 * the kernel whether the address is still mapped. Freed memory is never read, since that would
 * crash the test. The size tests run once per parameter, and the others cover refusal, moving and
 * releasing.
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

// Asks the kernel about one page without touching it: mincore fails with ENOMEM for an unmapped
// address. Another failure counts as mapped, so only a real unmapping gives false. The address
// must be page-aligned.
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
    // Rounds up to whole pages: with 4096-byte pages, size 4097 gives 8192 and size 3 gives 4096.
    const size_t pages = (size + kPage - 1) / kPage * kPage;
    // Volatile keeps the compiler from dropping the writes below, whose values are never read
    // back.
    auto *bytes = static_cast<volatile unsigned char *>(buffer.data());
    for (size_t i = 0; i < pages; ++i) ASSERT_EQ(bytes[i], 0) << i;
    for (size_t i = 0; i < pages; ++i) bytes[i] = 0x5A;
}

INSTANTIATE_TEST_SUITE_P(Sizes, PageBufferSizeTest,
                         ::testing::Values(1, 3, kPage - 1, kPage, kPage + 1, 65536, 3 * kPage + 7,
                                           (size_t{1} << 22) + 1));

TEST(PageBufferTest, SizesThatCannotBeHadGiveAnEmptyBuffer) {
    // The last size is the smallest whose rounding up to whole pages wraps: adding kPage - 1 gives
    // SIZE_MAX + 1, which is 0. An unchecked sum would ask for no memory while reporting a huge
    // size.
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
    // Ask at once, before another mapping can land on the freed address.
    EXPECT_FALSE(mapped(old)) << "the assigned-over buffer was not freed";
    EXPECT_EQ(third.data(), memory);
    EXPECT_FALSE(second);

    // A self-move must not free the memory it is about to keep.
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
    // 3 * kPage + 1 bytes take four pages, the last starting at offset 3 * kPage. Unmapping by a
    // size rounded down would leave it.
    EXPECT_FALSE(mapped(static_cast<char *>(memory) + 3 * kPage)) << "the last page stayed";
    buffer.release();
}

} // namespace
