// The tray menu's click table and its patient attach, and the taskbar presence that follows the windows.
#include "TandrelApp/Shell/AppActivation.h"
#include "TandrelApp/Shell/AppDelegate.h"
#include "TandrelApp/Shell/StatusItemMenu.h"

#include <QTest>
#include <gtest/gtest.h>

#include "ShellTestSupport.h"

namespace {

using Click = StatusBarButton::Click;
using namespace std::chrono_literals;

// A timer that runs nothing by itself: the test fires each scheduled block.
struct ManualTimer {
    // Each delay the menu asked for, in the order it was scheduled; the attach tests count retries
    // and check their spacing from this list.
    std::vector<std::chrono::milliseconds> delays;
    // The scheduled blocks, kept in the same order as delays; none of them runs until a test calls
    // fireNext.
    std::vector<std::function<void()>> pending;

    // Runs the oldest pending block first. Callers must make sure something is pending, because
    // front() on an empty vector is undefined; the attach loops check for this before each call.
    // The block is moved out and erased before it runs, so any retry it schedules is appended
    // behind it rather than shifting the block being run.
    void fireNext() {
        auto next = std::move(pending.front());
        pending.erase(pending.begin());
        next();
    }
};

// The `after` hook only records the delay and the work, so a retry happens only when the test
// fires it. The timer is captured by reference, so it must outlive the menu and any block it
// holds. checkForUpdates stays empty, and the first test shows that this leaves the update item
// out of the menu.
StatusItemMenu::Environment environment(ManualTimer& timer, std::function<StatusBarButton*()> find) {
    return {.findButton = std::move(find),
            .after =
                [&timer](std::chrono::milliseconds delay, std::function<void()> work) {
                    timer.delays.push_back(delay);
                    timer.pending.push_back(std::move(work));
                },
            .checkForUpdates = {}};
}

TEST(StatusItemMenuClicks, RightClicksAndControlClicksShowTheMenuEveryOtherClickOpensThePanel) {
    EXPECT_TRUE(StatusItemMenu::showsMenu(Click::rightUp));
    EXPECT_TRUE(StatusItemMenu::showsMenu(Click::rightDown));
    EXPECT_TRUE(StatusItemMenu::showsMenu(Click::leftUpWithControl));
    EXPECT_FALSE(StatusItemMenu::showsMenu(Click::leftUp));
    EXPECT_FALSE(StatusItemMenu::showsMenu(Click::other));

    FakeButton button;
    std::vector<Click> panelToggles;
    button.setAction([&](Click click) { panelToggles.push_back(click); });
    ManualTimer timer;
    StatusItemMenu menu({}, environment(timer, [&] { return &button; }));
    // The finder returns the button on the first lookup, so attach succeeds at once and nothing is
    // scheduled.
    menu.attach(0);
    ASSERT_EQ(menu.state(), StatusItemMenu::State::attached);

    // Of these five clicks, showsMenu sends leftUp and other to the panel's action and pops up the
    // menu for the other three. That gives two panel toggles and three recorded menus, all with
    // the same titles.
    button.click(Click::leftUp);
    button.click(Click::other);
    button.click(Click::rightUp);
    button.click(Click::leftUpWithControl);
    button.click(Click::rightDown);

    EXPECT_EQ(panelToggles, (std::vector<Click>{Click::leftUp, Click::other}))
        << "plain clicks still reach the panel's own action";
    const std::vector<QString> items{QStringLiteral("設定…"), QStringLiteral("設定を初期化…"),
                                     QStringLiteral("-"), QStringLiteral("Corvane を終了")};
    EXPECT_EQ(button.menus, (std::vector<std::vector<QString>>(3, items)))
        << "the update check is left out while there is no updater";
}

TEST(StatusItemMenuClicks, TheMenuListsTheUpdateCheckWhenThereIsOneAndQuitHasItsShortcut) {
    ManualTimer timer;
    // With a finder that never finds a button, the items are read without attaching: five entries,
    // with the update check at index 1, a separator with an empty title at 3, and quit at 4.
    auto env = environment(timer, [] { return nullptr; });
    int checks = 0;
    env.checkForUpdates = [&] {
        ++checks;
    };
    StatusItemMenu menu({}, env);
    auto items = menu.menuItems();
    ASSERT_EQ(items.size(), 5u);
    EXPECT_EQ(items[1].title, QStringLiteral("アップデートを確認…"));
    items[1].action();
    EXPECT_EQ(checks, 1);
    EXPECT_TRUE(items[3].title.isEmpty()) << "a separator before quitting";
    EXPECT_EQ(items[4].shortcut, QKeySequence(Qt::CTRL | Qt::Key_Q));
    items[2].action(); // the controller is gone: the reset does nothing, and asks nothing
}

// The shortcut shown beside "Corvane を終了" works while the menu is open, though a menu popped up on
// its own is no active window for the application's shortcuts.
TEST(StatusItemMenuClicks, ControlQInTheOpenMenuChoosesQuit) {
    FakeButton button;
    std::vector<std::string> chosen;
    bool closed = false;
    // whileOpen runs inside popUpMenu, so the key press and the visibility check both happen
    // before button.click returns.
    button.whileOpen = [&](QMenu& menu) {
        QObject::connect(&menu, &QMenu::triggered,
                         [&](QAction* action) { chosen.push_back(action->text().toStdString()); });
        menu.popup(QPoint(0, 0));
        QTest::keyClick(&menu, Qt::Key_Q, Qt::ControlModifier);
        closed = !menu.isVisible();
    };
    ManualTimer timer;
    StatusItemMenu menu({}, environment(timer, [&] { return &button; }));
    menu.attach(0);
    button.click(Click::rightUp);
    EXPECT_EQ(chosen, std::vector<std::string>{"Corvane を終了"});
    EXPECT_TRUE(closed);
}

// The finder returns null for the first 12 lookups and the button on the 13th. Attempt 0 plus 12
// retries makes 13 lookups and 12 delays of 250 ms, and once attached nothing stays pending.
TEST(StatusItemMenuAttach, RetriesEveryQuarterSecondAndAttachesToALateButton) {
    FakeButton button;
    int lookups = 0;
    ManualTimer timer;
    StatusItemMenu menu(
        {}, environment(timer, [&]() -> StatusBarButton* { return ++lookups > 12 ? &button : nullptr; }));
    menu.attach(0);
    // The loop stops when the state changes or when nothing is left to fire, so a menu that stops
    // scheduling retries cannot make the test spin forever.
    while (menu.state() == StatusItemMenu::State::unattached && !timer.pending.empty()) {
        timer.fireNext();
    }
    EXPECT_EQ(menu.state(), StatusItemMenu::State::attached);
    EXPECT_EQ(lookups, 13);
    EXPECT_EQ(timer.delays, std::vector<std::chrono::milliseconds>(12, 250ms));
    EXPECT_TRUE(timer.pending.empty());
}

// A finder that never succeeds: attempt 0 plus 20 retries makes 21 lookups, and 20 × 250 ms = 5 s.
// Only the first 20 delays are compared; the ASSERT_GE guards that slice.
TEST(StatusItemMenuAttach, GivesUpAfterTwentyRetriesAndSaysSo) {
    int lookups = 0;
    ManualTimer timer;
    StatusItemMenu menu({}, environment(timer, [&]() -> StatusBarButton* {
                            ++lookups;
                            return nullptr;
                        }));
    int gaveUp = 0;
    QObject::connect(&menu, &StatusItemMenu::gaveUp, [&] { ++gaveUp; });
    menu.attach(0);
    while (menu.state() == StatusItemMenu::State::unattached && !timer.pending.empty()) {
        timer.fireNext();
    }
    EXPECT_EQ(lookups, 21) << "attempt 0 and 20 retries, within 5 s";
    ASSERT_GE(timer.delays.size(), 20u);
    EXPECT_EQ(std::vector(timer.delays.begin(), timer.delays.begin() + 20),
              std::vector<std::chrono::milliseconds>(20, 250ms));
    EXPECT_EQ(menu.state(), StatusItemMenu::State::gaveUp);
    EXPECT_EQ(gaveUp, 1);
}

// The inner scope destroys the menu while its first retry is still pending, and the timer declared
// outside keeps that block. Firing it must not look up the button again, so lookups stays at the 1
// from attach.
TEST(StatusItemMenuAttach, ARetryAfterTheMenuIsGoneDoesNothing) {
    ManualTimer timer;
    int lookups = 0;
    {
        StatusItemMenu menu({}, environment(timer, [&]() -> StatusBarButton* {
                                ++lookups;
                                return nullptr;
                            }));
        menu.attach(0);
    }
    timer.fireNext();
    EXPECT_EQ(lookups, 1);
}

TEST(Activation, RegularWhileAWindowThatCanBecomeMainIsVisible) {
    using State = AppActivation::WindowState;
    // The cases show regular only where some window is both visible and able to become main. An
    // empty list, a visible popup, or a hidden main window each give accessory.
    EXPECT_EQ(AppActivation::policyFor({}), ActivationPolicy::accessory);
    EXPECT_EQ(AppActivation::policyFor({{.visible = true, .canBecomeMain = false}}),
              ActivationPolicy::accessory)
        << "a popup panel or an alert keeps no taskbar entry";
    EXPECT_EQ(AppActivation::policyFor({{.visible = false, .canBecomeMain = true}}),
              ActivationPolicy::accessory);
    EXPECT_EQ(AppActivation::policyFor({State{false, true}, State{true, false}, State{true, true}}),
              ActivationPolicy::regular);
    EXPECT_EQ(AppActivation::policyFor({State{true, true}, State{false, false}}), ActivationPolicy::regular);
}

TEST(Activation, AutomaticUpdateChecksAreLeftOutOfTestAndPreviewRuns) {
    // These are exact cases: --test-x still schedules checks, while --my-test and
    // --preview-menubar do not, and the program path itself is examined.
    EXPECT_TRUE(AppDelegate::schedulesUpdateChecks({"/usr/bin/TandrelApp"}));
    EXPECT_TRUE(AppDelegate::schedulesUpdateChecks({"/usr/bin/TandrelApp", "--reset-settings", "--test-x"}));
    EXPECT_FALSE(AppDelegate::schedulesUpdateChecks({"/usr/bin/TandrelApp", "--my-test"}));
    EXPECT_FALSE(AppDelegate::schedulesUpdateChecks({"/usr/bin/TandrelApp", "--preview-menubar"}));
    EXPECT_FALSE(AppDelegate::schedulesUpdateChecks({"/opt/self-test"})) << "the program path counts too";
}

} // namespace
