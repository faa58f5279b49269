// The hand-off queue between producing threads and one consumer: nothing is
// lost, duplicated or reordered per producer, a parked consumer is always
// woken, and the stop lets out what came before it. Run under the thread
// sanitizer too.
#include "foundation/HandoffQueue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

using namespace std::chrono_literals;

namespace {

// producer is an index into the consumer's table of expected numbers; sequence counts from 0
// separately for each producer.
struct Item {
    int producer = 0;
    int sequence = 0;
};

TEST(HandoffQueue, ManyProducersOneConsumerLoseNothingAndKeepEachProducersOrder)
{
    constexpr int kProducers = 8;
    constexpr int kItems = 20000;
    struct Case {
        const char* what;
        bool takeAll;
        std::chrono::microseconds spin;
    };
    const Case cases[] = {
        {"one at a time", false, 0us},
        {"all at once", true, 0us},
        {"looking before parking", false, 50us},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The queue gets the case's spin time: 0 in the first two cases, 50 microseconds in the
        // one that looks before parking.
        HandoffQueue<Item> queue(c.spin);
        std::vector<std::thread> producers;
        for (int p = 0; p < kProducers; ++p) {
            producers.emplace_back([&queue, p] {
                for (int i = 0; i < kItems; ++i) {
                    Item item{p, i};
                    ASSERT_TRUE(queue.push(std::move(item)));
                    if (i % 1000 == 0)
                        std::this_thread::yield(); // let the consumer park now and then
                }
            });
        }
        // next[p] is the sequence number expected from producer p. A lost, repeated or swapped
        // item breaks the match: after 0 and 1 from one producer, a 3 meets an expected 2.
        std::vector<int> next(kProducers, 0);
        int taken = 0;
        bool inOrder = true;
        std::deque<Item> batch;
        // The queue is not stopped in this test, so the consumer has to count for itself when it
        // is done: 8 * 20000 = 160000 items.
        while (taken < kProducers * kItems) {
            if (c.takeAll) {
                ASSERT_TRUE(queue.takeAll(batch));
            } else {
                Item item;
                ASSERT_TRUE(queue.pop(item));
                batch.push_back(item);
            }
            for (const Item& item : batch) {
                inOrder = inOrder && item.sequence == next[item.producer];
                next[item.producer] = item.sequence + 1;
                ++taken;
            }
            batch.clear();
        }
        for (std::thread& t : producers)
            t.join();
        EXPECT_TRUE(inOrder);
        EXPECT_EQ(next, std::vector<int>(kProducers, kItems));
        // The producers have been joined and this thread is the only consumer, so the size can no
        // longer change while it is read.
        EXPECT_EQ(queue.approximateSize(), 0u);
    }
}

// Two threads hand one token back and forth: every hand-off must wake a
// consumer that has parked, or the exchange stalls.
TEST(HandoffQueue, AParkedConsumerIsAlwaysWoken)
{
    HandoffQueue<int> there, back;
    constexpr int kRounds = 20000;
    std::thread echo([&] {
        int value = 0;
        // pop() returns false once the queue is stopped and empty, which is what ends this thread.
        while (there.pop(value))
            back.push(std::move(value));
    });
    int received = -1;
    for (int i = 0; i < kRounds; ++i) {
        int value = i;
        ASSERT_TRUE(there.push(std::move(value)));
        // The deadline turns a missed wake-up into a failure that names its round, where a plain
        // pop() would wait forever.
        ASSERT_TRUE(back.popUntil(HandoffQueue<int>::Clock::now() + 10s, received)) << "stalled at round " << i;
        ASSERT_EQ(received, i);
    }
    there.stop();
    echo.join();
}

TEST(HandoffQueue, AStopLetsOutWhatCameBeforeItAndTakesNothingAfter)
{
    HandoffQueue<std::unique_ptr<int>> queue;
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(queue.push(std::make_unique<int>(i)));
    queue.stop();
    auto refused = std::make_unique<int>(99);
    // std::move only offers the item. push() must decide to refuse before it moves anything out,
    // or the pointer checked next would be null.
    EXPECT_FALSE(queue.push(std::move(refused)));
    ASSERT_NE(refused, nullptr) << "a refused item stays with its caller";
    std::unique_ptr<int> out;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(queue.pop(out));
        EXPECT_EQ(*out, i);
    }
    // The three items pushed before the stop are out, so from here on both ways of taking report
    // the end at once.
    EXPECT_FALSE(queue.pop(out));
    std::deque<std::unique_ptr<int>> all;
    EXPECT_FALSE(queue.takeAll(all));
}

TEST(HandoffQueue, ATimedTakeGivesUpAtItsDeadlineAndARunComesWhole)
{
    HandoffQueue<int> queue;
    int out = 0;
    const auto start = HandoffQueue<int>::Clock::now();
    EXPECT_FALSE(queue.popUntil(start + 50ms, out));
    EXPECT_GE(HandoffQueue<int>::Clock::now() - start, 50ms);
    // start is already in the past, so the call must return without waiting.
    EXPECT_FALSE(queue.popUntil(start, out)) << "a passed deadline only looks";

    // A run replaces what the predicate withdraws and nothing comes between.
    for (int i = 0; i < 6; ++i) {
        int value = i;
        queue.push(std::move(value));
    }
    std::vector<int> run{100, 101, 102};
    // From 0 to 5 the predicate withdraws 1, 3 and 5. What stays keeps its order and the run
    // follows as one block: 0, 2, 4, 100, 101, 102.
    EXPECT_EQ(queue.pushAll(run, [](int queued) { return queued % 2 == 1; }), 3u);
    std::deque<int> all;
    ASSERT_TRUE(queue.takeAll(all));
    EXPECT_EQ(std::vector<int>(all.begin(), all.end()), (std::vector<int>{0, 2, 4, 100, 101, 102}));
}

} // namespace
