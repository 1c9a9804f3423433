/*
 * Draws one channel's level as a rounded bar inside a faint rounded track, and redraws only when
 * the drawing would change. The constructor and configure size the widget for its orientation and
 * read a level from the store at once. Later the store writes levels through setValue and calls
 * redraw. redraw compares the shown() snapshot with the one recorded at the last paint before
 * scheduling an update. Show and hide events tell the store whether the meter is on screen.
 */
#include "TandrelApp/Mixer/LiveMeter.h"

#include <algorithm>
#include <cmath>

#include <QPainter>

#include "TandrelApp/Mixer/LiveMeterModel.h"

namespace {

// Thickness across the bar, in points.
constexpr double kThickness = 4;

} // namespace

LiveMeter::LiveMeter(MeterStore& store, MeterKey key, int channel, bool vertical, Theme::Metrics metrics,
                     QWidget* parent)
    : QWidget(parent)
    , store_(&store)
    , key_(std::move(key))
    , channel_(channel)
    , vertical_(vertical)
    , metrics_(metrics) {
    // The track and bar are rounded and leave the corners unpainted, so the widget does not claim
    // to cover every pixel.
    setAttribute(Qt::WA_OpaquePaintEvent, false);
    applyOrientation();
    store.addView(*this);
    // value_ starts at -1, below any level, so this first read always differs and schedules a
    // paint.
    takeLevel();
}

void LiveMeter::configure(MeterKey key, int channel, bool vertical) {
    if (key == key_ && channel == channel_ && vertical == vertical_) {
        return; // the store's next poll brings the level
    }
    key_ = std::move(key);
    channel_ = channel;
    if (vertical != vertical_) {
        vertical_ = vertical;
        applyOrientation();
    }
    // The new key, channel or orientation takes its level now rather than at the store's next
    // poll.
    takeLevel();
}

void LiveMeter::applyOrientation() {
    // Across the bar the size is pinned to the thickness; along it the widget is free to expand.
    const int thickness = metrics_.px(kThickness);
    if (vertical_) {
        setMinimumSize(thickness, 0);
        setMaximumSize(thickness, QWIDGETSIZE_MAX);
        setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Expanding);
    } else {
        setMinimumSize(0, thickness);
        setMaximumSize(QWIDGETSIZE_MAX, thickness);
        setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    }
    updateGeometry();
    update();
}

void LiveMeter::takeLevel() {
    // store_ is a QPointer, so it is null once the store is gone, and the meter then reads 0.
    const float level = store_ ? store_->level(key_, channel_) : 0.0f;
    // An unchanged level causes no redraw.
    if (level != value_) {
        value_ = level;
        redraw();
    }
}

// A window that is minimized sends its widgets spontaneous hide events, and show events when it comes
// back; one shown minimized sends them only the show events.
void LiveMeter::showEvent(QShowEvent*) {
    // A show event while the window is minimized still leaves the meter off screen.
    setOnScreen(!window()->isMinimized());
}

void LiveMeter::hideEvent(QHideEvent*) {
    setOnScreen(false);
}

QSize LiveMeter::sizeHint() const {
    const int thickness = metrics_.px(kThickness);
    const int along = metrics_.px(40);
    return vertical_ ? QSize(thickness, along) : QSize(along, thickness);
}

QSize LiveMeter::minimumSizeHint() const {
    const int thickness = metrics_.px(kThickness);
    return vertical_ ? QSize(thickness, 0) : QSize(0, thickness);
}

QRectF LiveMeter::fillRect() const {
    const QRectF bounds(rect());
    const double fraction = LiveMeterModel::fraction(value_);
    if (vertical_) {
        // The bar rises from the bottom: a height of 100 at fraction 0.25 gives a rectangle from y
        // 75 to 100.
        const double height = bounds.height() * fraction;
        return {bounds.left(), bounds.bottom() - height, bounds.width(), height};
    }
    return {bounds.left(), bounds.top(), bounds.width() * fraction, bounds.height()};
}

LiveMeter::Shown LiveMeter::shown() const {
    const QRectF bar = fillRect();
    const double extent = vertical_ ? bar.height() : bar.width();
    // The edge is counted in quarter device pixels: a 37.3 wide bar at ratio 2 gives 37.3·2·4 =
    // 298.4, rounded to 298. Smaller movements round to the same value.
    return {std::lround(extent * devicePixelRatioF() * 4), LiveMeterModel::color(value_)};
}

void LiveMeter::redraw() {
    // Before the first paint nothing has been recorded, so any redraw schedules one.
    if (!painted_ || shown() != *painted_) {
        update();
    }
}

void LiveMeter::paintEvent(QPaintEvent*) {
    // Records what this paint draws, so redraw can tell later whether anything visible changed.
    painted_ = shown();
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    const QRectF bounds(rect());
    // Half the smaller side makes both ends fully round.
    const double radius = std::min(bounds.width(), bounds.height()) / 2;
    painter.setBrush(Theme::color(ColorRole::primary, palette(), 0.08));
    painter.drawRoundedRect(bounds, radius, radius);
    const QRectF bar = fillRect();
    // At zero fraction the bar is empty and only the track is drawn.
    if (!bar.isEmpty()) {
        painter.setBrush(Theme::color(LiveMeterModel::color(value_), palette()));
        painter.drawRoundedRect(bar, radius, radius);
    }
}
