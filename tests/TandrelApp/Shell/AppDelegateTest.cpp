// The application delegate: the controller's hand-over with its once-only effects, the quit-time save,
// the start at login, and closing the last window on desktops with and without a tray.
#include "TandrelApp/Shell/AppDelegate.h"

#include <QFile>
#include <QTest>
#include <gtest/gtest.h>

#include "Platform/System/Desktop/ApplicationActivation.h"
#include "ShellTestSupport.h"
#include "TandrelApp/Routing/RoutingConfigStore.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Shell/RouterWindow.h"
#include "TandrelApp/Shell/TandrelApp.h"
#include "TandrelApp/Shell/WindowRegistry.h"

namespace {

// Drives AppDelegate with a fake environment: menu retries are captured instead of timed so a test
// fires them by hand, and update scheduling and quitting only bump counters.
class AppDelegateTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (controller) {
            // Lets any reconcile the test started finish before the controller and the rest of the
            // fixture go away.
            QCoro::waitFor(controller->waitForReconcile());
        }
    }

    // A delegate whose tray menu finds `button` (none: `lateTray`, which is none until a test sets it) and
    // retries on `retries`.
    std::unique_ptr<AppDelegate> makeDelegate(QStringList arguments, StatusBarButton* button) {
        return std::make_unique<AppDelegate>(AppDelegate::Environment{
            .arguments = std::move(arguments),
            .makeStatusItemMenu =
                [this, button](std::shared_ptr<RoutingController> c) {
                    // Counts calls of the menu factory, to prove that repeated hand-overs build
                    // only one menu.
                    ++menusMade;
                    // `lateTray` is read on each call, not captured, so setting it after launch
                    // lets the next retry find a tray.
                    auto menu = std::make_unique<StatusItemMenu>(
                        c, StatusItemMenu::Environment{
                               .findButton = [this, button] { return button != nullptr ? button : lateTray; },
                               .after =
                                   [this](std::chrono::milliseconds delay, std::function<void()> work) {
                                       // Nothing is timed: each retry waits in `retries` until a
                                       // test runs it, and its delay is kept for checking.
                                       retryDelays.push_back(delay);
                                       retries.push_back(std::move(work));
                                   },
                               .checkForUpdates = {}});
                    // Starts attaching at once; with no button found, the menu hands a retry to
                    // `after`.
                    menu->attach(0);
                    return menu;
                },
            .makeMenuBarContent =
                [](std::shared_ptr<RoutingController>) { return std::make_unique<QWidget>(); },
            .scheduleAutomaticUpdateChecks = [this] { ++updateSchedules; },
            .quit = [this] { ++quits; },
        });
    }

    // Fires the quick retries until the menu has given up; the slow ones after it are left pending.
    void runOutOfRetries(const AppDelegate& delegate) {
        // Runs retries oldest first. Each is moved out and erased before it is called, because the
        // call may push the next retry and reallocate the vector under a function that is still
        // running.
        while (delegate.statusItemMenu()->state() == StatusItemMenu::State::unattached && !retries.empty()) {
            auto next = std::move(retries.front());
            retries.erase(retries.begin());
            next();
        }
    }

    std::unique_ptr<QWidget> mainWindow() {
        auto window = std::make_unique<QWidget>();
        // A login start closes only windows marked this way; the unmarked tool panel in that test
        // stays open.
        WindowRegistry::markMainCapable(*window);
        window->show();
        return window;
    }

    struct Launched {
        std::unique_ptr<AppDelegate> delegate;
        std::unique_ptr<QWidget> mixer;
    };
    // A delegate started with `arguments` and the mixer window on screen, on a desktop where the tray menu
    // found no tray within its quick attempts.
    Launched launchWithoutATray(QStringList arguments) {
        // Order matters: the mixer is on screen before the retries run out, so giving up does not
        // quit at once, as it does when no window is open.
        Launched launched{makeDelegate(std::move(arguments), nullptr), nullptr};
        launched.delegate->setController(controller);
        launched.delegate->applicationDidFinishLaunching();
        launched.mixer = mainWindow();
        runOutOfRetries(*launched.delegate);
        return launched;
    }

    // Declared before `controller`, so it is built before the controller is created and destroyed
    // after it.
    ShellEnvironment environment;
    std::shared_ptr<RoutingController> controller =
        RoutingController::create({}, /*persists=*/false, /*autoDiscovers=*/false);
    std::vector<std::function<void()>> retries;
    std::vector<std::chrono::milliseconds> retryDelays;
    StatusBarButton* lateTray = nullptr;
    int menusMade = 0;
    int updateSchedules = 0;
    int quits = 0;
};

