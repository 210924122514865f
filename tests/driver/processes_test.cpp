// The service mutex and shared area across threads and real processes.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <thread>
#include <vector>

#include "fake_base_module.h"
#include "larvon_loader.h"
#include "shared_area.h"
#include "unique_fd.h"

namespace {

using namespace std::chrono_literals;

// Runs driver commands from threads and forked children, and judges the locking by what the
// base-module callback sees while a command is inside it. Module wraps one loaded driver instance,
// and its callback context is either a FakeBaseModule, whose hook can block or re-enter, or a
// CountingBase, which measures overlap. Children report through exit statuses, pipes or a shared
// mapping, since their other memory is a private copy. Where timing matters, a byte or an atomic
// flag shows that a callback was entered before the test goes on. Each base must outlive the
// modules built on it, so it is declared first.
constexpr size_t REG_AREA_SIZE = sizeof(RegSharedContent) + 9 * sizeof(int32_t);
// Both codes are negative, so neither can equal an exit status (0 to 255) or 128 plus a signal
// number.
constexpr int CHILD_TIMED_OUT = -1;
constexpr int CHILD_NOT_STARTED = -2;

// A forked child running `body`. It is killed and reaped when it goes, so a failed assertion
// leaves no process behind; a fork that failed never passes for a child that succeeded.
class ChildProcess {
public:
    // The child leaves through _exit inside this initialiser, so it never returns into the test
    // runner and runs no destructors of the parent's objects.
    explicit ChildProcess(const std::function<int()> &body) : pid_(fork()) {
        if (pid_ == 0) _exit(body());
    }
    ~ChildProcess() { kill(); }
    ChildProcess(const ChildProcess &) = delete;
    ChildProcess &operator=(const ChildProcess &) = delete;

    bool started() const { return pid_ > 0; }
    void kill() {
        // Also keeps special pids from ::kill: 0 would signal the whole process group and -1 every
        // process it may reach.
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        // Blocks until the child is really gone, so callers may rely on its mappings and locks
        // having been given up.
        waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
    // Its exit status, CHILD_TIMED_OUT after killing it, or CHILD_NOT_STARTED.
    int wait(std::chrono::milliseconds timeout = 10s) {
        // A second wait also ends here, because the first one clears pid_.
        if (pid_ <= 0) return CHILD_NOT_STARTED;
        auto deadline = std::chrono::steady_clock::now() + timeout;
        int status = 0;
        pid_t reaped;
        // With WNOHANG, 0 means still running, the pid means reaped and -1 means an error.
        while ((reaped = waitpid(pid_, &status, WNOHANG)) == 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                kill();
                return CHILD_TIMED_OUT;
            }
            std::this_thread::sleep_for(1ms);
        }
        if (reaped != pid_) return CHILD_NOT_STARTED;
        // A reaped pid can be reused by the system, so the destructor must not signal it.
        pid_ = -1;
        // An exit with 3 gives 3; death by SIGKILL (9) gives 137.
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }

private:
    pid_t pid_;
};

int runInChild(const std::function<int()> &body, std::chrono::milliseconds timeout = 10s) {
    // The temporary lives until wait returns, so its destructor finds nothing left to kill unless
    // waitpid failed.
    return ChildProcess(body).wait(timeout);
}

// Both ends of a pipe, closed when they go.
struct Pipe {
    kernel::UniqueFd readEnd, writeEnd;
    bool open() {
        int fds[2];
        if (pipe(fds) != 0) return false;
        readEnd.reset(fds[0]);
        writeEnd.reset(fds[1]);
        return true;
    }
};

// The parent keeps its own write end open, so a child that dies early causes no hang-up on the
// pipe; the timeout is what ends the wait.
bool waitReadable(int fd, std::chrono::milliseconds timeout) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(timeout.count())) == 1;
}

