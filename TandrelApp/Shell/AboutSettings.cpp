#include "TandrelApp/Shell/AboutSettings.h"

#include <QDir>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScrollArea>
#include <QSysInfo>
#include <QVBoxLayout>

#include "Platform/System/Desktop/BundleInfo.h"
#include "Platform/System/SystemInfo.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Mixer/ElidedLabel.h"
#include "TandrelApp/Routing/RoutingConfigStore.h"
#include "TandrelApp/Shell/AboutModel.h"
#include "TandrelApp/Shell/PaneWidgets.h"
#include "TandrelApp/Shell/ProductIcon.h"
#include "TandrelApp/Support/TandrelVersion.h"
#include "TandrelApp/Updater/UpdateChecker.h"
#include "TandrelApp/Updater/UpdateCommands.h"

namespace {

QString text(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

// A value from outside on one line: shortened where it does not fit, whole on hover.
ElidedLabel* valueLabel(const std::string& value, const QFont& font, ColorRole role,
                        Qt::TextElideMode mode = Qt::ElideMiddle) {
    // Created without a parent; the layout or form it is added to reparents it.
    auto* label = new ElidedLabel(mode);
    label->setFont(font);
    label->setText(text(value));
    label->setColorRole(role);
    label->setShowsFullTextWhenElided(true);
    return label;
}

// The title is HTML-escaped because the label is rich text. The label does not open links itself,
// so each click arrives through linkActivated and goes to Workspace's openURL.
QLabel* linkLabel(const std::string& title, const char* url) {
    auto* label = new QLabel(
        QStringLiteral("<a href=\"%1\">%2</a>").arg(QString::fromUtf8(url), text(title).toHtmlEscaped()));
    label->setTextFormat(Qt::RichText);
    QObject::connect(label, &QLabel::linkActivated, label,
                     [](const QString& address) { Workspace::shared().openURL(address.toStdString()); });
    return label;
}

} // namespace

// readDriver is a lambda, so the driver is read each time it is called, not once when Facts is
// built.
AboutSettings::Facts AboutSettings::Facts::standard() {
    return {
        .shortVersion = TandrelVersion::shortVersion(),
        .build = TandrelVersion::build(),
        .bundleIdentifier = BundleInfo::bundleIdentifier(),
        .copyright = BundleInfo::string("NSHumanReadableCopyright"),
        .systemName = QSysInfo::prettyProductName().toStdString(),
        .chip = AboutModel::chipText(SystemInfo::processorBrand(),
                                     QSysInfo::buildCpuArchitecture().toStdString()),
        .settingsFolder = AboutModel::settingsFolder(RoutingConfigStore::url().toStdString(),
                                                     QDir::homePath().toStdString()),
        .driverPath = DriverInfo::installPath(),
        .readDriver = [] { return DriverInfo::read(); },
    };
}

AboutSettings::AboutSettings(UpdateChecker& checker, Facts facts, QWidget* parent)
    : QWidget(parent)
    , checker_(checker)
    , facts_(std::move(facts)) {
    setFixedHeight(metrics_.px(height));
    // driver_ must be set before buildDriverSection runs. A Facts without readDriver shows the
    // pane as having no driver.
    driver_ = facts_.readDriver ? facts_.readDriver() : std::nullopt;

    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->setSpacing(0);
    outer->addWidget(header());

    // With resizing on and no horizontal bar, the body follows the pane's width, so long values
    // are shortened instead of scrolled.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto* body = new QWidget;
    auto* layout = new QVBoxLayout(body);
    layout->setContentsMargins(metrics_.px(20), metrics_.px(8), metrics_.px(20), metrics_.px(20));
    layout->setSpacing(metrics_.px(10));
    scroll->setWidget(body);
    outer->addWidget(scroll, 1);

    const std::string version = AboutModel::versionLine(facts_.shortVersion, facts_.build);
    QFormLayout* app = section(*layout, "このアプリ");
    addRow(*app, "バージョン", version);
    // A missing bundle identifier shows as "-".
    addRow(*app, "バンドル ID", facts_.bundleIdentifier.value_or("-"));
    auto* updateRow = new QWidget;
    auto* updateLayout = new QHBoxLayout(updateRow);
    updateLayout->setContentsMargins(0, 0, 0, 0);
    updateLayout->setSpacing(metrics_.px(8));
    // Starts empty; refreshUpdateRow below fills it before any signal arrives.
    status_ = valueLabel("", metrics_.font(TextStyle::body), ColorRole::secondary);
    status_->setAlignment(Qt::AlignRight);
    check_ = PaneWidgets::button("確認", metrics_);
    check_->setFont(metrics_.controlFont(ControlSize::small));
    updateLayout->addWidget(status_, 1);
    updateLayout->addWidget(check_);
    app->addRow(PaneWidgets::label("アップデート", metrics_.font(TextStyle::body)), updateRow);
    connect(check_, &QPushButton::clicked, this, [this] { UpdateCommands::checkNow(checker_); });
    // Both signals use the same refresh, so a change of state or of the last check time rewrites
    // the status and the button together.
    connect(&checker_, &UpdateChecker::stateChanged, this, &AboutSettings::refreshUpdateRow);
    connect(&checker_, &UpdateChecker::lastCheckedChanged, this, &AboutSettings::refreshUpdateRow);
    refreshUpdateRow();

    // Kept as a member so that buildDriverSection can empty and refill this one form later.
    driverForm_ = section(*layout, "オーディオドライバ（仮想ライン）");
    buildDriverSection();

    QFormLayout* system = section(*layout, "動作環境");
    addRow(*system, "OS", facts_.systemName);
    addRow(*system, "CPU", facts_.chip);
    addRow(*system, "設定の保存先", facts_.settingsFolder);

    QFormLayout* links = section(*layout, "リンク");
    for (auto* link : {linkLabel(AboutModel::websiteTitle(), AboutModel::website),
                       linkLabel("リリースノート（GitHub）", AboutModel::releaseNotes)}) {
        link->setFont(metrics_.font(TextStyle::body));
        links->addRow(link);
    }

    QFormLayout* rights = section(*layout, "著作権");
    auto* notice =
        PaneWidgets::label(AboutModel::copyright(facts_.copyright), metrics_.font(TextStyle::body));
    notice->setWordWrap(true);
    rights->addRow(notice);
    // Pushes the sections to the top when they are shorter than the scroll area.
    layout->addStretch(1);
}

QWidget* AboutSettings::header() {
    auto* header = new QWidget;
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(metrics_.px(20), metrics_.px(20), metrics_.px(20), metrics_.px(4));
    row->setSpacing(metrics_.px(14));
    auto* icon = new QLabel;
    const int side = metrics_.px(64);
    // The image is rendered in device pixels and then tagged with the ratio, so it draws at side
    // logical pixels; for example, 64 at ratio 2 gives a 128-pixel image shown 64 wide.
    QPixmap picture = QPixmap::fromImage(ProductIcon::image(int(side * devicePixelRatioF())));
    picture.setDevicePixelRatio(devicePixelRatioF());
    icon->setPixmap(picture);
    icon->setFixedSize(side, side);
    row->addWidget(icon);

    auto* column = new QVBoxLayout;
    column->setSpacing(metrics_.px(3));
    QFont title = metrics_.font(TextStyle::body, {.weight = Theme::Weight::semibold});
    // Turns the pixel length into points at 0.75 points per pixel, so 22 pixels becomes 16.5
    // points.
    title.setPointSizeF(metrics_.length(22) * 0.75);
    column->addWidget(PaneWidgets::label("Corvane", title));
    column->addWidget(valueLabel("バージョン " + AboutModel::versionLine(facts_.shortVersion, facts_.build),
                                 metrics_.font(TextStyle::callout), ColorRole::secondary, Qt::ElideRight));
    column->addWidget(valueLabel(AboutModel::copyright(facts_.copyright), metrics_.font(TextStyle::caption),
                                 ColorRole::secondary, Qt::ElideRight));
    row->addLayout(column, 1);
    return header;
}

// The box is added to the layout at once, so the order of section calls sets the order of the
// boxes.
QFormLayout* AboutSettings::section(QVBoxLayout& layout, const char* title) {
    auto* box = new QGroupBox(QString::fromUtf8(title));
    box->setFont(metrics_.font(TextStyle::callout, {.weight = Theme::Weight::semibold}));
    auto* form = new QFormLayout(box);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    form->setLabelAlignment(Qt::AlignLeft);
    layout.addWidget(box);
    return form;
}

ElidedLabel* AboutSettings::addRow(QFormLayout& form, const std::string& rowLabel, const std::string& value) {
    auto* field = valueLabel(value, metrics_.font(TextStyle::body), ColorRole::primary);
    field->setAlignment(Qt::AlignRight);
    // The row label becomes the object name, which is what value() searches by.
    field->setObjectName(text(rowLabel));
    form.addRow(PaneWidgets::label(rowLabel, metrics_.font(TextStyle::body)), field);
    return field;
}

void AboutSettings::buildDriverSection() {
    // Clears the old rows first, so that each rebuild on show replaces the driver rows instead of
    // appending to them.
    while (driverForm_->rowCount() > 0) {
        driverForm_->removeRow(0);
    }
    const auto rows = AboutModel::driverRows(driver_, facts_.driverPath);
    for (const auto& [rowLabel, value] : rows) {
        // An empty row label marks the install folder line, which spans the whole form without a
        // label.
        if (rowLabel.empty()) {
            // The folder the user has to install the driver into: wrapped rather than shortened, and
            // selectable, so that it can be read and copied whole.
            QLabel* line =
                PaneWidgets::wrappedLabel(value, metrics_.font(TextStyle::body), ColorRole::secondary);
            line->setTextInteractionFlags(Qt::TextSelectableByMouse);
            line->setObjectName(QStringLiteral("driver"));
            driverForm_->addRow(line);
        } else {
            addRow(*driverForm_, rowLabel, value);
        }
    }
}

// Rows added with a single widget sit in the spanning role, and labeled rows keep their value in
// the field role, so both are tried in that order.
QStringList AboutSettings::driverTexts() const {
    QStringList texts;
    for (int row = 0; row < driverForm_->rowCount(); ++row) {
        QLayoutItem* item = driverForm_->itemAt(row, QFormLayout::SpanningRole);
        if (item == nullptr) {
            item = driverForm_->itemAt(row, QFormLayout::FieldRole);
        }
        QWidget* widget = item ? item->widget() : nullptr;
        if (auto* label = qobject_cast<ElidedLabel*>(widget)) {
            texts << label->text();
        } else if (auto* line = qobject_cast<QLabel*>(widget)) {
            texts << line->text();
        }
    }
    return texts;
}

QString AboutSettings::value(const QString& rowLabel) const {
    // findChildren searches every descendant by object name. If several rows share a label, the
    // first one found is used. A name with no match gives an empty string.
    const auto fields = findChildren<ElidedLabel*>(rowLabel);
    return fields.isEmpty() ? QString() : fields.front()->text();
}

void AboutSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // Read again on every show, so a driver installed while the pane was hidden appears the next
    // time the tab opens.
    driver_ = facts_.readDriver ? facts_.readDriver() : std::nullopt;
    buildDriverSection();
}

void AboutSettings::refreshUpdateRow() {
    status_->setText(text(AboutModel::updateStatus(checker_.state(), checker_.lastChecked())));
    // The button is disabled only while the checker's state kind is checking; every other state
    // enables it again.
    check_->setEnabled(checker_.state().kind != UpdateChecker::State::Kind::checking);
}
