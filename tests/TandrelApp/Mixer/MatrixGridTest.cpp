// The matrix grid's flows over a controller that runs no reconcile pass and publishes devices the test
// gives it: the row headers and cells line up item by item and the headers with the cells group by
// group; refreshes keep each widget by identity, so an edit in progress survives them; group titles,
// pair headers, row headers, cells and their popovers call the controller as the user asks; a line's own
// volume holds a drag for a moment; and a new display scale rebuilds the scaled quadrants in place.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <QAction>
#include <QBuffer>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QTextDocument>
#include <gtest/gtest.h>

#include "MixerTestSupport.h"
#include "Platform/Workspace/Workspace.h"
#include "Support/Snapshots.h"
#include "Support/TemporaryXdgHome.h"
#include "TandrelApp/Mixer/ChannelVolumeList.h"
#include "TandrelApp/Mixer/ConnectionDetail.h"
#include "TandrelApp/Mixer/EditableNumber.h"
#include "TandrelApp/Mixer/ElidedLabel.h"
#include "TandrelApp/Mixer/FrozenHeaderScrollView.h"
#include "TandrelApp/Mixer/GroupTitle.h"
#include "TandrelApp/Mixer/LineHardwareVolume.h"
#include "TandrelApp/Mixer/LineVolumeLinkLabel.h"
#include "TandrelApp/Mixer/LiveMeter.h"
#include "TandrelApp/Mixer/MatrixCell.h"
#include "TandrelApp/Mixer/MatrixGrid.h"
#include "TandrelApp/Mixer/MatrixMetrics.h"
#include "TandrelApp/Mixer/MonoSourcePicker.h"
#include "TandrelApp/Mixer/PairHeader.h"
#include "TandrelApp/Mixer/PairVolumeDetail.h"
#include "TandrelApp/Mixer/Popover.h"
#include "TandrelApp/Mixer/RouterStatusBar.h"
#include "TandrelApp/Mixer/RouterView.h"
#include "TandrelApp/Mixer/RowHeader.h"
#include "TandrelApp/Mixer/RowView.h"
#include "TandrelApp/Mixer/SectionLabel.h"
#include "TandrelApp/Mixer/SourceChannelVolumes.h"
#include "TandrelApp/Mixer/VerticalFader.h"
#include "TandrelApp/Mixer/VolumeControl.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Routing/RoutingControllerTestAccess.h"
#include "TandrelApp/Routing/TemporaryDataHome.h"
#include "TandrelApp/Shell/GeneralSettingsModel.h"
#include "TandrelApp/Support/ActionMenu.h"
#include "TandrelApp/Support/CompactSlider.h"
#include "TandrelApp/Support/GlyphButton.h"
#include "TandrelApp/Support/UserDefaults.h"

using namespace std::chrono_literals;

namespace {

using Access = RoutingControllerTestAccess;
using MixerTestSupport::device;
using MixerTestSupport::makeSource;
using MixerTestSupport::PasslessController;
using MixerTestSupport::titles;
using MixerTestSupport::trigger;

// Drives MatrixGrid and RouterView widgets against a PasslessController whose published devices
// and source statuses the test sets through RoutingControllerTestAccess, then checks geometry,
// widget identity and the controller's configuration after each user action. The fixture builds a
// configuration with two sources and the speakers as the only monitor, publishes two lines and two
// outputs, and shows a 1100×700 grid that must become the active window before any test runs.
// Tests change state through edit() or direct controller calls, then let the event loop run before
// asserting. Widgets are looked up by item ID, device UID and column, and positions are compared
// in grid coordinates because headers and cells sit in separate areas of the scroll view. Two
// stand-alone tests build their own controller for the many-rows case and for the router window.
constexpr const char* kLine1 = "qorvix.tandrel.device.line1";
// Like kLine1, this UID serves three roles in the tests: it names the line when devices are
// published, it is the row ID of the line's row, and it is the group ID of the line's columns.
constexpr const char* kLine2 = "qorvix.tandrel.device.line2";

// Every TEST_F gets a fresh fixture. Members are destroyed in reverse order of declaration, so the
// grid goes first, then the controller, then the temporary homes.
class MatrixGridTest : public ::testing::Test {
protected:
    void SetUp() override {
        RoutingConfig config;
        // Two sources give the sources section two rows. Only the speakers are monitored, so the
        // published phones have no column group until a test adds them.
        config.sources = {system, mic};
        config.monitorDeviceUIDs = {"speakers"};
        controller = PasslessController::create(config);
        Access::publishDevices(*controller,
                               {device(kLine1, "Line 1", 2, true), device(kLine2, "Line 2", 8, true)},
                               {device("speakers", "Speakers", 2), device("phones", "Phones", 5)}, {});
        // The grid reads the display scale from UserDefaults::standard(), which the scale tests
        // change later.
        grid = std::make_unique<MatrixGrid>(*controller, controller->meters(), UserDefaults::standard());
        grid->resize(1100, 700);
        grid->show();
        grid->activateWindow();
        // The window must be active, otherwise the readout's line edit in the refresh test could
        // never take keyboard focus.
        ASSERT_TRUE(QTest::qWaitForWindowActive(grid.get()));
        flush();
    }

    // Lets the window's coalesced refresh and the scroll view's header sizing run.
    void flush() {
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
    }

    // The change is applied to a copy of the current configuration, and setConfig replaces the
    // whole configuration. One round of events then lets the grid's refresh run. edit() skips
    // flush(), so a test that also needs header sizing calls flush() itself.
    void edit(const std::function<void(RoutingConfig&)>& change) {
        RoutingConfig next = controller->config();
        change(next);
        controller->setConfig(std::move(next));
        QCoreApplication::processEvents();
    }

    // Maps the widget's top-left corner into grid coordinates. This lets a column header in the
    // top area and a cell in the content area be compared by x, even though each has a different
    // parent and a different scroll offset.
    QPoint at(QWidget* widget) const { return widget->mapTo(grid.get(), QPoint(0, 0)); }
    // Every column header stands over its cell in a row (the microphone's by default), and every cell
    // shown, in any row, stands under the header of the column it routes to.
    void expectEveryHeaderOverItsCell(std::string rowID = {}) const {
        // An empty ID means the microphone's row, whose cells exist for every column from SetUp.
        if (rowID.empty()) {
            rowID = mic.id.uuidString();
        }
        for (const ColumnGroup& group : grid->groups()) {
            for (const MatrixColumn& column : group.columns) {
                // The first pass checks columns against the groups the grid reports. A missing
                // header or cell ends the check through ASSERT_NE, which the callers catch with
                // ASSERT_NO_FATAL_FAILURE.
                PairHeader* header = grid->pairHeader(group.id(), column);
                MatrixCell* cell = grid->cell(rowID, group.id(), column);
                ASSERT_NE(header, nullptr);
                ASSERT_NE(cell, nullptr);
                EXPECT_EQ(at(header).x(), at(cell).x()) << group.id() << " column " << column.channel;
            }
        }
        for (const GridItem& item : grid->items()) {
            RowView* row = grid->rowView(item.id());
            // Section items and rows that are not yet built have no RowView. Hidden rows are
            // skipped because only what is on screen has to line up.
            if (row == nullptr || !row->isVisible()) {
                continue;
            }
            for (MatrixCell* cell : row->findChildren<MatrixCell*>()) {
                if (!cell->isVisible()) {
                    continue;
                }
                // The second pass works from the cell's side. It finds the header by the cell's
                // own device, pair and width, so a cell left showing a column it no longer sits
                // under fails even when the first pass passes.
                const MatrixCellModel::Cell& shown = cell->cell();
                PairHeader* header = grid->pairHeader(shown.device.uid, {shown.pair, shown.width});
                ASSERT_NE(header, nullptr)
                    << item.id() << " " << shown.device.uid << " column " << shown.pair;
                EXPECT_EQ(at(header).x(), at(cell).x())
                    << item.id() << " " << shown.device.uid << " column " << shown.pair;
            }
        }
    }

