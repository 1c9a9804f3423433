/*
 * Builds the update notice widget and keeps it in step with the checker and the installer. The
 * constructor builds either the full banner or the compact button, adds a progress row under it,
 * and connects the checker's and installer's signals to refresh. Each refresh asks
 * UpdateNoticeModel::content for one alternative, shows only the widgets of that alternative, and
 * hides the whole notice when it is empty. Two label classes keep long text on one line: one
 * shortens it at the end and again on every resize, the other keeps it whole but draws it
 * shortened in the middle.
 */
#include "TandrelApp/Updater/UpdateNotice.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QToolButton>
#include <QVBoxLayout>

#include "TandrelApp/Support/ActionMenu.h"
#include "TandrelApp/Support/GlyphView.h"
#include "TandrelApp/Support/Glyphs.h"
#include "TandrelApp/Support/PlainText.h"
#include "TandrelApp/Support/Spinner.h"
#include "TandrelApp/Updater/UpdateChecker.h"
#include "TandrelApp/Updater/UpdateInstaller.h"

namespace {

// The model's strings are UTF-8; this turns them into QString for the widgets.
QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// Creates a plain-text label of type Label from the given constructor arguments. Its font is the
// one given, and its WindowText colour is the role resolved against the label's own palette.
template <typename Label = QLabel, typename... Arguments>
Label* label(const QFont& font, ColorRole role, Arguments... arguments) {
    auto* label = new Label(arguments...);
    label->setTextFormat(Qt::PlainText);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, Theme::color(role, palette));
    label->setPalette(palette);
    return label;
}

// A one-line label that shortens its text with "…" to the width it is given, whenever that changes.
class ElidedLabel : public QLabel {
public:
    // Keeps the whole text so that each resize can shorten it again from the original. The tooltip
    // always carries the full text.
    void setFullText(const QString& text) {
        fullText_ = text;
        setToolTip(PlainText::toolTip(text));
        elide();
    }
    // A minimum width of 0 lets the layout shrink the label to any width; the text is then cut to
    // fit.
    QSize minimumSizeHint() const override { return {0, QLabel::minimumSizeHint().height()}; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        elide();
    }

private:
    // Before the first layout the width can be 0, so the width passed is kept at least 1.
    void elide() { setText(fontMetrics().elidedText(fullText_, Qt::ElideRight, std::max(width(), 1))); }

    QString fullText_;
};

// A one-line label that keeps its text whole but draws it shortened in the middle with "…" when it is
// wider than the label, so that both of its ends stay readable. It asks for no more than `widest` pixels
// of width, and its whole text's width when that is less.
class MiddleElidedLabel : public QLabel {
public:
    explicit MiddleElidedLabel(int widest)
        : widest_(widest) {}

    // text() stays whole, so only the drawing is shortened. The width used is the contents rect,
    // without margins.
    QString shownText() const {
        return fontMetrics().elidedText(text(), Qt::ElideMiddle, std::max(contentsRect().width(), 1));
    }
    // A 500 px text with widest 320 asks for 320 px; a 200 px text asks for 200 px.
    QSize minimumSizeHint() const override {
        const QSize whole = QLabel::minimumSizeHint();
        return {std::min(whole.width(), widest_), whole.height()};
    }

protected:
    // Replaces QLabel's painting so that the shortened text is drawn while the stored one stays
    // whole. The alignment is mirrored for right-to-left layouts.
    void paintEvent(QPaintEvent*) override {
        QPainter painter(this);
        style()->drawItemText(&painter, contentsRect(),
                              QStyle::visualAlignment(layoutDirection(), alignment()), palette(), isEnabled(),
                              shownText(), foregroundRole());
    }

private:
    const int widest_;
};

// A horizontal layout installed on the widget, with no margins and scaled spacing; both the banner
// and the progress row use it.
QHBoxLayout* row(QWidget& widget, const Theme::Metrics& metrics) {
    auto* layout = new QHBoxLayout(&widget);
    layout->setSpacing(metrics.px(10));
    layout->setContentsMargins(0, 0, 0, 0);
    return layout;
}

} // namespace

