/*
 * Takes over the tray button's click action so right or Control clicks pop up a small menu, while
 * other clicks go to the button's previous action. attach() polls findButton through the injected
 * after() timer, first quickly and then slowly, and reports giving up once. Menu items are rebuilt
 * on each show, and each action reaches this object through a QPointer, so it does nothing once
 * the object is gone.
 */
#include "TandrelApp/Shell/StatusItemMenu.h"

#include <QCoreApplication>
#include <QMenu>

#include "Platform/System/Desktop/ApplicationActivation.h"
#include "TandrelApp/Shell/ResetSettings.h"
#include "TandrelApp/Shell/SettingsTab.h"
#include "TandrelApp/Support/MenuShortcuts.h"

StatusItemMenu::StatusItemMenu(std::weak_ptr<RoutingController> controller, Environment environment)
    : controller_(std::move(controller))
    , environment_(std::move(environment)) {}

void StatusItemMenu::attach(int attempt) {
    if (StatusBarButton* button = environment_.findButton ? environment_.findButton() : nullptr) {
        button_ = button;
        // The previous action is kept so handleClick can pass on the clicks that do not show the
        // menu.
        originalAction_ = button->action();
        // The new action holds only a QPointer, so a click after this object is destroyed is
        // ignored.
        button->setAction([self = QPointer(this)](StatusBarButton::Click click) {
            if (self) {
                self->handleClick(click);
            }
        });
        state_ = State::attached;
        return;
    }
    // A tray host may start long after the program: after the quick attempts it is still looked for, at
    // a pace that costs little on a desktop that never has one.
    const bool quick = attempt < lastAttempt;
    // Attempts 0 to 19 repeat every 250 ms. From attempt 20 on, attach(20) reschedules itself
    // every 2000 ms with the attempt held at lastAttempt.
    environment_.after(quick ? retryInterval : lateRetryInterval,
                       [self = QPointer(this), next = quick ? attempt + 1 : lastAttempt] {
                           if (self) {
                               self->attach(next);
                           }
                       });
    // gaveUp is emitted once, on the first slow attempt, because the state leaves unattached.
    if (!quick && state_ == State::unattached) {
        state_ = State::gaveUp;
        emit gaveUp();
    }
}

bool StatusItemMenu::trayIsThere() const {
    return environment_.findButton && environment_.findButton() != nullptr;
}

bool StatusItemMenu::showsMenu(StatusBarButton::Click click) {
    switch (click) {
    case StatusBarButton::Click::rightUp:
    case StatusBarButton::Click::rightDown:
    case StatusBarButton::Click::leftUpWithControl:
        return true;
    case StatusBarButton::Click::leftUp:
    case StatusBarButton::Click::other:
        break;
    }
    return false;
}

void StatusItemMenu::handleClick(StatusBarButton::Click click) {
    if (showsMenu(click)) {
        showMenu();
    } else if (originalAction_) {
        originalAction_(click);
    }
}

std::vector<StatusItemMenu::Item> StatusItemMenu::menuItems() {
    const QPointer self(this);
    // The helper turns a member function into an action that calls it only while this object still
    // exists.
    auto call = [self](void (StatusItemMenu::*action)()) {
        return [self, action] {
            if (self) {
                (self.data()->*action)();
            }
        };
    };
    std::vector<Item> items;
    items.push_back({QStringLiteral("設定…"), {}, call(&StatusItemMenu::openSettings)});
    if (environment_.checkForUpdates) {
        items.push_back({QStringLiteral("アップデートを確認…"), {}, environment_.checkForUpdates});
    }
    items.push_back({QStringLiteral("設定を初期化…"), {}, call(&StatusItemMenu::resetSettings)});
    // An empty Item becomes a separator in showMenu().
    items.push_back({});
    items.push_back(
        {QStringLiteral("Corvane を終了"), QKeySequence(Qt::CTRL | Qt::Key_Q), call(&StatusItemMenu::quit)});
    return items;
}

void StatusItemMenu::showMenu() {
    // Nothing pops up before attach() has found a button.
    if (!button_) {
        return;
    }
    QMenu menu;
    for (const Item& item : menuItems()) {
        if (item.title.isEmpty()) {
            menu.addSeparator();
            continue;
        }
        QAction* action = menu.addAction(item.title);
        action->setShortcut(item.shortcut);
        QObject::connect(action, &QAction::triggered, action, item.action);
    }
    MenuShortcuts::workWhileOpen(menu);
    button_->popUpMenu(menu);
}

void StatusItemMenu::openSettings() {
    ::openSettings(SettingsTab::general);
}

void StatusItemMenu::resetSettings() {
    auto controller = controller_.lock();
    if (!controller) {
        return;
    }
    // The application is brought to the front before the confirmation.
    ApplicationActivation::activateIgnoringOtherApps();
    ResetSettings::confirmAndReset(std::move(controller));
}

void StatusItemMenu::quit() {
    QCoreApplication::quit();
}
