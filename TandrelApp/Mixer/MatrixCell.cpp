/*
 * Paints and drives one matrix cell. display builds a MatrixCellModel::Cell from the row, the
 * column and the connection index, and derives the route buttons and gain badge from it. It
 * repaints only when these, the enabled flag or the mute state changed. Painting, hit testing and
 * tooltips all place buttons through buttonRect, an even grid inside the inset face. A left press
 * records the button's bit, and a release over the same button toggles that route through the
 * controller. The context menu is rebuilt from MatrixCellModel::menu each time, and its edits go
 * back through controller.setConfig.
 */
#include "TandrelApp/Mixer/MatrixCell.h"

#include <algorithm>

#include <QActionGroup>
#include <QContextMenuEvent>
#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QToolTip>

#include "TandrelApp/Mixer/ConnectionDetail.h"
#include "TandrelApp/Mixer/MatrixMetrics.h"
#include "TandrelApp/Mixer/Popover.h"
#include "TandrelApp/Support/ActionMenu.h"
#include "TandrelApp/Support/PlainText.h"

namespace {

// Insets of the cell's face and of its buttons, the buttons' spacing and corners, in points.
constexpr double kFaceInset = 2;
constexpr double kFaceRadius = 6;
constexpr double kButtonInset = 3;
constexpr double kButtonSpacing = 3;
constexpr double kButtonRadius = 4;
// Caption size, the padding kept on each side of a caption, the smallest scale a caption may
// shrink to, and the badge size, all used in paintEvent.
constexpr double kCaptionPoints = 12;
constexpr double kCaptionPadding = 1;
constexpr double kSmallestCaption = 0.6;
constexpr double kBadgePoints = 8;

} // namespace

MatrixCell::MatrixCell(RoutingController& controller, Theme::Metrics metrics, QWidget* parent)
    : QWidget(parent)
    , controller_(controller)
    , metrics_(metrics) {
    // The cell keeps the size from the metrics and never stretches in a layout.
    setFixedSize(sizeHint());
    setMouseTracking(false);
}

QSize MatrixCell::sizeHint() const {
    return metrics_.size(MatrixMetrics::columnWidth, MatrixMetrics::sourceRowHeight);
}

void MatrixCell::display(const Endpoint& endpoint, const AudioDeviceInfo& device, std::int64_t pair,
                         std::int64_t width, bool isEnabled,
                         const MatrixCellModel::ConnectionIndex& connections) {
    // The connection is found by endpoint, device uid, pair and width. The source channel count
    // may be unset, in which case the model assumes 2.
    MatrixCellModel::Cell next{.endpoint = endpoint,
                               .device = device,
                               .pair = pair,
                               .width = width,
                               .isEnabled = isEnabled,
                               .connection = connections.find(endpoint, device.uid, pair, width),
                               .sourceChannels = controller_.sourceChannelCount(endpoint)};
    auto buttons = MatrixCellModel::routeButtons(next);
    auto badge = MatrixCellModel::gainBadge(next);
    // Compared against the old state before it is overwritten. Mute is compared only when both the
    // old and the new cell have a connection.
    const bool changed =
        buttons != buttons_ || badge != badge_ || next.isEnabled != cell_.isEnabled ||
        (next.connection && cell_.connection && next.connection->isMuted != cell_.connection->isMuted);
    cell_ = std::move(next);
    buttons_ = std::move(buttons);
    badge_ = std::move(badge);
    if (changed) {
        update();
    }
    // Runs on every display, even without a repaint, so an open detail popover follows the cell's
    // current connection.
    refreshDetail();
}

