/*
 * Checks the order in which observers are called and how their subscriptions end: by cancelling,
 * by leaving scope, after the list is gone, or from inside a handler.
 */
#include "platform/runtime/ObserverList.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kestrilo::platform {
namespace {

TEST(ObserverList, HandlersRunInOrderUntilTheirSubscriptionEnds) {
    ObserverList<int> list;
    std::vector<std::pair<char, int>> calls;
    auto a = list.add([&](int v) { calls.emplace_back('a', v); });
    {
        auto b = list.add([&](int v) { calls.emplace_back('b', v); });
        list.notify(1);
    }
    list.notify(2);
    a.cancel();
    a.cancel();
    list.notify(3);
    EXPECT_EQ(calls, (std::vector<std::pair<char, int>>{{'a', 1}, {'b', 1}, {'a', 2}}));
    EXPECT_EQ(list.size(), 0u);
}

TEST(ObserverList, ASubscriptionMayOutliveItsList) {
    Subscription survivor;
    {
        auto list = std::make_unique<ObserverList<>>();
        survivor = list->add([] {});
    }
    // The subscription does not notice the end of its list, so cancel() has to cope with a list
    // that no longer exists.
    EXPECT_TRUE(survivor.isActive());
    survivor.cancel();
    EXPECT_FALSE(survivor.isActive());
}

TEST(ObserverList, AHandlerMayCancelItselfAndAddOthers) {
    ObserverList<> list;
    int first = 0;
    int added = 0;
    Subscription self;
    Subscription later;
    self = list.add([&] {
        ++first;
        self.cancel();
        // A handler added during a round waits for the next one. Were it called at once, two
        // notifications would bring added to 2, not 1.
        later = list.add([&] { ++added; });
    });
    list.notify();
    list.notify();
    EXPECT_EQ(first, 1);
    EXPECT_EQ(added, 1);
}

}  // namespace
}  // namespace kestrilo::platform
