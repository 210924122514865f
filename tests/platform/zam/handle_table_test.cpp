// The shell's handle table on its own: ids, holds that outlive a retire, and threads.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <memory>
#include <thread>
#include <vector>

#include "handle_table.h"
#include "hazard_cells.h"

namespace {

struct Probe {
    Probe(uint32_t value, std::atomic<int> &destroyed) : value(value), destroyed(destroyed) {}
    ~Probe() {
        value = 0;
        ++destroyed;
    }
    uint32_t value;
    std::atomic<int> &destroyed;
};

using Table = zam::HandleTable<Probe>;

class HandleTableTest : public ::testing::Test {
protected:
    uint32_t insert(Table &table, uint32_t value) { return table.insert(std::make_unique<Probe>(value, destroyed_)); }

    uint32_t valueOf(const Table &table, uint32_t id) {
        auto ref = table.acquire(id);
        return ref ? ref->value : 0;
    }

    bool retireNow(Table &table, uint32_t id) {
        std::unique_ptr<Probe> entry;
        bool named = table.retire(id, entry);
        EXPECT_TRUE(!named || entry) << "nobody holds " << id << ", so its entry comes back";
        return named;
    }

    std::atomic<int> destroyed_{0};
};

TEST_F(HandleTableTest, IdsCountUpAndALiveIdIsSkippedWhenTheCounterComesRound) {
    Table table(4);
    ASSERT_EQ(table.capacity(), 16u);
    EXPECT_EQ(insert(table, 10), 1u);
    EXPECT_EQ(insert(table, 20), 2u);
    EXPECT_EQ(insert(table, 30), 3u);
    ASSERT_TRUE(retireNow(table, 2));

    // After 2^32 ids: 0 is never an id, 1 and 3 are still live, 2 was retired.
    table.startIdsAt(0xFFFFFFFE);
    const uint32_t expected[] = {0xFFFFFFFE, 0xFFFFFFFF, 2, 4};
    uint32_t value = 100;
    for (uint32_t id : expected) EXPECT_EQ(insert(table, ++value), id);

    struct Named {
        uint32_t id, value;
    };
    const Named named[] = {{1, 10}, {2, 103}, {3, 30}, {4, 104}, {0xFFFFFFFE, 101}, {0xFFFFFFFF, 102}};
    for (const Named &n : named) EXPECT_EQ(valueOf(table, n.id), n.value) << n.id;
    EXPECT_EQ(destroyed_, 1);
}

TEST_F(HandleTableTest, IdsThatNameNothingAreRefused) {
    Table table(3);
    uint32_t live = insert(table, 7);
    uint32_t retired = insert(table, 8);
    ASSERT_TRUE(retireNow(table, retired));
    // 0, a retired id, an id never handed out, and one that shares the live id's slot.
    for (uint32_t id : {0u, retired, live + 2, uint32_t(live + table.capacity()), 0xFFFFFFFFu}) {
        EXPECT_FALSE(table.acquire(id)) << id;
        std::unique_ptr<Probe> entry;
        EXPECT_FALSE(table.retire(id, entry)) << id;
    }
    EXPECT_EQ(valueOf(table, live), 7u);
}

TEST_F(HandleTableTest, AFullTableAnswersZeroUntilASlotIsFree) {
    Table table(2);
    std::vector<uint32_t> ids;
    for (uint32_t i = 0; i < table.capacity(); ++i) ids.push_back(insert(table, i + 1));
    for (uint32_t id : ids) ASSERT_NE(id, 0u);
    EXPECT_EQ(insert(table, 99), 0u);
    EXPECT_EQ(destroyed_, 1) << "a refused entry is destroyed, not leaked";

    ASSERT_TRUE(retireNow(table, ids[1]));
    uint32_t again = insert(table, 50);
    EXPECT_NE(again, 0u);
    EXPECT_NE(again, ids[1]) << "the freed slot takes a new id";
    EXPECT_EQ(valueOf(table, again), 50u);
}

TEST_F(HandleTableTest, AHoldKeepsARetiredEntryAndItsSlotUntilItEnds) {
    Table table(1);
    uint32_t id = insert(table, 5);
    uint32_t other = insert(table, 6);
    auto hold = table.acquire(id);
    ASSERT_TRUE(hold);

    std::unique_ptr<Probe> entry;
    ASSERT_TRUE(table.retire(id, entry));
    EXPECT_FALSE(entry) << "a call still holds it";
    EXPECT_EQ(destroyed_, 0);
    EXPECT_EQ(hold->value, 5u);
    EXPECT_FALSE(table.acquire(id)) << "retired: no new hold";
    EXPECT_FALSE(table.retire(id, entry));
    EXPECT_EQ(insert(table, 7), 0u) << "its slot stays taken while the entry lives";
    EXPECT_EQ(destroyed_, 1);

    hold.reset();
    EXPECT_EQ(destroyed_, 2) << "the last hold out destroys it";
    uint32_t next = insert(table, 8);
    EXPECT_NE(next, 0u);
    EXPECT_EQ(valueOf(table, next), 8u);
    EXPECT_EQ(valueOf(table, other), 6u);
}

// Callers hold entries while a writer retires and inserts them: an entry is destroyed exactly
// once, never while held, and a hold only ever sees the entry its id named.
TEST_F(HandleTableTest, HoldsRaceRetiresSafely) {
    constexpr int ROUNDS = 3000;
    constexpr int CALLERS = 4;
    Table table(4);
    std::vector<std::atomic<uint32_t>> ids(4);
    int made = 0;
    for (auto &id : ids) {
        id = insert(table, 0);
        table.acquire(id)->value = id;
        ++made;
    }
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> callers;
    for (int c = 0; c < CALLERS; ++c) {
        callers.emplace_back([&, c] {
            for (uint32_t i = 0; !stop; ++i) {
                uint32_t id = ids[(i + c) % ids.size()];
                if (auto ref = table.acquire(id)) {
                    if (ref->value != id) ++wrong;
                }
            }
        });
    }
    for (int round = 0; round < ROUNDS; ++round) {
        auto &slot = ids[round % ids.size()];
        std::unique_ptr<Probe> entry;
        ASSERT_TRUE(table.retire(slot, entry));
        entry.reset();
        // The value is set before the id is published through `ids`, so callers see it.
        uint32_t id = insert(table, 0);
        ASSERT_NE(id, 0u);
        table.acquire(id)->value = id;
        slot = id;
        ++made;
    }
    stop = true;
    for (auto &t : callers) t.join();
    EXPECT_EQ(wrong, 0);
    for (auto &id : ids) {
        std::unique_ptr<Probe> entry;
        EXPECT_TRUE(table.retire(id, entry));
    }
    EXPECT_EQ(destroyed_, made);
}

// A thread's cells all in use: its next holds are counted in the slot's word instead.
std::vector<Table::Ref> holdEveryCell(const Table &table, uint32_t id) {
    std::vector<Table::Ref> holds;
    for (unsigned i = 0; i < zam::hazard::CELLS; ++i) holds.push_back(table.acquire(id));
    return holds;
}

// A lookup that lost to a retire keeps neither a cell nor a count: the next id in that slot,
// unheld, comes straight back from its retire. Through cells and through the counted path.
TEST_F(HandleTableTest, LookupsOfARetiredIdLeaveNoEntryBehind) {
    for (bool cellsInUse : {false, true}) {
        Table table(1);
        uint32_t other = insert(table, 1);
        std::vector<Table::Ref> nested;
        if (cellsInUse) nested = holdEveryCell(table, other);
        for (int round = 0; round < 3 * int(zam::hazard::CELLS); ++round) {
            uint32_t id = insert(table, 2);
            ASSERT_NE(id, 0u);
            { auto hold = table.acquire(id); }
            ASSERT_TRUE(retireNow(table, id)) << "cells in use: " << cellsInUse;
            EXPECT_FALSE(table.acquire(id));
            EXPECT_FALSE(table.acquire(id));
        }
        nested.clear();
        ASSERT_TRUE(retireNow(table, other));
    }

    // The same with lookups racing the retire from other threads.
    Table table(2);
    const int before = destroyed_;
    for (int round = 0; round < 200; ++round) {
        uint32_t id = insert(table, 3);
        std::atomic<bool> stop{false};
        std::vector<std::thread> lookers;
        for (int t = 0; t < 3; ++t)
            lookers.emplace_back([&, t] {
                std::vector<Table::Ref> nested;
                if (t == 0) nested = holdEveryCell(table, id);
                while (!stop) {
                    if (auto ref = table.acquire(id)) {
                        EXPECT_EQ(ref->value, 3u);
                    }
                }
            });
        std::this_thread::yield();
        std::unique_ptr<Probe> entry;
        ASSERT_TRUE(table.retire(id, entry));
        stop = true;
        for (auto &t : lookers) t.join();
        entry.reset();
        ASSERT_EQ(destroyed_, before + round + 1) << "the last lookup out destroyed the entry, once";
    }
}

// A hold moved to another thread and ended there, after the thread that took it has gone and
// a new thread has taken over its cells: the entry lives until that end, and goes with it.
TEST_F(HandleTableTest, AHoldEndedInAnotherThreadIsOverBeforeItsEntryGoes) {
    for (bool cellsInUse : {false, true}) {
        const int before = destroyed_;
        Table table(3);
        uint32_t id = insert(table, 4);
        uint32_t other = insert(table, 5);
        Table::Ref moved;
        std::thread([&] {
            std::vector<Table::Ref> nested;
            if (cellsInUse) nested = holdEveryCell(table, other);
            moved = table.acquire(id);
        }).join();
        ASSERT_TRUE(moved);
        // A new thread takes the block the first one gave back, and holds all it can.
        std::thread([&] {
            std::vector<Table::Ref> more = holdEveryCell(table, other);
            for (auto &ref : more) EXPECT_EQ(ref->value, 5u);
        }).join();

        std::unique_ptr<Probe> entry;
        ASSERT_TRUE(table.retire(id, entry));
        EXPECT_FALSE(entry) << "held by the moved hold";
        EXPECT_EQ(destroyed_, before);
        std::thread([&] {
            EXPECT_EQ(moved->value, 4u);
            moved.reset();
        }).join();
        EXPECT_EQ(destroyed_, before + 1) << "destroyed at the moved hold's end, cells in use: " << cellsInUse;
        ASSERT_TRUE(retireNow(table, other));
    }
}

// Each holder's end and the retirer race for the last word: whoever is last destroys, once,
// and never while any of them still holds.
TEST_F(HandleTableTest, HoldsEndingAsTheirEntryIsRetiredDestroyItOnce) {
    constexpr int ROUNDS = 300;
    constexpr int HOLDERS = 3;
    Table table(2);
    for (int round = 0; round < ROUNDS; ++round) {
        uint32_t id = insert(table, 6);
        std::atomic<int> holding{0};
        std::atomic<bool> retired{false};
        std::vector<std::thread> holders;
        for (int t = 0; t < HOLDERS; ++t)
            holders.emplace_back([&, t] {
                std::vector<Table::Ref> nested;
                if (t == 0) nested = holdEveryCell(table, id); // this one counts its last hold
                auto ref = table.acquire(id);
                ++holding;
                while (!retired && t % 2) std::this_thread::yield();
                EXPECT_EQ(ref->value, 6u);
            });
        while (holding < HOLDERS) std::this_thread::yield();
        std::unique_ptr<Probe> entry;
        ASSERT_TRUE(table.retire(id, entry));
        retired = true;
        for (auto &t : holders) t.join();
        entry.reset();
        ASSERT_EQ(destroyed_, round + 1);
    }
}

// Only the forking thread lives on in a child: a lookup another thread had under way at the
// fork never ends there, and a retire in the child must not wait for it.
TEST(HazardCellsTest, AForkedChildRetiresWhatItsParentsThreadsWereLookingUp) {
    int slotOfTheParent = 0;
    std::promise<void> announced, finish;
    std::thread looker([&] {
        zam::hazard::Cell *cell = zam::hazard::announce(&slotOfTheParent);
        announced.set_value();
        finish.get_future().wait();
        cell->store(0, std::memory_order_release);
    });
    announced.get_future().wait();
    pid_t child = fork();
    if (child == 0) {
        alarm(30); // a child that waits for the lookup forever dies of SIGALRM
        zam::hazard::waitForLookups(&slotOfTheParent);
        _exit(0);
    }
    ASSERT_GT(child, 0);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    finish.set_value();
    looker.join();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}

// The same through the table: threads look a handle up without pause while the parent forks,
// and each child retires it.
TEST_F(HandleTableTest, AForkedChildRetiresAHandleItsParentHadThreadsLookingUp) {
    constexpr int FORKS = 10;
    Table table(2);
    uint32_t id = insert(table, 7);
    std::atomic<bool> stop{false};
    std::vector<std::thread> lookers;
    for (int t = 0; t < 3; ++t)
        lookers.emplace_back([&] {
            while (!stop) table.acquire(id);
        });
    for (int i = 0; i < FORKS; ++i) {
        pid_t child = fork();
        if (child == 0) {
            alarm(30);
            std::unique_ptr<Probe> entry;
            _exit(table.retire(id, entry) ? 0 : 1);
        }
        ASSERT_GT(child, 0);
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child " << i << " status " << status;
    }
    stop = true;
    for (auto &t : lookers) t.join();
    EXPECT_EQ(valueOf(table, id), 7u) << "the parent's handle is untouched";
}

} // namespace