QRectF MatrixCell::buttonRect(int source, int destination) const {
    const int rows = static_cast<int>(buttons_.size());
    const auto columns = static_cast<int>(cell_.width);
    // A disabled cell has no buttons, so this returns an empty rectangle that contains no point,
    // and buttonAt finds nothing.
    if (rows == 0 || columns <= 0) {
        return {};
    }
    const QRectF area = QRectF(rect()).marginsRemoved(
        metrics_.margins(kButtonInset, kButtonInset, kButtonInset, kButtonInset));
    const double spacing = metrics_.length(kButtonSpacing);
    // Example: an area 60 wide with spacing 3 and 2 columns gives buttons (60 − 3) / 2 = 28.5
    // wide, and column 1 starts 31.5 from the left.
    const double width = (area.width() - spacing * (columns - 1)) / columns;
    const double height = (area.height() - spacing * (rows - 1)) / rows;
    return {area.left() + destination * (width + spacing), area.top() + source * (height + spacing), width,
            height};
}

const MatrixCellModel::RouteButton* MatrixCell::buttonAt(QPointF point) const {
    for (const auto& row : buttons_) {
        for (const auto& button : row) {
            if (buttonRect(button.source, button.destination).contains(point)) {
                // The pointer points into buttons_ and stays valid only until the next display
                // replaces it.
                return &button;
            }
        }
    }
    return nullptr;
}

QString MatrixCell::toolTipAt(QPointF point) const {
    if (const auto* button = buttonAt(point)) {
        return QString::fromStdString(button->tooltip);
    }
    std::optional<RoutingController::RouteInfo> route;
    // Route statistics exist only for a connection, and helpText leaves them out when none are
    // given.
    if (cell_.connection) {
        route = controller_.routeInfo(cell_.connection->id);
    }
    return QString::fromStdString(MatrixCellModel::helpText(cell_, route));
}

bool MatrixCell::event(QEvent* event) {
    // The route statistics are read when the tooltip is asked for, not at every refresh.
    if (event->type() == QEvent::ToolTip) {
        // A ToolTip event is delivered as a QHelpEvent, which is what the cast relies on.
        auto* help = static_cast<QHelpEvent*>(event);
        QToolTip::showText(help->globalPos(), PlainText::toolTip(toolTipAt(help->pos())), this);
        // Returning true marks the event handled, so the default tooltip is not shown as well.
        return true;
    }
    return QWidget::event(event);
}

