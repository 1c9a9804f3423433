// The application's windows as the user meets them: the mixer window's frame and menu bar, and the
// settings window with its general pane, each driven through the real application and pictured under
// build/snapshots.
#include "TandrelApp/Diagnostics/CaptureLabView.h"
#include "TandrelApp/Mixer/FrozenHeaderScrollView.h"
#include "TandrelApp/Mixer/MatrixGrid.h"
#include "TandrelApp/Mixer/MatrixMetrics.h"
#include "TandrelApp/Shell/AppDelegate.h"
#include "TandrelApp/Shell/GeneralSettings.h"
#include "TandrelApp/Shell/MenuBarExtra.h"
#include "TandrelApp/Shell/ProductIcon.h"
#include "TandrelApp/Shell/RouterWindow.h"
#include "TandrelApp/Shell/SettingsWindow.h"
#include "TandrelApp/Shell/TandrelApp.h"
#include "TandrelApp/Shell/WindowRegistry.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenuBar>
#include <QScreen>
#include <QScrollBar>
#include <QTabWidget>
#include <QTest>
#include <gtest/gtest.h>

#include "ShellTestSupport.h"
#include "Support/Snapshots.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Shell/GeneralSettingsModel.h"
#include "TandrelApp/Support/UserDefaults.h"

namespace {

// Flattens a menu's actions into their texts, writing each separator as "-", so a whole menu can
// be compared with one list in menu order.
std::vector<QString> titles(const QList<QAction*>& actions) {
    std::vector<QString> out;
    for (const QAction* action : actions) {
        out.push_back(action->isSeparator() ? QStringLiteral("-") : action->text());
    }
    return out;
}

// Fixture giving each test a fresh shell environment and a fresh application. TearDown blocks on
// the controller's pending reconcile before the members are destroyed, so routing work a test
// started finishes while the application still exists.
class WindowsTest : public ::testing::Test {
protected:
    void TearDown() override { QCoro::waitFor(app.controller()->waitForReconcile()); }