// The preview only appears with --preview-menubar; hand-overs after the first must not build a
// second menu or a second preview.
TEST_F(AppDelegateTest, OnlyTheFirstHandOverAttachesTheTrayMenuAndOpensThePreview) {
    auto delegate = makeDelegate({"TandrelApp", "--preview-menubar"}, nullptr);
    delegate->setController(controller);

    ASSERT_NE(delegate->statusItemMenu(), nullptr);
    QWidget* preview = delegate->previewWindow();
    ASSERT_NE(preview, nullptr);
    EXPECT_EQ(preview->windowTitle(), QStringLiteral("Menu Bar Preview"));
    EXPECT_EQ(preview->pos(), QPoint(80, 200));
    // The preview is shown later, not during setController, so the test waits up to 2 s.
    EXPECT_TRUE(QTest::qWaitFor([&] { return preview->isVisible(); }, 2000)) << "once the mixer is there";
    StatusItemMenu* menu = delegate->statusItemMenu();

    // Two more hand-overs of the same controller, both of which must be ignored.
    delegate->setController(controller);
    delegate->setController(controller);

    EXPECT_EQ(menusMade, 1);
    EXPECT_EQ(delegate->statusItemMenu(), menu);
    EXPECT_EQ(delegate->previewWindow(), preview);
}

TEST_F(AppDelegateTest, WithoutTheFlagThereIsNoPreviewAndUpdateChecksAreScheduledOnlyOutsideTestRuns) {
    auto plain = makeDelegate({"TandrelApp"}, nullptr);
    plain->setController(controller);
    EXPECT_EQ(plain->previewWindow(), nullptr);
    plain->applicationDidFinishLaunching();
    EXPECT_EQ(updateSchedules, 1);

    // These delegates are temporaries destroyed at the end of each statement. Neither the preview
    // run nor the soak-test run may schedule update checks, so the count stays at 1.
    makeDelegate({"TandrelApp", "--preview-menubar"}, nullptr)->applicationDidFinishLaunching();
    makeDelegate({"TandrelApp", "--soak-test"}, nullptr)->applicationDidFinishLaunching();
    EXPECT_EQ(updateSchedules, 1);
}

TEST_F(AppDelegateTest, TheQuitTimeSaveRunsOnlyOnceItIsSet) {
    auto delegate = makeDelegate({"TandrelApp"}, nullptr);
    delegate->applicationWillTerminate(); // nothing set yet: nothing happens
    int saves = 0;
    // `onTerminate` is a plain public callable, empty until the application's wiring sets it.
    delegate->onTerminate = [&] {
        ++saves;
    };
    delegate->applicationWillTerminate();
    EXPECT_EQ(saves, 1);
}

TEST_F(AppDelegateTest, AStartAtLoginClosesTheMainWindowsAndLeavesOnlyTheTray) {
    auto mixer = mainWindow();
    QWidget panel(nullptr, Qt::Tool);
    panel.show();
    // Set to regular first so that the switch to accessory below is a change the test can see.
    ApplicationActivation::setPolicy(ActivationPolicy::regular);
    auto delegate = makeDelegate({"TandrelApp", "--launched-as-login-item"}, nullptr);
    EXPECT_TRUE(delegate->launchedAsLoginItem());

    delegate->applicationDidFinishLaunching();
    EXPECT_TRUE(mixer->isVisible()) << "closed one turn later, after the launch handler";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer->isVisible(); }, 1000));

    EXPECT_TRUE(panel.isVisible()) << "windows that cannot become main are left alone";
    EXPECT_EQ(ApplicationActivation::policy(), ActivationPolicy::accessory);
    EXPECT_FALSE(makeDelegate({"TandrelApp"}, nullptr)->launchedAsLoginItem());
}