void MatrixCell::paintEvent(QPaintEvent*) {
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    const QPalette& colors = palette();
    // A disabled cell is drawn at 30 % opacity and without its face.
    painter.setOpacity(cell_.isEnabled ? 1.0 : 0.3);

    if (cell_.isEnabled) {
        const double radius = metrics_.length(kFaceRadius);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::color(ColorRole::primary, colors, 0.04));
        painter.drawRoundedRect(
            QRectF(rect()).marginsRemoved(metrics_.margins(kFaceInset, kFaceInset, kFaceInset, kFaceInset)),
            radius, radius);
    }

    // The gain badge sits over the bottom-trailing corner; a caption under it moves up into the room
    // the badge leaves, so that neither hides the other.
    const QFont badgeFont = metrics_.systemFont(kBadgePoints, {.monospacedDigits = true});
    const QString badgeText = badge_ ? QString::fromStdString(*badge_) : QString();
    QRectF badgeBox;
    if (badge_) {
        const QFontMetricsF fontMetrics(badgeFont);
        const double inset = metrics_.length(1);
        // The badge is as wide as its text plus 2 points on each side, and as tall as a line of
        // the font.
        const QSizeF size(fontMetrics.horizontalAdvance(badgeText) + 2 * metrics_.length(2),
                          fontMetrics.height());
        // Placed 1 point in from the right and bottom edges.
        badgeBox = QRectF(width() - inset - size.width(), height() - inset - size.height(), size.width(),
                          size.height());
    }

    // Lit buttons of a muted connection use the secondary colour instead of the accent.
    const bool muted = cell_.connection && cell_.connection->isMuted;
    const QFont captionFont = metrics_.systemFont(kCaptionPoints, {.weight = Theme::Weight::semibold});
    for (const auto& row : buttons_) {
        for (const auto& button : row) {
            const QRectF face = buttonRect(button.source, button.destination).adjusted(0.5, 0.5, -0.5, -0.5);
            const double radius = metrics_.length(kButtonRadius);
            if (button.lit) {
                painter.setBrush(Theme::color(muted ? ColorRole::secondary : ColorRole::accent, colors));
                painter.setPen(QPen(QColor(255, 255, 255, 128), metrics_.length(1)));
            } else {
                painter.setBrush(Theme::color(ColorRole::primary, colors, 0.06));
                painter.setPen(QPen(Theme::color(ColorRole::secondary, colors, 0.35), metrics_.length(1)));
            }
            painter.drawRoundedRect(face, radius, radius);

            // The caption shrinks to fit a narrow button, down to 60 % of its size.
            QFont font = captionFont;
            const QString caption = QString::fromStdString(button.caption);
            QRectF captionRect = face;
            // A caption under the badge is limited to the part of the button above it. The max
            // keeps that part at least 1 unit tall.
            if (badge_ && face.intersects(badgeBox)) {
                captionRect.setBottom(std::max(face.top() + 1, badgeBox.top()));
            }
            const QFontMetricsF natural(font);
            const double room = face.width() - 2 * metrics_.length(kCaptionPadding);
            // fit is the tighter of the width and height ratios. Example: 20 of room for a caption
            // 25 wide gives 0.8. A fit of 0.4 is raised to 0.6. An empty caption counts as 1 for
            // width.
            const double fit = std::min(
                natural.horizontalAdvance(caption) > 0 ? room / natural.horizontalAdvance(caption) : 1.0,
                captionRect.height() / natural.height());
            if (fit < 1.0) {
                // Never less than 1 pixel.
                font.setPixelSize(
                    std::max(1, static_cast<int>(font.pixelSize() * std::max(kSmallestCaption, fit))));
            }
            painter.setFont(font);
            painter.setPen(button.lit ? QColor(Qt::white) : Theme::color(ColorRole::secondary, colors, 0.85));
            painter.drawText(captionRect, Qt::AlignCenter, caption);
        }
    }

    // Drawn last, so the badge sits over the button faces.
    if (badge_) {
        painter.setPen(Qt::NoPen);
        painter.setBrush(Theme::windowBackground(colors, 0.85));
        painter.drawRoundedRect(badgeBox, metrics_.length(2), metrics_.length(2));
        painter.setFont(badgeFont);
        painter.setPen(Theme::color(ColorRole::secondary, colors));
        painter.drawText(badgeBox, Qt::AlignCenter, badgeText);
    }
}

void MatrixCell::mousePressEvent(QMouseEvent* event) {
    // Every press clears the last one first. A press that is not a left press on a button leaves 0
    // and goes to QWidget.
    pressedBit_ = 0;
    if (event->button() == Qt::LeftButton) {
        if (const auto* button = buttonAt(event->position())) {
            pressedBit_ = button->bit;
            return;
        }
    }
    QWidget::mousePressEvent(event);
}

// A press toggles its route when it is released over the same button, as a button's click does.
void MatrixCell::mouseReleaseEvent(QMouseEvent* event) {
    // The pressed bit is cleared whatever this release does.
    const int bit = std::exchange(pressedBit_, 0);
    const auto* button = buttonAt(event->position());
    // A toggle needs a left release over a button whose bit matches the recorded press; anything
    // else goes to QWidget.
    if (event->button() != Qt::LeftButton || bit == 0 || button == nullptr || button->bit != bit) {
        QWidget::mouseReleaseEvent(event);
        return;
    }
    controller_.toggleRoute(cell_.endpoint, cell_.device.uid, cell_.pair, cell_.width, bit);
}

