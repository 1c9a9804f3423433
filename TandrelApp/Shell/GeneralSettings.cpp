/*
 * Builds the general settings pane from GeneralSettingsModel and keeps it two-way in step with the
 * controller and the user defaults. The constructor lays out three sections, aligns their row
 * labels, fills the controls through refresh and only then connects them. User picks write to the
 * controller or the defaults. configChanged and uiScaleKey changes call refresh, which sets every
 * control with its signals blocked.
 */
#include "TandrelApp/Shell/GeneralSettings.h"

#include <algorithm>

#include <QCheckBox>
#include <QComboBox>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QSignalBlocker>
#include <QVBoxLayout>

#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Shell/GeneralSettingsModel.h"
#include "TandrelApp/Support/Theme.h"
#include "TandrelApp/Support/UserDefaults.h"

namespace Model = GeneralSettingsModel;

namespace {

// Passes the length explicitly, so a string_view without a terminating null converts correctly.
QString text(std::string_view utf8) {
    return QString::fromUtf8(utf8.data(), static_cast<qsizetype>(utf8.size()));
}

// Items are added in row order, so a combo index is the index into the same rows vector, which the
// handlers in connectControls depend on.
template <class Value>
QComboBox* picker(const std::vector<Model::Row<Value>>& rows) {
    auto* combo = new QComboBox;
    for (const auto& row : rows) {
        combo->addItem(QString::fromStdString(row.title));
    }
    return combo;
}

// Selects the row of `value`, or none when no row holds it.
template <class Value>
void select(QComboBox& combo, const std::vector<Model::Row<Value>>& rows, const Value& value) {
    const QSignalBlocker quiet(combo);
    const auto index = Model::rowIndex(rows, value);
    // An index of -1 leaves the combo with no current item, e.g. a process-tap mode stored on a
    // system whose rows lack it.
    combo.setCurrentIndex(index ? static_cast<int>(*index) : -1);
}

QLabel* caption(std::string_view utf8) {
    auto* label = new QLabel(text(utf8));
    label->setWordWrap(true);
    // Secondary text: the placeholder colour and 90% of the label's point size.
    label->setForegroundRole(QPalette::PlaceholderText);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * 0.9);
    label->setFont(font);
    return label;
}

// The group box goes into the outer layout; the form inside it is returned so rows can be added to
// that section.
QFormLayout* section(QVBoxLayout& layout, std::string_view title) {
    auto* box = new QGroupBox(text(title));
    auto* form = new QFormLayout(box);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    layout.addWidget(box);
    return form;
}

} // namespace

GeneralSettings::GeneralSettings(std::shared_ptr<RoutingController> controller, UserDefaults& defaults,
                                 OperatingSystemVersion system)
    : controller_(std::move(controller))
    , defaults_(defaults)
    , system_(system) {
    // Sections are built first, because alignRowLabels only sees the labels registered while
    // building, then refresh fills the controls before connectControls hooks them up.
    setMinimumHeight(320);
    auto* layout = new QVBoxLayout(this);
    buildCaptureSection(*layout);
    buildDisplaySection(*layout);
    buildAutoAddSection(*layout);
    layout->addStretch();
    alignRowLabels();
    refresh();
    connectControls();
}

// Every row label goes through here so alignRowLabels can give all sections the same label width.
QLabel* GeneralSettings::rowLabel(std::string_view title) {
    auto* label = new QLabel(text(title));
    rowLabels_.push_back(label);
    return label;
}

// The pickers of all sections start at one line, past the widest label.
void GeneralSettings::alignRowLabels() {
    // Example: labels 90 and 140 pixels wide both get a minimum width of 140.
    int widest = 0;
    for (const QLabel* label : rowLabels_) {
        widest = std::max(widest, label->sizeHint().width());
    }
    for (QLabel* label : rowLabels_) {
        label->setMinimumWidth(widest);
    }
}

