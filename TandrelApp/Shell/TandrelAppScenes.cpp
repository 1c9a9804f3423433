// The application's windows, menus and tray icon, and their appear actions.
#include "TandrelApp/Shell/TandrelApp.h"

#include <chrono>

#include <QCoreApplication>
#include <QMenu>
#include <QPointer>
#include <QTimer>

#include "Platform/System/Desktop/ApplicationActivation.h"
#include "TandrelApp/Routing/ControllerLoader.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Shell/AppDelegate.h"
#include "TandrelApp/Shell/ConfigFileAlerts.h"
#include "TandrelApp/Shell/GeneralSettings.h"
#include "TandrelApp/Shell/LoginItem.h"
#include "TandrelApp/Shell/MenuBarExtra.h"
#include "TandrelApp/Shell/ResetSettings.h"
#include "TandrelApp/Shell/RouterWindow.h"
#include "TandrelApp/Shell/SceneSlots.h"
#include "TandrelApp/Shell/SettingsWindow.h"
#include "TandrelApp/Shell/StatusItemMenu.h"
#include "TandrelApp/Support/UserDefaults.h"
#include "TandrelApp/Updater/UpdateInstaller.h"

namespace {

// These are the window registry's keys. routerID is opened at launch and from the menu bar
// content.
const QString routerID = QStringLiteral("router");
const QString settingsID = QStringLiteral("settings");
const QString captureLabID = QStringLiteral("capture-lab");

// The launch is over this long after the first device list is in: the sources it brings have their rows.
constexpr std::chrono::seconds kLaunchSettle{2};

// A first start sizes the mixer to its content within the screen, following it while the launch brings
// the devices' columns and the sources' rows.
void fitMixerToContent(RouterWindow& window, RoutingController& controller) {
    // The window follows its content until the settle timer below fires, or earlier if the user
    // resizes it.
    window.followContentSize();
    const QPointer<RouterWindow> target(&window);
    const auto settle = [target] {
        // The window is the timer's context, and target is checked again, so a closed window is
        // never touched.
        QTimer::singleShot(kLaunchSettle, target, [target] {
            if (target) {
                target->stopFollowingContentSize();
            }
        });
    };
    // With devices already loaded, the 2 s countdown starts now. Otherwise it starts at the first
    // devicesLoadedChanged, and the single-shot connection then detaches.
    if (controller.devicesLoaded()) {
        settle();
    } else {
        QObject::connect(&controller, &RoutingController::devicesLoadedChanged, &window, settle,
                         Qt::SingleShotConnection);
    }
}

} // namespace

TandrelApp::TandrelApp(QStringList arguments)
    : arguments_(std::move(arguments))
    , windows_(UserDefaults::standard()) {
    // The delegate gets factories rather than finished objects, so the tray menu and the panel
    // content are built when it asks for them.
    delegate_ = std::make_unique<AppDelegate>(AppDelegate::Environment{
        .arguments = arguments_,
        .makeStatusItemMenu =
            [this](std::shared_ptr<RoutingController> controller) {
                return makeStatusItemMenu(std::move(controller));
            },
        .makeMenuBarContent =
            [this](std::shared_ptr<RoutingController>) {
                // The preview is a window of the application like the registry's.
                auto content = makeMenuBarContent();
                // The application's shortcut actions from the mixer window are added so they work
                // in the panel too.
                content->addActions(windows_.sharedActions());
                return content;
            },
        .scheduleAutomaticUpdateChecks = &scheduleAutomaticUpdateChecks,
        .quit = {},
    });
    // The installer saves as the application would at quit before it asks for the password.
    UpdateInstaller::shared().setQuitTimeSave([this] {
        // onTerminate is empty until the mixer window or the panel has appeared, hence the check.
        if (delegate_->onTerminate) {
            delegate_->onTerminate();
        }
    });
}

TandrelApp::~TandrelApp() {
    // Both global hooks capture this object, so they are cleared before it goes.
    SettingsOpener::open() = nullptr;
    UpdateInstaller::shared().setQuitTimeSave(nullptr);
}

std::shared_ptr<RoutingController> TandrelApp::controller() {
    // The controller is loaded once. Later calls return the same one, and the config file watch is
    // set up only that first time.
    if (!controller_) {
        ControllerLoader::AppController loaded = ControllerLoader::loadAppController();
        controller_ = std::move(loaded.controller);
        ConfigFileAlerts::watch(*controller_, loaded.setAsidePath);
    }
    return controller_;
}

std::function<void()> TandrelApp::saveOnTerminate() {
    // The shared pointer is captured, so the controller outlives the callback.
    return [controller = controller()] {
        ControllerLoader::saveOnTerminate(*controller);
    };
}

void TandrelApp::launch() {
    // Scenes are registered before the mixer window opens, and the delegate is told launching is
    // done last.
    declareScenes();
    windows_.open(routerID);
    delegate_->applicationDidFinishLaunching();
}

