#include "lib/wakepair.h"

#include "lib/diag.h"
#include "lib/sock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

// One signal of n wakes n waits, whether they block already or come later,
// and no more; a count beyond one send's chunk arrives whole.
TEST(WakePair, SignalOfACountWakesAsManyWaits) {
    tWakePair pair;
    EXPECT_EQ(pair.readEnd, -1);  // a pair not made yet is closed
    ASSERT_EQ(WakePairCreate(&pair), 0);

    std::atomic<int> woken{0};
    std::vector<std::thread> waiters;
    for (int i = 0; i < 3; i++)
        waiters.emplace_back([&] {
            if (WakePairWait(&pair, -1, -1) == 0) woken++;
        });
    ASSERT_EQ(WakePairSignal(&pair, 5), 0);
    for (auto &t : waiters) t.join();
    EXPECT_EQ(woken.load(), 3);
    EXPECT_EQ(WakePairWait(&pair, 0, -1), 0);  // the two left over wait for later waits
    EXPECT_EQ(WakePairTake(&pair), 1);
    EXPECT_EQ(WakePairWait(&pair, 0, -1), -1);
    EXPECT_EQ(SockLastError(), ESOCK_TIMEOUT);

    ASSERT_EQ(WakePairSignal(&pair, 200), 0);
    int taken = 0;
    while (WakePairTake(&pair) == 1) taken++;
    EXPECT_EQ(taken, 200);
    WakePairClose(&pair);
    WakePairClose(&pair);  // closing twice is harmless
}

// A signaller may hold a lock: on a full pair the signal fails at once
// instead of blocking, and works again once a wake-up was taken.
TEST(WakePair, SignalOnAFullPairFailsWithoutBlocking) {
    tWakePair pair;
    ASSERT_EQ(WakePairCreate(&pair), 0);
    int sent = 0;
    while (sent < 1000000 && WakePairSignal(&pair) == 0) sent++;
    EXPECT_LT(sent, 1000000);
    EXPECT_GT(sent, 0);
    EXPECT_EQ(WakePairTake(&pair), 1);
    EXPECT_EQ(WakePairSignal(&pair), 0);
    WakePairClose(&pair);
}
