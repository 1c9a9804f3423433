/*
 * A matrix row's cell strip: one Group per destination group, each holding one MatrixCell per
 * column. display() syncs groups by group id and cells by column, so widgets already present are
 * reused and only their state is pushed again. cell() and hasCells() look cells up through the
 * same keys.
 */
#include "TandrelApp/Mixer/RowView.h"

#include <algorithm>

#include <QHBoxLayout>

#include "TandrelApp/Mixer/MatrixCell.h"
#include "TandrelApp/Mixer/MatrixCellModel.h"
#include "TandrelApp/Mixer/MatrixMetrics.h"
#include "TandrelApp/Mixer/MixerStyle.h"

// The cells of one destination group, in its width and the row's height, with the gap after it.
class RowView::Group : public QWidget {
public:
    Group(RoutingController& controller, Theme::Metrics metrics)
        : controller_(controller)
        , metrics_(metrics)
        , layout_(new QHBoxLayout(this))
        , cells_(layout_) {
        // The right margin is the gap between groups, so cells stay under the column headers above
        // them.
        layout_->setContentsMargins(0, 0, metrics.px(MatrixMetrics::groupGap), 0);
        layout_->setSpacing(0);
        layout_->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    }

    void display(const MatrixRow& row, const ColumnGroup& group,
                 const MatrixCellModel::ConnectionIndex& connections) {
        // The group's pixel width comes from its column count through the same helper the headers
        // use.
        setFixedSize(MixerStyle::groupSpanPixels(metrics_, group.columns.size()), metrics_.px(row.height()));
        // Whether a cell is enabled depends only on whether the row is a line and whether the
        // group is a line group, so it is worked out once per group.
        const bool enabled = MatrixCellModel::isEnabled(row.lineDevice() != nullptr, group.isLine);
        const Endpoint endpoint = row.endpoint();
        cells_.sync(
            group.columns, [this](const MatrixColumn&) { return new MatrixCell(controller_, metrics_); },
            [&](MatrixCell& cell, const MatrixColumn& column) {
                // Each cell gets the row's endpoint and its column's channel and width, plus the
                // shared connection index, to show its own state.
                cell.display(endpoint, group.device, column.channel, column.width, enabled, connections);
            });
    }

    MatrixCell* cell(MatrixColumn column) const { return cells_.find(column); }

private:
    RoutingController& controller_;
    Theme::Metrics metrics_;
    QHBoxLayout* layout_;
    KeyedChildren<MatrixColumn, MatrixCell> cells_;
};

RowView::RowView(RoutingController& controller, Theme::Metrics metrics, QWidget* parent)
    : QWidget(parent)
    , controller_(controller)
    , metrics_(metrics) {
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignLeft);
    // Groups are kept by their id string, in the order of the keys given to sync.
    groups_ = std::make_unique<KeyedChildren<std::string, Group>>(layout);
}

RowView::~RowView() = default;

void RowView::display(const MatrixRow& row, const std::vector<ColumnGroup>& groups,
                      const MatrixCellModel::ConnectionIndex& connections) {
    std::vector<std::string> keys;
    for (const auto& group : groups) {
        // The keys follow the given group order, so the layout follows it too.
        keys.push_back(group.id());
    }
    groups_->sync(
        keys, [this](const std::string&) { return new Group(controller_, metrics_); },
        [&](Group& widget, const std::string& uid) {
            // The lookup always finds a group, because every key came from these groups.
            widget.display(row, *std::ranges::find(groups, uid, &ColumnGroup::id), connections);
        });
    setFixedHeight(metrics_.px(row.height()));
}

bool RowView::hasCells(const std::vector<ColumnGroup>& groups) const {
    return std::ranges::all_of(groups, [this](const ColumnGroup& group) {
        // An empty group list, or a group with no columns, counts as having all its cells.
        return std::ranges::all_of(
            group.columns, [&](const MatrixColumn& column) { return cell(group.id(), column) != nullptr; });
    });
}

MatrixCell* RowView::cell(const std::string& deviceUID, MatrixColumn column) const {
    Group* group = groups_->find(deviceUID);
    // Null when either the group or the column is not present.
    return group != nullptr ? group->cell(column) : nullptr;
}