    // Declared before app, so the language constructs it first and destroys it last, around the
    // application's whole life.
    ShellEnvironment environment;
    TandrelApp app{{"TandrelApp"}};
};

// Launching alone shows the mixer. It is found in the window registry under "router", which is
// also its object name.
TEST_F(WindowsTest, TheMixerWindowCarriesTheApplicationsMenuBarAroundItsContent) {
    app.launch();
    auto* window = qobject_cast<RouterWindow*>(app.windows().window(QStringLiteral("router")));
    ASSERT_NE(window, nullptr);
    EXPECT_TRUE(window->isVisible());
    EXPECT_EQ(window->windowTitle(), QStringLiteral("Corvane"));
    EXPECT_EQ(window->objectName(), QStringLiteral("router"));
    // The central widget's minimum is checked rather than the window's, so the frame and menu bar
    // do not count toward 760 × 420.
    EXPECT_GE(window->centralWidget()->minimumWidth(), 760);
    EXPECT_GE(window->centralWidget()->minimumHeight(), 420);

    // The menu bar holds four top-level menus in this order. The application menu's groups are
    // split by separators, written as "-" by titles().
    EXPECT_EQ(titles(window->menuBar()->actions()),
              (std::vector<QString>{"Corvane", "音源", "モニター先", "ウインドウ"}));
    EXPECT_EQ(titles(window->applicationMenu()->actions()),
              (std::vector<QString>{"アップデートを確認…", "アップデートを自動で確認", "-", "設定を初期化…",
                                    "-", "設定…", "-", "Corvane を終了"}));
    // The last application-menu item is quitting, and its shortcut is Control-Q.
    EXPECT_EQ(window->applicationMenu()->actions().last()->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    EXPECT_EQ(titles(window->windowMenu()->actions()),
              (std::vector<QString>{"しまう", "-", "Capture Lab（取り込みの動作確認）"}));
    // Right after launch in the default environment, the source and monitor menus have no items.
    EXPECT_TRUE(window->sourceMenu()->actions().isEmpty());
    EXPECT_TRUE(window->monitorMenu()->actions().isEmpty());

    // The shortcut shown beside quitting works while the menu is open too.
    std::vector<std::string> chosen;
    // Records the text of each triggered action, so the test sees which item the key press chose.
    QMenu* menu = window->applicationMenu();
    QObject::connect(menu, &QMenu::triggered,
                     [&](QAction* action) { chosen.push_back(action->text().toStdString()); });
    // popup opens the menu without blocking, unlike exec, so the key click below reaches it while
    // it is open.
    menu->popup(window->mapToGlobal(QPoint(0, 0)));
    // The key is sent to the open menu itself. The menu must handle the shortcut there, trigger
    // the quit item once, and close as it would for a clicked item.
    QTest::keyClick(menu, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(chosen, std::vector<std::string>{"Corvane を終了"});
    EXPECT_FALSE(menu->isVisible());

    // Each picture is saved under the snapshot path, and a failed save fails the expectation.
    EXPECT_TRUE(writeSnapshot(*window, QStringLiteral("router-menubar")));
    EXPECT_TRUE(ProductIcon::image(128).save(snapshotPath(QStringLiteral("product-icon"))));
    // Sizes the menu to its items so the grab pictures all of them.
    window->applicationMenu()->adjustSize();
    EXPECT_TRUE(
        window->applicationMenu()->grab().save(snapshotPath(QStringLiteral("router-application-menu"))));
}

// Opening a name that already has a window returns that same widget and shows it again, instead of
// building a second one.
TEST_F(WindowsTest, OpeningAWindowAgainShowsTheOneThatIsThere) {
    app.launch();
    QWidget* first = app.windows().open(QStringLiteral("settings"));
    // Closing hides the window but keeps the object registered, so the pointer stays comparable.
    first->close();
    EXPECT_EQ(app.windows().open(QStringLiteral("settings")), first);
    EXPECT_TRUE(first->isVisible());
}

// The capture lab is built lazily. Nothing is registered under its name until the Window menu's
// last item is triggered.
TEST_F(WindowsTest, TheWindowMenuOpensTheCaptureLab) {
    app.launch();
    auto* router = qobject_cast<RouterWindow*>(app.windows().window(QStringLiteral("router")));
    ASSERT_NE(router, nullptr);
    EXPECT_EQ(app.windows().window(QStringLiteral("capture-lab")), nullptr) << "made when first opened";
    // The last Window-menu item is the capture lab entry.
    router->windowMenu()->actions().last()->trigger();
    auto* lab = qobject_cast<CaptureLabView*>(app.windows().window(QStringLiteral("capture-lab")));
    ASSERT_NE(lab, nullptr);
    EXPECT_TRUE(lab->isVisible());
    EXPECT_EQ(lab->windowTitle(), QStringLiteral("Capture Lab"));
    EXPECT_GE(lab->minimumWidth(), 580);
    EXPECT_GE(lab->minimumHeight(), 480);
    lab->close();
    // Reopening after close gives back the same object, not a new lab.
    EXPECT_EQ(app.windows().open(QStringLiteral("capture-lab")), lab) << "the same window, as it was left";
    lab->close();
}

// The tray panel is a popup toggled from the menu-bar extra. Showing it also installs the
// delegate's quit-time save.
TEST_F(WindowsTest, TheTrayPanelTogglesAndItsAppearanceSetsTheQuitSave) {
    app.launch();
    MenuBarExtra* extra = app.menuBarExtra();
    ASSERT_NE(extra, nullptr);
    // Clearing the quit hook first lets the test see that showing the panel is what sets it again.
    app.delegate().onTerminate = nullptr;

    extra->togglePanel();
    QWidget& panel = extra->panel();
    EXPECT_TRUE(panel.isVisible());
    // Qt::Popup makes the panel close on a click outside it. That is why a toggle arriving right
    // after a close must not reopen it.
    EXPECT_TRUE(panel.windowFlags().testFlag(Qt::Popup));
    EXPECT_GE(panel.width(), 360);
    EXPECT_TRUE(app.delegate().onTerminate) << "the panel's appearance sets the quit-time save";

    extra->togglePanel();
    EXPECT_FALSE(panel.isVisible());
    // A toggle coming just after the panel closed is taken as the same click that closed it, and
    // it is ignored.
    extra->togglePanel();
    EXPECT_FALSE(panel.isVisible()) << "the click that closed the panel does not open it again";
    // After 350 ms the next toggle is treated as a new request and opens the panel.
    QTest::qWait(350);
    extra->togglePanel();
    EXPECT_TRUE(panel.isVisible());
    // Hidden directly so the popup does not stay up into the next test.
    panel.hide();
}

TEST_F(WindowsTest, TheSettingsWindowShowsTheRememberedTabAndFollowsItInPlace) {
    UserDefaults& defaults = UserDefaults::standard();
    // The remembered tab is stored as a string name. Setting "lines" before launch selects the
    // second tab when the window is first built.
    defaults.set(settingsTabKey, QStringLiteral("lines"));
    app.launch();
    auto* window = qobject_cast<SettingsWindow*>(app.windows().open(QStringLiteral("settings")));
    ASSERT_NE(window, nullptr);
    // The settings window has a fixed width of 560.
    EXPECT_EQ(window->width(), 560);
    EXPECT_EQ(window->currentTab(), SettingsTab::lines);
    // The window title follows the current tab's title.
    EXPECT_EQ(window->windowTitle(), QStringLiteral("ライン"));
    QStringList tabTitles;
    for (int i = 0; i < window->tabs().count(); ++i) {
        tabTitles << window->tabs().tabText(i);
    }
    EXPECT_EQ(tabTitles, (QStringList{"一般", "ライン", "除外するアプリ", "情報"}));

    // With the window already open, openSettings with a tab switches that window's page instead of
    // opening another.
    openSettings(SettingsTab::excludedApps);
    EXPECT_EQ(window->currentTab(), SettingsTab::excludedApps) << "the open window switches";
    EXPECT_TRUE(window->isVisible());

    // Index 3 is the fourth tab. Choosing it through the tab widget writes its name, "about", back
    // under the same key and retitles the window.
    window->tabs().setCurrentIndex(3);
    EXPECT_EQ(defaults.string(settingsTabKey), QStringLiteral("about")) << "the user's choice is remembered";
    EXPECT_EQ(window->windowTitle(), QStringLiteral("情報"));
}

// The general pane's controls write straight to the routing controller, or for the scale to the
// user defaults. Changes made through either one show in the pane at once.
TEST_F(WindowsTest, TheGeneralPaneWritesStraightIntoTheControllerAndTheDisplayScale) {
    UserDefaults& defaults = UserDefaults::standard();
    app.launch();
    openSettings(SettingsTab::general);
    auto* window = qobject_cast<SettingsWindow*>(app.windows().window(QStringLiteral("settings")));
    ASSERT_NE(window, nullptr);
    // After openSettings(general), the general pane is the tab widget's current page.
    auto* pane = qobject_cast<GeneralSettings*>(window->tabs().currentWidget());
    ASSERT_NE(pane, nullptr);
    auto controller = app.controller();
    EXPECT_GE(pane->height(), 320);

    // Fresh-environment defaults: automatic capture mode, the 128-frame latency, the 100% scale,
    // and automatic adding of running apps switched on.
    EXPECT_EQ(pane->captureModePicker().currentText(), QStringLiteral("自動"));
    EXPECT_EQ(pane->latencyPicker().currentText(), QStringLiteral("標準（128 フレーム）"));
    EXPECT_EQ(pane->uiScalePicker().currentText(), QStringLiteral("標準（100%）"));
    EXPECT_TRUE(pane->autoAddsRunningAppsSwitch().isChecked());
    EXPECT_TRUE(writeSnapshot(*window, QStringLiteral("settings-general")));

    // activated(int) is emitted directly, as a user's pick from the list would be. setCurrentIndex
    // would not emit it, so this is the only way to run the pane's handler without opening the
    // popup.
    pane->latencyPicker().activated(0);
    // Row 0 of the latency picker is the low preset, and the controller's config holds it
    // immediately.
    EXPECT_EQ(controller->config().latency, LatencyPreset::low);
    // Row 2 of the capture-mode picker maps to CaptureMode::screenCaptureKit.
    pane->captureModePicker().activated(2);
    EXPECT_EQ(controller->config().captureMode, CaptureMode::screenCaptureKit);
    // The scale is stored in the user defaults, not the controller. Row 2 stores 1.15.
    pane->uiScalePicker().activated(2);
    EXPECT_EQ(defaults.doubleValue(GeneralSettingsModel::uiScaleKey), 1.15);
    // click toggles each switch from its on state, so the matching controller flag reads false
    // afterwards.
    pane->autoAddsMonitorsSwitch().click();
    EXPECT_FALSE(controller->autoAddsMonitors());
    pane->autoAddsAppsSwitch().click();
    EXPECT_FALSE(controller->autoAddsApps());

    // Changes from elsewhere show in place.
    RoutingConfig config = controller->config();
    config.latency = LatencyPreset::safe;
    controller->setConfig(config);
    EXPECT_EQ(pane->latencyPicker().currentText(), QStringLiteral("安定優先（512 フレーム）"));
    controller->setAutoAddsApps(true);
    EXPECT_TRUE(pane->autoAddsAppsSwitch().isChecked());
    // A scale of 1.5 has a row of its own and selects it.
    defaults.set(GeneralSettingsModel::uiScaleKey, 1.5);
    EXPECT_EQ(pane->uiScalePicker().currentText(), QStringLiteral("最大（150%）"));
    // A scale of 1.2 matches no row. The picker falls back to the standard 100% row, not to a
    // nearer row such as 1.15's.
    defaults.set(GeneralSettingsModel::uiScaleKey, 1.2);
    EXPECT_EQ(pane->uiScalePicker().currentText(), QStringLiteral("標準（100%）"))
        << "a scale of no row is the standard size the mixer then shows";
}

// Quitting and the settings are the application's commands: their shortcuts work whichever of its
// windows has the focus, not only in the mixer.
TEST_F(WindowsTest, QuitAndSettingsShortcutsWorkInEveryWindow) {
    // The mixer's quit action is also expected to fire from the capture lab and the settings
    // window.
    app.launch();
    auto* router = qobject_cast<RouterWindow*>(app.windows().window(QStringLiteral("router")));
    ASSERT_NE(router, nullptr);
    // Counting this one action's triggered signal shows whether a Control-Q pressed in another
    // window reaches it.
    QAction* quit = router->applicationMenu()->actions().last();
    ASSERT_EQ(quit->text(), QStringLiteral("Corvane を終了"));
    int quits = 0;
    QObject::connect(quit, &QAction::triggered, [&quits] { ++quits; });

    QWidget* lab = app.windows().open(QStringLiteral("capture-lab"));
    // Key clicks are handled as shortcuts of the active window, so each window must be active
    // before its keys are sent.
    ASSERT_TRUE(QTest::qWaitForWindowActive(lab));
    // Control-comma opens the settings window, which does not exist until this key is pressed.
    QTest::keyClick(lab, Qt::Key_Comma, Qt::ControlModifier);
    QWidget* settings = app.windows().window(QStringLiteral("settings"));
    ASSERT_NE(settings, nullptr) << "Control-, in the capture lab opens the settings";
    ASSERT_TRUE(QTest::qWaitForWindowActive(settings));
    QTest::keyClick(settings, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 1) << "Control-Q in the settings window quits";

    // The settings window took activation when it opened, so the lab is activated again before its
    // own Control-Q.
    lab->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(lab));
    QTest::keyClick(lab, Qt::Key_Q, Qt::ControlModifier);
    EXPECT_EQ(quits, 2) << "Control-Q in the capture lab quits";
    lab->close();
    settings->close();
}

TEST_F(WindowsTest, BeforeSystem14Point2AStoredProcessTapMatchesNoRow) {
    // No launch here. The pane is built directly over the controller, with the system version
    // given as {14, 1, 0}, while the stored mode is process tap.
    auto controller = app.controller();
    RoutingConfig config = controller->config();
    config.captureMode = CaptureMode::processTap;
    controller->setConfig(config);
    GeneralSettings pane(controller, UserDefaults::standard(), {14, 1, 0});
    // Below 14.2 the picker offers only two capture modes, so the stored process-tap mode has no
    // row.
    EXPECT_EQ(pane.captureModePicker().count(), 2);
    // currentIndex -1 means no row is selected, rather than a different mode being shown as
    // chosen.
    EXPECT_EQ(pane.captureModePicker().currentIndex(), -1);
    // In the shortened list, row 1 is the screenCaptureKit mode.
    pane.captureModePicker().activated(1);
    EXPECT_EQ(controller->config().captureMode, CaptureMode::screenCaptureKit);
}

// A machine with a few applications playing and three outputs: a first start fills the mixer with rows
// and columns.
constexpr const char* kBusyProfile = R"({"devices": [
    {"uid": "shell.speakers", "name": "Speakers", "outputStreams": [2]},
    {"uid": "shell.phones", "name": "Headphones", "outputStreams": [2]},
    {"uid": "shell.hdmi", "name": "HDMI", "outputStreams": [8]},
    {"uid": "shell.mic", "name": "USB Mic", "inputStreams": [2]}],
  "applications": [
    {"bundleID": "org.example.browser", "name": "Browser", "signal": {"sine": 440, "level": -20}},
    {"bundleID": "org.example.player", "name": "Music Player", "signal": {"sine": 660, "level": -20}},
    {"bundleID": "org.example.call", "name": "Video Call"},
    {"bundleID": "org.example.podcast", "name": "Podcast"},
    {"bundleID": "org.example.game", "name": "Game"}]})";