// A module of the loaded driver, initialised with `base`, numbered as service 0.
class Module {
public:
    // Aborts on failure, since a constructor cannot use the fatal ASSERT macros and a
    // half-initialised module would make later results meaningless.
    Module(void *context, BaseModuleCallback callback, const char *serviceName = "REG0") {
        const LarvonLibrary &lib = LarvonLibrary::get();
        if (lib.initData(&module_, 0, 0, 0) != STATUS_SUCCESS) std::abort();
        SideInitRecord init{context, callback, "test"};
        // Zeroed first, so the name copied without its terminator still ends in a zero; it has to
        // be shorter than the field.
        SideServiceEntry service{};
        std::memcpy(service.name, serviceName, std::strlen(serviceName));
        service.index = 0;
        SideServiceListRecord list{1, 0, &service};
        // The order matters: the service list is sent only once the init command has succeeded.
        if (lib.entry(module_, 0, SIDE_CMD_INIT, &init) != STATUS_SUCCESS ||
            lib.entry(module_, 0, SIDE_CMD_SET_SERVICE_LIST, &list) != STATUS_SUCCESS)
            std::abort();
    }
    explicit Module(FakeBaseModule &base, const char *serviceName = "REG0")
        : Module(&base, &FakeBaseModule::callback, serviceName) {}
    ~Module() { close(); }
    Module(const Module &) = delete;
    Module &operator=(const Module &) = delete;

    Status send(uint32_t code, void *parameters) {
        SideServiceCommandRecord record{sideCommandWord(0, 1), 0, code, parameters};
        return LarvonLibrary::get().entry(module_, 0, SIDE_CMD_SERVICE_COMMAND, &record);
    }
    // Returns only the status; the value read is dropped with the local record.
    Status readIndirect(uint32_t tetrad) {
        RegValueRecord record{tetrad, 0x200, 0};
        return send(REG_CMD_READ_INDIRECT, &record);
    }
    uint32_t available() {
        AvailabilityRecord record{};
        // A failed command gives a value that differs from both answers the tests expect, 0 and 1.
        if (send(SRV_CMD_GET_AVAILABILITY, &record) != STATUS_SUCCESS) return 0xFFFFFFFF;
        return record.available;
    }
    // Clearing the handle makes a second close, or the destructor after a close, do nothing.
    void close() {
        if (module_) LarvonLibrary::get().entry(module_, 0, SIDE_CMD_CLEANUP, nullptr);
        module_ = nullptr;
    }

private:
    void *module_ = nullptr;
};

class ProcessesTest : public ::testing::Test {
protected:
    ObjectNames objectNames_;
    void SetUp() override {
        const auto *info = ::testing::UnitTest::GetInstance()->current_test_info();
        isolateObjectNames(objectNames_, std::string("proc_") + info->name());
        (void)LarvonLibrary::get();
    }
    static uint8_t mainFound(const char *areaName) {
        auto area = kernel::SharedArea::open(areaName, REG_AREA_SIZE);
        // 0xFF marks an area that could not be opened, apart from the flag values 0 and 1.
        return area ? static_cast<const RegSharedContent *>(area->data())->mainFound : 0xFF;
    }
};

TEST_F(ProcessesTest, HolderKilledInsideACommandDoesNotBlockTheNext) {
    Pipe ready;
    ASSERT_TRUE(ready.open());
    ChildProcess holder([&] {
        FakeBaseModule base(7);
        base.onCall = [&](BaseRegRecord *) {
            (void)!write(ready.writeEnd.get(), "x", 1);
            for (;;) pause(); // holds the service mutex until killed
        };
        Module module(base);
        module.readIndirect(0);
        return 1;
    });
    ASSERT_TRUE(holder.started());
    // The byte is written from within the callback, so the kill below lands while the command is
    // in progress.
    ASSERT_TRUE(waitReadable(ready.readEnd.get(), 10s)) << "the holder never reached the base module";
    holder.kill();

    // Run in a child so that a mutex still held shows up as CHILD_TIMED_OUT after 10 seconds
    // instead of hanging the test.
    EXPECT_EQ(runInChild([] {
                  FakeBaseModule base(7);
                  Module module(base);
                  return module.readIndirect(0) == STATUS_SUCCESS && base.calls.size() == 1 ? 0 : 1;
              }),
              0);
    FakeBaseModule base(7);
    Module module(base);
    EXPECT_EQ(module.readIndirect(0), STATUS_SUCCESS);
}