    TemporaryXdgHome configHome{"XDG_CONFIG_HOME"};
    TemporaryDataHome dataHome;
    // Non-ASCII names check that text survives the Qt/std::string round trip in titles and
    // tooltips.
    const SourceConfig system = makeSource(SourceKind::systemAudio(), "システム全体");
    const SourceConfig mic = makeSource(SourceKind::inputDevice("mic"), "マイク");
    // Shared because RouterView takes the controller by value, and the tests also keep a raw
    // reference through *controller.
    std::shared_ptr<PasslessController> controller;
    std::unique_ptr<MatrixGrid> grid;
};

TEST_F(MatrixGridTest, RowHeadersAndCellsShareHeightsAndHeadersShareTheCellsWidths) {
    // Lines form rows here only because at least one monitor is configured. The test removing the
    // last monitor shows the line rows vanish.
    ASSERT_EQ(grid->items().size(), 6u); // sources section, 2 sources, lines section, 2 lines
    for (const GridItem& item : grid->items()) {
        // Section items are headings rather than rows, so their left and right widgets come from
        // the section lookups. Every other item maps to a row header and a row view.
        QWidget* left = item.id().starts_with("section:")
                            ? static_cast<QWidget*>(grid->leftSection(item.id()))
                            : static_cast<QWidget*>(grid->rowHeader(item.id()));
        QWidget* right = item.id().starts_with("section:")
                             ? static_cast<QWidget*>(grid->contentSection(item.id()))
                             : static_cast<QWidget*>(grid->rowView(item.id()));
        ASSERT_NE(left, nullptr) << item.id();
        ASSERT_NE(right, nullptr) << item.id();
        // Both halves take the item's height in pixels, and at scale 1.0 that equals the item's
        // point height. Matching y then keeps each header beside its row across the two areas.
        EXPECT_EQ(left->height(), static_cast<int>(item.height())) << item.id();
        EXPECT_EQ(right->height(), left->height()) << item.id();
        EXPECT_EQ(at(right).y(), at(left).y()) << item.id();
    }
    // Groups of 1, 4 and 1 columns: 190 + 10 + 208 + 10 + 190 + 10.
    EXPECT_EQ(grid->contentSection("section:音源")->width(), 618);
    EXPECT_EQ(grid->leftSection("section:音源")->width(), 270);
    EXPECT_EQ(grid->leftSection("section:音源")->title(), QStringLiteral("音源"));
    // The left area is 16 wider than the 270-wide section label.
    EXPECT_EQ(grid->scrollView()->leftArea()->width(), 16 + 270);

    ASSERT_NO_FATAL_FAILURE(expectEveryHeaderOverItsCell());
    for (const ColumnGroup& group : grid->groups()) {
        for (const MatrixColumn& column : group.columns) {
            EXPECT_EQ(grid->pairHeader(group.id(), column)->width(), 52);
        }
        // A group's title starts where its first column's header starts, so titles and columns
        // share one x origin.
        EXPECT_EQ(at(grid->groupTitle(group.id())).x(),
                  at(grid->pairHeader(group.id(), group.columns[0])).x());
    }

    // Without sources: the empty hint, and a spacer of its height among the cells.
    edit([](RoutingConfig& config) { config.sources.clear(); });
    ASSERT_NE(grid->emptyHint(), nullptr);
    ASSERT_NE(grid->emptySpacer(), nullptr);
    EXPECT_EQ(grid->emptyHint()->size(), QSize(270, 44));
    EXPECT_EQ(grid->emptySpacer()->height(), 44);
    EXPECT_EQ(at(grid->emptySpacer()).y(), at(grid->emptyHint()).y());
    EXPECT_EQ(grid->rowHeader(mic.id.uuidString()), nullptr);
}

// At a scale where a group's pixels differ from its points, the cells' section label ends where the
// rows and the header strip end, so that scrolled fully right every header is still over its cells.
TEST_F(MatrixGridTest, HeadersStayOverTheirCellsScrolledToTheEndAtTheSmallDisplaySize) {
    Access::publishDevices(*controller,
                           {device(kLine1, "Line 1", 16, true), device(kLine2, "Line 2", 16, true)},
                           {device("speakers", "Speakers", 2)}, {});
    edit([](RoutingConfig& config) {
        config.visiblePairs = {{kLine1, 8}, {kLine2, 8}};
        config.splitPairs[kLine1] = {0, 2, 4, 6, 8, 10, 12, 14};
    });
    // At 0.85, a group's pixel width is a rounded product of its point width. That rounding is
    // where the section label, the rows and the header strip could drift apart without this test.
    UserDefaults::standard().set(QStringLiteral("TDUIScale"), 0.85);
    flush();
    // relayout() is called directly so the scroll ranges reflect the new scale before the scroll
    // bar's maximum is read.
    grid->scrollView()->relayout();
    ASSERT_EQ(grid->scale(), 0.85);
    ASSERT_EQ(grid->groups().size(), 3u); // 16, 8 and 1 columns

    QScrollBar* horizontal = grid->scrollView()->contentArea()->horizontalScrollBar();
    ASSERT_GT(horizontal->maximum(), 0);
    horizontal->setValue(horizontal->maximum());
    // The header strip must follow the content area's horizontal scroll exactly, or headers would
    // slide away from their cells at the far right.
    EXPECT_EQ(grid->scrollView()->topArea()->horizontalScrollBar()->value(), horizontal->maximum());
    EXPECT_EQ(grid->contentSection("section:音源")->width(), grid->rowView(mic.id.uuidString())->width());
    ASSERT_NO_FATAL_FAILURE(expectEveryHeaderOverItsCell());
}

TEST_F(MatrixGridTest, RefreshesKeepWidgetsByIdentitySoAnEditInProgressSurvives) {
    RowHeader* header = grid->rowHeader(mic.id.uuidString());
    ASSERT_NE(header, nullptr);
    // Clicking the readout switches it into editing. Typing "-3" into its field leaves an
    // uncommitted edit that the refreshes below must not reset.
    EditableNumber* readout = header->volume()->readout();
    QTest::mouseClick(readout->readout(), Qt::LeftButton);
    ASSERT_TRUE(readout->model().editing());
    ASSERT_TRUE(QTest::qWaitFor([readout] { return readout->field()->hasFocus(); }, 1000));
    QTest::keyClicks(readout->field(), "-3");
    // These pointers are taken before the refreshes, so the later EXPECT_EQs can prove the same
    // objects were kept, not rebuilt.
    PairHeader* pair = grid->pairHeader(kLine2, {0, 2});
    MatrixCell* cell = grid->cell(system.id.uuidString(), kLine1, {0, 2});

    // Another row's edit, a status of a pass, and a new device list.
    controller->setSourceVolume(system.id, -6);
    // Three kinds of change arrive together: a volume change on another row, a new status on the
    // row being edited, and a renamed monitor. The emit makes the grid pick up the newly published
    // output list.
    Access::setStatus(*controller, mic.id, RoutingController::SourceStatus::running("入力デバイス"));
    Access::publishDevices(*controller,
                           {device(kLine1, "Line 1", 2, true), device(kLine2, "Line 2", 8, true)},
                           {device("speakers", "Speakers 2", 2)}, {});
    emit controller->outputDevicesChanged();
    QCoreApplication::processEvents();

    EXPECT_EQ(grid->rowHeader(mic.id.uuidString()), header);
    EXPECT_EQ(grid->pairHeader(kLine2, {0, 2}), pair);
    EXPECT_EQ(grid->cell(system.id.uuidString(), kLine1, {0, 2}), cell);
    // Even though its own row was refreshed with a new status, the edit is still open with the
    // typed text.
    EXPECT_TRUE(readout->model().editing());
    EXPECT_EQ(readout->field()->text(), QStringLiteral("-3"));
    EXPECT_EQ(header->statusText()->text(), QStringLiteral("入力デバイス"));
    EXPECT_EQ(grid->rowHeader(system.id.uuidString())->volume()->dB(), -6.0f);
    EXPECT_EQ(grid->groupTitle("speakers")->name()->text(), QStringLiteral("Speakers 2"));

    // Return commits the pending text, and the controller stores the microphone's volume as -3 dB.
    QTest::keyClick(readout->field(), Qt::Key_Return);
    EXPECT_EQ(controller->source(mic.id)->volumeDB, -3.0f);

    // A removed source takes its widgets along; the others stay.
    ASSERT_TRUE(trigger(grid->rowHeader(system.id.uuidString())->buildMenu(), QStringLiteral("音源を削除")));
    EXPECT_EQ(grid->rowHeader(system.id.uuidString()), nullptr);
    EXPECT_EQ(grid->rowView(system.id.uuidString()), nullptr);
    EXPECT_EQ(grid->rowHeader(mic.id.uuidString()), header);
}

TEST_F(MatrixGridTest, GroupTitleShowsPairsFadersAndSplitsAsAsked) {
    GroupTitle* title = grid->groupTitle(kLine2);
    ASSERT_NE(title, nullptr);
    EXPECT_EQ(title->caption()->text(), QStringLiteral("8ch ライン"));
    // The title spans its four 52-wide columns, 4 × 52 = 208.
    EXPECT_EQ(title->width(), 208);
    EXPECT_EQ(title->master()->width(), 200);
    EXPECT_TRUE(title->fewerPairs()->isEnabled());
    // Eight channels make at most 4 stereo pairs, and all 4 are visible, so there is nothing more
    // to show.
    EXPECT_FALSE(title->morePairs()->isEnabled()) << "all 4 pairs are shown";
    EXPECT_EQ(title->morePairs()->toolTip(), QStringLiteral("表示するペアを増やす（最大 4 ペア）"));
    EXPECT_TRUE(grid->groupTitle(kLine1)->fewerPairs()->isHidden()) << "a stereo line has one pair";

    QTest::mouseClick(title->fewerPairs(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_EQ(controller->visiblePairs(device(kLine2, "Line 2", 8)), 3);
    EXPECT_EQ(grid->pairHeader(kLine2, {6, 2}), nullptr);
    EXPECT_TRUE(title->morePairs()->isEnabled());

    // The split applies only to the three pairs still visible (starting at 0, 2 and 4). Each
    // becomes two mono columns, for example {5, 1}, the right half of the pair starting at 4.
    ASSERT_TRUE(trigger(title->buildMenu(), QStringLiteral("すべてのペアを L/R に分ける")));
    EXPECT_EQ(controller->config().splitPairs.at(kLine2), (std::set<std::int64_t>{0, 2, 4}));
    EXPECT_NE(grid->pairHeader(kLine2, {5, 1}), nullptr);
    ASSERT_TRUE(trigger(title->buildMenu(), QStringLiteral("すべてステレオに戻す")));
    EXPECT_FALSE(controller->config().splitPairs.contains(kLine2));
    EXPECT_EQ(titles(title->buildMenu()), (QStringList{QStringLiteral("すべてのペアを L/R に分ける"),
                                                       QStringLiteral("すべてステレオに戻す")}));

    // Hiding the faders turns every column of the device into meters and a badge.
    QTest::mouseClick(title->faderSwitch(), Qt::LeftButton);
    QCoreApplication::processEvents();
    EXPECT_TRUE(controller->config().hiddenFaders.contains(kLine2));
    PairHeader* pair = grid->pairHeader(kLine2, {0, 2});
    EXPECT_TRUE(pair->fader()->isHidden());
    EXPECT_TRUE(pair->muteButton()->isHidden());
    EXPECT_EQ(pair->levelArea()->height(), 22);
    EXPECT_EQ(pair->levelText()->text(), QStringLiteral(" "));
    EXPECT_EQ(title->faderSwitch()->toolTip(), QStringLiteral("列ごとのフェーダーを表示"));
    // The pair header's own menu can bring the faders back, so hiding them is not a one-way change
    // from the title.
    ASSERT_TRUE(trigger(pair->buildMenu(), QStringLiteral("Line 2 のフェーダーを表示")));
    EXPECT_FALSE(controller->config().hiddenFaders.contains(kLine2));

    // The master volume, and a monitor's removal.
    ASSERT_TRUE(trigger(title->master()->buildMenu(), QStringLiteral("ミュート")));
    EXPECT_TRUE(controller->config().volume(kLine2).isMuted);
    GroupTitle* speakers = grid->groupTitle("speakers");
    // Removing a monitor also records it as dismissed in autoAdd, so it will not be added back
    // automatically. With no monitor left, the line rows go as well.
    ASSERT_TRUE(trigger(speakers->buildMenu(), QStringLiteral("モニター先から外す")));
    EXPECT_TRUE(controller->config().monitorDeviceUIDs.empty());
    EXPECT_TRUE(controller->config().autoAdd.dismissedMonitors.contains("speakers"));
    EXPECT_EQ(grid->groupTitle("speakers"), nullptr);
    EXPECT_EQ(grid->rowHeader(kLine1), nullptr) << "without monitors the lines are no rows";
}

TEST_F(MatrixGridTest, PairHeaderMutesFadesAndOpensItsDetail) {
    PairHeader* pair = grid->pairHeader("speakers", {0, 2});
    ASSERT_NE(pair, nullptr);
    // Labels are one-based, so the pair at channels 0 and 1 reads "1-2".
    EXPECT_EQ(pair->label()->text(), QStringLiteral("1-2"));
    EXPECT_EQ(pair->meters().size(), 2u);
    EXPECT_EQ(pair->toolTip(), QStringLiteral("ch1-2（見出しをクリックで詳細・L/R の分割）"));

    QTest::mouseClick(pair->muteButton(), Qt::LeftButton);
    QCoreApplication::processEvents();
    // Muting a pair mutes both of its channels, 0 and 1, and the level text turns to "M". The
    // second click unmutes them, which the later check of channel 1 alone relies on.
    EXPECT_EQ(controller->config().volume("speakers").mutedChannels, (std::set<std::int64_t>{0, 1}));
    EXPECT_EQ(pair->levelText()->text(), QStringLiteral("M"));
    EXPECT_EQ(pair->muteButton()->toolTip(), QStringLiteral("ミュートを解除"));
    QTest::mouseClick(pair->muteButton(), Qt::LeftButton);
    QCoreApplication::processEvents();

    VerticalFader* fader = pair->fader();
    // A click at the very top of the fader sets the pair to the fader's maximum of +12 dB. The
    // value is stored in pairDB under the pair's first channel, 0.
    QTest::mouseClick(fader, Qt::LeftButton, {}, QPoint(fader->width() / 2, 0));
    QCoreApplication::processEvents();
    EXPECT_EQ(controller->config().volume("speakers").pairDB.at(0), 12.0f);
    EXPECT_EQ(pair->levelText()->text(), QStringLiteral("+12.0"));

    QTest::mouseClick(pair->label(), Qt::LeftButton);
    // A click on the label opens the detail popover. Its pair volume shows the +12 dB just set,
    // and resetting it to 0 dB removes the pairDB entry instead of storing 0.
    ASSERT_NE(pair->detailPopover(), nullptr);
    EXPECT_TRUE(pair->detailPopover()->isVisible());
    PairVolumeDetail* detail = pair->detail();
    EXPECT_EQ(detail->pairVolume()->dB(), 12.0f);
    ASSERT_TRUE(trigger(detail->pairVolume()->buildMenu(), QStringLiteral("0 dB に戻す")));
    EXPECT_FALSE(controller->config().volume("speakers").pairDB.contains(0));
    EXPECT_EQ(detail->pairVolume()->dB(), 0.0f) << "the popover follows the configuration";
    // Sets channel 1's control before muting it from the control's menu, so only channel 1 ends up
    // muted.
    detail->channels()->control(1)->setValues(0, false);
    ASSERT_TRUE(trigger(detail->channels()->control(1)->buildMenu(), QStringLiteral("ミュート")));
    EXPECT_EQ(controller->config().volume("speakers").mutedChannels, std::set<std::int64_t>{1});
    // The popover is destroyed on close, not just hidden, so the header's accessor returns null
    // afterwards.
    pair->detailPopover()->close();
    QCoreApplication::processEvents();
    EXPECT_EQ(pair->detailPopover(), nullptr) << "a closed popover is gone";

    // A 5-channel monitor's third pair is its lone last channel: one meter, no split, one channel muted.
    edit([](RoutingConfig& config) {
        // Phones have 5 channels, so showing 3 pairs gives {0,2}, {2,2} and {4,2}. The last one
        // covers only channel 4, labelled "5": it has one meter, nothing to split, and its mute
        // mutes channel 4 alone.
        config.monitorDeviceUIDs.push_back("phones");
        config.visiblePairs["phones"] = 3;
    });
    PairHeader* lone = grid->pairHeader("phones", {4, 2});
    ASSERT_NE(lone, nullptr);
    EXPECT_EQ(lone->label()->text(), QStringLiteral("5"));
    EXPECT_EQ(lone->meters().size(), 1u);
    EXPECT_EQ(titles(lone->buildMenu()), QStringList{QStringLiteral("Phones のフェーダーを隠す")});
    QTest::mouseClick(lone->muteButton(), Qt::LeftButton);
    EXPECT_EQ(controller->config().volume("phones").mutedChannels, std::set<std::int64_t>{4});
}

TEST_F(MatrixGridTest, RowHeadersShowStatusAndEditVolumesLinksAndChannels) {
    RowHeader* header = grid->rowHeader(mic.id.uuidString());
    ASSERT_NE(header, nullptr);
    EXPECT_EQ(header->name()->text(), QStringLiteral("マイク"));
    EXPECT_EQ(header->statusText()->text(), QStringLiteral("待機中"));
    // The microphone's channel count is unknown in this setup, and the header then falls back to
    // two meters.
    EXPECT_EQ(header->meters().size(), 2u) << "an unknown channel count shows two meters";
    EXPECT_EQ(header->iconGlyph().name, "mic");
    EXPECT_EQ(header->toolTip(), QStringLiteral("マイク (mic)\n待機中"));
    EXPECT_EQ(titles(header->buildMenu()),
              (QStringList{QStringLiteral("再接続"), QStringLiteral("音源を削除")}));

    // Triggering mute from the volume control's menu sets isMuted on the source itself.
    ASSERT_TRUE(trigger(header->volume()->buildMenu(), QStringLiteral("ミュート")));
    EXPECT_TRUE(controller->source(mic.id)->isMuted);

    // The channel popover edits the source's channels and empties when the source goes.
    QTest::mouseClick(header->channelButton(), Qt::LeftButton);
    ASSERT_NE(header->channelsPopover(), nullptr);
    SourceChannelVolumes* channels = header->channelVolumes();
    EXPECT_EQ(channels->channels()->rowCount(), 2u);
    ASSERT_TRUE(trigger(channels->channels()->control(1)->buildMenu(), QStringLiteral("ミュート")));
    EXPECT_EQ(controller->source(mic.id)->mutedChannels, std::set<std::int64_t>{1});
    // Once any of the source's channels is muted, the channel button's glyph turns orange.
    EXPECT_EQ(header->channelButton()->glyph().role, ColorRole::orange);
    const QPointer<Popover> popover = header->channelsPopover();
    controller->removeSource(mic.id);
    // Removing the source destroys its row, and the popover owned by that row goes with it. The
    // QPointer watches the popover turn null.
    EXPECT_TRUE(QTest::qWaitFor([&] { return popover.isNull(); }, 1000)) << "the popover goes with its row";
    // Content still open for a source removed meanwhile shows nothing.
    SourceChannelVolumes orphan(*controller, Theme::Metrics(), system.id);
    EXPECT_TRUE(orphan.showsSource());
    controller->removeSource(system.id);
    orphan.refresh();
    EXPECT_FALSE(orphan.showsSource());

    // A line row: its own volume and the link label, switched from its menu.
    RowHeader* line = grid->rowHeader(kLine1);
    ASSERT_NE(line, nullptr);
    EXPECT_EQ(line->name()->text(), QStringLiteral("Line 1 のミックス"));
    EXPECT_FALSE(line->lineVolume()->isHidden());
    // A line row shows the line's own volume, and the source volume control is either hidden or
    // not visible inside the header.
    EXPECT_TRUE(line->volume()->isHidden() || !line->volume()->isVisibleTo(line));
    EXPECT_EQ(line->linkLabel()->text()->text(), QStringLiteral("モニター先につなぐと音量が連動"));
    // Unlinking is stored in unlinkedLineVolumes. The label and the menu then both switch to the
    // linked-off wording, and the menu offers only the way back.
    ASSERT_TRUE(trigger(line->buildMenu(), QStringLiteral("Line 1 とモニター先の音量を連動させない")));
    EXPECT_TRUE(controller->config().unlinkedLineVolumes.contains(kLine1));
    EXPECT_EQ(line->linkLabel()->text()->text(), QStringLiteral("音量の連動なし"));
    EXPECT_EQ(titles(line->buildMenu()),
              QStringList{QStringLiteral("Line 1 とモニター先の音量を連動させる")});
}

// A click on what opened a popover leaves it open, a click anywhere else closes it. The clicks go
// through the window as the desktop's do, so the open popup sees the press first.
TEST_F(MatrixGridTest, AClickOnWhatOpenedAPopoverLeavesItOpen) {
    // Clicks go to the window at the target's centre. The ASSERT rejects a target that lies under
    // a visible popover, because the popover, not the target, would then receive the press.
    const auto click = [this](QWidget* target) {
        const QPoint at = target->mapToGlobal(target->rect().center());
        for (const auto* popover : grid->findChildren<Popover*>()) {
            ASSERT_FALSE(popover->isVisible() && popover->geometry().contains(at)) << "a click beside it";
        }
        QTest::mouseClick(grid->windowHandle(), Qt::LeftButton, {},
                          target->mapTo(grid.get(), target->rect().center()));
        QCoreApplication::processEvents();
        // Anything the click scheduled for deletion is destroyed here, so a closed popover's
        // QPointer is already null when the next check runs.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    };
    PairHeader* pair = grid->pairHeader("speakers", {0, 2});
    RowHeader* row = grid->rowHeader(mic.id.uuidString());
    ASSERT_NE(pair, nullptr);
    ASSERT_NE(row, nullptr);

    click(pair->label());
    const QPointer<Popover> detail = pair->detailPopover();
    ASSERT_TRUE(detail && detail->isVisible());
    // Clicks on the level text and the label inside the same pair header must not close the pair's
    // popover, or toggle it closed and open again. A click on the row's name closes it.
    click(pair->levelText());
    click(pair->label());
    EXPECT_TRUE(detail && detail->isVisible()) << "the caption's clicks keep the pair's popover";
    click(row->name());
    EXPECT_TRUE(detail.isNull()) << "a click elsewhere closes it";

    click(row->channelButton());
    const QPointer<Popover> channels = row->channelsPopover();
    ASSERT_TRUE(channels && channels->isVisible());
    // The second click on the channel button keeps the popover open rather than closing it. A
    // later click on the pair label closes it.
    click(row->channelButton());
    EXPECT_TRUE(channels && channels->isVisible()) << "the channel button's click keeps its popover";
    click(pair->label());
    EXPECT_TRUE(channels.isNull());
}

// Every part of a row header, the volume readout's field included, lies within the row's height at each
// display size the general pane offers.
TEST_F(MatrixGridTest, RowHeadersHoldTheirPartsWithinTheRowAtEveryDisplaySize) {
    // Each display size the general settings offer is tried in turn, and each row item gets a
    // fresh stand-alone header built with that size's metrics.
    for (const auto& size : GeneralSettingsModel::uiScaleRows()) {
        for (const GridItem& item : grid->items()) {
            const auto* entry = std::get_if<GridItem::Row>(&item.value);
            if (entry == nullptr) {
                continue;
            }
            const MatrixRow* row = &entry->row;
            RowHeader header(*controller, controller->meters(), Theme::Metrics(size.value));
            header.display(*row);
            header.show();
            QCoreApplication::processEvents();
            // The row's height in points is converted to pixels at this size. The header must be
            // exactly that tall, and its layout's minimum height must fit inside it.
            const int rowHeight = Theme::Metrics(size.value).px(row->height());
            ASSERT_EQ(header.height(), rowHeight);
            EXPECT_LE(header.layout()->minimumSize().height(), rowHeight) << size.title << " " << item.id();
            // Only parts visible within the header count, and each must lie entirely inside the
            // header's rectangle, so a clipped readout field fails the check.
            for (QWidget* part : header.findChildren<QWidget*>()) {
                if (part->isVisibleTo(&header)) {
                    const QRect placed(part->mapTo(&header, QPoint(0, 0)), part->size());
                    EXPECT_TRUE(header.rect().contains(placed))
                        << size.title << " " << item.id() << " " << part->metaObject()->className() << " at "
                        << placed.y() << "+" << placed.height() << " in " << rowHeight;
                }
            }
            // Snapshots are saved only at scales 1.0 and 1.5, named by the kind of row and the
            // scale in percent, for example "scale150" for 1.5.
            if (size.value == 1.0 || size.value == 1.5) {
                const QString name =
                    QStringLiteral("row-header-%1-scale%2")
                        .arg(row->sourceConfig() ? QStringLiteral("source") : QStringLiteral("line"))
                        .arg(std::lround(size.value * 100));
                EXPECT_TRUE(header.grab().save(snapshotPath(name)));
            }
        }
    }
}

// The icon is looked up at each refresh: an application configured while it was not running gets its own
// picture once it runs, and the placeholder again once it has quit.
TEST_F(MatrixGridTest, AnApplicationRowShowsItsOwnIconOnceTheApplicationRuns) {
    const SourceConfig late = makeSource(SourceKind::application("org.example.late-icon"), "Late");
    edit([&late](RoutingConfig& config) { config.sources.push_back(late); });
    RowHeader* header = grid->rowHeader(late.id.uuidString());
    ASSERT_NE(header, nullptr);
    // Until the application runs, the row shows the generic "app" glyph.
    EXPECT_EQ(header->iconGlyph().name, "app");

    // A 32×32 red PNG is encoded into memory and handed to the workspace as the icon of the
    // launched application.
    QImage picture(32, 32, QImage::Format_ARGB32);
    picture.fill(Qt::red);
    QByteArray encoded;
    QBuffer buffer(&encoded);
    buffer.open(QIODevice::WriteOnly);
    picture.save(&buffer, "PNG");
    RunningApplication app;
    app.bundleIdentifier = "org.example.late-icon";
    app.localizedName = "Late";
    app.icon.imageData.assign(encoded.begin(), encoded.end());
    const int pid = Workspace::shared().launch(app);
    // The status change triggers a refresh, which is when the icon lookup happens. An empty glyph
    // name then means the application's own picture is shown.
    Access::setStatus(*controller, late.id, RoutingController::SourceStatus::running("Process Tap"));
    QCoreApplication::processEvents();
    EXPECT_EQ(header->iconGlyph().name, "") << "the application's own picture";
    ASSERT_FALSE(header->icon()->pixmap().isNull());

    Workspace::shared().terminate(pid);
    // Terminating the application alone is not enough: the row changes only after the next
    // refresh, here triggered by the idle status, and then shows the placeholder again.
    Access::setStatus(*controller, late.id, RoutingController::SourceStatus::idle());
    QCoreApplication::processEvents();
    EXPECT_EQ(header->iconGlyph().name, "app");
}

// Items that remove something are drawn in red, the others in the menu's own colour: a monitor's
// removal, an application row's exclusion and removal, and a cell's disconnection.
TEST_F(MatrixGridTest, DestructiveMenuItemsAreRed) {
    const SourceConfig player = makeSource(SourceKind::application("org.example.player"), "Player");
    edit([&player](RoutingConfig& config) { config.sources.push_back(player); });
    controller->toggleConnection(Endpoint::source(player.id), kLine1, 0, 2);
    QCoreApplication::processEvents();
    const QColor red = Theme::color(ColorRole::red, grid->palette());
    struct Case {
        QMenu* menu;
        QStringList redTitles;
    };
    const std::vector<Case> cases{
        {grid->groupTitle("speakers")->buildMenu(), {QStringLiteral("モニター先から外す")}},
        {grid->rowHeader(player.id.uuidString())->buildMenu(),
         {QStringLiteral("このアプリを除外（自動で追加しない）"), QStringLiteral("音源を削除")}},
        {grid->cell(player.id.uuidString(), kLine1, {0, 2})->buildMenu(), {QStringLiteral("切断")}},
    };
    for (const Case& c : cases) {
        // The unique_ptr takes ownership of each built menu and deletes it at the end of the
        // iteration, whether or not it is an ActionMenu.
        std::unique_ptr<QMenu> owned(c.menu);
        auto* menu = qobject_cast<ActionMenu*>(c.menu);
        ASSERT_NE(menu, nullptr);
        QStringList seen;
        for (QAction* action : menu->actions()) {
            // Separators, submenus and disabled items are skipped, so only items the user can
            // trigger are compared against the expected red titles.
            if (action->isSeparator() || action->menu() != nullptr || !action->isEnabled()) {
                continue;
            }
            // Red here means the exact colour the theme gives the red role in the grid's palette.
            const bool isRed = menu->titleColor(*action) == red;
            EXPECT_EQ(isRed, c.redTitles.contains(action->text())) << action->text().toStdString();
            if (isRed) {
                seen << action->text();
            }
        }
        EXPECT_EQ(seen, c.redTitles);
        // Only the row header's case expects two red items, so this saves one snapshot of that
        // menu.
        if (c.redTitles.size() == 2) {
            menu->adjustSize();
            EXPECT_TRUE(menu->grab().save(snapshotPath(QStringLiteral("menu-row-header"))));
        }
    }
}

// Names from outside read as written wherever the mixer shows them in a tooltip or a menu, markup and
// "&" included.
TEST_F(MatrixGridTest, NamesFromOutsideShowAsWritten) {
    const std::string mix = "<b>Mix</b> & Co";
    const SourceConfig radio = makeSource(SourceKind::application("org.example.radio"), "<i>Radio</i>");
    edit([&radio](RoutingConfig& config) {
        config.sources.push_back(radio);
        config.monitorDeviceUIDs.push_back("mix");
    });
    // Both the line and the monitor names contain markup and an "&". The test emits the change
    // signals itself before letting events run.
    Access::publishDevices(*controller, {device(kLine1, "Line & <u>1</u>", 2, true)},
                           {device("speakers", "Speakers", 2), device("mix", mix, 2)}, {});
    emit controller->outputDevicesChanged();
    emit controller->linesChanged();
    QCoreApplication::processEvents();
    // What a tooltip shows: Qt renders it as markup when it looks like markup.
    const auto shown = [](const QString& toolTip) {
        QTextDocument document;
        if (Qt::mightBeRichText(toolTip)) {
            document.setHtml(toolTip);
        } else {
            document.setPlainText(toolTip);
        }
        return document.toPlainText()
            .replace(QChar::LineSeparator, u'\n')
            .replace(QChar::ParagraphSeparator, u'\n');
    };
    ASSERT_NE(grid->groupTitle("mix"), nullptr);
    EXPECT_EQ(shown(grid->groupTitle("mix")->toolTip()), QString::fromStdString(mix));
    ASSERT_NE(grid->rowHeader(radio.id.uuidString()), nullptr);
    EXPECT_TRUE(shown(grid->rowHeader(radio.id.uuidString())->toolTip())
                    .startsWith(QStringLiteral("<i>Radio</i> (org.example.radio)\n")));
    RowHeader* line = grid->rowHeader(kLine1);
    ASSERT_NE(line, nullptr);
    // QAction::iconText() strips mnemonic ampersands from the text. The "&" surviving there shows
    // that the name's ampersand was not taken as a shortcut marker.
    std::unique_ptr<QMenu> menu(line->buildMenu());
    EXPECT_EQ(menu->actions().value(0)->iconText(),
              QStringLiteral("Line & <u>1</u> とモニター先の音量を連動させない"));
}

TEST_F(MatrixGridTest, ALinesOwnVolumeShowsADragUntilAMomentAfterItEnds) {
    LineHardwareVolume* volume = grid->rowHeader(kLine1)->lineVolume();
    ASSERT_NE(volume, nullptr);
    EXPECT_EQ(volume->number()->content().text, "100%");
    CompactSlider* slider = volume->slider();
    // The press lands at a third of the slider's range. The drag value is 0.33 within one slider
    // step, and the readout shows the rounded percentage, for example 0.33 → "33%".
    const int x = static_cast<int>(std::lround(slider->positionOf(LineHardwareVolume::sliderUnits / 3)));
    QTest::mousePress(slider, Qt::LeftButton, {}, QPoint(x, slider->height() / 2));
    ASSERT_TRUE(volume->dragging());
    EXPECT_NEAR(*volume->dragging(), 0.33f, 0.011f);
    EXPECT_EQ(volume->number()->content().text,
              std::to_string(static_cast<int>(std::lround(*volume->dragging() * 100))) + "%");
    QTest::mouseRelease(slider, Qt::LeftButton, {}, QPoint(x, slider->height() / 2));
    // 100 ms after the release, the drag value is still held. The wait then allows up to a second
    // for it to clear.
    QTest::qWait(100);
    EXPECT_TRUE(volume->dragging()) << "held for a moment after the drag";
    ASSERT_TRUE(QTest::qWaitFor([&] { return !volume->dragging(); }, 1000));
    // No server answered the write here: the published value shows again.
    EXPECT_EQ(volume->number()->content().text, "100%");
}

TEST_F(MatrixGridTest, CellMenusAndDetailsEditTheConnectionTheyShow) {
    const Endpoint from = Endpoint::source(system.id);
    MatrixCell* cell = grid->cell(system.id.uuidString(), kLine2, {0, 2});
    // An unconnected cell's menu offers only the connect item.
    EXPECT_EQ(titles(cell->buildMenu()), QStringList{QStringLiteral("接続")});
    // Pressing route button (1, 0) creates the connection with a custom route mask of 4, a single
    // bit (1 << 2), and the menu then offers the assignment, mute, detail and disconnect items.
    QTest::mouseClick(cell, Qt::LeftButton, {}, cell->buttonRect(1, 0).center().toPoint());
    QCoreApplication::processEvents();
    ASSERT_EQ(controller->config().connections.size(), 1u);
    EXPECT_EQ(controller->config().connections[0].routeMask, 4);
    EXPECT_EQ(titles(cell->buildMenu()),
              (QStringList{QStringLiteral("割り当て: ボタンで指定（カスタム）"), QStringLiteral("割り当て"),
                           QStringLiteral("ミュート"), QStringLiteral("詳細設定…"), QStringLiteral("—"),
                           QStringLiteral("切断")}));
    // Choosing stereo mode drops the custom route mask to nullopt instead of keeping it beside the
    // mode.
    ASSERT_TRUE(trigger(cell->buildMenu(), QStringLiteral("ステレオ")));
    EXPECT_EQ(controller->config().connections[0].mode, MappingMode::stereo);
    EXPECT_EQ(controller->config().connections[0].routeMask, std::nullopt);
    ASSERT_TRUE(trigger(cell->buildMenu(), QStringLiteral("ミュート")));
    EXPECT_TRUE(controller->config().connections[0].isMuted);
    // The tooltip of button (1, 1) lists the destination pair, the mode, the gain and the muted
    // state.
    EXPECT_EQ(cell->toolTipAt({1, 1}), QStringLiteral("Line 2 ch1-2 · ステレオ · +0.0 dB · ミュート中\n"
                                                      "右クリックで割り当て・ゲインを変更"));

    // A split column's connection: the mono source picker, in the menu and in the detail.
    controller->setSplit(true, kLine2, 2);
    controller->toggleConnection(from, kLine2, 3, 1);
    QCoreApplication::processEvents();
    MatrixCell* single = grid->cell(system.id.uuidString(), kLine2, {3, 1});
    ASSERT_NE(single, nullptr);
    EXPECT_EQ(controller->config().connections.back().sourceChannel, 1) << "a right channel takes the right";
    // Choosing the L+R mix sets monoMix and moves the source channel back to 0.
    ASSERT_TRUE(trigger(single->buildMenu(), QStringLiteral("L+R（モノラルにまとめる）")));
    EXPECT_TRUE(controller->config().connections.back().monoMix);
    EXPECT_EQ(controller->config().connections.back().sourceChannel, 0);

    // In the detail of a mono column, the mono source picker replaces the mode picker, and it
    // starts on the mix just chosen from the menu.
    single->showDetail();
    ConnectionDetail* detail = single->detail();
    ASSERT_NE(detail, nullptr);
    EXPECT_TRUE(detail->showsRow(detail->monoPicker()));
    EXPECT_FALSE(detail->showsRow(detail->modePicker()));
    EXPECT_EQ(detail->monoPicker()->currentText(), QStringLiteral("L+R（モノラルにまとめる）"));
    // Choosing entry 1 selects the right channel, which turns monoMix off. After a round of events
    // the picker reads the stored choice back.
    detail->monoPicker()->choose(1);
    EXPECT_EQ(controller->config().connections.back().sourceChannel, 1);
    EXPECT_FALSE(controller->config().connections.back().monoMix);
    QCoreApplication::processEvents();
    EXPECT_EQ(detail->monoPicker()->currentText(), QStringLiteral("R（右）"));
    single->detailPopover()->close();
}

TEST_F(MatrixGridTest, ANewDisplayScaleRebuildsTheScaledQuadrantsAndKeepsTheScrollPosition) {
    // A 700×300 window makes the content taller than the view, so the vertical range exceeds the
    // offset of 40 set below.
    grid->resize(700, 300);
    QCoreApplication::processEvents();
    grid->scrollView()->relayout();
    QScrollBar* vertical = grid->scrollView()->contentArea()->verticalScrollBar();
    ASSERT_GT(vertical->maximum(), 40);
    vertical->setValue(40);
    RowHeader* before = grid->rowHeader(mic.id.uuidString());

    UserDefaults::standard().set(QStringLiteral("TDUIScale"), 1.5);
    QCoreApplication::processEvents();
    grid->scrollView()->relayout();
    EXPECT_EQ(grid->scale(), 1.5);
    // Unlike a refresh, a scale change rebuilds the row header, so the lookup returns a new
    // object. At 1.5 the sizes are 1.5 times their scale-1.0 values: 87 = 1.5 × 58, 429 = 1.5 ×
    // 286 and 78 = 1.5 × 52.
    EXPECT_NE(grid->rowHeader(mic.id.uuidString()), before);
    EXPECT_EQ(grid->rowHeader(mic.id.uuidString())->height(), 87);
    EXPECT_EQ(grid->scrollView()->leftArea()->width(), 429);
    EXPECT_EQ(grid->pairHeader("speakers", {0, 2})->width(), 78);
    // The scroll offset stays at 40 through the rebuild, and the left area stays in step with the
    // content area.
    EXPECT_EQ(vertical->value(), 40);
    EXPECT_EQ(grid->scrollView()->leftArea()->verticalScrollBar()->value(), 40);
}

// More rows than a pass brings up: a new column moves the headers at once, while the rows past the first
// batch wait a turn of the event loop for their new cells. Until then such a row shows no cell (blank is
// better than a cell under another column's header), and a click where its new cell will be routes
// nowhere. The header strip, laid out before the scroll view around it has widened it, does not squeeze
// its groups over each other.
TEST_F(MatrixGridTest, RowsAwaitingANewColumnShowNoCellUnderAnotherColumnsHeader) {
    Access::publishDevices(*controller,
                           {device(kLine1, "Line 1", 2, true), device(kLine2, "Line 2", 16, true)},
                           {device("speakers", "Speakers", 2), device("phones", "Phones", 5)}, {});
    std::vector<SourceConfig> added;
    for (int i = 0; i < 4 * MatrixGrid::rowsPerPass; ++i) {
        added.push_back(makeSource(SourceKind::application("org.example.app" + std::to_string(i)),
                                   "App " + std::to_string(i)));
    }
    edit([&added](RoutingConfig& config) {
        config.sources.insert(config.sources.end(), added.begin(), added.end());
    });
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return grid->cell(added.back().id.uuidString(), kLine2, {6, 2}) != nullptr;
        },
        60000));

    // A fifth pair on Line 2: one pass, and the layouts it asks for, but no later pass.
    RoutingConfig next = controller->config();
    next.visiblePairs[kLine2] = 5;
    controller->setConfig(std::move(next));
    // refresh() is called directly, without running the event loop, so only the first pass of rows
    // gets the new column.
    grid->refresh();
    // The first source still lacking the new cell must be neither the first row, since the first
    // pass reached some rows, nor past the end, since some rows must still be waiting.
    const auto waiting = std::ranges::find_if(added, [this](const SourceConfig& source) {
        return grid->cell(source.id.uuidString(), kLine2, {8, 2}) == nullptr;
    });
    ASSERT_NE(waiting, added.begin());
    ASSERT_NE(waiting, added.end());
    const std::string stale = waiting->id.uuidString();
    const std::string current = std::prev(waiting)->id.uuidString();
    // The first row still waiting in the middle of the view, the last one brought up above it.
    grid->scrollView()->contentArea()->verticalScrollBar()->setValue(
        grid->rowHeader(stale)->y() - grid->scrollView()->contentArea()->viewport()->height() / 2);
    // sendPostedEvents with a single event type delivers only layout requests, not the grid's next
    // pass. The repeats let layouts that post further layout requests settle.
    for (int round = 0; round < 10; ++round) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
    }
    ASSERT_TRUE(grid->rowView(current)->isVisible());
    ASSERT_NO_FATAL_FAILURE(expectEveryHeaderOverItsCell(current));

