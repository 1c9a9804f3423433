#include "TandrelApp/Support/MenuShortcuts.h"

#include <QKeyEvent>
#include <QMenu>

namespace MenuShortcuts {

namespace {

// Lives as the menu's child and watches only its menu.
class KeyWatcher : public QObject {
public:
    explicit KeyWatcher(QMenu& menu)
        : QObject(&menu)
        , menu_(menu) {
        menu.installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched != &menu_ || event->type() != QEvent::KeyPress) {
            return false;
        }
        QAction* chosen = itemFor(QKeySequence(static_cast<QKeyEvent*>(event)->keyCombination()));
        if (chosen == nullptr) {
            return false;
        }
        // Closed first, as a click closes the menu before its item acts.
        menu_.hide();
        chosen->trigger();
        return true;
    }

private:
    QAction* itemFor(const QKeySequence& pressed) const {
        for (QAction* action : menu_.actions()) {
            if (!action->isSeparator() && action->menu() == nullptr && action->isVisible() &&
                action->isEnabled() && action->shortcuts().contains(pressed)) {
                return action;
            }
        }
        return nullptr;
    }

    QMenu& menu_;
};

} // namespace

void workWhileOpen(QMenu& menu) {
    new KeyWatcher(menu);
}

} // namespace MenuShortcuts
