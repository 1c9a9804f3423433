#include "TandrelApp/Support/TaskGroup.h"

#include <chrono>
#include <memory>
#include <vector>

#include <QCoreApplication>
#include <QTest>
#include <gtest/gtest.h>

using namespace std::chrono_literals;

namespace {

QCoro::Task<> sleepAndNote(std::shared_ptr<TaskGroup> group, bool* asleep, std::vector<bool>* ends) {
    *asleep = true;
    auto sleeping = TaskGroup::sleep(group, 1h);
    ends->push_back(co_await std::move(sleeping));
}

// At quit the group is wound down twice before its tasks run again: by the run's end, and by its
// controller as the task that still held it lets it go (or the other way round). The second wake-up
// must not reach the sleep the first one ended, whose frame is gone by then.
TEST(TaskGroup, ASleepWokenByTwoWindDownsAtOnceEndsOnce) {
    auto group = TaskGroup::create();
    bool asleep = false;
    std::vector<bool> ends;
    group->spawn([group, &asleep, &ends] { return sleepAndNote(group, &asleep, &ends); });
    ASSERT_TRUE(QTest::qWaitFor([&] { return asleep; }, 10000));

    TaskGroup::windDownAll();
    group->windDown();
    EXPECT_TRUE(TaskGroup::waitForAll(10s));
    QCoreApplication::processEvents();

    EXPECT_EQ(ends, std::vector<bool>{false});
}

} // namespace