// A machine whose whole matrix fits the screen.
constexpr const char* kSmallProfile = R"({"devices": [
    {"uid": "shell.speakers", "name": "Speakers", "outputStreams": [2]},
    {"uid": "shell.phones", "name": "Headphones", "outputStreams": [2]}],
  "applications": [
    {"bundleID": "org.example.browser", "name": "Browser"},
    {"bundleID": "org.example.player", "name": "Music Player"},
    {"bundleID": "org.example.call", "name": "Video Call"},
    {"bundleID": "org.example.podcast", "name": "Podcast"}]})";

// On a first start the mixer is as large as its matrix, within the screen: it scrolls only in a
// direction where the screen has no more room (not at all when the matrix fits), and at the largest
// display size rows still show below the headers. The content's figure is the grid's own size hint.
TEST(WindowFrames, AFirstStartSizesTheMixerToItsContentWithinTheScreen) {
    // Three runs: the busy machine at 100% and at 150%, and the small machine at 100%. Each builds
    // its own environment and application, so defaults and windows do not carry over between runs.
    for (const auto& [profile, scale] :
         {std::pair{kBusyProfile, 1.0}, std::pair{kBusyProfile, 1.5}, std::pair{kSmallProfile, 1.0}}) {
        SCOPED_TRACE(scale);
        ShellEnvironment environment{profile};
        // The scale is stored before launch so the first window is sized at that scale.
        UserDefaults::standard().set(GeneralSettingsModel::uiScaleKey, scale);
        TandrelApp app{{"TandrelApp"}};
        app.launch();
        auto* window = qobject_cast<RouterWindow*>(app.windows().window(QStringLiteral("router")));
        ASSERT_NE(window, nullptr);
        // Waits up to 5 s for devices, then for a reconcile, then 100 ms more for the window to
        // follow the filled grid's size.
        ASSERT_TRUE(QTest::qWaitFor([&] { return app.controller()->devicesLoaded(); }, 5000));
        QCoro::waitFor(app.controller()->waitForReconcile());
        QTest::qWait(100);
        MatrixGrid* grid = window->findChild<MatrixGrid*>();
        ASSERT_NE(grid, nullptr);
        // Fewer than six items would mean the sources were not yet in the grid when sizes are
        // measured.
        ASSERT_GE(grid->items().size(), 6u) << "the sources' rows";

        const QRect screen = window->screen()->availableGeometry();
        EXPECT_LE(window->width(), screen.width());
        EXPECT_LE(window->height(), screen.height());
        FrozenHeaderScrollView* matrix = grid->scrollView();
        const QSize wanted = matrix->sizeHint();
        const QSize shown = matrix->size();
        // Either the matrix gets its whole hinted height, or the window is within 64 pixels of the
        // screen's available height and the rest scrolls. The width check uses 32 pixels of slack
        // in the same way.
        EXPECT_TRUE(shown.height() >= wanted.height() || window->height() >= screen.height() - 64)
            << shown.height() << " of " << wanted.height() << " in a window " << window->height() << " high";
        EXPECT_TRUE(shown.width() >= wanted.width() || window->width() >= screen.width() - 32)
            << shown.width() << " of " << wanted.width() << " in a window " << window->width() << " wide";
        // The content area's viewport below the frozen headers must be at least two source rows
        // high at that scale, for example twice the row height scaled by 1.5 at 150%.
        const int rowsShown = matrix->contentArea()->viewport()->height();
        EXPECT_GE(rowsShown, Theme::Metrics(scale).px(MatrixMetrics::sourceRowHeight * 2))
            << "two rows at least show below the headers";
        // The small machine's matrix fits, so neither scroll bar may show. Its run ends before the
        // snapshot.
        if (profile == kSmallProfile) {
            EXPECT_LT(wanted.height(), screen.height() - 200) << "the matrix fits the screen";
            EXPECT_FALSE(matrix->verticalScrollBar()->isVisible());
            EXPECT_FALSE(matrix->horizontalScrollBar()->isVisible());
            continue;
        }
        // The file name carries the scale as a percentage: 1.0 gives router-first-start-scale100,
        // and 1.5 gives router-first-start-scale150.
        EXPECT_TRUE(window->grab().save(
            snapshotPath(QStringLiteral("router-first-start-scale%1").arg(std::lround(scale * 100)))));
        // This run's application is destroyed at the end of the loop body, so its last reconcile
        // is awaited first.
        QCoro::waitFor(app.controller()->waitForReconcile());
    }
}