    // Clicks on the waiting row where each route button of the new column will be.
    const MatrixCell* made = grid->cell(current, kLine2, {8, 2});
    // Clicks use the made cell's button geometry, shifted to the new column's x and the waiting
    // row's y. If the waiting row showed an old cell at that spot, the clicks would create a
    // connection to another column.
    const QPoint column(at(grid->pairHeader(kLine2, {8, 2})).x(), at(grid->rowHeader(stale)).y());
    for (int source = 0; source < 2; ++source) {
        for (int destination = 0; destination < 2; ++destination) {
            QTest::mouseClick(grid->windowHandle(), Qt::LeftButton, {},
                              column + made->buttonRect(source, destination).center().toPoint());
        }
    }
    for (const Connection& connection : controller->config().connections) {
        EXPECT_TRUE(connection.toDeviceUID == kLine2 && connection.pair == 8)
            << connection.toDeviceUID << " pair " << connection.pair;
    }
}

// Hundreds of sources: the rows are made a batch at a time, each batch in a turn of the event loop of its
// own, so the loop goes on answering (a quit, the meters, the audio start) while they are made; and only
// the rows near the part the scroll area shows are shown, so neither Qt's painting nor the meter store
// goes through all of them.
TEST(MatrixGridManyRowsTest, RowsAreMadeABatchAtATimeAndOnlyThoseInSightAreShown) {
    TemporaryXdgHome configHome{"XDG_CONFIG_HOME"};
    TemporaryDataHome dataHome;
    RoutingConfig config;
    for (int i = 0; i < 300; ++i) {
        config.sources.push_back(makeSource(SourceKind::application("org.example.app" + std::to_string(i)),
                                            "App " + std::to_string(i)));
    }
    config.monitorDeviceUIDs = {"speakers"};
    auto controller = PasslessController::create(config);
    Access::publishDevices(*controller, {device(kLine1, "Line 1", 2, true)},
                           {device("speakers", "Speakers", 2)}, {});
    const std::string first = config.sources.front().id.uuidString();
    const std::string last = config.sources.back().id.uuidString();

    MatrixGrid grid(*controller, controller->meters(), UserDefaults::standard());
    // Counts the sources whose row is fully built, with a header and a speakers cell.
    const auto made = [&] {
        return std::ranges::count_if(config.sources, [&](const SourceConfig& source) {
            return grid.rowHeader(source.id.uuidString()) != nullptr &&
                   grid.cell(source.id.uuidString(), "speakers", {0, 2}) != nullptr;
        });
    };
    EXPECT_GT(made(), 0);
    // Construction alone, before the grid is shown, builds some rows but fewer than 100 of the
    // 300. The rest arrive in later turns of the event loop, with up to 20 s allowed.
    EXPECT_LT(made(), 100) << "the grid's construction makes a batch of rows, not every row";
    grid.resize(1100, 700);
    grid.show();
    ASSERT_TRUE(QTest::qWaitFor([&] { return made() == 300; }, 20000));

    EXPECT_TRUE(grid.rowHeader(first)->isVisible());
    EXPECT_TRUE(grid.rowView(first)->isVisible());
    // The last row lies far below the view, so its header, its row and even its meter stay hidden.
    EXPECT_FALSE(grid.rowHeader(last)->isVisible());
    EXPECT_FALSE(grid.rowView(last)->isVisible());
    EXPECT_FALSE(grid.rowHeader(last)->meters().front()->isVisible());

    QScrollBar* vertical = grid.scrollView()->contentArea()->verticalScrollBar();
    ASSERT_TRUE(QTest::qWaitFor([&] { return vertical->maximum() > 0; }, 1000));
    // Scrolling to the bottom reverses which rows are visible: the first row is hidden and the
    // last, with its meter, is shown.
    vertical->setValue(vertical->maximum());
    QCoreApplication::processEvents();
    EXPECT_FALSE(grid.rowHeader(first)->isVisible());
    EXPECT_FALSE(grid.rowView(first)->isVisible());
    EXPECT_TRUE(grid.rowHeader(last)->isVisible());
    EXPECT_TRUE(grid.rowView(last)->isVisible());
    EXPECT_TRUE(grid.rowHeader(last)->meters().front()->isVisible());
}