// Only one of the banner or the compact button is built; the other and its buttons stay null, and
// refresh checks for that.
UpdateNotice::UpdateNotice(UpdateChecker& checker, UpdateInstaller& installer, bool compact,
                           Theme::Metrics metrics, QWidget* parent)
    : QWidget(parent)
    , checker_(checker)
    , installer_(installer)
    , compact_(compact)
    , metrics_(metrics) {
    // The builders add their widgets through this->layout(), so the layout must be installed
    // before they run.
    auto* layout = new QVBoxLayout(this);
    if (compact_) {
        layout->setContentsMargins(0, metrics_.px(4), 0, metrics_.px(4));
        buildCompactButton();
    } else {
        layout->setContentsMargins(metrics_.px(16), metrics_.px(10), metrics_.px(16), metrics_.px(10));
        buildBanner();
    }
    // The progress row is built in both forms; refresh shows it instead of the banner or button
    // while the installer is busy.
    buildProgressRow();
    // The height stays at the size hint, so the window never stretches the notice vertically.
    setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);

    // Any change to the checker's state or the installer's phase rebuilds the shown content.
    connect(&checker_, &UpdateChecker::stateChanged, this, &UpdateNotice::refresh);
    connect(&checker_, &UpdateChecker::changed, this, &UpdateNotice::refresh);
    connect(&installer_, &UpdateInstaller::phaseChanged, this, &UpdateNotice::refresh);
    // The signals only report later changes, so the current state is drawn once here.
    refresh();
}

void UpdateNotice::buildBanner() {
    banner_ = new QWidget;
    auto* layout = row(*banner_, metrics_);
    layout->addWidget(new GlyphView({"arrow.down.circle.fill", ColorRole::accent}, metrics_.size(20, 20)), 0,
                      Qt::AlignVCenter);

    auto* column = new QVBoxLayout;
    column->setSpacing(metrics_.px(1));
    // A version of hundreds of characters must not push the buttons out of the banner.
    title_ = label<MiddleElidedLabel>(metrics_.font(TextStyle::callout, {.weight = Theme::Weight::semibold}),
                                      ColorRole::primary, metrics_.px(320));
    // Built by hand rather than with label(), so that it is an ElidedLabel; refresh casts
    // subtitle_ back to that type.
    auto* subtitle = new ElidedLabel;
    subtitle->setTextFormat(Qt::PlainText);
    subtitle->setFont(metrics_.font(TextStyle::caption));
    QPalette secondary = subtitle->palette();
    secondary.setColor(QPalette::WindowText, Theme::color(ColorRole::secondary, secondary));
    subtitle->setPalette(secondary);
    // An Ignored width makes the subtitle take only what is left beside the title and buttons; its
    // text never widens the banner.
    subtitle->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    subtitle_ = subtitle;
    column->addWidget(title_);
    column->addWidget(subtitle_);
    // Stretch 1 gives the text column all spare width, and the buttons keep their natural size.
    layout->addLayout(column, 1);

    skip_ = new QPushButton(QStringLiteral("このバージョンをスキップ"));
    skip_->setFlat(true);
    skip_->setFont(metrics_.controlFont(ControlSize::regular));
    update_ = new QPushButton(QStringLiteral("今すぐアップデート"));
    update_->setDefault(true);
    update_->setFont(metrics_.controlFont(ControlSize::regular));
    // The prominent button: filled with the accent colour.
    QPalette prominent = update_->palette();
    prominent.setColor(QPalette::Button, Theme::color(ColorRole::accent, prominent));
    prominent.setColor(QPalette::ButtonText, Qt::white);
    update_->setPalette(prominent);
    layout->addWidget(skip_, 0, Qt::AlignVCenter);
    layout->addWidget(update_, 0, Qt::AlignVCenter);
    this->layout()->addWidget(banner_);

    // The release is read at click time; if none is available any more, the click does nothing.
    connect(skip_, &QPushButton::clicked, this, [this] {
        if (auto release = checker_.availableRelease()) {
            checker_.skipVersion(release->version);
        }
    });
    connect(update_, &QPushButton::clicked, this, &UpdateNotice::installAvailable);
}

void UpdateNotice::buildCompactButton() {
    compactButton_ = new QToolButton;
    compactButton_->setAutoRaise(true);
    compactButton_->setToolButtonStyle(Qt::ToolButtonTextBesideIcon);
    compactButton_->setFont(metrics_.font(TextStyle::caption, {.weight = Theme::Weight::semibold}));
    // The icon is drawn at the device pixel ratio so that it stays sharp on high-density screens.
    const double side = metrics_.length(14);
    compactButton_->setIcon(
        QIcon(Glyphs::pixmap("arrow.down.circle.fill", Theme::color(ColorRole::accent, palette()),
                             {side, side}, devicePixelRatioF())));
    compactButton_->setIconSize(metrics_.size(14, 14));
    layout()->addWidget(compactButton_);
    // Left alignment keeps the button at its natural width instead of filling the row.
    layout()->setAlignment(compactButton_, Qt::AlignLeft);
    connect(compactButton_, &QToolButton::clicked, this, &UpdateNotice::installAvailable);
}