// Where each window was and how large it was comes back on the next start; the settings window keeps
// the height of its pane.
TEST(WindowFrames, WindowsComeBackWhereAndAsLargeAsTheyWereLeft) {
    // The first block moves and resizes all three windows, then destroys its application, after
    // which the router's frame is in the defaults. A second application then reads those frames
    // back.
    ShellEnvironment environment;
    const QRect mixerFrame(QPoint(10, 40), QSize(780, 560));
    const QPoint settingsPlace(120, 90);
    const QRect labFrame(QPoint(30, 70), QSize(700, 520));
    int settingsHeight = 0;
    {
        TandrelApp app{{"TandrelApp"}};
        app.launch();
        auto* mixer = qobject_cast<RouterWindow*>(app.windows().window(QStringLiteral("router")));
        mixer->stopFollowingContentSize(); // as the user's own resize does
        mixer->setGeometry(mixerFrame);
        QWidget* settings = app.windows().open(QStringLiteral("settings"));
        settings->move(settingsPlace);
        // Only the settings window's position is set. Its height is whatever its pane gave and is
        // recorded for after the restart.
        settingsHeight = settings->height();
        QWidget* lab = app.windows().open(QStringLiteral("capture-lab"));
        lab->setGeometry(labFrame);
        // Delivers the pending move and resize events before the application goes away.
        QCoreApplication::processEvents();
        QCoro::waitFor(app.controller()->waitForReconcile());
    }
    EXPECT_TRUE(UserDefaults::standard().contains(WindowRegistry::frameKey(QStringLiteral("router"))));

    TandrelApp app{{"TandrelApp"}};
    app.launch();
    EXPECT_EQ(app.windows().window(QStringLiteral("router"))->geometry(), mixerFrame);
    QWidget* settings = app.windows().open(QStringLiteral("settings"));
    EXPECT_EQ(settings->pos(), settingsPlace);
    // The width comes back as SettingsWindow::fixedWidth and the height as the pane's, not as any
    // other size.
    EXPECT_EQ(settings->size(), QSize(SettingsWindow::fixedWidth, settingsHeight));
    EXPECT_EQ(app.windows().open(QStringLiteral("capture-lab"))->geometry(), labFrame);
    QCoro::waitFor(app.controller()->waitForReconcile());
}