void TandrelApp::declareScenes() {
    // This creates the controller before any window's factory runs.
    controller();
    windows_.add(routerID, {.factory = [this] { return makeRouterWindow(); },
                            .firstFrame =
                                [this](QWidget& window) {
                                    // The cast holds because this entry's factory makes a
                                    // RouterWindow.
                                    fitMixerToContent(static_cast<RouterWindow&>(window), *controller());
                                }});
    // The settings window's size follows the pane shown.
    windows_.add(settingsID, {.factory = [this] { return makeSettingsWindow(); },
                              .remembered = WindowRegistry::Remembered::place});
    // The capture lab is registered only when captureLabContent() yields a factory.
    // makeRouterWindow checks for it to add its menu item.
    if (auto content = captureLabContent()) {
        windows_.add(captureLabID, [content] {
            auto window = content();
            window->setWindowTitle(QStringLiteral("Capture Lab"));
            return window;
        });
    }
    // The global opener captures this object; the mixer's settings command checks it is set before
    // calling it.
    SettingsOpener::open() = [this] {
        windows_.open(settingsID);
    };
    menuBarExtra_ =
        std::make_unique<MenuBarExtra>([this] { return makeMenuBarContent(); }, [this] { panelAppeared(); });
}

std::unique_ptr<QWidget> TandrelApp::makeRouterWindow() {
    // The controller is fetched once and passed both to the content and to the meter store.
    auto controller = this->controller();
    MeterStore& meters = controller->meters();
    RouterWindow::Commands commands{
        .openSettings =
            [] {
                ApplicationActivation::activateIgnoringOtherApps();
                if (SettingsOpener::open()) {
                    SettingsOpener::open()();
                }
            },
        .resetSettings = [this] { ResetSettings::confirmAndReset(this->controller()); },
        .quit = [] { QCoreApplication::quit(); },
        .openCaptureLab = {},
        .addUpdateCommands = [](QMenu& menu) { addUpdateCommands(menu); },
        .addSourceItems = [this](QMenu& menu) { addSourceMenuItems(menu, this->controller()); },
        .addMonitorItems = [this](QMenu& menu) { addMonitorMenuItems(menu, this->controller()); },
    };
    // This relies on declareScenes() having run before the mixer window is made, which launch()
    // ensures.
    if (windows_.contains(captureLabID)) {
        commands.openCaptureLab = [this] {
            windows_.open(captureLabID);
        };
    }
    auto window = std::make_unique<RouterWindow>(
        createRouterContent(controller, meters, UserDefaults::standard()), std::move(commands));
    connect(window.get(), &RouterWindow::appeared, this, &TandrelApp::mixerWindowAppeared);
    // The mixer's shortcut actions (settings, quit) are handed to the registry for the other
    // windows.
    windows_.shareActions(window->applicationCommands());
    return window;
}

std::unique_ptr<QWidget> TandrelApp::makeMenuBarContent() {
    auto controller = this->controller();
    MeterStore& meters = controller->meters();
    return createMenuBarContent(std::move(controller), meters, LoginItem::isEnabled(),
                                [this] { windows_.open(routerID); });
}

std::unique_ptr<QWidget> TandrelApp::makeSettingsWindow() {
    return std::make_unique<SettingsWindow>([this](SettingsTab tab) { return makeSettingsPane(tab); },
                                            UserDefaults::standard());
}

std::unique_ptr<QWidget> TandrelApp::makeSettingsPane(SettingsTab tab) {
    switch (tab) {
    case SettingsTab::general:
        return std::make_unique<GeneralSettings>(controller(), UserDefaults::standard());
    case SettingsTab::lines:
        return createLinesPane();
    case SettingsTab::excludedApps:
        return createExcludedAppsPane(controller());
    case SettingsTab::about:
        return createAboutPane();
    }
    // A tab value outside the listed cases falls back to the about pane.
    return createAboutPane();
}

std::unique_ptr<StatusItemMenu>
TandrelApp::makeStatusItemMenu(std::shared_ptr<RoutingController> controller) {
    // The button is looked up through menuBarExtra_, which is null before declareScenes() creates
    // it.
    auto menu = std::make_unique<StatusItemMenu>(
        controller,
        StatusItemMenu::Environment{
            .findButton = [this] { return menuBarExtra_ ? menuBarExtra_->button() : nullptr; },
            .after = [](std::chrono::milliseconds delay,
                        std::function<void()> work) { QTimer::singleShot(delay, qApp, std::move(work)); },
            .checkForUpdates = checkForUpdatesAction(),
        });
    // Attempt 0 starts the quick attempts at once.
    menu->attach(0);
    return menu;
}

// Each time the mixer window appears: back in the taskbar, the quit-time save set, the controller handed
// over (which has effects only the first time).
void TandrelApp::mixerWindowAppeared() {
    // This runs on every appearance. The onTerminate save is replaced each time with one for the
    // current controller.
    ApplicationActivation::setPolicy(ActivationPolicy::regular);
    delegate_->onTerminate = saveOnTerminate();
    delegate_->setController(controller());
}

void TandrelApp::panelAppeared() {
    // The panel sets only the quit-time save; it leaves the activation policy and the controller
    // hand-over to the mixer window.
    delegate_->onTerminate = saveOnTerminate();
}
