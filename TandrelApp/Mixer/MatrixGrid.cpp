#include "TandrelApp/Mixer/MatrixGrid.h"

#include <algorithm>
#include <unordered_map>
#include <utility>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QTimer>
#include <QVBoxLayout>

#include "TandrelApp/Mixer/ColumnHeaders.h"
#include "TandrelApp/Mixer/FrozenHeaderScrollView.h"
#include "TandrelApp/Mixer/MatrixMetrics.h"
#include "TandrelApp/Mixer/MixerStyle.h"
#include "TandrelApp/Mixer/RowHeader.h"
#include "TandrelApp/Mixer/RowView.h"
#include "TandrelApp/Mixer/SectionLabel.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Support/UserDefaults.h"

namespace {

const QString kScaleKey = QStringLiteral("TDUIScale");
constexpr const char* kEmptyHint =
    "ツールバーの「音源を追加」から、アプリ・システム音声・マイクを追加してください。";

double storedScale(const UserDefaults& defaults) {
    return defaults.doubleValue(kScaleKey).value_or(1.0);
}

// The blank corner where the header strip and the header column meet, with the strip's divider while
// the strip has headers to divide from the rows.
class Corner : public QWidget {
public:
    void setDividerShown(bool shown) {
        if (shown != dividerShown_) {
            dividerShown_ = shown;
            update();
        }
    }

protected:
    void paintEvent(QPaintEvent*) override {
        if (!dividerShown_) {
            return;
        }
        QPainter painter(this);
        painter.fillRect(QRect(0, height() - 1, width(), 1), MixerStyle::dividerColor(palette()));
    }

private:
    bool dividerShown_ = false;
};

constexpr const char* kStripDivider = "stripDivider";

// The column headers with the margins around them and the divider under them.
QWidget* topQuadrant(ColumnHeaders* headers, const Theme::Metrics& metrics) {
    auto* quadrant = new QWidget;
    auto* layout = new QVBoxLayout(quadrant);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    auto* padded = new QVBoxLayout;
    padded->setContentsMargins(0, metrics.px(MatrixMetrics::outerMargin),
                               metrics.px(MatrixMetrics::outerMargin), metrics.px(MatrixMetrics::headerGap));
    padded->addWidget(headers, 0, Qt::AlignLeft);
    layout->addLayout(padded);
    QFrame* divider = MixerStyle::divider();
    divider->setObjectName(QString::fromLatin1(kStripDivider));
    layout->addWidget(divider);
    return quadrant;
}

QWidget* emptyHintLabel(const Theme::Metrics& metrics) {
    auto* hint = MixerStyle::label(QString::fromUtf8(kEmptyHint), metrics.font(TextStyle::callout),
                                   ColorRole::secondary);
    hint->setWordWrap(true);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    hint->setFixedSize(metrics.size(MatrixMetrics::rowHeaderWidth, MatrixMetrics::emptyHintHeight));
    return hint;
}

} // namespace

// One of the two quadrants that list the grid's items top to bottom, each item's widget kept by the
// item's id. The quadrant places its widgets itself, at the heights the grid metrics give the items: in
// a layout, each new row shown would lay every row out again.
//
// Each pass makes or grows at most `budget` rows (a row grows when it needs new widgets of its own, as
// every row does when a device is added); the items left over keep their place, blank (a row that waits
// for new cells is hidden, not shown with the old ones), until a later pass (fill) comes to them.
//
// Only the rows near the part the scroll area shows are shown, and only they are the quadrant's children;
// the others wait in a hidden child of it. Qt marks each widget it shows for painting, wherever it is,
// and for each widget it paints walks that widget's siblings: with thousands of rows among them, every
// repaint of a meter would cost as much as all the rows, and showing them all would cost the square of
// their number. The meters of the rows out of sight are off screen for the meter store. A row that holds
// the focus stays shown.
class MatrixGrid::ItemQuadrant : public QWidget {
public:
    QWidget* find(const std::string& id) const {
        const auto found = index_.find(id);
        return found == index_.end() ? nullptr : slots_[found->second].widget.data();
    }

    bool complete() const { return pending_ == slots_.size(); }

    QSize sizeHint() const override { return size_; }
    QSize minimumSizeHint() const override { return size_; }

    bool event(QEvent* event) override {
        if (event->type() == QEvent::ParentAboutToChange && parentWidget() != nullptr) {
            parentWidget()->removeEventFilter(this);
        } else if (event->type() == QEvent::ParentChange && parentWidget() != nullptr) {
            parentWidget()->installEventFilter(this);
            showInSight();
        } else if (event->type() == QEvent::Move) {
            showInSight(); // scrolled
        }
        return QWidget::event(event);
    }

