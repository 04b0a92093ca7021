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