TEST_F(ProcessesTest, AreaKeepsTheFirstContentUntilEveryHolderIsGone) {
    FakeBaseModule base(9);
    base.registers[{0, REG_INDIRECT_TYPE_ID}] = TETRAD_TYPE_MAIN;
    auto first = std::make_unique<Module>(base);
    ASSERT_EQ(first->available(), 1u);

    // A second process opens the area, sees the flag, and dies holding the area.
    Pipe ready;
    ASSERT_TRUE(ready.open());
    ChildProcess second([&] {
        FakeBaseModule noMain(9);
        Module module(noMain);
        // The left side runs first: this search finds no MAIN, and only then is the flag checked,
        // so the 1 must have survived a query that answered 0.
        char verdict = module.available() == 0 && mainFound("fm_REG0_9") == 1 ? 'y' : 'n';
        (void)!write(ready.writeEnd.get(), &verdict, 1);
        for (;;) pause();
        return 1;
    });
    ASSERT_TRUE(second.started());
    char verdict = 0;
    ASSERT_TRUE(waitReadable(ready.readEnd.get(), 10s));
    ASSERT_EQ(read(ready.readEnd.get(), &verdict, 1), 1);
    EXPECT_EQ(verdict, 'y') << "the second process did not keep the creator's content";
    // SIGKILL runs no destructors, so the second holder vanishes without closing its module.
    second.kill();

    EXPECT_EQ(mainFound("fm_REG0_9"), 1u); // the first holder still has it
    // The last holder goes here; the flag was still 1 just before.
    first.reset();

    FakeBaseModule later(9);
    Module fresh(later);
    auto area = kernel::SharedArea::open("fm_REG0_9", REG_AREA_SIZE);
    ASSERT_NE(area, nullptr);
    // The module above has already created the area, so this open only joins it.
    EXPECT_FALSE(area->created());
    const auto *bytes = static_cast<const unsigned char *>(area->data());
    EXPECT_EQ(bytes[0], 0u) << "the next creator must start afresh";
    int32_t lastTail;
    // Reads the last of the nine int32 values after the header, which shows that the initial fill
    // reaches the very end of the area.
    std::memcpy(&lastTail, bytes + REG_AREA_SIZE - 4, 4);
    EXPECT_EQ(lastTail, -1);
}

// Counts base-module calls in flight across every process that maps it.
struct InFlightProbe {
    std::atomic<int> inFlight;
    std::atomic<int> maxInFlight;
    std::atomic<int> total;
};

struct CountingBase {
    // Padding that puts boardNumber at the offset the constant names, so this struct can stand as
    // the callback context.
    unsigned char header[BASE_MODULE_BOARD_NUMBER_OFFSET] = {};
    uint32_t boardNumber;
    InFlightProbe *probe;

    static uint32_t callback(void *context, uint32_t, uint32_t, void *) {
        InFlightProbe *probe = static_cast<CountingBase *>(context)->probe;
        int now = ++probe->inFlight;
        // A failed exchange reloads seen, so the loop ends once the stored maximum is at least
        // now. Two overlapping calls count 1 and 2, and the maximum ends at 2 whichever of them
        // stores first.
        int seen = probe->maxInFlight.load();
        while (now > seen && !probe->maxInFlight.compare_exchange_weak(seen, now)) {}
        // Stay inside long enough for an unserialised caller to be caught.
        auto until = std::chrono::steady_clock::now() + 20us;
        while (std::chrono::steady_clock::now() < until) std::this_thread::yield();
        // Leaves the count before returning, so a properly serialised next call starts again from
        // 0 and sees 1.
        --probe->inFlight;
        ++probe->total;
        return STATUS_SUCCESS;
    }
};

