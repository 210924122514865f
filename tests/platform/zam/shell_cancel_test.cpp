// Driver calls still running while their handle goes: a thread cancelled inside one ends and
// lets its handle go; a call still in the driver keeps its module until it returns.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "cancellable_driver.h"
#include "zam.h"
#include "zam_test_support.h"

namespace {

struct Call {
    ZAM_Handle service;
    uint32_t code;
    Status status;
};

void *callThroughTheShell(void *argument) {
    auto *call = static_cast<Call *>(argument);
    call->status = ZAM_ctrl(call->service, 0, call->code, nullptr);
    return nullptr;
}

// The test driver as the shell loaded it: from the driver folder beside libzam.so.
class LoadedDriver {
public:
    LoadedDriver() {
        Dl_info info{};
        if (dladdr(reinterpret_cast<void *>(&ZAM_init), &info) && info.dli_fname) {
            std::string path =
                (std::filesystem::path(info.dli_fname).parent_path() / "zam-drivers" / "libzamtest_cancellable.so")
                    .string();
            handle_ = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        }
        if (handle_) {
            waiting = reinterpret_cast<CancellableDriverCountFn>(dlsym(handle_, "cancellableDriverWaiting"));
            cleanups = reinterpret_cast<CancellableDriverCountFn>(dlsym(handle_, "cancellableDriverCleanups"));
            go = reinterpret_cast<CancellableDriverCountFn>(dlsym(handle_, "cancellableDriverGo"));
        }
    }
    ~LoadedDriver() {
        if (handle_) dlclose(handle_);
    }
    explicit operator bool() const { return waiting && cleanups && go; }
    // Waits until a call is inside the driver's waiting command.
    bool callInside() const {
        for (int i = 0; i < 20000 && waiting() == 0; ++i) usleep(1000);
        return waiting() == 1;
    }
    CancellableDriverCountFn waiting = nullptr, cleanups = nullptr, go = nullptr;

private:
    void *handle_ = nullptr;
};

class ShellCancelTest : public ::testing::Test {
protected:
    void TearDown() override { ignoreStatus(ZAM_cleanup()); } // tear-down only

    // Init on a board served by the test driver; its "WAIT" service captured.
    ZAM_Handle captureWait() {
        folder_.write("zam.ini", "[board.w]\nname = Waiting\ndrivers = zamtest_cancellable\n");
        uint32_t count = 0;
        EXPECT_EQ(ZAM_init("zam.ini", &count), STATUS_SUCCESS);
        board_ = ZAM_open(0, 1, 0);
        uint32_t mode = ZAM_MODE_FULL;
        return ZAM_capture(board_, 0, &mode, "WAIT", 0);
    }

    zamtest::ScratchFolder folder_;
    ZAM_Handle board_ = 0;
};

TEST_F(ShellCancelTest, AThreadCancelledInADriverCallEndsAndTheProcessGoesOn) {
    ZAM_Handle service = captureWait();
    ASSERT_NE(service, 0u);
    LoadedDriver driver;
    ASSERT_TRUE(driver);

    Call call{service, CANCELLABLE_CMD_WAIT_FOREVER, 0x12345678};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, callThroughTheShell, &call), 0);
    ASSERT_TRUE(driver.callInside()) << "the cancel must find the thread inside the driver, not before it";
    ASSERT_EQ(pthread_cancel(thread), 0);
    void *result = nullptr;
    ASSERT_EQ(pthread_join(thread, &result), 0);
    EXPECT_EQ(result, PTHREAD_CANCELED);
    EXPECT_EQ(call.status, 0x12345678u) << "the cancelled call answers nothing";

    // The shell goes on: the handle still works, and once it and the board are gone the
    // module is cleaned up, so the cancelled call let go of its hold on the way out.
    Call answer{service, CANCELLABLE_CMD_ANSWER, 0x12345678};
    callThroughTheShell(&answer);
    EXPECT_EQ(answer.status, STATUS_SUCCESS);
    EXPECT_EQ(ZAM_release(service, 0), STATUS_SUCCESS);
    EXPECT_EQ(ZAM_close(board_), STATUS_SUCCESS);
    EXPECT_EQ(driver.cleanups(), 0);
    EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(driver.cleanups(), 1);
}

TEST_F(ShellCancelTest, ACallStillInTheDriverKeepsItsModuleThroughCleanup) {
    ZAM_Handle service = captureWait();
    ASSERT_NE(service, 0u);
    LoadedDriver driver;
    ASSERT_TRUE(driver);
    Call call{service, CANCELLABLE_CMD_WAIT_FOR_GO, 0x12345678};
    pthread_t thread;
    ASSERT_EQ(pthread_create(&thread, nullptr, callThroughTheShell, &call), 0);
    ASSERT_TRUE(driver.callInside());

    EXPECT_EQ(ZAM_cleanup(), STATUS_SUCCESS);
    EXPECT_EQ(driver.cleanups(), 0) << "the module was cleaned up under a call still running in it";
    Call late{service, CANCELLABLE_CMD_ANSWER, 0x12345678};
    callThroughTheShell(&late);
    EXPECT_EQ(late.status, STATUS_INVALID_HANDLE) << "the handle itself is gone";

    driver.go();
    ASSERT_EQ(pthread_join(thread, nullptr), 0);
    EXPECT_EQ(call.status, STATUS_SUCCESS);
    EXPECT_EQ(driver.cleanups(), 1) << "the last call out cleans the module up";
}

} // namespace