void GeneralSettings::buildCaptureSection(QVBoxLayout& layout) {
    QFormLayout* form = section(layout, Model::captureSection);
    captureMode_ = picker(Model::captureModeRows(system_));
    form->addRow(rowLabel(Model::captureModeLabel), captureMode_);
    latency_ = picker(Model::latencyRows());
    form->addRow(rowLabel(Model::bufferLabel), latency_);
    form->addRow(caption(Model::bufferCaption));
}

void GeneralSettings::buildDisplaySection(QVBoxLayout& layout) {
    QFormLayout* form = section(layout, Model::displaySection);
    uiScale_ = picker(Model::uiScaleRows());
    form->addRow(rowLabel(Model::uiScaleLabel), uiScale_);
    form->addRow(caption(Model::uiScaleCaption));
}

void GeneralSettings::buildAutoAddSection(QVBoxLayout& layout) {
    QFormLayout* form = section(layout, Model::autoAddSection);
    runningApps_ = new QCheckBox(text(Model::autoAddsRunningAppsTitle));
    apps_ = new QCheckBox(text(Model::autoAddsAppsTitle));
    monitors_ = new QCheckBox(text(Model::autoAddsMonitorsTitle));
    // Check boxes take a whole form row each, without a row label, so they stay out of the
    // alignment.
    for (QCheckBox* box : {runningApps_, apps_, monitors_}) {
        form->addRow(box);
    }
}

void GeneralSettings::connectControls() {
    // Only the user's own choices write: `activated` and `clicked` do not fire for refresh().
    connect(captureMode_, &QComboBox::activated, this, [this](int index) {
        RoutingConfig config = controller_->config();
        // Rows are rebuilt with the same system_, giving the same order as the picker, so the
        // activated index selects the matching row.
        config.captureMode = Model::captureModeRows(system_).at(static_cast<std::size_t>(index)).value;
        controller_->setConfig(std::move(config));
    });
    connect(latency_, &QComboBox::activated, this, [this](int index) {
        RoutingConfig config = controller_->config();
        config.latency = Model::latencyRows().at(static_cast<std::size_t>(index)).value;
        controller_->setConfig(std::move(config));
    });
    connect(uiScale_, &QComboBox::activated, this, [this](int index) {
        // Stored in the user defaults rather than the routing config; the changed signal below
        // then refreshes the pane.
        defaults_.set(Model::uiScaleKey, Model::uiScaleRows().at(static_cast<std::size_t>(index)).value);
    });
    connect(runningApps_, &QCheckBox::clicked, this,
            [this](bool on) { controller_->setAutoAddsRunningApps(on); });
    connect(apps_, &QCheckBox::clicked, this, [this](bool on) { controller_->setAutoAddsApps(on); });
    connect(monitors_, &QCheckBox::clicked, this, [this](bool on) { controller_->setAutoAddsMonitors(on); });

    // Any config change, including one from elsewhere, resets every control to the controller's
    // current values.
    connect(controller_.get(), &RoutingController::configChanged, this, &GeneralSettings::refresh);
    // Other keys are ignored, so unrelated default writes do not reset the controls.
    connect(&defaults_, &UserDefaults::changed, this, [this](const QString& key) {
        if (key == Model::uiScaleKey) {
            refresh();
        }
    });
}

void GeneralSettings::refresh() {
    // A reference into the controller's config; every control is read from it before anything can
    // change it.
    const RoutingConfig& config = controller_->config();
    select(*captureMode_, Model::captureModeRows(system_), config.captureMode);
    select(*latency_, Model::latencyRows(), config.latency);
    // The size the mixer shows, also where the file holds one the pane does not offer.
    select(*uiScale_, Model::uiScaleRows(),
           Theme::offeredScale(defaults_.doubleValue(Model::uiScaleKey).value_or(Model::defaultUIScale)));
    const std::pair<QCheckBox*, bool> switches[] = {{runningApps_, controller_->autoAddsRunningApps()},
                                                    {apps_, controller_->autoAddsApps()},
                                                    {monitors_, controller_->autoAddsMonitors()}};
    for (const auto& [box, on] : switches) {
        // Blocks toggled and other signals while the state is set; clicked would not fire anyway.
        const QSignalBlocker quiet(box);
        box->setChecked(on);
    }
}
