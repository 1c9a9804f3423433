#include "TandrelApp/Support/TaskGroup.h"

#include <algorithm>
#include <coroutine>
#include <mutex>
#include <set>
#include <vector>

#include <QEventLoop>
#include <QTimer>

#include "TandrelApp/Support/SpawnOnMain.h"

namespace {

// Every group alive. Never destroyed, so a group released during the static destruction at exit still
// finds it.
struct Registry {
    std::mutex mutex;
    std::set<TaskGroup*> groups;
};

Registry& registry() {
    static auto* const instance = new Registry;
    return *instance;
}

std::atomic<std::size_t> liveTotal{0};

// The end of one sleep. Kept in the sleeping frame, it owns the one timer that resumes the sleep, and the
// wind-down only brings that timer forward: whatever is waiting to wake the sleep goes with the frame.
// (A coroutine awaiting the group's signal is resumed by a queued call bound to the group, which
// outlives the frame: posted a second time, by a second wind-down or one that came as the time ran out,
// it would resume a frame already gone.)
class SleepEnd {
public:
    SleepEnd(TaskGroup& group, std::chrono::milliseconds duration)
        : group_(group)
        , duration_(duration) {}
    SleepEnd(const SleepEnd&) = delete;
    SleepEnd& operator=(const SleepEnd&) = delete;

    // Trivially destructible: g++ 12 destroys the temporary awaiter of a co_await expression twice.
    struct Awaiter {
        SleepEnd* end;
        bool await_ready() const noexcept { return false; }
        void await_suspend(std::coroutine_handle<> sleeper) { end->start(sleeper); }
        // False when the wind-down ended it.
        bool await_resume() const noexcept { return !end->woundDown_; }
    };
    Awaiter operator co_await() { return Awaiter{this}; }

private:
    void start(std::coroutine_handle<> sleeper) {
        timer_.setSingleShot(true);
        QObject::connect(&timer_, &QTimer::timeout, [this, sleeper] {
            ended_ = true;
            sleeper.resume();
        });
        QObject::connect(&group_, &TaskGroup::woundDown, &timer_, [this] { endNow(); });
        timer_.start(std::max(duration_, std::chrono::milliseconds(0)));
        // A wind-down on another thread may have come before the connection.
        if (group_.windingDown()) {
            endNow();
        }
    }

    void endNow() {
        // Once resumed, the frame may live on a little, finished: nothing may resume it again.
        if (ended_) {
            return;
        }
        woundDown_ = true;
        timer_.start(0);
    }

    TaskGroup& group_;
    std::chrono::milliseconds duration_;
    QTimer timer_;
    bool woundDown_ = false;
    bool ended_ = false;
};

} // namespace

// One task of a group, from its spawn until its frame (which owns this) is gone.
struct TaskGroup::Member {
    explicit Member(std::shared_ptr<TaskGroup> owner)
        : group(std::move(owner)) {
        ++group->live_;
        ++liveTotal;
    }
    ~Member() {
        --group->live_;
        --liveTotal;
    }
    Member(const Member&) = delete;
    Member& operator=(const Member&) = delete;

    std::shared_ptr<TaskGroup> group;
};

std::shared_ptr<TaskGroup> TaskGroup::create() {
    std::shared_ptr<TaskGroup> group(new TaskGroup());
    std::lock_guard lock(registry().mutex);
    registry().groups.insert(group.get());
    return group;
}

TaskGroup::~TaskGroup() {
    std::lock_guard lock(registry().mutex);
    registry().groups.erase(this);
}

void TaskGroup::spawn(std::function<QCoro::Task<>()> body) {
    // Copyable for std::function; the last copy goes with the frame of the task.
    auto member = std::make_shared<Member>(shared_from_this());
    spawnOnMain([member, body = std::move(body)] { return body(); });
}

QCoro::Task<bool> TaskGroup::sleep(std::shared_ptr<TaskGroup> group, std::chrono::milliseconds duration) {
    if (group->windingDown()) {
        co_return false;
    }
    SleepEnd end(*group, duration);
    co_return co_await end;
}

void TaskGroup::windDown() {
    windingDown_ = true;
    emit woundDown();
}

void TaskGroup::windDownAll() {
    std::vector<std::shared_ptr<TaskGroup>> all;
    {
        std::lock_guard lock(registry().mutex);
        for (TaskGroup* group : registry().groups) {
            // One on its way out has nothing left to wake: its tasks held it.
            if (auto held = group->weak_from_this().lock()) {
                all.push_back(std::move(held));
            }
        }
    }
    for (const auto& group : all) {
        group->windDown();
    }
}

bool TaskGroup::waitForAll(std::chrono::milliseconds limit) {
    using Clock = std::chrono::steady_clock;
    const auto deadline = Clock::now() + limit;
    while (liveTasksOfAllGroups() > 0 && Clock::now() < deadline) {
        QEventLoop loop;
        QTimer::singleShot(std::chrono::milliseconds(5), &loop, &QEventLoop::quit);
        loop.exec();
    }
    return liveTasksOfAllGroups() == 0;
}

std::size_t TaskGroup::liveTasksOfAllGroups() {
    return liveTotal.load();
}
