/*
 * Exercises named shared memory through its whole life: who creates and fills it, who joins, and
 * what remains after a close, a crash or a removal. Tests open the same name several times, in
 * this process or in a child, and use created(), the initialiser's effects and the bytes to tell a
 * joined object from a fresh one. Children report through their exit code and keep step with the
 * parent over a channel. Both lifetimes are covered: areas that vanish with their last holder and
 * areas that stay until removed.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include "kernel_test_support.h"
#include "named_mutex.h"
#include "object_name.h"
#include "shared_area.h"

namespace {

using kernel::SharedArea;
using kernel_test::ChildProcess;
using Lifetime = kernel::SharedArea::Lifetime;

// One content word and nine tail words of four bytes each, 40 in total, which matches the layout
// of Words.
constexpr size_t kSize = 4 + 36;
constexpr uint32_t kInitial = 0x11223344;

// The layout the tests lay over the mapping. The tail reaches the last byte of kSize, so checking
// tail[8] shows that the end of the area survived too.
struct Words {
    uint32_t content;
    int32_t tail[9];
};

// Fills the area the way a service's first creator does: its content, then nine -1 words.
void fillAsCreator(void *data, size_t) {
    auto *words = static_cast<Words *>(data);
    words->content = kInitial;
    for (auto &w : words->tail) w = -1;
}

// The reference points into the mapping, so it must not be used after the area is reset.
Words &words(const SharedArea &area) { return *static_cast<Words *>(area.data()); }

// True only for the untouched pattern of fillAsCreator. One changed word, or a tail still at zero,
// makes it false.
bool freshlyInitialised(const SharedArea &area) {
    const Words &w = words(area);
    for (auto t : w.tail)
        if (t != -1) return false;
    return w.content == kInitial;
}

// Goes byte by byte over size(), so an odd end such as the 5 bytes after three pages is checked as
// well.
bool allZero(const SharedArea &area) {
    const auto *bytes = static_cast<const unsigned char *>(area.data());
    for (size_t i = 0; i < area.size(); ++i)
        if (bytes[i]) return false;
    return true;
}

class SharedAreaTest : public kernel_test::KernelObjectTest {};

TEST_F(SharedAreaTest, CreatorFillsOpenerKeepsAndSharesTheBytes) {
    auto first = SharedArea::open("fm_REG0_5", kSize, fillAsCreator);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created());
    EXPECT_TRUE(freshlyInitialised(*first));
    // Differs from kInitial, so a second initialisation would show in the content.
    words(*first).content = 7;

    bool initRan = false;
    auto second = SharedArea::open("fm_REG0_5", kSize, [&](void *, size_t) { initRan = true; });
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->created());
    EXPECT_FALSE(initRan);
    EXPECT_EQ(second->path(), first->path());
    // Two separate mappings: the values seen below pass through the shared object and not through
    // one common pointer.
    EXPECT_NE(second->data(), first->data());
    EXPECT_EQ(words(*second).content, 7u);
    words(*second).content = 8;
    EXPECT_EQ(words(*first).content, 8u);
}

TEST_F(SharedAreaTest, WithoutInitialiserTheCreatorGetsZeros) {
    // Not a multiple of the page size, to see that size() gives back what was asked and not a
    // rounded figure.
    auto area = SharedArea::open("fm_REG0_0", 3 * 4096 + 5);
    ASSERT_TRUE(area);
    EXPECT_TRUE(area->created());
    EXPECT_EQ(area->size(), 3u * 4096 + 5);
    EXPECT_TRUE(allZero(*area));
}

TEST_F(SharedAreaTest, SecondProcessKeepsTheFirstCreatorsContent) {
    auto area = SharedArea::open("fm_REG0_5", kSize, fillAsCreator);
    ASSERT_TRUE(area);
    words(*area).content = 42;

    ChildProcess child([](const ChildProcess::Channel &) {
        // Were this initialiser to run, 999 would replace the parent's 42 and the child would
        // return 3.
        auto mine =
            SharedArea::open("fm_REG0_5", kSize, [](void *data, size_t) { static_cast<Words *>(data)->content = 999; });
        // A failed expectation in the child would not reach the parent's test result, so each
        // fault has its own exit code.
        if (!mine) return 1;
        if (mine->created()) return 2;
        if (words(*mine).content != 42 || words(*mine).tail[8] != -1) return 3;
        words(*mine).content = 43;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    // The child's write is still there after it has exited, because the parent's hold kept the
    // object alive.
    EXPECT_EQ(words(*area).content, 43u);
}

TEST_F(SharedAreaTest, LastCloseRemovesItAndTheNextCreatorStartsAfresh) {
    auto first = SharedArea::open("fm_REG0_1", kSize, fillAsCreator);
    auto second = SharedArea::open("fm_REG0_1", kSize, fillAsCreator);
    ASSERT_TRUE(first && second);
    const std::string path = first->path();
    words(*first).content = 5;

    // Closing one of two holders must leave both the name and the other's bytes. Only the second
    // reset may remove the file.
    first.reset();
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "a holder remains";
    EXPECT_EQ(words(*second).content, 5u);
    second.reset();
    EXPECT_NE(::access(path.c_str(), F_OK), 0);

    auto again = SharedArea::open("fm_REG0_1", kSize, fillAsCreator);
    ASSERT_TRUE(again);
    // The 5 written before must be gone as well: the same name now stands for a new object.
    EXPECT_TRUE(again->created());
    EXPECT_TRUE(freshlyInitialised(*again));
}

// A holder killed outright cannot close: the name stays, and the next opener must see that
// nobody holds it any more and start afresh rather than inherit a dead process's state.
TEST_F(SharedAreaTest, AfterEveryHolderDiedTheNextCreatorStartsAfresh) {
    std::string path;
    {
        ChildProcess child([](const ChildProcess::Channel &channel) {
            auto area = SharedArea::open("fm_REG0_2", kSize, fillAsCreator);
            if (!area) return 1;
            words(*area).content = 666;
            words(*area).tail[0] = 666;
            // Sent after the writes, so once the parent has received it the stale values are
            // surely in place.
            channel.send();
            // Keeps the child alive and holding the area until the parent kills it, so no
            // destructor runs.
            channel.receive();
            return 0;
        });
        ASSERT_EQ(child.receive(), 'x');

        auto alongside = SharedArea::open("fm_REG0_2", kSize, fillAsCreator);
        ASSERT_TRUE(alongside);
        EXPECT_FALSE(alongside->created());
        path = alongside->path();
        // This close finds the child still holding the area, so it must not take itself for the
        // last one.
        alongside.reset();
        EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "the child still holds it";

        // The negative signal number shows that the child died by the kill and did not leave by
        // returning.
        EXPECT_EQ(child.kill(), -SIGKILL);
    }
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "a killed holder leaves the name behind";

    auto revived = SharedArea::open("fm_REG0_2", kSize, fillAsCreator);
    ASSERT_TRUE(revived);
    EXPECT_TRUE(revived->created());
    // Neither 666 may survive, in the content or in the tail.
    EXPECT_TRUE(freshlyInitialised(*revived));

    // The revived area is still held here, so this opener has to join it. Were it treated as stale
    // again, a live holder's bytes would be wiped.
    auto plain = SharedArea::open("fm_REG0_2", kSize);
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->created()) << "revived counts as created once only";
}

TEST_F(SharedAreaTest, StaleObjectIsRevivedWithoutAnInitialiserAsZeros) {
    {
        ChildProcess child([](const ChildProcess::Channel &channel) {
            auto area = SharedArea::open("fm_REG0_3", kSize, fillAsCreator);
            if (!area) return 1;
            channel.send();
            // Waits to be killed, which leaves an object with the creator's non-zero pattern
            // behind.
            channel.receive();
            return 0;
        });
        ASSERT_EQ(child.receive(), 'x');
        child.kill();
    }
    auto revived = SharedArea::open("fm_REG0_3", kSize);
    ASSERT_TRUE(revived);
    EXPECT_TRUE(revived->created());
    // The dead creator left kInitial and -1 words, so zeros here prove that the old bytes were
    // cleared and not merely kept.
    EXPECT_TRUE(allZero(*revived));
}

// The creator's initialiser runs under the creation lock: an opener that arrives meanwhile
// waits and then sees the whole content, never a half-filled area.
TEST_F(SharedAreaTest, OpenerWaitsUntilTheCreatorHasFilledIt) {
    // The child is forked before the area exists and waits on this pipe. That way its open can be
    // timed to fall inside the parent's initialiser.
    int go[2];
    ASSERT_EQ(::pipe(go), 0);
    ChildProcess child([&](const ChildProcess::Channel &channel) {
        char c;
        if (::read(go[0], &c, 1) != 1) return 10;
        // Tells the parent that the open comes next. The parent still has to check for the sleep,
        // since this message is sent before the open begins.
        channel.send();
        auto area = SharedArea::open("fm_REG0_4", kSize);
        if (!area) return 1;
        if (area->created()) return 2;
        return freshlyInitialised(*area) ? 0 : 3;
    });
    // The order inside matters: write half the content, let the child go, see it block, then fill
    // the rest. An opener that did not wait would find the tail without its -1 words and return 3.
    auto area = SharedArea::open("fm_REG0_4", kSize, [&](void *data, size_t size) {
        static_cast<Words *>(data)->content = kInitial;
        EXPECT_EQ(::write(go[1], "g", 1), 1);
        EXPECT_EQ(child.receive(), 'x');
        EXPECT_TRUE(kernel_test::processSleeps(child.pid()));
        fillAsCreator(data, size);
    });
    ASSERT_TRUE(area);
    EXPECT_EQ(child.wait(), 0);
    ::close(go[0]);
    ::close(go[1]);
}

TEST_F(SharedAreaTest, InitialiserThatThrowsLeavesNothingBehind) {
    // The lifetimes differ in what a close removes, so cleaning up after a failed start is checked
    // for both.
    for (const Lifetime lifetime : {Lifetime::WhileOpen, Lifetime::UntilRemoved}) {
        SCOPED_TRACE(static_cast<int>(lifetime));
        auto failed = SharedArea::open(
            "fm_REG0_6", kSize,
            [](void *data, size_t) {
                static_cast<Words *>(data)->content = 1;
                // Thrown after a write, so there is a half-filled object to clean up. The
                // exception does not leave open(), which gives an empty result.
                throw 1;
            },
            lifetime);
        EXPECT_FALSE(failed);
        EXPECT_EQ(objectsLeft(), std::vector<std::string>{});
        auto next = SharedArea::open("fm_REG0_6", kSize, fillAsCreator, lifetime);
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->created());
        EXPECT_TRUE(freshlyInitialised(*next));
        next.reset();
        // Needed for UntilRemoved, which the reset above leaves in place. For WhileOpen nothing is
        // left by now, so the result is not checked.
        SharedArea::remove("fm_REG0_6");
    }
}

TEST_F(SharedAreaTest, SizesThatCannotBeHadFail) {
    // No object of this name exists yet, so these two fail because of the size itself and not by
    // comparison with an existing one.
    EXPECT_FALSE(SharedArea::open("fm_REG0_7", 0));
    EXPECT_FALSE(SharedArea::open("fm_REG0_7", SIZE_MAX));

    auto existing = SharedArea::open("fm_REG0_7", kSize, fillAsCreator);
    ASSERT_TRUE(existing);
    EXPECT_FALSE(SharedArea::open("fm_REG0_7", kSize + 1)) << "larger than the object";
    // A held WhileOpen area may be opened at a smaller size, which gives a view of its first
    // bytes. Four bytes cover just the content word, so the tail must not be read through it.
    auto smaller = SharedArea::open("fm_REG0_7", 4);
    ASSERT_TRUE(smaller);
    EXPECT_EQ(smaller->size(), 4u);
    EXPECT_EQ(words(*smaller).content, kInitial);
}

// Created for the current user only, whatever umask the process runs under; and a umask
// that takes the owner's bits must not lock the owner out of its own object.
TEST_F(SharedAreaTest, ObjectsAreForTheCurrentUserOnly) {
    // 0 would let group and other bits through, 022 is a common setting, and 0777 strips every bit
    // from a newly created file.
    for (mode_t mask : {mode_t{0}, mode_t{022}, mode_t{0777}}) {
        SCOPED_TRACE(mask);
        // The umask belongs to the whole process, so it is put back before the first assertion can
        // leave the test.
        const mode_t previous = ::umask(mask);
        auto area = SharedArea::open("fm_REG0_8", kSize, fillAsCreator);
        ::umask(previous);
        ASSERT_TRUE(area);
        struct stat st {};
        ASSERT_EQ(::stat(area->path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The lock file shares the folder with the objects and must come out with the same mode.
        ASSERT_EQ(::stat(objectPath("lock").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

TEST_F(SharedAreaTest, ObjectOfAnotherUserIsRefused) {
    // Changing a file's owner takes root. Root can also open files whatever their mode, so the
    // refusal below has to come from a check of the owner.
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give an object to another user";
    const std::string path = objectPath(kernel::objectFileName("fm_REG0_9"));
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    // Size and mode are made to fit, which leaves the owner as the one reason to refuse.
    ASSERT_EQ(::ftruncate(fd, kSize), 0);
    ASSERT_EQ(::fchown(fd, 65534, 65534), 0);
    ::close(fd);
    EXPECT_FALSE(SharedArea::open("fm_REG0_9", kSize, fillAsCreator));
    // A successful unlink proves that the refused open did not remove the other user's file.
    EXPECT_EQ(::unlink(path.c_str()), 0) << "left as it was";
}

TEST_F(SharedAreaTest, PlantedLinkIsNotFollowed) {
    const std::string target = objectPath(kernel::objectFileName("target"));
    const std::string link = objectPath(kernel::objectFileName("fm_REG0_10"));
    // The link dangles on purpose: an open that followed it while creating would bring the target
    // into being, which is looked for below.
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    EXPECT_FALSE(SharedArea::open("fm_REG0_10", kSize, fillAsCreator));
    EXPECT_NE(::access(target.c_str(), F_OK), 0);
    EXPECT_EQ(::unlink(link.c_str()), 0);
}

// A forked child shares its parent's open file description, and with it the parent's
// hold: the child letting its copy go must not remove the parent's area.
TEST_F(SharedAreaTest, ForkedChildLettingGoLeavesTheParentsArea) {
    auto area = SharedArea::open("fm_REG0_11", kSize, fillAsCreator);
    ASSERT_TRUE(area);
    const std::string path = area->path();
    ChildProcess child([&](const ChildProcess::Channel &) {
        // Goes through the mapping inherited over the fork, so the parent sees 77 although the
        // child opened nothing itself.
        words(*area).content = 77;
        area.reset();
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);
    EXPECT_EQ(::access(path.c_str(), F_OK), 0);
    EXPECT_EQ(words(*area).content, 77u);

    // A new opener must still find the parent's hold. If the child's reset had dropped it, this
    // open would count the area as stale and create it afresh.
    auto opener = SharedArea::open("fm_REG0_11", kSize, fillAsCreator);
    ASSERT_TRUE(opener);
    EXPECT_FALSE(opener->created());
    EXPECT_EQ(words(*opener).content, 77u);
}

// An area that lasts until removed is a board's powered state: whoever closed it last,
// the next opener finds the bytes as they were left.
TEST_F(SharedAreaTest, PersistentAreaKeepsItsBytesAfterTheLastClose) {
    auto first = SharedArea::open("pa_1", kSize, fillAsCreator, Lifetime::UntilRemoved);
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->created());
    const std::string path = first->path();
    words(*first).content = 41;
    // From here until the child opens it, nobody holds the area. For a WhileOpen area this would
    // be the end.
    first.reset();
    EXPECT_EQ(::access(path.c_str(), F_OK), 0) << "closing never removes it";

    ChildProcess child([](const ChildProcess::Channel &) {
        bool initRan = false;
        auto again = SharedArea::open(
            "pa_1", kSize, [&](void *, size_t) { initRan = true; }, Lifetime::UntilRemoved);
        if (!again) return 1;
        // The initialiser must stay unused even though there is no other holder: for this
        // lifetime, no holder does not mean stale.
        if (again->created() || initRan) return 2;
        if (words(*again).content != 41 || words(*again).tail[8] != -1) return 3;
        words(*again).content = 42;
        return 0;
    });
    EXPECT_EQ(child.wait(), 0);

    auto last = SharedArea::open("pa_1", kSize, fillAsCreator, Lifetime::UntilRemoved);
    ASSERT_TRUE(last);
    EXPECT_FALSE(last->created());
    EXPECT_EQ(words(*last).content, 42u);

    // Removed while held: the holder keeps its bytes, the next opener starts afresh.
    EXPECT_TRUE(SharedArea::remove("pa_1"));
    // Removal takes away the name alone. The mapping held by `last` still reads 42 below, while
    // the next open makes a separate object.
    EXPECT_NE(::access(path.c_str(), F_OK), 0);
    EXPECT_FALSE(SharedArea::remove("pa_1")) << "nothing left to remove";
    EXPECT_EQ(words(*last).content, 42u);
    auto fresh = SharedArea::open("pa_1", kSize, fillAsCreator, Lifetime::UntilRemoved);
    ASSERT_TRUE(fresh);
    EXPECT_TRUE(fresh->created());
    EXPECT_TRUE(freshlyInitialised(*fresh));
    EXPECT_TRUE(SharedArea::remove("pa_1"));
}

// Removal leaves holders their old object while openers make a new one of the same name:
// the old holders letting go must not take the new object with them.
TEST_F(SharedAreaTest, HolderOfARemovedAreaLeavesTheNextOneAlone) {
    for (const Lifetime lifetime : {Lifetime::WhileOpen, Lifetime::UntilRemoved}) {
        SCOPED_TRACE(static_cast<int>(lifetime));
        auto old = SharedArea::open("pa_5", kSize, fillAsCreator, lifetime);
        ASSERT_TRUE(old);
        EXPECT_TRUE(SharedArea::remove("pa_5"));
        auto next = SharedArea::open("pa_5", kSize, fillAsCreator, lifetime);
        ASSERT_TRUE(next);
        EXPECT_TRUE(next->created());
        words(*next).content = 9;
        // Reset only after the new object exists under the same name. A close that removed by name
        // alone would delete the new one, and the joiner below would then create a third.
        old.reset();

        auto joiner = SharedArea::open("pa_5", kSize, fillAsCreator, lifetime);
        ASSERT_TRUE(joiner);
        EXPECT_FALSE(joiner->created());
        EXPECT_EQ(words(*joiner).content, 9u);
        joiner.reset();
        // The joiner and then `next` let go, which removes a WhileOpen area. The explicit removal
        // is for the other lifetime, and afterwards neither may leave a file.
        next.reset();
        SharedArea::remove("pa_5");
        EXPECT_EQ(objectsLeft(), std::vector<std::string>{});
    }
}

TEST_F(SharedAreaTest, PersistentAreaOutlivesAHolderKilledOutright) {
    {
        ChildProcess child([](const ChildProcess::Channel &channel) {
            auto area = SharedArea::open("pa_2", kSize, fillAsCreator, Lifetime::UntilRemoved);
            if (!area) return 1;
            words(*area).content = 666;
            channel.send();
            // Waits here for the kill, so the area is never closed in an orderly way.
            channel.receive();
            return 0;
        });
        ASSERT_EQ(child.receive(), 'x');
        EXPECT_EQ(child.kill(), -SIGKILL);
    }
    auto kept = SharedArea::open("pa_2", kSize, fillAsCreator, Lifetime::UntilRemoved);
    ASSERT_TRUE(kept);
    EXPECT_FALSE(kept->created());
    // Unlike a WhileOpen area, the bytes of the dead holder are kept, since its initialiser had
    // finished.
    EXPECT_EQ(words(*kept).content, 666u);
    EXPECT_EQ(words(*kept).tail[8], -1);
    EXPECT_TRUE(SharedArea::remove("pa_2"));
}

// A creator killed inside its initialiser leaves an object of the right name: the next
// opener must start it afresh rather than keep half a start as the state.
TEST_F(SharedAreaTest, PersistentAreaOfACreatorKilledWhileInitialisingStartsAfresh) {
    {
        ChildProcess child([](const ChildProcess::Channel &channel) {
            auto area = SharedArea::open(
                "pa_3", kSize,
                [&](void *data, size_t) {
                    static_cast<Words *>(data)->content = 13;
                    channel.send();
                    // The child is killed while waiting here, so its open() never returns. The
                    // object then has its name and the content 13, but no finished start.
                    channel.receive();
                },
                Lifetime::UntilRemoved);
            return area ? 0 : 1;
        });
        ASSERT_EQ(child.receive(), 'x');
        EXPECT_EQ(child.kill(), -SIGKILL);
    }
    auto area = SharedArea::open("pa_3", kSize, fillAsCreator, Lifetime::UntilRemoved);
    ASSERT_TRUE(area);
    // Tells this case from a holder killed after its start, where the next opener must join
    // instead.
    EXPECT_TRUE(area->created());
    EXPECT_TRUE(freshlyInitialised(*area));
    EXPECT_TRUE(SharedArea::remove("pa_3"));
}

TEST_F(SharedAreaTest, PersistentAreaAskedForAnotherSize) {
    struct Case {
        const char *what;
        size_t size;
        bool held;
        bool opens; // and then starts afresh at the new size
    };
    // Against the 40 bytes of kSize, the sizes asked for are 36 and 4136. Whether someone holds
    // the area decides the outcome, not the direction of the change.
    const Case cases[] = {
        {"smaller, nobody holds it", kSize - 4, false, true},
        {"larger, nobody holds it", kSize + 4096, false, true},
        {"smaller, held", kSize - 4, true, false},
        {"larger, held", kSize + 4096, true, false},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        auto first = SharedArea::open("pa_4", kSize, fillAsCreator, Lifetime::UntilRemoved);
        ASSERT_TRUE(first);
        words(*first).content = 5;
        // For the held cases `first` stays open across the next call, which must then be refused.
        if (!c.held) first.reset();

        bool initRan = false;
        auto other = SharedArea::open(
            "pa_4", c.size, [&](void *, size_t) { initRan = true; }, Lifetime::UntilRemoved);
        EXPECT_EQ(static_cast<bool>(other), c.opens);
        if (other) {
            EXPECT_TRUE(other->created());
            EXPECT_TRUE(initRan);
            EXPECT_EQ(other->size(), c.size);
            struct stat st {};
            ASSERT_EQ(::stat(other->path().c_str(), &st), 0);
            // The file itself must have the new size, not just the mapping, or later openers would
            // be measured against the old one.
            EXPECT_EQ(static_cast<size_t>(st.st_size), c.size);
        }
        if (first) {
            EXPECT_EQ(words(*first).content, 5u) << "a refused opener leaves it alone";
        }
        EXPECT_TRUE(SharedArea::remove("pa_4"));
    }
}

// A child forked while its parent holds an area or a mutex holds them on its own: when
// the parent closes them at once, the child still keeps both names alive, so the next
// opener joins the child's objects instead of making fresh ones beside them.
TEST_F(SharedAreaTest, ForkedChildKeepsTheObjectsAliveAfterItsParentClosesThem) {
    auto area = SharedArea::open("fm_REG0_13", kSize, fillAsCreator);
    auto mutex = kernel::NamedMutex::open("mutex_REG0_13");
    ASSERT_TRUE(area && mutex);
    // Forked while both objects are open, so the child inherits them without opening anything by
    // name.
    ChildProcess child([&](const ChildProcess::Channel &channel) {
        mutex->lock();
        channel.send(); // holds the mutex
        channel.receive();
        // The parent writes 99 through its newly opened area before it sends, so seeing it here
        // proves that both use the same object.
        const int seen = words(*area).content == 99 ? 0 : 1;
        mutex->unlock();
        area.reset();
        mutex.reset();
        return seen;
    });
    // Done without waiting for the child's message, so the parent's close may come before the
    // child has run at all.
    area.reset();
    mutex.reset();
    ASSERT_EQ(child.receive(), 'x');

    auto third = SharedArea::open("fm_REG0_13", kSize, fillAsCreator);
    auto thirdMutex = kernel::NamedMutex::open("mutex_REG0_13");
    ASSERT_TRUE(third && thirdMutex);
    EXPECT_FALSE(third->created()) << "a fresh area beside the child's";
    EXPECT_FALSE(thirdMutex->created()) << "a fresh mutex beside the child's";
    words(*third).content = 99;
    std::atomic<bool> locked{false};
    // Locks from a thread of its own, as this call has to block while the child holds the mutex
    // and the main thread must stay free to release the child.
    std::thread waiter([&] {
        thirdMutex->lock();
        locked = true;
        thirdMutex->unlock();
    });
    // Gives the waiter time to get the lock if nothing held it. With a separate mutex it would
    // succeed at once and set `locked`.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(locked) << "the child's mutex and this one are not the same";
    // Sent after 99 is written and `locked` is checked. The child then unlocks, which lets the
    // waiter finish.
    child.send();
    EXPECT_EQ(child.wait(), 0);
    waiter.join();
    EXPECT_TRUE(locked);
}

TEST_F(SharedAreaTest, RemovingANamespaceLeavesEveryOtherNamespaceAlone) {
    const std::string mine = namespace_->name();
    // Neighbours whose names begin like this one's, or hold it with a dot after it.
    const std::vector<std::string> others = {mine + "x", mine.substr(0, mine.size() - 1), mine + ".sub", "x" + mine};
    std::vector<std::unique_ptr<SharedArea>> areas;
    std::vector<std::unique_ptr<kernel::NamedMutex>> mutexes;
    // Four objects: held areas of either lifetime, a held mutex, a closed persistent area.
    auto makeObjects = [&](const std::string &space) {
        ::setenv("PEL_OBJECT_NAMESPACE", space.c_str(), 1);
        // The order counts: the check below finds this area at size() - 2 and the next one at
        // back().
        areas.push_back(SharedArea::open("pa_held", kSize, fillAsCreator, Lifetime::UntilRemoved));
        areas.push_back(SharedArea::open("fm_REG0_12", kSize, fillAsCreator));
        mutexes.push_back(kernel::NamedMutex::open("mutex_REG0_12"));
        // The last area is a temporary that closes when the statement ends, so it exists as a file
        // without a holder.
        return areas.back() && areas[areas.size() - 2] && mutexes.back() &&
               SharedArea::open("pa.closed", kSize, fillAsCreator, Lifetime::UntilRemoved);
    };
    for (const std::string &space : others) ASSERT_TRUE(makeObjects(space));
    // Made last, so the environment names this namespace for the checks that follow, and
    // areas.back() belongs to it.
    ASSERT_TRUE(makeObjects(mine));
    EXPECT_EQ(objectsLeft().size(), 4u);

    EXPECT_TRUE(SharedArea::removeNamespace(mine));
    EXPECT_EQ(objectsLeft(), std::vector<std::string>{});
    // The lock file serves the other namespaces too, so removing one must leave it in place.
    EXPECT_EQ(::access(objectPath("lock").c_str(), F_OK), 0);
    EXPECT_EQ(words(*areas.back()).content, kInitial) << "a holder keeps its mapping";
    for (const std::string &space : others) {
        SCOPED_TRACE(space);
        ::setenv("PEL_OBJECT_NAMESPACE", space.c_str(), 1);
        // Counts again after switching the environment, to show that this neighbour still has its
        // full set.
        EXPECT_EQ(objectsLeft().size(), 4u);
        // The closed area has no holder to protect it, so joining it proves that its file was
        // spared.
        auto kept = SharedArea::open("pa.closed", kSize, fillAsCreator, Lifetime::UntilRemoved);
        ASSERT_TRUE(kept);
        EXPECT_FALSE(kept->created());
        kept.reset();
        EXPECT_TRUE(SharedArea::removeNamespace(space));
        EXPECT_EQ(objectsLeft(), std::vector<std::string>{});
    }
    ::setenv("PEL_OBJECT_NAMESPACE", mine.c_str(), 1);
    EXPECT_TRUE(SharedArea::removeNamespace(mine)) << "an empty namespace is no failure";
    // A namespace this long does not fit whole into a file name, so its objects cannot be told by
    // it, and the call reports failure instead of claiming that they are gone.
    EXPECT_FALSE(SharedArea::removeNamespace(std::string(300, 'z'))) << "cut names hide it";
}

} // namespace
