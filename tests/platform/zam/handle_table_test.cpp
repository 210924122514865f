// The shell's handle table on its own: ids, holds that outlive a retire, and threads.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "handle_table.h"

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

} // namespace