    bool eventFilter(QObject* watched, QEvent* event) override {
        if (watched == parentWidget() && event->type() == QEvent::Resize) {
            showInSight();
        }
        return QWidget::eventFilter(watched, event);
    }

    // Lays the items out anew: refreshes the widget of every item that stays, retires those of items
    // that went (hidden at once, deleted after the current event, which one of them may have sent) and
    // makes new ones, all within the budget.
    void display(const std::vector<GridItem>& items, int& budget) {
        std::vector<Slot> next;
        next.reserve(items.size());
        std::unordered_map<std::string, std::size_t> index;
        index.reserve(items.size());
        int y = 0;
        for (const GridItem& item : items) {
            Slot slot{item.id(), y, metrics_.px(item.height()), nullptr, false};
            if (const auto found = index_.find(slot.id); found != index_.end()) {
                slot.widget = std::exchange(slots_[found->second].widget, nullptr);
            }
            y += slot.height;
            index.emplace(slot.id, next.size());
            next.push_back(std::move(slot));
        }
        for (const Slot& gone : slots_) {
            if (gone.widget) {
                gone.widget->hide();
                gone.widget->deleteLater();
            }
        }
        slots_ = std::move(next);
        index_ = std::move(index);
        height_ = y;
        width_ = 0;
        pending_ = slots_.size();
        for (std::size_t i = 0; i < slots_.size(); ++i) {
            if (!bringUp(slots_[i], items[i], budget)) {
                pending_ = std::min(pending_, i);
            }
        }
        resize();
    }

    // Goes on where the last pass stopped. `items` are the ones of the last display.
    void fill(const std::vector<GridItem>& items, int& budget) {
        while (pending_ < slots_.size() && bringUp(slots_[pending_], items[pending_], budget)) {
            ++pending_;
        }
        resize();
    }

protected:
    ItemQuadrant(Theme::Metrics metrics, bool leading)
        : metrics_(metrics)
        , margin_(metrics.px(MatrixMetrics::outerMargin))
        , leading_(leading)
        , hidden_(new QWidget(this)) {
        hidden_->hide();
    }

    virtual QWidget* make(const GridItem& item) = 0;
    // Brings a widget up to its item and answers true. A widget that needs new widgets of its own for
    // it takes one from the budget, or, when none is left, stays as it is and the answer is false.
    virtual bool update(QWidget& widget, const GridItem& item, int& budget) = 0;

    Theme::Metrics metrics_;

private:
    struct Slot {
        std::string id;
        int y;
        int height;
        QPointer<QWidget> widget;
        bool current; // shows its item
    };

    // Whether the slot's widget now shows its item.
    bool bringUp(Slot& slot, const GridItem& item, int& budget) {
        if (slot.widget) {
            if (!slot.current) {
                slot.current = update(*slot.widget, item, budget);
            }
        } else if (budget > 0) {
            --budget;
            slot.widget = make(item);
            slot.widget->setParent(hidden_);
            int own = 1; // what the new widget needs of its own comes with it
            slot.current = update(*slot.widget, item, own);
        }
        if (slot.widget) {
            place(slot);
        }
        return slot.current;
    }

    // Rows are as high as their slot and as wide as they want.
    void place(const Slot& slot) {
        QWidget& widget = *slot.widget;
        const int width =
            widget.minimumWidth() == widget.maximumWidth()
                ? widget.minimumWidth()
                : std::clamp(widget.sizeHint().width(), widget.minimumWidth(), widget.maximumWidth());
        widget.setGeometry(leading_ ? margin_ : 0, slot.y, width, slot.height);
        showIfInSight(slot, sight(), focusRow());
        width_ = std::max(width_, width);
    }

    // What the scroll area shows of the quadrant, and as much again above and below it, so that the
    // focus can move on to the rows next to it (which the scroll area then brings into view). Outside
    // one, the whole quadrant.
    QRect sight() const {
        const QWidget* port = parentWidget();
        if (port == nullptr) {
            return rect();
        }
        const int height = port->height();
        return {-x(), -y() - height, port->width(), 3 * height};
    }

    // The row that holds the focus, or null.
    const QWidget* focusRow() const {
        const QWidget* widget = QApplication::focusWidget();
        while (widget != nullptr && widget->parentWidget() != this) {
            widget = widget->parentWidget();
        }
        return widget;
    }

    // A widget that does not show its item yet stays out of sight wherever it is: a row that still has
    // the cells of the old columns would stand them under the new columns' headers, and a click on one
    // would route to the device it stood under before.
    void showIfInSight(const Slot& slot, const QRect& sight, const QWidget* focusRow) {
        const bool shown =
            slot.current &&
            ((slot.y <= sight.bottom() && slot.y + slot.height > sight.top()) || slot.widget == focusRow);
        QWidget& widget = *slot.widget;
        if (shown && widget.parentWidget() != this) {
            widget.setParent(this);
            widget.show();
        } else if (!shown && widget.parentWidget() == this) {
            widget.setParent(hidden_); // which hides it
        }
    }

