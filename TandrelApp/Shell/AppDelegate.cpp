/*
 * Ties the application's lifetime to its windows and its tray menu. The constructor makes sure a
 * quit callback always exists and routes the application's aboutToQuit to onTerminate. The first
 * non-null controller handed to setController builds the tray menu, opens the preview window and
 * starts a settings reset, as the arguments ask. applicationDidFinishLaunching installs an
 * application-wide event filter, so every top-level Close event reaches windowWillClose. From
 * there a deferred quitIfNothingIsLeftToReopen decides, from the tray menu's state and the visible
 * main windows, whether to quit.
 */
#include "TandrelApp/Shell/AppDelegate.h"

#include <QApplication>
#include <QCloseEvent>
#include <QTimer>
#include <QVBoxLayout>

#include "Platform/System/Desktop/ApplicationActivation.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Shell/AppActivation.h"
#include "TandrelApp/Shell/LoginItem.h"
#include "TandrelApp/Shell/WindowRegistry.h"
#include "TandrelApp/Support/Log.h"
#include "TandrelApp/Support/SpawnOnMain.h"

namespace {

// "--reset-settings": the outcome is of no interest here.
QCoro::Task<> resetQuietly(std::shared_ptr<RoutingController> controller, bool resetLines) {
    // Only std::exception and its subclasses are caught; the task then finishes normally and
    // nothing is reported.
    try {
        co_await controller->resetSettings(resetLines);
    } catch (const std::exception&) {
    }
}

} // namespace

AppDelegate::AppDelegate(Environment environment)
    : environment_(std::move(environment)) {
    // Filled in here so quitIfNothingIsLeftToReopen can call environment_.quit without checking
    // it.
    if (!environment_.quit) {
        environment_.quit = [] {
            QCoreApplication::quit();
        };
    }
    // Without an application object nothing is connected, and onTerminate then runs only when
    // applicationWillTerminate is called directly.
    if (QCoreApplication* app = QCoreApplication::instance()) {
        connect(app, &QCoreApplication::aboutToQuit, this, &AppDelegate::applicationWillTerminate);
    }
}

AppDelegate::~AppDelegate() {
    // Undoes the installEventFilter of applicationDidFinishLaunching; the check covers an
    // application object that is already gone.
    if (qApp != nullptr) {
        qApp->removeEventFilter(this);
    }
}

void AppDelegate::setController(std::shared_ptr<RoutingController> controller) {
    // Any earlier controller means the one-time work below was already decided, so it is skipped;
    // only a null-to-set hand-over runs it.
    const auto previous = std::exchange(controller_, std::move(controller));
    if (previous) {
        return;
    }
    if (controller_ && environment_.makeStatusItemMenu) {
        statusItemMenu_ = environment_.makeStatusItemMenu(controller_);
        if (statusItemMenu_) {
            // A give-up ends the tray search, so the quit decision that waited on it is asked
            // again.
            connect(statusItemMenu_.get(), &StatusItemMenu::gaveUp, this,
                    &AppDelegate::quitIfNothingIsLeftToReopen);
        }
    }
    showMenuBarPreviewIfRequested();
    if (environment_.arguments.contains(QStringLiteral("--reset-settings")) && controller_) {
        const bool resetLines = environment_.arguments.contains(QStringLiteral("--reset-lines"));
        // The lambda holds its own copy of the shared pointer, so the controller outlives the
        // reset coroutine even if controller_ changes.
        spawnOnMain([controller = controller_, resetLines] { return resetQuietly(controller, resetLines); });
    }
}

void AppDelegate::showMenuBarPreviewIfRequested() {
    if (!environment_.arguments.contains(QStringLiteral("--preview-menubar")) || !controller_ ||
        !environment_.makeMenuBarContent) {
        return;
    }
    auto window = std::make_unique<QWidget>();
    window->setWindowTitle(QStringLiteral("Menu Bar Preview"));
    auto* layout = new QVBoxLayout(window.get());
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(environment_.makeMenuBarContent(controller_).release());
    // The start-at-login pass in applicationDidFinishLaunching then closes this window like the
    // other main-capable ones.
    WindowRegistry::markMainCapable(*window);
    window->move(80, 200);
    // Asked for as the mixer window appears, before the mixer is on screen; the mixer's own showing then
    // raises and activates it. Shown at once, the preview would go on screen first and end up behind the
    // mixer: it is shown once the mixer is there.
    QTimer::singleShot(0, window.get(), [preview = window.get()] {
        preview->show();
        preview->raise();
        preview->activateWindow();
    });
    // The single-shot uses the window as its context, so if previewWindow_ is destroyed before the
    // event loop runs it, the show is dropped.
    previewWindow_ = std::move(window);
}

void AppDelegate::applicationDidFinishLaunching() {
    if (launchedAsLoginItem()) {
        // Deferred to the event loop so that windows created during launch already exist when they
        // are closed.
        QTimer::singleShot(0, this, [] {
            for (QWidget* window : QApplication::topLevelWidgets()) {
                if (WindowRegistry::isMainCapable(*window)) {
                    window->close();
                }
            }
            ApplicationActivation::setPolicy(ActivationPolicy::accessory);
        });
    }
    qApp->installEventFilter(this);
    // A self-test or preview run returns here, after the filter is installed, so window closes are
    // still observed.
    if (!schedulesUpdateChecks(environment_.arguments)) {
        return;
    }
    if (environment_.scheduleAutomaticUpdateChecks) {
        environment_.scheduleAutomaticUpdateChecks();
    }
}

bool AppDelegate::applicationShouldTerminateAfterLastWindowClosed() const {
    // While the quick search for the tray is on, nothing is decided: its give-up asks again.
    return statusItemMenu_ && statusItemMenu_->state() != StatusItemMenu::State::unattached &&
           !statusItemMenu_->trayIsThere() && !launchedAsLoginItem();
}

void AppDelegate::applicationWillTerminate() {
    if (onTerminate) {
        onTerminate();
    }
}

bool AppDelegate::launchedAsLoginItem() const {
    return LoginItem::launchedAsLoginItem(environment_.arguments);
}

bool AppDelegate::schedulesUpdateChecks(const QStringList& arguments) {
    for (const QString& argument : arguments) {
        // Checked anywhere in the list, e.g. "--self-test" matches through its "-test" ending.
        if (argument.endsWith(QStringLiteral("-test")) || argument == QStringLiteral("--preview-menubar")) {
            return false;
        }
    }
    return true;
}

bool AppDelegate::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::Close && watched->isWidgetType() &&
        static_cast<QWidget*>(watched)->isWindow()) {
        windowWillClose();
    }
    // Returning false lets every event go on to its target, so closes are observed, never blocked.
    return false;
}

void AppDelegate::windowWillClose() {
    AppActivation::updatePolicy();
    // Deferred so the window closing now is off screen before the visible-window check runs.
    QTimer::singleShot(0, this, &AppDelegate::quitIfNothingIsLeftToReopen);
}

void AppDelegate::quitIfNothingIsLeftToReopen() {
    if (!applicationShouldTerminateAfterLastWindowClosed() || AppActivation::hasVisibleMainWindow()) {
        return;
    }
    Log::app("App")->info(
        "No system tray and no window on screen: quitting, since nothing could reopen a window");
    environment_.quit();
}
