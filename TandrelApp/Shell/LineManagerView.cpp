/*
 * A settings pane for editing a list of numbered lines, each with a name and a channel count, held
 * in the LineManagerModel it owns as model_ and read and written through a Driver. Every user
 * action changes the model first and then calls refresh(), which sets visibility, row widgets and
 * button states from the model alone. Each new showing starts a read coroutine tagged with a
 * generation number, and hiding bumps that number so a read still in flight is dropped. Apply runs
 * the write, then polls reads until the driver reports the written list or patience runs out. A
 * read that lands during an apply is held back through readDuringApply_.
 */
#include "TandrelApp/Shell/LineManagerView.h"

#include <chrono>
#include <utility>

#include <QComboBox>
#include <QFrame>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QShowEvent>
#include <QSignalBlocker>
#include <QVBoxLayout>
#include <qcoro/qcorotimer.h>

#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Mixer/MixerStyle.h"
#include "TandrelApp/Shell/PaneWidgets.h"
#include "TandrelApp/Support/GlyphButton.h"
#include "TandrelApp/Support/GlyphView.h"
#include "TandrelApp/Support/SpawnOnMain.h"

namespace {

// Column widths of the table, in points; the name takes the rest.
constexpr double kNumberWidth = 40;
// The channel choice box has the same fixed width in the header and in every row, so the cells
// stay under their titles.
constexpr double kChannelsWidth = 90;
constexpr double kDeleteWidth = 28;
// This is the gap between neighbouring cells, in the header as in the rows.
constexpr double kCellSpacing = 8;
// The horizontal inset, applied on both sides of every table line, so header and rows start and
// end at the same x.
constexpr double kRowInset = 8;
// The table frame keeps this height even with few or no rows; the rows scroll inside it.
constexpr double kMinimumTableHeight = 200;

using PaneWidgets::text;

// A table line's layout: the four columns at their widths.
QHBoxLayout* columns(QWidget* line, const Theme::Metrics& metrics, int verticalInset) {
    auto* layout = new QHBoxLayout(line);
    const int inset = metrics.px(kRowInset);
    // Only the vertical inset differs between callers: 3 points for a row and 4 for the header.
    // The horizontal inset is shared, so the columns align.
    layout->setContentsMargins(inset, verticalInset, inset, verticalInset);
    layout->setSpacing(metrics.px(kCellSpacing));
    return layout;
}

} // namespace

// ---- Row

LineManagerView::Row::Row(LineManagerView& view, std::int64_t number)
    : lineNumber_(number)
    , number_(new QLabel)
    , name_(new QLineEdit)
    , channels_(new QComboBox)
    , delete_(new GlyphButton({"minus.circle", ColorRole::red}, view.metrics_.size(16, 16))) {
    const Theme::Metrics& metrics = view.metrics_;
    // The row reuses the header's layout helper and its fixed widths. Only the name field
    // stretches (factor 1), taking the width the three fixed columns leave.
    QHBoxLayout* layout = columns(this, metrics, metrics.px(3));
    number_->setFont(metrics.font(TextStyle::body, {.monospacedDigits = true}));
    number_->setFixedWidth(metrics.px(kNumberWidth));
    layout->addWidget(number_, 0, Qt::AlignVCenter);
    name_->setPlaceholderText(text(LineManagerModel::namePlaceholder));
    layout->addWidget(name_, 1, Qt::AlignVCenter);
    channels_->setFixedWidth(metrics.px(kChannelsWidth));
    layout->addWidget(channels_, 0, Qt::AlignVCenter);
    // The delete button sits centred in a cell of kDeleteWidth, which matches the empty header
    // title above it.
    auto* deleteCell = new QWidget;
    deleteCell->setFixedWidth(metrics.px(kDeleteWidth));
    auto* deleteLayout = new QHBoxLayout(deleteCell);
    deleteLayout->setContentsMargins(0, 0, 0, 0);
    deleteLayout->addWidget(delete_, 0, Qt::AlignCenter);
    delete_->setToolTip(text(LineManagerModel::deleteHelp));
    layout->addWidget(deleteCell, 0, Qt::AlignVCenter);

    // Every handler captures the line's number, not its position, so it still targets the right
    // line after other lines are removed from the model.
    LineManagerView* owner = &view;
    // Qt emits textEdited only for user typing, not for setText, so display() writing the model's
    // name back never loops into setName.
    connect(name_, &QLineEdit::textEdited, this, [owner, number](const QString& name) {
        owner->model_.setName(number, name.toStdString());
        owner->edited();
    });
    // activated fires on a user choice. Its index maps into choices_, the vector the items were
    // built from, and an index outside it changes nothing.
    connect(channels_, &QComboBox::activated, this, [this, owner, number](int index) {
        if (index >= 0 && index < static_cast<int>(choices_.size())) {
            owner->model_.setChannels(number, choices_[static_cast<std::size_t>(index)]);
            owner->edited();
        }
    });
    // The model drops the line; edited() then refreshes, and the rows are rebuilt from the model's
    // list.
    connect(delete_, &QAbstractButton::clicked, this, [owner, number] {
        owner->model_.removeLine(number);
        owner->edited();
    });
}