void UpdateNotice::buildProgressRow() {
    progressRow_ = new QWidget;
    auto* layout = row(*progressRow_, metrics_);
    bar_ = new QProgressBar;
    // The range gives steps of one thousandth; refresh scales the fraction to it.
    bar_->setRange(0, 1000);
    bar_->setTextVisible(false);
    // The bar is narrower in the compact form.
    bar_->setFixedWidth(metrics_.px(compact_ ? 80 : 160));
    bar_->setFixedHeight(metrics_.px(6));
    spinner_ = new Spinner(metrics_, 14);
    progressText_ =
        label(metrics_.font(compact_ ? TextStyle::caption : TextStyle::callout), ColorRole::primary);
    layout->addWidget(bar_, 0, Qt::AlignVCenter);
    layout->addWidget(spinner_, 0, Qt::AlignVCenter);
    // In the compact form the text takes the spare width; in the full form a stretch follows it
    // and pushes the cancel button to the right edge.
    layout->addWidget(progressText_, compact_ ? 1 : 0, Qt::AlignVCenter);
    if (!compact_) {
        layout->addStretch(1);
        cancel_ = new QPushButton(QStringLiteral("キャンセル"));
        cancel_->setFlat(true);
        cancel_->setFont(metrics_.controlFont(ControlSize::regular));
        layout->addWidget(cancel_, 0, Qt::AlignVCenter);
        // The installer's resulting phase change comes back through phaseChanged and refresh.
        connect(cancel_, &QPushButton::clicked, this, [this] { installer_.cancel(); });
    }
    this->layout()->addWidget(progressRow_);
}

// Installs whatever release is available when clicked; with none, nothing happens.
void UpdateNotice::installAvailable() {
    if (auto release = checker_.availableRelease()) {
        installer_.install(*release);
    }
}

// Exactly one alternative, or none, is non-null among the three pointers, so at most one kind of
// widget group is shown.
void UpdateNotice::refresh() {
    content_ = UpdateNoticeModel::content(installer_.phase(), checker_.availableRelease(),
                                          checker_.currentVersion(), compact_);
    const auto* progress = std::get_if<UpdateNoticeModel::Progress>(&content_);
    const auto* banner = std::get_if<UpdateNoticeModel::Banner>(&content_);
    const auto* button = std::get_if<UpdateNoticeModel::CompactButton>(&content_);

    progressRow_->setVisible(progress != nullptr);
    if (progress) {
        progressText_->setText(text(progress->text));
        // A known fraction, which the model gives only while downloading, shows the bar; any other
        // busy phase shows the spinner.
        bar_->setVisible(progress->fraction.has_value());
        spinner_->setVisible(!progress->fraction.has_value());
        // Rounds to the nearest step: 0.4567 gives 456.7 + 0.5 = 457.2, which truncates to 457.
        // Without a fraction the bar is hidden and set to 0.
        bar_->setValue(int(progress->fraction.value_or(0) * 1000 + 0.5));
        // Only the full form has a cancel button.
        if (cancel_) {
            cancel_->setVisible(progress->cancellable);
        }
    }
    // Only the form that was built is touched; the other pointer is null.
    if (banner_) {
        banner_->setVisible(banner != nullptr);
        if (banner) {
            title_->setText(text(banner->title));
            title_->setToolTip(PlainText::toolTip(text(banner->title)));
            static_cast<ElidedLabel*>(subtitle_)->setFullText(text(banner->subtitle));
        }
    }
    if (compactButton_) {
        compactButton_->setVisible(button != nullptr);
        if (button) {
            compactButton_->setText(ActionMenu::literal(text(button->title)));
            compactButton_->setToolTip(PlainText::toolTip(text(button->toolTip)));
        }
    }
    // An empty alternative hides the notice; a hidden widget takes no space in its parent's
    // layout.
    if (std::holds_alternative<std::monostate>(content_)) {
        hide();
    } else if (parentWidget()) {
        show();
    } else {
        // Not yet placed: showing would open a window of its own. Undo the explicit hide instead, so the
        // notice appears with the window it is added to.
        setAttribute(Qt::WA_WState_ExplicitShowHide, false);
    }
    // Repaints the tinted background after any change.
    update();
}

// title_ is created as a MiddleElidedLabel, and only in buildBanner, so only the full form has
// one.
QString UpdateNotice::shownTitle() const {
    return static_cast<const MiddleElidedLabel*>(title_)->shownText();
}

// The compact form draws no background. The full form fills its whole area with the accent colour
// that Theme::color returns for 0.12, behind the banner or progress row.
void UpdateNotice::paintEvent(QPaintEvent*) {
    if (compact_) {
        return;
    }
    QPainter painter(this);
    painter.fillRect(rect(), Theme::color(ColorRole::accent, palette(), 0.12));
}