// A frame is held to the desktop with the desktop's title bar and borders around it: a remembered frame far
// larger than the desktop, or one whose title bar would sit above it, comes back with its title bar, and
// the window's buttons in it, on the desktop.
TEST(WindowFrames, AHeldFrameKeepsItsTitleBarOnTheDesktop) {
    const QRect desktop(0, 0, 1400, 900);
    // Margins of 1, 20, 1 and 5 pixels on left, top, right and bottom. The 20 on top is the title
    // bar.
    const QMargins titleBarAndBorders(1, 20, 1, 5);
    const QSize minimum(760, 420);
    // One remembered frame is vastly larger than the desktop. The other starts at y 5, which
    // leaves no room above it for a 20-pixel title bar.
    for (const QRect remembered : {QRect(100, 100, 60000, 40000), QRect(300, 5, 800, 600)}) {
        SCOPED_TRACE(remembered.y());
        // heldOnDesktop returns the client rectangle, without the margins.
        const QRect client = WindowRegistry::heldOnDesktop(remembered, titleBarAndBorders, desktop, minimum);
        EXPECT_TRUE(desktop.contains(client.marginsAdded(titleBarAndBorders)))
            << client.x() << ", " << client.y() << " " << client.width() << " × " << client.height();
        // The size is capped at the desktop less the margins: 1400 − 1 − 1 = 1398 wide and 900 −
        // 20 − 5 = 875 high. The 800 × 600 frame already fits and keeps its size.
        EXPECT_EQ(client.size(), remembered.size().boundedTo(QSize(1398, 875)));
    }
}