// Called by refresh() for every line, on new and existing rows alike, so it must tolerate being
// called with unchanged data.
void LineManagerView::Row::display(const LineSpec& line, bool canDelete) {
    number_->setText(QString::number(line.number));
    // Only a text that differs is set, so the cursor stays where the user types.
    if (name_->text().toStdString() != line.name) {
        name_->setText(QString::fromStdString(line.name));
    }
    // The choices are computed from the line's current channel count, so two rows can offer
    // different lists.
    const std::vector<std::int64_t> choices = LineManagerModel::channelChoices(line.channels);
    // The combo box stays silent while it is cleared, refilled and reselected, so no handler sees
    // these programmatic changes.
    const QSignalBlocker quiet(channels_);
    // The items are rebuilt only when the list differs, so a refresh with the same choices leaves
    // them untouched.
    if (choices != choices_) {
        choices_ = choices;
        channels_->clear();
        for (std::int64_t count : choices_) {
            channels_->addItem(QString::fromStdString(LineManagerModel::channelTitle(count)));
        }
    }
    // The selected item is the position of the line's count among the choices: for choices {1, 2,
    // 4} and 2 channels, the index is 1.
    const auto found = std::ranges::find(choices_, line.channels);
    channels_->setCurrentIndex(static_cast<int>(found - choices_.begin()));
    // The model decides deletability for all rows at once. A disabled button also changes its
    // glyph to the secondary colour.
    delete_->setEnabled(canDelete);
    delete_->setGlyph({"minus.circle", canDelete ? ColorRole::red : ColorRole::secondary});
}

// ---- LineManagerView

LineManagerView::LineManagerView(Theme::Metrics metrics)
    : LineManagerView(Driver{}, metrics) {}

LineManagerView::LineManagerView(Driver driver, Theme::Metrics metrics)
    : driver_(std::move(driver))
    , metrics_(metrics) {
    // The widgets stack top to bottom: explanation, progress, the table (the only stretching
    // item), the add row, the error, a spacer, then the footer.
    QVBoxLayout* layout = PaneWidgets::paneColumn(*this, metrics, LineManagerModel::explanation);
    layout->addWidget(buildProgress());
    layout->addWidget(buildTable(), 1);
    layout->addWidget(buildAddRow());
    error_ = PaneWidgets::wrappedLabel("", metrics.font(TextStyle::callout), ColorRole::red);
    error_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(error_);
    layout->addStretch(0);
    layout->addWidget(buildFooter());

    // Refreshing here makes the widgets match the model's initial state. No read starts until the
    // pane is shown.
    refresh();
}

LineManagerView::~LineManagerView() = default;