    void showInSight() {
        const QRect seen = sight();
        const QWidget* focused = focusRow();
        for (const Slot& slot : slots_) {
            if (slot.widget) {
                showIfInSight(slot, seen, focused);
            }
        }
    }

    // The outer margin at the leading side of the row headers, at the trailing side of the cells, and
    // under both.
    void resize() {
        const QSize size(margin_ + width_, height_ + margin_);
        if (size != size_) {
            size_ = size;
            updateGeometry();
        }
    }

    const int margin_;
    const bool leading_;
    // Where the rows out of sight wait.
    QWidget* hidden_;
    std::vector<Slot> slots_;
    std::unordered_map<std::string, std::size_t> index_;
    // The first slot whose widget is missing or does not show its item yet.
    std::size_t pending_ = 0;
    int height_ = 0;
    int width_ = 0;
    QSize size_;
};

// The row headers: a section label, the empty hint or a row header per item.
class MatrixGrid::LeftQuadrant : public ItemQuadrant {
public:
    LeftQuadrant(RoutingController& controller, MeterStore& meters, Theme::Metrics metrics)
        : ItemQuadrant(metrics, true)
        , controller_(controller)
        , meters_(meters) {}

private:
    QWidget* make(const GridItem& item) override {
        if (std::holds_alternative<GridItem::Section>(item.value)) {
            return new SectionLabel(metrics_);
        }
        if (std::holds_alternative<GridItem::Row>(item.value)) {
            return new RowHeader(controller_, meters_, metrics_);
        }
        return emptyHintLabel(metrics_);
    }

    bool update(QWidget& widget, const GridItem& item, int&) override {
        if (const auto* section = std::get_if<GridItem::Section>(&item.value)) {
            static_cast<SectionLabel&>(widget).display(QString::fromStdString(section->title),
                                                       metrics_.px(MatrixMetrics::rowHeaderWidth));
        } else if (const auto* row = std::get_if<GridItem::Row>(&item.value)) {
            static_cast<RowHeader&>(widget).display(row->row);
        }
        return true;
    }

    RoutingController& controller_;
    MeterStore& meters_;
};

// The cells: a section label across every group, a spacer for the empty hint, or a row of cells.
class MatrixGrid::ContentQuadrant : public ItemQuadrant {
public:
    // The column groups and connections are the grid's own, current at every pass.
    ContentQuadrant(RoutingController& controller, Theme::Metrics metrics,
                    const std::vector<ColumnGroup>& groups,
                    const MatrixCellModel::ConnectionIndex& connections)
        : ItemQuadrant(metrics, false)
        , controller_(controller)
        , groups_(groups)
        , connections_(connections) {}

private:
    QWidget* make(const GridItem& item) override {
        if (std::holds_alternative<GridItem::Section>(item.value)) {
            return new SectionLabel(metrics_);
        }
        if (std::holds_alternative<GridItem::Row>(item.value)) {
            return new RowView(controller_, metrics_);
        }
        auto* spacer = new QWidget;
        spacer->setFixedSize(metrics_.size(1, MatrixMetrics::emptyHintHeight));
        return spacer;
    }

    bool update(QWidget& widget, const GridItem& item, int& budget) override {
        if (const auto* section = std::get_if<GridItem::Section>(&item.value)) {
            // The divider runs across every group, and ends where the rows and the header strip end.
            int width = 0;
            for (const ColumnGroup& group : groups_) {
                width += MixerStyle::groupSpanPixels(metrics_, group.columns.size());
            }
            static_cast<SectionLabel&>(widget).display(QString::fromStdString(section->hint.value_or("")),
                                                       width);
        } else if (const auto* row = std::get_if<GridItem::Row>(&item.value)) {
            auto& view = static_cast<RowView&>(widget);
            if (!view.hasCells(groups_)) {
                if (budget == 0) {
                    return false;
                }
                --budget;
            }
            view.display(row->row, groups_, connections_);
        }
        return true;
    }

    RoutingController& controller_;
    const std::vector<ColumnGroup>& groups_;
    const MatrixCellModel::ConnectionIndex& connections_;
};