// With a tray attached, closing one of two main windows keeps the regular policy and closing the
// last turns it to accessory. The program never asks to quit.
TEST_F(AppDelegateTest, ClosingTheLastWindowUpdatesThePolicyAndNeverQuitsWithATray) {
    FakeButton tray;
    auto delegate = makeDelegate({"TandrelApp"}, &tray);
    delegate->setController(controller);
    delegate->applicationDidFinishLaunching();
    ASSERT_EQ(delegate->statusItemMenu()->state(), StatusItemMenu::State::attached);
    auto mixer = mainWindow();
    auto settings = mainWindow();
    ApplicationActivation::setPolicy(ActivationPolicy::regular);

    mixer->close();
    // Gives a deferred policy change time to run, so that still seeing regular means none was
    // made.
    QTest::qWait(20);
    EXPECT_EQ(ApplicationActivation::policy(), ActivationPolicy::regular)
        << "the settings window is still open";
    settings->close();
    ASSERT_TRUE(
        QTest::qWaitFor([] { return ApplicationActivation::policy() == ActivationPolicy::accessory; }, 500));
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_EQ(quits, 0);
}

// The tray attach gave up with the mixer still on screen, so the program stays until that window
// closes, then quits within 0.5 s.
TEST_F(AppDelegateTest, WithoutATrayClosingTheLastWindowQuits) {
    auto [delegate, mixer] = launchWithoutATray({"TandrelApp"});
    ASSERT_EQ(delegate->statusItemMenu()->state(), StatusItemMenu::State::gaveUp);
    EXPECT_EQ(quits, 0) << "a window is still on screen";
    EXPECT_TRUE(delegate->applicationShouldTerminateAfterLastWindowClosed());

    mixer->close();
    ASSERT_TRUE(QTest::qWaitFor([&] { return quits == 1; }, 500));
}

// No launch and no window: once the retries run out, quit is called at once, before the test waits
// at all.
TEST_F(AppDelegateTest, WithoutATrayAndWithNoWindowLeftGivingUpQuits) {
    auto delegate = makeDelegate({"TandrelApp"}, nullptr);
    delegate->setController(controller);
    runOutOfRetries(*delegate);
    EXPECT_EQ(quits, 1);
}

// A login start closes the mixer on its own, yet with no tray the program must not quit.
TEST_F(AppDelegateTest, AStartAtLoginWithoutATrayKeepsRunningWithoutAWindow) {
    auto [delegate, mixer] = launchWithoutATray({"TandrelApp", "--launched-as-login-item"});
    ASSERT_EQ(delegate->statusItemMenu()->state(), StatusItemMenu::State::gaveUp);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !mixer->isVisible(); }, 1000)) << "closed by the login start";
    // Leaves time for a deferred quit to show up in the counter.
    QTest::qWait(50);
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
    EXPECT_EQ(quits, 0) << "the routing runs on; starting the program again shows the mixer";
}

TEST_F(AppDelegateTest, ATrayThatComesAfterTheAttachGaveUpKeepsTheProgramRunningAndGetsTheMenu) {
    FakeButton tray;
    auto [delegate, mixer] = launchWithoutATray({"TandrelApp"});
    ASSERT_EQ(delegate->statusItemMenu()->state(), StatusItemMenu::State::gaveUp);

    lateTray = &tray; // the tray host started more than 5 s after the program
    // With a button now findable, the delegate no longer asks to be ended after the last window,
    // even before the menu is attached.
    EXPECT_FALSE(delegate->applicationShouldTerminateAfterLastWindowClosed());
    mixer->close();
    QTest::qWait(50);
    EXPECT_EQ(quits, 0) << "the tray can bring the mixer back, and the routes must run on";

    ASSERT_EQ(retries.size(), 1u) << "the menu keeps looking after giving up";
    EXPECT_EQ(retryDelays.back(), StatusItemMenu::lateRetryInterval);
    // Moved out, with the list cleared before running, so afterwards the list holds only what this
    // retry queues.
    auto slowRetry = std::move(retries.front());
    retries.clear();
    slowRetry();
    EXPECT_EQ(delegate->statusItemMenu()->state(), StatusItemMenu::State::attached);
    // `menus` of the fake button collects the menus popped up by the click.
    tray.click(StatusBarButton::Click::rightUp);
    EXPECT_EQ(tray.menus.size(), 1u) << "a right click on the late icon pops the menu up";
}