QWidget* LineManagerView::buildProgress() {
    // refresh() shows this block only while the model's state is reading.
    progress_ = new QWidget;
    auto* layout = new QVBoxLayout(progress_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(metrics_.px(4));
    layout->addWidget(PaneWidgets::label(LineManagerModel::loadingText, metrics_.font(TextStyle::callout)));
    auto* bar = new QProgressBar;
    // A range of 0 to 0 makes QProgressBar show an indeterminate busy bar.
    bar->setRange(0, 0);
    bar->setTextVisible(false);
    bar->setFixedHeight(metrics_.px(6));
    layout->addWidget(bar);
    return progress_;
}

QWidget* LineManagerView::buildTable() {
    auto* frame = new QFrame;
    frame->setObjectName(QStringLiteral("lines-table"));
    frame->setFrameShape(QFrame::StyledPanel);
    frame->setAutoFillBackground(true);
    frame->setBackgroundRole(QPalette::Base);
    frame->setMinimumHeight(metrics_.px(kMinimumTableHeight));
    auto* layout = new QVBoxLayout(frame);
    layout->setContentsMargins(1, 1, 1, 1);
    layout->setSpacing(0);

    auto* header = new QWidget;
    QHBoxLayout* headerColumns = columns(header, metrics_, metrics_.px(4));
    // A width of 0 leaves the title unsized, which the name column uses together with its stretch
    // factor.
    const auto title = [this](std::string_view name, double width) {
        QLabel* label =
            PaneWidgets::label(name, metrics_.font(TextStyle::caption, {.weight = Theme::Weight::semibold}),
                               ColorRole::secondary);
        if (width > 0) {
            label->setFixedWidth(metrics_.px(width));
        }
        return label;
    };
    headerColumns->addWidget(title(LineManagerModel::numberColumn, kNumberWidth));
    headerColumns->addWidget(title(LineManagerModel::nameColumn, 0), 1);
    headerColumns->addWidget(title(LineManagerModel::channelsColumn, kChannelsWidth));
    // The empty title reserves the delete column's width so the header matches the rows.
    headerColumns->addWidget(title("", kDeleteWidth));
    layout->addWidget(header);
    layout->addWidget(MixerStyle::divider());

    auto* list = new QWidget;
    auto* rows = new QVBoxLayout(list);
    rows->setContentsMargins(0, metrics_.px(2), 0, metrics_.px(2));
    rows->setSpacing(0);
    // The trailing stretch keeps the rows packed at the top when they do not fill the scroll area.
    rows->addStretch(1);
    // rows_ manages the Row widgets in this layout, keyed by line number.
    rows_ = std::make_unique<KeyedChildren<std::int64_t, Row>>(rows);
    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    // The list follows the viewport's width, and the fixed columns plus the stretching name always
    // fit, so no horizontal bar is shown.
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setWidget(list);
    layout->addWidget(scroll, 1);
    table_ = frame;
    return frame;
}

QWidget* LineManagerView::buildAddRow() {
    addRow_ = new QWidget;
    auto* layout = new QHBoxLayout(addRow_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(metrics_.px(8));
    add_ = PaneWidgets::button(LineManagerModel::addTitle, metrics_);
    // The plus icon is drawn in the palette's button text colour at the widget's device pixel
    // ratio.
    add_->setIcon(QIcon(Glyphs::pixmap("plus", palette().color(QPalette::ButtonText), metrics_.sizeF(12, 12),
                                       devicePixelRatioF())));
    connect(add_, &QPushButton::clicked, this, &LineManagerView::addLine);
    layout->addWidget(add_);
    layout->addStretch(1);

    // refresh() shows this note only while the model has pending removals.
    removalNote_ = new QWidget;
    auto* note = new QHBoxLayout(removalNote_);
    note->setContentsMargins(0, 0, 0, 0);
    note->setSpacing(metrics_.px(4));
    note->addWidget(new GlyphView({"info.circle", ColorRole::secondary}, metrics_.size(12, 12)), 0,
                    Qt::AlignVCenter);
    note->addWidget(PaneWidgets::label(LineManagerModel::removalNote, metrics_.font(TextStyle::caption),
                                       ColorRole::secondary),
                    0, Qt::AlignVCenter);
    layout->addWidget(removalNote_);
    return addRow_;
}

QWidget* LineManagerView::buildFooter() {
    auto* footer = new QWidget;
    auto* layout = new QHBoxLayout(footer);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addStretch(1);
    revert_ = PaneWidgets::button(LineManagerModel::revertTitle, metrics_);
    connect(revert_, &QPushButton::clicked, this, &LineManagerView::revert);
    // The title starts empty; refresh() sets it from model_.applyTitle().
    apply_ = PaneWidgets::button("", metrics_);
    apply_->setDefault(true);
    connect(apply_, &QPushButton::clicked, this, &LineManagerView::apply);
    layout->addWidget(revert_);
    layout->addWidget(apply_);
    return footer;
}

// This is the one place the widgets are brought in line with the model. Every action and every
// finished read or write ends here.
void LineManagerView::refresh() {
    const LineManagerModel::State state = model_.state();
    progress_->setVisible(state == LineManagerModel::State::reading);
    table_->setVisible(model_.editable());
    addRow_->setVisible(model_.editable());

    // The numbers keep the model's order. sync creates a Row for each number it has no widget for
    // and passes every row to display().
    std::vector<std::int64_t> numbers;
    for (const auto& line : model_.lines()) {
        numbers.push_back(line.number);
    }
    // This is read once and given to every row.
    const bool canDelete = model_.canDelete();
    rows_->sync(
        numbers, [this](const std::int64_t& number) { return new Row(*this, number); },
        [&](Row& row, const std::int64_t& number) {
            row.display(*std::ranges::find(model_.lines(), number, &LineSpec::number), canDelete);
        });

    add_->setEnabled(model_.canAdd());
    removalNote_->setVisible(model_.hasRemovals());
    error_->setText(QString::fromStdString(model_.error().value_or("")));
    error_->setVisible(model_.error().has_value());
    revert_->setEnabled(model_.canRevert());
    apply_->setText(QString::fromStdString(model_.applyTitle()));
    apply_->setEnabled(model_.canApply());
}

void LineManagerView::edited() {
    refresh();
}

void LineManagerView::addLine() {
    model_.addLine();
    refresh();
}

void LineManagerView::revert() {
    model_.revert();
    refresh();
}

std::vector<LineManagerView::Row*> LineManagerView::rows() const {
    return rows_->widgets();
}

LineManagerView::Row* LineManagerView::row(std::int64_t number) const {
    return rows_->find(number);
}

// Return applies, as the pane's default action: the text fields pass it on.
void LineManagerView::keyPressEvent(QKeyEvent* event) {
    // Return or keypad Enter with no other modifiers counts here; keypad Enter carries
    // KeypadModifier, which the mask ignores.
    if ((event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) &&
        (event->modifiers() & ~Qt::KeypadModifier) == Qt::NoModifier) {
        if (apply_->isEnabled()) {
            apply_->click();
        }
        // The key is accepted even when Apply is disabled, so it does not propagate to the parent.
        event->accept();
        return;
    }
    QWidget::keyPressEvent(event);
}

void LineManagerView::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // A window coming back from the taskbar is no new appearance of the pane.
    if (!event->spontaneous()) {
        // Each programmatic show starts a fresh read, discarding any earlier one through the
        // generation.
        load();
    }
}

void LineManagerView::hideEvent(QHideEvent* event) {
    QWidget::hideEvent(event);
    if (!event->spontaneous()) {
        // This invalidates a read in flight: a load tagged 3 finds loadGeneration_ at 4 after the
        // hide and returns without touching the model.
        ++loadGeneration_;
    }
}

void LineManagerView::load() {
    // The coroutine gets the generation, a copy of the driver, and a QPointer that turns null if
    // the pane is destroyed while it waits.
    const std::uint64_t generation = ++loadGeneration_;
    spawnOnMain(
        [self = QPointer(this), generation, driver = driver_] { return runLoad(self, generation, driver); });
}

void LineManagerView::apply() {
    spawnOnMain([self = QPointer(this), driver = driver_] { return runApply(self, driver); });
}

QCoro::Task<> LineManagerView::runLoad(QPointer<LineManagerView> self, std::uint64_t generation,
                                       Driver driver) {
    // lines stays empty when the read throws, and failure then holds the message.
    std::optional<std::vector<LineSpec>> lines;
    std::string failure;
    try {
        // Made before it is awaited: a temporary in the awaiting expression is not safe with this
        // compiler's coroutines.
        auto reading =
            CoreAudioCall::run(std::string(LineManagerModel::readLabel), driver.timeout, driver.read);
        lines = co_await std::move(reading);
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // A pane hidden meanwhile, or shown again with a newer read, takes nothing from this one.
    if (!self || self->loadGeneration_ != generation) {
        co_return;
    }
    // A read that finishes during an apply is not applied. The flag makes runApply either reload
    // on failure or, on success, emit loadFinished for it.
    if (self->model_.applying()) {
        self->readDuringApply_ = true;
        co_return;
    }
    if (lines) {
        self->model_.loadSucceeded(std::move(*lines));
    } else {
        self->model_.loadFailed(std::move(failure));
    }
    self->refresh();
    // loadFinished comes only after the model and widgets hold the result.
    emit self->loadFinished();
}

QCoro::Task<> LineManagerView::runApply(QPointer<LineManagerView> self, Driver driver) {
    // The model is checked again when the coroutine actually starts, and nothing is written unless
    // it still allows applying.
    if (!self || !self->model_.canApply()) {
        co_return;
    }
    // written is kept to be copied into the write call and to build the list the follow-up reads
    // are compared to.
    std::vector<LineSpec> written = self->model_.beginApply();
    self->refresh();
    std::optional<std::string> failure;
    try {
        // The pane says the write failed when it times out, so a write that has not begun by then is
        // never made; one already under way is said to be.
        auto writing =
            CoreAudioCall::runUnlessAbandoned(std::string(LineManagerModel::writeLabel), driver.timeout,
                                              [write = driver.write, written] { write(written); });
        co_await std::move(writing);
    } catch (const CoreAudioCall::TimedOut& timedOut) {
        // A timeout after the write body started is worded through writeStillUnderWay; one before
        // it uses the bare message.
        failure =
            timedOut.bodyBegan() ? LineManagerModel::writeStillUnderWay(timedOut.what()) : timedOut.what();
    } catch (const std::exception& error) {
        failure = error.what();
    }
    // The pane shows the list the driver reports once it has applied the write, never the one from
    // before it, which a read right after the write still gets.
    std::optional<std::vector<LineSpec>> reported;
    std::optional<std::string> readFailure;
    // Reads are polled only after a write that succeeded, expecting the model's asApplied form of
    // the written list.
    if (!failure) {
        try {
            auto reading = readApplied(driver, LineManagerModel::asApplied(written));
            reported = co_await std::move(reading);
        } catch (const std::exception& error) {
            readFailure = error.what();
        }
    }
    // self is touched only after the last await; a pane destroyed meanwhile makes the coroutine
    // end here.
    if (!self) {
        co_return;
    }
    // The flag is read and cleared in one step, so the next apply starts without it.
    const bool readAsked = std::exchange(self->readDuringApply_, false);
    if (failure) {
        self->model_.applyFailed(std::move(*failure));
    } else {
        // A read failing after a good write still counts the apply as done, and is shown as a load
        // failure on top of it.
        self->model_.applySucceeded(written, std::move(reported), readAsked);
        if (readFailure) {
            self->model_.loadFailed(std::move(*readFailure));
        }
    }
    self->refresh();
    emit self->applyFinished();
    // After a failed apply the held-back read is run again. After a success, the reported list
    // already stands for it, so only loadFinished is emitted.
    if (readAsked) {
        if (failure) {
            self->load();
        } else {
            emit self->loadFinished();
        }
    }
}

// This repeats reads, pausing applyPoll between them, until one equals expected or applyPatience
// has passed since the first read began.
QCoro::Task<std::vector<LineSpec>> LineManagerView::readApplied(Driver driver,
                                                                std::vector<LineSpec> expected) {
    const auto patience = std::chrono::duration<double>(LineManagerModel::applyPatience);
    const auto deadline = std::chrono::steady_clock::now() + patience;
    for (;;) {
        auto reading =
            CoreAudioCall::run(std::string(LineManagerModel::readLabel), driver.timeout, driver.read);
        std::vector<LineSpec> lines = co_await std::move(reading);
        // Once the deadline has passed, the last list is returned even if it differs. A read that
        // throws ends the loop, and runApply catches it.
        if (lines == expected || std::chrono::steady_clock::now() >= deadline) {
            co_return lines;
        }
        auto waiting = QCoro::sleepFor(LineManagerModel::applyPoll);
        co_await std::move(waiting);
    }
}
