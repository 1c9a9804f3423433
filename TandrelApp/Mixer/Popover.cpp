/*
 * A frameless popup panel that sizes itself to its content, places itself against an anchor widget
 * and reports each hide through closed(). setContent() swaps the content, and present() lays it
 * out before placing, because placement reads the panel's final size. A left press on the
 * registered opener is swallowed so the panel neither closes nor reopens.
 */
#include "TandrelApp/Mixer/Popover.h"

#include <algorithm>

#include <QMouseEvent>
#include <QPainter>
#include <QScreen>
#include <QVBoxLayout>

#include "TandrelApp/Mixer/MixerStyle.h"
#include "TandrelApp/Support/Theme.h"

namespace {

// Space between the anchor and the panel.
constexpr int kGap = 4;

} // namespace

Popover::Popover(QWidget* anchor, Edge edge)
    : QFrame(anchor, Qt::Popup)
    , anchor_(anchor)
    , edge_(edge) {
    auto* layout = new QVBoxLayout(this);
    // The one-pixel margins leave room for the border that paintEvent() draws.
    layout->setContentsMargins(1, 1, 1, 1);
    // The fixed-size constraint makes the panel exactly as large as its content's size hint.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    setAutoFillBackground(false);
}

void Popover::setContent(QWidget* content) {
    if (content_) {
        // The old content is hidden at once and deleted later, so it can safely still be handling
        // an event.
        content_->hide();
        content_->deleteLater();
    }
    content_ = content;
    if (content != nullptr) {
        layout()->addWidget(content);
    }
}

void Popover::present() {
    // Layout and size are settled before placement(), which centres using width() and height().
    layout()->activate();
    adjustSize();
    move(placement());
    show();
    raise();
}

// Centred under the anchor, or beside it and centred on it, kept on the anchor's screen.
QPoint Popover::placement() const {
    if (!anchor_) {
        return pos();
    }
    // Example with the bottom edge: an anchor at global (100, 200) of size 60×20 and a 120-wide
    // panel gives x = 129 − 60 = 69 and y = 219 + 1 + 4 = 224.
    const QRect bounds(anchor_->mapToGlobal(QPoint(0, 0)), anchor_->size());
    QPoint topLeft = edge_ == Edge::bottom
                         ? QPoint(bounds.center().x() - width() / 2, bounds.bottom() + 1 + kGap)
                         : QPoint(bounds.right() + 1 + kGap, bounds.center().y() - height() / 2);
    if (const QScreen* screen = anchor_->screen()) {
        const QRect available = screen->availableGeometry();
        topLeft.setX(std::clamp(topLeft.x(), available.left(),
                                std::max(available.left(), available.right() - width())));
        topLeft.setY(std::clamp(topLeft.y(), available.top(),
                                std::max(available.top(), available.bottom() - height())));
    }
    return topLeft;
}

void Popover::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.fillRect(rect(), Theme::windowBackground(palette()));
    painter.setPen(MixerStyle::dividerColor(palette()).darker(130));
    // The rectangle shrinks by one pixel so the right and bottom border lines fall inside the
    // widget.
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
}

void Popover::mousePressEvent(QMouseEvent* event) {
    const QPoint at = event->position().toPoint();
    // Only a left press outside the panel that lands on a visible opener is swallowed; every other
    // press goes to QFrame, which closes the popup when the press is outside.
    if (event->button() == Qt::LeftButton && !rect().contains(at) && opener_ && opener_->isVisible() &&
        opener_->rect().contains(opener_->mapFromGlobal(event->globalPosition().toPoint()))) {
        event->accept();
        return;
    }
    QFrame::mousePressEvent(event);
}

void Popover::hideEvent(QHideEvent* event) {
    QFrame::hideEvent(event);
    // Emitted on any hide, so owners learn of a close by click, by Escape or by close().
    emit closed();
}