QMenu* MatrixCell::buildMenu(QWidget* parent) {
    using Kind = MatrixCellModel::MenuEntry::Kind;
    auto* menu = new ActionMenu(parent);
    // The QPointer makes actions do nothing once the cell is gone. The cell copy makes them act on
    // the state at build time, even if display changes cell_ later.
    const QPointer<MatrixCell> self(this);
    const MatrixCellModel::Cell cell = cell_;
    // Without a connection id is empty, and the picker and mute actions do nothing.
    const std::optional<UUID> id = cell.connection ? std::optional(cell.connection->id) : std::nullopt;
    const auto toggleConnection = [self, cell] {
        if (self) {
            self->controller_.toggleConnection(cell.endpoint, cell.device.uid, cell.pair, cell.width);
        }
    };
    for (const auto& entry : MatrixCellModel::menu(cell)) {
        const QString title = QString::fromStdString(entry.title);
        switch (entry.kind) {
        case Kind::connect:
        case Kind::disconnect:
            // Connect and disconnect share one toggle. The model offers connect only without a
            // connection and disconnect only with one.
            connect(menu->addItem(entry.title, entry.destructive), &QAction::triggered, menu,
                    toggleConnection);
            break;
        case Kind::customNote:
            menu->addAction(title)->setEnabled(false);
            break;
        case Kind::modePicker:
        case Kind::monoPicker: {
            QMenu* picker = menu->addMenu(title);
            // An action group is exclusive by default, so only one choice shows as checked.
            auto* group = new QActionGroup(picker);
            for (const auto& choice : entry.choices) {
                QAction* action = picker->addAction(QString::fromStdString(choice.title));
                action->setCheckable(true);
                action->setChecked(choice.checked);
                group->addAction(action);
                const bool mono = entry.kind == Kind::monoPicker;
                connect(action, &QAction::triggered, menu, [self, id, choice, mono] {
                    if (!self || !id) {
                        return;
                    }
                    const RoutingConfig& config = self->controller_.config();
                    // The new config is built from the controller's config at trigger time, not
                    // when the menu was built.
                    self->edit(mono ? ConnectionDetailModel::choosingMonoSource(config, *id, choice.mono)
                                    : MatrixCellModel::choosingMode(config, *id, choice.mode));
                });
            }
            break;
        }
        case Kind::toggleMute: {
            // The model adds toggleMute only for a cell with a connection, so cell.connection is
            // set here.
            const bool muted = cell.connection->isMuted;
            connect(menu->addAction(title), &QAction::triggered, menu, [self, id, muted] {
                if (self && id) {
                    self->edit(MatrixCellModel::settingMute(self->controller_.config(), *id, !muted));
                }
            });
            break;
        }
        case Kind::showDetail:
            connect(menu->addAction(title), &QAction::triggered, menu, [self] {
                if (self) {
                    self->showDetail();
                }
            });
            break;
        case Kind::separator:
            menu->addSeparator();
            break;
        }
    }
    return menu;
}

void MatrixCell::edit(const std::optional<RoutingConfig>& next) {
    // An empty result leaves the configuration as it is.
    if (next) {
        controller_.setConfig(*next);
    }
}

void MatrixCell::contextMenuEvent(QContextMenuEvent* event) {
    // A disabled cell opens no menu; the model would return no entries for it anyway.
    if (!cell_.isEnabled) {
        return;
    }
    QMenu* menu = buildMenu(this);
    // The menu deletes itself when it closes, so nothing else has to own it after popup.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void MatrixCell::showDetail() {
    // The popover is built once. It deletes itself on close, which nulls the QPointer, so the next
    // call builds a new one.
    if (!detailPopover_) {
        detailPopover_ = new Popover(this, Popover::Edge::bottom);
        detailPopover_->setContent(new ConnectionDetail(controller_, Theme::Metrics(1.0)));
        connect(detailPopover_, &Popover::closed, detailPopover_, &QObject::deleteLater);
    }
    // The content is filled before the popover is presented.
    refreshDetail();
    detailPopover_->present();
}

void MatrixCell::refreshDetail() {
    if (auto* content = detail()) {
        content->display(cell_.connection ? std::optional(cell_.connection->id) : std::nullopt,
                         cell_.sourceChannels);
    }
}

Popover* MatrixCell::detailPopover() const {
    return detailPopover_;
}

ConnectionDetail* MatrixCell::detail() const {
    // showDetail always sets a ConnectionDetail as the content, which the cast relies on.
    return detailPopover_ ? static_cast<ConnectionDetail*>(detailPopover_->content()) : nullptr;
}