constexpr int THREADS = 4;
constexpr int COMMANDS_PER_THREAD = 200;

// Two modules of one board and service name, sent to from several threads.
void sendFromThreads(InFlightProbe *probe) {
    CountingBase base{{}, 11, probe};
    Module one(&base, &CountingBase::callback);
    Module two(&base, &CountingBase::callback);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            // Neighbouring threads start on different modules: at i = 0 thread 0 uses two and
            // thread 1 uses one, then each alternates.
            for (int i = 0; i < COMMANDS_PER_THREAD; ++i) ((i + t) % 2 ? one : two).readIndirect(0);
        });
    // The threads use locals of this function by reference, so they must end before it returns.
    for (auto &thread : threads) thread.join();
}

TEST_F(ProcessesTest, OneServiceNeverHasTwoBaseModuleCallsInFlight) {
    auto probeArea = kernel::SharedArea::open("inflight_probe", sizeof(InFlightProbe));
    ASSERT_NE(probeArea, nullptr);
    // Constructed once, before the fork; the child inherits the mapping and must not reset the
    // counters.
    auto *probe = new (probeArea->data()) InFlightProbe{};

    // A fork copies only the calling thread, so a lock held by another thread would stay locked in
    // the child for good.
    ChildProcess other([probe] { // before any thread of this process exists
        sendFromThreads(probe);
        return 0;
    });
    ASSERT_TRUE(other.started());
    sendFromThreads(probe);
    ASSERT_EQ(other.wait(50s), 0);
    EXPECT_EQ(probe->maxInFlight.load(), 1);
    // Read after the child has exited, so both halves are complete: 2 * 4 * 200 = 1600. A command
    // that never reached the callback would leave it short.
    EXPECT_EQ(probe->total.load(), 2 * THREADS * COMMANDS_PER_THREAD);
}

TEST_F(ProcessesTest, DifferentBoardsDoNotWaitForEachOther) {
    std::atomic<bool> firstInside{false}, secondDone{false}, sawSecond{false};
    FakeBaseModule boardOne(1), boardTwo(2);
    boardOne.onCall = [&](BaseRegRecord *) {
        firstInside = true;
        auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!secondDone && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
        // Saved at this moment because secondDone turns true in the end even if board 2 had to
        // wait for this call to time out.
        sawSecond = secondDone.load();
    };
    boardTwo.onCall = [&](BaseRegRecord *) { secondDone = true; };
    Module one(boardOne), two(boardTwo);

    std::thread first([&] { one.readIndirect(0); });
    while (!firstInside) std::this_thread::sleep_for(1ms);
    EXPECT_EQ(two.readIndirect(0), STATUS_SUCCESS);
    first.join();
    EXPECT_TRUE(sawSecond) << "board 2 waited for board 1's command";
}

TEST_F(ProcessesTest, CallbackMayReenterItsOwnService) {
    EXPECT_EQ(runInChild([] {
                  FakeBaseModule base(3);
                  Module module(base);
                  // Starts as a non-success value, so a callback that never re-enters fails the
                  // check.
                  Status inner = 0xFFFFFFFF;
                  bool reentered = false;
                  base.onCall = [&](BaseRegRecord *) {
                      if (reentered) return;
                      // Set before the inner command, whose own callback would otherwise recurse
                      // without end.
                      reentered = true;
                      inner = module.readIndirect(1);
                  };
                  Status outer = module.readIndirect(0);
                  return outer == STATUS_SUCCESS && inner == STATUS_SUCCESS && base.calls.size() == 2 ? 0 : 1;
              }),
              0);
}

} // namespace
