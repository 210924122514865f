// Module creation when memory runs out. This executable replaces the global allocation
// functions, which the loaded driver's allocations resolve to, and the shell's print.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "fake_base_module.h"
#include "larvon_loader.h"
#include "shared_area.h"

namespace {

std::atomic<bool> armed{false};
std::atomic<long> allocationsSeen{0};
std::atomic<long> failAt{0}; // 1-based allocation number that fails while armed
std::atomic<long> liveBlocks{0};

void *allocate(size_t size, bool nothrow) {
    if (armed.load() && ++allocationsSeen == failAt.load()) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    void *block = std::malloc(size ? size : 1);
    if (!block) {
        if (nothrow) return nullptr;
        throw std::bad_alloc();
    }
    ++liveBlocks;
    return block;
}

void release(void *block) {
    if (!block) return;
    --liveBlocks;
    std::free(block);
}

struct PrintedLine {
    int count = 0;
    uint32_t level = 0;
    char source[32] = {};
    char message[128] = {};
} printed;

} // namespace

void *operator new(size_t size) { return allocate(size, false); }
void *operator new[](size_t size) { return allocate(size, false); }
void *operator new(size_t size, const std::nothrow_t &) noexcept { return allocate(size, true); }
void *operator new[](size_t size, const std::nothrow_t &) noexcept { return allocate(size, true); }
void operator delete(void *block) noexcept { release(block); }
void operator delete[](void *block) noexcept { release(block); }
void operator delete(void *block, size_t) noexcept { release(block); }
void operator delete[](void *block, size_t) noexcept { release(block); }
void operator delete(void *block, const std::nothrow_t &) noexcept { release(block); }
void operator delete[](void *block, const std::nothrow_t &) noexcept { release(block); }

// Takes the place of the shell's print for the loaded driver; allocates nothing.
extern "C" __attribute__((visibility("default"))) uint32_t ZAMI_print(uint32_t level, const char *source,
                                                                      const char *message) {
    ++printed.count;
    printed.level = level;
    std::strncpy(printed.source, source ? source : "", sizeof printed.source - 1);
    std::strncpy(printed.message, message ? message : "", sizeof printed.message - 1);
    return STATUS_SUCCESS;
}

namespace {

struct Creation {
    const char *name;
    SIDE_initDataFn LarvonLibrary::*create;
    const char *message;
};

void PrintTo(const Creation &c, std::ostream *out) { *out << c.name; }

class OutOfMemoryTest : public ::testing::TestWithParam<Creation> {
protected:
    ObjectNames objectNames_;
    void SetUp() override {
        isolateObjectNames(objectNames_, std::string("oom_") + GetParam().name);
        (void)LarvonLibrary::get();
    }
    // Runs `step` with the n-th allocation failing; the count of allocations it made.
    template <typename Step>
    long withFailingAllocation(long n, Step step) {
        allocationsSeen = 0;
        failAt = n;
        armed = true;
        step();
        armed = false;
        return allocationsSeen.load();
    }
};

// Every allocation that creation makes is failed in turn: each must end in the one
// status and message, leave moduleOut alone and give back everything it took.
TEST_P(OutOfMemoryTest, EveryFailedAllocationIsReportedAndUndone) {
    const LarvonLibrary &lib = LarvonLibrary::get();
    auto create = lib.*(GetParam().create);
    long failures = 0;
    for (long n = 1;; ++n) {
        void *const sentinel = reinterpret_cast<void *>(uintptr_t{0x5EED});
        void *module = sentinel;
        printed = {};
        const long liveBefore = liveBlocks.load();
        Status status = STATUS_SUCCESS;
        long made = withFailingAllocation(n, [&] {
            try {
                status = create(&module, 0, 0, 0);
            } catch (...) {
                ADD_FAILURE() << "an exception left the export at allocation " << n;
            }
        });
        if (made < n) { // nothing failed: creation is through with fewer allocations
            ASSERT_EQ(status, STATUS_SUCCESS);
            ASSERT_NE(module, sentinel);
            EXPECT_EQ(lib.entry(module, 0, SIDE_CMD_CLEANUP, nullptr), STATUS_SUCCESS);
            EXPECT_EQ(liveBlocks.load(), liveBefore);
            break;
        }
        ++failures;
        EXPECT_EQ(status, STATUS_NO_MEMORY) << "allocation " << n;
        EXPECT_EQ(module, sentinel) << "allocation " << n;
        EXPECT_EQ(liveBlocks.load(), liveBefore) << "allocation " << n;
        EXPECT_EQ(printed.count, 1) << "allocation " << n;
        EXPECT_EQ(printed.level, 3u);
        EXPECT_STREQ(printed.source, "ADMINI");
        EXPECT_STREQ(printed.message, GetParam().message);
    }
    EXPECT_GE(failures, 2); // the module and its register service at least
}

// Kernel objects that cannot be had for want of memory leave the service running
// unserialised; numbering reports nothing and nothing leaks.
TEST_P(OutOfMemoryTest, NumberingWithoutMemoryStillServes) {
    const LarvonLibrary &lib = LarvonLibrary::get();
    for (long n = 1;; ++n) {
        const long liveBefore = liveBlocks.load();
        long made = 0;
        {
            void *module = nullptr;
            ASSERT_EQ((lib.*(GetParam().create))(&module, 0, 0, 0), STATUS_SUCCESS);
            FakeBaseModule base(n);
            SideInitRecord init = base.initRecord();
            ASSERT_EQ(lib.entry(module, 0, SIDE_CMD_INIT, &init), STATUS_SUCCESS);
            SideServiceEntry service{"REG0", 0, 0};
            SideServiceListRecord list{1, 0, &service};
            Status status = STATUS_SUCCESS;
            made = withFailingAllocation(n, [&] { status = lib.entry(module, 0, SIDE_CMD_SET_SERVICE_LIST, &list); });
            EXPECT_EQ(status, STATUS_SUCCESS) << "allocation " << n;
            RegValueRecord value{0, 0, 0};
            SideServiceCommandRecord command{sideCommandWord(0, 1), 0, REG_CMD_READ_DIRECT, &value};
            EXPECT_EQ(lib.entry(module, 0, SIDE_CMD_SERVICE_COMMAND, &command), STATUS_SUCCESS) << "allocation " << n;
            EXPECT_EQ(base.calls.size(), 1u);
            EXPECT_EQ(lib.entry(module, 0, SIDE_CMD_CLEANUP, nullptr), STATUS_SUCCESS);
        }
        EXPECT_EQ(liveBlocks.load(), liveBefore) << "allocation " << n;
        if (made < n) break;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Exports, OutOfMemoryTest,
    ::testing::Values(Creation{"initData", &LarvonLibrary::initData, "<SIDE_initData> No enough memory"},
                      Creation{"initAuto", &LarvonLibrary::initAuto, "<SIDE_initAuto> No enough memory"}),
    [](const auto &info) { return std::string(info.param.name); });

} // namespace