// The settings file may have been edited by hand or damaged. What it holds for the display scale and
// the windows' frames is taken only within what the pane's picker and the user's moves and resizes
// offer: a scale the picker has no row for is the standard size, and a frame larger than the desktop or
// off it comes back on the desktop.
TEST(WindowFrames, TheSettingsFileIsReadOnlyWithinWhatTheControlsOffer) {
    ShellEnvironment environment;
    UserDefaults& defaults = UserDefaults::standard();
    // 3.0 is a scale the picker has no row for.
    defaults.set(GeneralSettingsModel::uiScaleKey, 3.0);
    // A plain widget is used only to produce saveGeometry bytes, in the form the registry stores
    // for a frame.
    QWidget stand;
    stand.setGeometry(QRect(QPoint(-40000, 30000), QSize(3000, 2500)));
    defaults.set(WindowRegistry::frameKey(QStringLiteral("router")), stand.saveGeometry());
    // The second stored frame is far off the desktop and taller than a screen.
    stand.setGeometry(QRect(QPoint(40000, -30000), QSize(900, 3000)));
    defaults.set(WindowRegistry::frameKey(QStringLiteral("capture-lab")), stand.saveGeometry());

    TandrelApp app{{"TandrelApp"}};
    app.launch();
    auto* mixer = qobject_cast<RouterWindow*>(app.windows().window(QStringLiteral("router")));
    ASSERT_NE(mixer, nullptr);
    MatrixGrid* grid = mixer->findChild<MatrixGrid*>();
    ASSERT_NE(grid, nullptr);
    EXPECT_EQ(grid->scale(), 1.0);
    // availableVirtualGeometry spans all screens, so a window may come back on any of them.
    const QRect desktop = mixer->screen()->availableVirtualGeometry();
    QWidget* lab = app.windows().open(QStringLiteral("capture-lab"));
    for (const QWidget* window : {static_cast<QWidget*>(mixer), lab}) {
        SCOPED_TRACE(window->objectName().toStdString());
        EXPECT_LE(window->width(), desktop.width());
        EXPECT_LE(window->height(), desktop.height());
        // Only the window's top-left corner is required to be on the desktop.
        EXPECT_TRUE(desktop.contains(window->pos())) << window->x() << ", " << window->y();
    }

    openSettings(SettingsTab::general);
    auto* settings = qobject_cast<SettingsWindow*>(app.windows().window(QStringLiteral("settings")));
    ASSERT_NE(settings, nullptr);
    auto* pane = qobject_cast<GeneralSettings*>(settings->tabs().currentWidget());
    ASSERT_NE(pane, nullptr);
    // The out-of-range scale shows as the standard row, which matches the grid's scale of 1.0
    // checked above.
    EXPECT_EQ(pane->uiScalePicker().currentText(), QStringLiteral("標準（100%）"));
    lab->close();
    QCoro::waitFor(app.controller()->waitForReconcile());
}

} // namespace
