#include "TandrelApp/Shell/WindowRegistry.h"

#include <algorithm>
#include <chrono>

#include <QAction>
#include <QApplication>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <QVariant>

#include "TandrelApp/Support/UserDefaults.h"

namespace {

using namespace std::chrono_literals;

constexpr const char* mainCapableProperty = "tandrelMainCapable";
// A window moved or resized is remembered once it has been still for this long.
constexpr auto kSettle = 500ms;

// Room the desktop's title bar and borders take around a window it has not framed yet, when no window of
// the application shows how much they take.
constexpr QMargins kFrameAllowance{8, 40, 8, 8};

} // namespace

QMargins WindowRegistry::frameMargins(const QWidget& window) {
    const auto around = [](const QWidget& framed) {
        const QRect frame = framed.frameGeometry();
        const QRect client = framed.geometry();
        return QMargins(client.left() - frame.left(), client.top() - frame.top(),
                        frame.right() - client.right(), frame.bottom() - client.bottom());
    };
    if (window.isVisible()) {
        return around(window);
    }
    for (const QWidget* other : QApplication::topLevelWidgets()) {
        if (other == &window || !other->isVisible()) {
            continue;
        }
        if (const QMargins margins = around(*other); margins.top() > 0) {
            return margins;
        }
    }
    return kFrameAllowance;
}

namespace {

// A remembered frame comes from the settings file, which may have been edited by hand or damaged, and
// Qt takes its size and place as they stand: a window as large as the file says would need a backing
// store of that size, one far off the desktop could not be reached. Like the user's own moves and
// resizes, it is held to the desktop's free area, the desktop's frame included, so that the title bar
// with the window's buttons stays on it.
void keepOnDesktop(QWidget& window) {
    const QScreen* screen = window.screen() != nullptr ? window.screen() : QGuiApplication::primaryScreen();
    if (screen == nullptr) {
        return;
    }
    const QRect held =
        WindowRegistry::heldOnDesktop(window.geometry(), WindowRegistry::frameMargins(window),
                                      screen->availableVirtualGeometry(), window.minimumSize());
    if (held != window.geometry()) {
        window.setGeometry(held);
    }
}

} // namespace

// Writes a window's frame to the defaults when it has settled after a move or resize, when it is hidden
// and when it goes.
class WindowRegistry::FrameKeeper : public QObject {
public:
    FrameKeeper(QWidget& window, UserDefaults& defaults, QString key)
        : QObject(&window)
        , window_(window)
        , defaults_(defaults)
        , key_(std::move(key)) {
        settle_.setSingleShot(true);
        settle_.setInterval(kSettle);
        connect(&settle_, &QTimer::timeout, this, &FrameKeeper::save);
        window.installEventFilter(this);
    }

    void save() {
        settle_.stop();
        if (shown_) {
            defaults_.set(key_, window_.saveGeometry());
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == &window_) {
            switch (event->type()) {
            case QEvent::Show:
                shown_ = true;
                break;
            case QEvent::Move:
            case QEvent::Resize:
                if (window_.isVisible()) {
                    settle_.start();
                }
                break;
            case QEvent::Hide:
                save();
                break;
            default:
                break;
            }
        }
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget& window_;
    UserDefaults& defaults_;
    const QString key_;
    QTimer settle_;
    // A frame is remembered only once the window has been on screen.
    bool shown_ = false;
};

WindowRegistry::WindowRegistry(UserDefaults& defaults)
    : defaults_(defaults) {}

WindowRegistry::~WindowRegistry() {
    for (auto& [id, keeper] : keepers_) {
        keeper->save();
    }
}

void WindowRegistry::add(const QString& id, Declaration declaration) {
    declarations_[id] = std::move(declaration);
}

bool WindowRegistry::contains(const QString& id) const {
    return declarations_.contains(id);
}

QRect WindowRegistry::heldOnDesktop(const QRect& client, const QMargins& frame, const QRect& desktop,
                                    const QSize& minimum) {
    const QSize decorations(frame.left() + frame.right(), frame.top() + frame.bottom());
    const QSize size = client.size().boundedTo(desktop.size() - decorations).expandedTo(minimum);
    const QRect outer(client.topLeft() - QPoint(frame.left(), frame.top()), size + decorations);
    // A frame larger than the desktop keeps its top left corner on it.
    const int x = std::max(desktop.left(), std::min(outer.left(), desktop.right() + 1 - outer.width()));
    const int y = std::max(desktop.top(), std::min(outer.top(), desktop.bottom() + 1 - outer.height()));
    return {QPoint(x + frame.left(), y + frame.top()), size};
}

QString WindowRegistry::frameKey(const QString& id) {
    return QStringLiteral("TDWindowFrame ") + id;
}

QWidget* WindowRegistry::open(const QString& id) {
    auto& window = windows_[id];
    if (!window) {
        const auto declared = declarations_.find(id);
        if (declared == declarations_.end()) {
            windows_.erase(id);
            return nullptr;
        }
        const Declaration& declaration = declared->second;
        window = declaration.factory();
        window->setObjectName(id);
        markMainCapable(*window);
        const QByteArray frame = defaults_.value(frameKey(id)).toByteArray();
        if (!frame.isEmpty() && window->restoreGeometry(frame)) {
            if (declaration.remembered == Remembered::place) {
                window->adjustSize();
            }
            keepOnDesktop(*window);
        } else if (declaration.firstFrame) {
            declaration.firstFrame(*window);
        }
        keepers_[id] = new FrameKeeper(*window, defaults_, frameKey(id));
        window->addActions(sharedActions());
    }
    if (window->isMinimized()) {
        window->showNormal();
    } else {
        window->show();
    }
    window->raise();
    window->activateWindow();
    return window.get();
}

void WindowRegistry::shareActions(const QList<QAction*>& actions) {
    for (QAction* action : actions) {
        sharedActions_.append(action);
    }
    for (const auto& [id, window] : windows_) {
        // A window that is being made has none yet: open() gives it the actions once it is there.
        if (window) {
            window->addActions(actions);
        }
    }
}

QList<QAction*> WindowRegistry::sharedActions() const {
    QList<QAction*> actions;
    for (const QPointer<QAction>& action : sharedActions_) {
        if (action) {
            actions.append(action);
        }
    }
    return actions;
}

QWidget* WindowRegistry::window(const QString& id) const {
    const auto found = windows_.find(id);
    return found != windows_.end() ? found->second.get() : nullptr;
}

void WindowRegistry::markMainCapable(QWidget& window) {
    window.setProperty(mainCapableProperty, true);
}

bool WindowRegistry::isMainCapable(const QWidget& window) {
    return window.property(mainCapableProperty).toBool();
}