// The update notice goes above everything else; without one the matrix starts at the top. The window
// keeps its minimum size and counts the connections.
TEST(RouterViewLayoutTest, TheUpdateNoticeSlotTakesNoSpaceWhileEmpty) {
    TemporaryXdgHome configHome{"XDG_CONFIG_HOME"};
    TemporaryDataHome dataHome;
    RoutingConfig config;
    // One connection to the speakers is enough for the status bar to read "1 接続".
    config.connections.emplace_back().toDeviceUID = "speakers";
    auto controller = PasslessController::create(config);

    // With no notice passed, updateNotice() is null and the grid sits at y = 0. The window's
    // minimum size is 760×420.
    RouterView plain(controller, controller->meters(), UserDefaults::standard(), nullptr);
    plain.resize(800, 500);
    plain.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(plain.updateNotice(), nullptr);
    EXPECT_EQ(plain.grid()->y(), 0);
    EXPECT_EQ(plain.minimumSize(), QSize(760, 420));
    EXPECT_EQ(plain.statusBar()->connections()->text(), QStringLiteral("1 接続"));
    EXPECT_TRUE(plain.statusBar()->version()->toolTip().startsWith(QStringLiteral("バージョン ")));

    auto notice = std::make_unique<QWidget>();
    notice->setFixedHeight(30);
    QWidget* placed = notice.get();
    // The notice is moved into the view, but the raw pointer kept beforehand still identifies it.
    // The 30-high notice sits at the top and pushes the grid down to y = 30.
    RouterView noticed(controller, controller->meters(), UserDefaults::standard(), std::move(notice));
    noticed.resize(800, 500);
    noticed.show();
    QCoreApplication::processEvents();
    EXPECT_EQ(noticed.updateNotice(), placed);
    EXPECT_EQ(placed->y(), 0);
    EXPECT_EQ(noticed.grid()->y(), 30);
}

} // namespace