// The application's own wiring: the mixer window's appearance hands the controller over and sets the
// quit-time save; "--reset-settings" resets once.
class ApplicationHandOverTest : public ::testing::Test {
protected:
    ShellEnvironment environment;
};

// No launch, so no window appeared and no quit-time save was set; terminating therefore writes no
// configuration file.
TEST_F(ApplicationHandOverTest, QuittingBeforeAnyWindowAppearedWritesNothing) {
    TandrelApp app({"TandrelApp"});
    auto controller = app.controller();
    app.delegate().applicationWillTerminate();
    EXPECT_FALSE(QFile::exists(RoutingConfigStore::url()));
    // Drops any save still queued so none lands after the check, then lets reconciling finish.
    controller->cancelPendingSave();
    QCoro::waitFor(controller->waitForReconcile());
}

TEST_F(ApplicationHandOverTest, AfterTheMixerWindowAppearedQuittingWritesAtOnceAndDropsThePendingSave) {
    TandrelApp app({"TandrelApp"});
    app.launch();
    auto controller = app.controller();
    ASSERT_EQ(app.delegate().controller(), controller);
    ASSERT_TRUE(app.delegate().onTerminate);
    // The start-up's own changes (the whole system, the speakers as a monitor) saved and done with.
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->devicesLoaded(); }, 3000));
    ASSERT_TRUE(QTest::qWaitFor([&] { return RoutingConfigStore::load() == controller->config(); }, 3000));

    RoutingConfig edited = controller->config();
    edited.latency = LatencyPreset::low;
    // setConfig queues a save for later; the quit below must write the edit itself.
    controller->setConfig(edited);
    app.delegate().applicationWillTerminate();

    EXPECT_EQ(RoutingConfigStore::load(), edited) << "written at once, not 0.5 s later";
    // Removing the file and waiting 0.7 s, past the 0.5 s delay, would let a still-pending save
    // write it again.
    QFile::remove(RoutingConfigStore::url());
    QTest::qWait(700);
    EXPECT_FALSE(QFile::exists(RoutingConfigStore::url())) << "the pending save was dropped";
    QCoro::waitFor(controller->waitForReconcile());
}

// A stored safe latency is replaced by normal after launch. A later edit back to safe must survive
// the mixer window being hidden and opened again.
TEST_F(ApplicationHandOverTest, ResetSettingsRunsOnceAfterTheFirstAppearance) {
    RoutingConfig saved;
    saved.latency = LatencyPreset::safe;
    saved.autoAdd.systemAudio = false;
    RoutingConfigStore::save(saved);
    TandrelApp app({"TandrelApp", "--reset-settings"});
    app.launch();
    auto controller = app.controller();
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->config().latency == LatencyPreset::normal; }, 3000));

    RoutingConfig edited = controller->config();
    edited.latency = LatencyPreset::safe;
    controller->setConfig(edited);
    // The mixer is the window registered as "router".
    QWidget* mixer = app.windows().window(QStringLiteral("router"));
    mixer->hide();
    app.windows().open(QStringLiteral("router"));
    QTest::qWait(200);
    EXPECT_EQ(controller->config().latency, LatencyPreset::safe) << "a second appearance resets nothing";
    EXPECT_EQ(app.delegate().controller(), controller);
    QCoro::waitFor(controller->waitForReconcile());
}

} // namespace
