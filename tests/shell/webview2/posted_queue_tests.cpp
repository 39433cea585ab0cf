// The queue that wakes the window's thread: one wake-up per spell, a failed
// wake-up repeated, the bound and what happens at it, order kept across
// threads.
#include "shell/webview2/posted_queue.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace tolk::shell::webview2 {
namespace {

using Queue = PostedQueue<std::string>;

// The bound is far above 1001 items of size 1, so only the wake-up rule is tested here; take hands
// back every queued item at once, in push order, and leaves the queue empty.
TEST(PostedQueueTest, OnlyTheFirstItemIntoAnEmptyQueueWakesTheWindow) {
    Queue queue(1 << 20);
    EXPECT_EQ(queue.push("a", 1), Queue::Pushed::wake);
    for (int i = 0; i < 1000; ++i) EXPECT_EQ(queue.push("b", 1), Queue::Pushed::queued);
    auto taken = queue.take();
    EXPECT_EQ(taken.items.size(), 1001u);
    EXPECT_EQ(taken.items.front(), "a");
    EXPECT_EQ(queue.push("c", 1), Queue::Pushed::wake) << "emptied: the next item wakes again";
}

// wake_failed follows a push that answered wake, so the next push answers wake again instead of
// queued; the earlier item stays queued meanwhile.
TEST(PostedQueueTest, AFailedWakeUpIsTriedAgainByTheNextItem) {
    Queue queue(1 << 20);
    ASSERT_EQ(queue.push("a", 1), Queue::Pushed::wake);
    queue.wake_failed();
    EXPECT_EQ(queue.push("b", 1), Queue::Pushed::wake);
    EXPECT_EQ(queue.take().items, (std::deque<std::string>{"a", "b"})) << "nothing is lost by the failed post";
}

// Sizes add up: 60 + 40 = 100 equals the bound and is accepted, while one more would make 101, so
// the third push is the first drop of the spell and the fourth a plain drop; take reports how many
// were dropped.
TEST(PostedQueueTest, ItemsPastTheBoundAreDroppedAndTheSpellIsFlaggedOnce) {
    Queue queue(100);
    EXPECT_EQ(queue.push("first", 60), Queue::Pushed::wake);
    EXPECT_EQ(queue.push("second", 40), Queue::Pushed::queued) << "exactly at the bound still fits";
    EXPECT_EQ(queue.push("third", 1), Queue::Pushed::dropped_first);
    EXPECT_EQ(queue.push("fourth", 1), Queue::Pushed::dropped);
    auto taken = queue.take();
    EXPECT_EQ(taken.items, (std::deque<std::string>{"first", "second"}));
    EXPECT_EQ(taken.dropped, 2u);
    // Emptied: room again, and a new spell of drops is flagged again.
    EXPECT_EQ(queue.push("fifth", 100), Queue::Pushed::wake);
    EXPECT_EQ(queue.push("sixth", 1), Queue::Pushed::dropped_first);
}

TEST(PostedQueueTest, ItemsFromManyThreadsKeepEachThreadsOrderWithOneWakeUpPerSpell) {
    // 20000 items of size 8 make 160000, far below this bound, so no take may report a drop.
    Queue queue(std::size_t{16} << 20);
    constexpr int kThreads = 4;
    constexpr int kItems = 5000;
    std::atomic<int> wakes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kItems; ++i) {
                // Each item is tagged "thread:index" so the drain can check each producer's order.
                if (queue.push(std::to_string(t) + ":" + std::to_string(i), 8) == Queue::Pushed::wake) ++wakes;
            }
        });
    }
    std::vector<int> next(kThreads, 0);
    std::size_t received = 0;
    int takes = 0;
    // drain requires each index to be one past the previous one from the same thread; takes counts
    // only non-empty takes, to be compared with the wake-ups.
    auto drain = [&] {
        auto taken = queue.take();
        EXPECT_EQ(taken.dropped, 0u);
        if (!taken.items.empty()) ++takes;
        for (const auto& item : taken.items) {
            const int thread = std::stoi(item.substr(0, item.find(':')));
            const int index = std::stoi(item.substr(item.find(':') + 1));
            EXPECT_EQ(index, next[thread]) << item;
            next[thread] = index + 1;
            ++received;
        }
    };
    // Draining while producers still push gives many empty-to-non-empty spells; the loop ends once
    // all 4 × 5000 = 20000 items have arrived.
    while (received < kThreads * kItems) {
        drain();
        std::this_thread::yield();
    }
    for (auto& thread : threads) thread.join();
    // After the joins, one more drain must find nothing further, or received would exceed the
    // total.
    drain();
    EXPECT_EQ(received, std::size_t{kThreads * kItems});
    // Every non-empty take was announced by exactly one wake-up.
    EXPECT_EQ(wakes.load(), takes);
}

}  // namespace
}  // namespace tolk::shell::webview2