MatrixGrid::MatrixGrid(RoutingController& controller, MeterStore& meters, UserDefaults& defaults,
                       QWidget* parent)
    : QWidget(parent)
    , controller_(controller)
    , meters_(meters)
    , defaults_(defaults)
    , metrics_(storedScale(defaults))
    , scroll_(new FrozenHeaderScrollView) {
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(scroll_);
    // The corner is not scaled: the container gives it the headers' crossing.
    scroll_->setCorner(new Corner);
    buildQuadrants();
    // A timer, not a posted call: a pass must let the event loop take its turn, which a handler that
    // delivers the posted events itself (as a window fitting its content does) would not.
    buildTimer_.setSingleShot(true);
    buildTimer_.setInterval(0);
    connect(&buildTimer_, &QTimer::timeout, this, &MatrixGrid::buildMore);

    for (auto signal : {&RoutingController::configChanged, &RoutingController::linesChanged,
                        &RoutingController::outputDevicesChanged, &RoutingController::sourceStatusChanged,
                        &RoutingController::hardwareVolumesChanged}) {
        connect(&controller, signal, this, &MatrixGrid::scheduleRefresh);
    }
    connect(&defaults, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == kScaleKey) {
            scaleChanged();
        }
    });
    refresh();
}

MatrixGrid::~MatrixGrid() = default;

void MatrixGrid::buildQuadrants() {
    columnHeaders_ = new ColumnHeaders(controller_, meters_, metrics_);
    left_ = new LeftQuadrant(controller_, meters_, metrics_);
    content_ = new ContentQuadrant(controller_, metrics_, groups_, connections_);
    scroll_->setTop(topQuadrant(columnHeaders_, metrics_));
    scroll_->setLeft(left_);
    scroll_->setContent(content_);
}

void MatrixGrid::scaleChanged() {
    const Theme::Metrics next(storedScale(defaults_));
    if (next == metrics_) {
        return;
    }
    metrics_ = next;
    // The new quadrants are empty until they are filled: the position is put back after that.
    QScrollArea* cells = scroll_->contentArea();
    const int x = cells->horizontalScrollBar()->value();
    const int y = cells->verticalScrollBar()->value();
    buildQuadrants();
    refresh();
    scroll_->relayout();
    cells->horizontalScrollBar()->setValue(x);
    cells->verticalScrollBar()->setValue(y);
}

void MatrixGrid::scheduleRefresh() {
    if (refreshPending_) {
        return;
    }
    refreshPending_ = true;
    QMetaObject::invokeMethod(this, &MatrixGrid::refresh, Qt::QueuedConnection);
}

void MatrixGrid::refresh() {
    refreshPending_ = false;
    const MatrixState state = MatrixState::of(controller_);
    groups_ = MatrixModel::groups(state);
    items_ = MatrixModel::items(state);
    connections_ = MatrixCellModel::ConnectionIndex(state.config.connections);
    columnHeaders_->display(groups_);
    // Without columns the strip is empty, and a divider under it would be a stray stub.
    const bool stripShown = !groups_.empty();
    static_cast<Corner*>(scroll_->corner())->setDividerShown(stripShown);
    if (auto* divider = scroll_->top()->findChild<QFrame*>(QString::fromLatin1(kStripDivider))) {
        divider->setVisible(stripShown);
    }
    int leftBudget = rowsPerPass;
    int contentBudget = rowsPerPass;
    left_->display(items_, leftBudget);
    content_->display(items_, contentBudget);
    scheduleBuild();
}

void MatrixGrid::scheduleBuild() {
    if (!buildTimer_.isActive() && !(left_->complete() && content_->complete())) {
        buildTimer_.start();
    }
}

void MatrixGrid::buildMore() {
    int leftBudget = rowsPerPass;
    int contentBudget = rowsPerPass;
    left_->fill(items_, leftBudget);
    content_->fill(items_, contentBudget);
    scheduleBuild();
}

GroupTitle* MatrixGrid::groupTitle(const std::string& deviceUID) const {
    return columnHeaders_->title(deviceUID);
}

PairHeader* MatrixGrid::pairHeader(const std::string& deviceUID, MatrixColumn column) const {
    return columnHeaders_->header(deviceUID, column);
}

RowHeader* MatrixGrid::rowHeader(const std::string& rowID) const {
    return dynamic_cast<RowHeader*>(left_->find(rowID));
}

RowView* MatrixGrid::rowView(const std::string& rowID) const {
    return dynamic_cast<RowView*>(content_->find(rowID));
}

MatrixCell* MatrixGrid::cell(const std::string& rowID, const std::string& deviceUID,
                             MatrixColumn column) const {
    RowView* row = rowView(rowID);
    return row != nullptr ? row->cell(deviceUID, column) : nullptr;
}

SectionLabel* MatrixGrid::leftSection(const std::string& itemID) const {
    return dynamic_cast<SectionLabel*>(left_->find(itemID));
}

SectionLabel* MatrixGrid::contentSection(const std::string& itemID) const {
    return dynamic_cast<SectionLabel*>(content_->find(itemID));
}

QWidget* MatrixGrid::emptyHint() const {
    return left_->find("empty");
}

QWidget* MatrixGrid::emptySpacer() const {
    return content_->find("empty");
}
