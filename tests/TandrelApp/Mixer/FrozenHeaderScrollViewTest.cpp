// The frozen-header scroll view: only the cells scroll, the column headers follow their horizontal and
// the row headers their vertical offset, a wheel over a header scrolls the cells, the headers size
// themselves after the (scaled) quadrants, and replacing quadrants keeps the position.
#include <QApplication>
#include <QPointer>
#include <QScrollBar>
#include <QTest>
#include <QVBoxLayout>
#include <QWheelEvent>
#include <gtest/gtest.h>

#include "MatrixPattern.h"
#include "TandrelApp/Mixer/FrozenHeaderScrollView.h"

namespace {

using Part = MatrixPattern::Part;

// Fixture that fills the owned view with four MatrixPattern quadrants built from the same column
// count, row count and metrics, so header and cell geometry match and positions can be compared
// across quadrants. The quadrant pointers are kept only to query their column and row positions
// after the view has taken them.
class FrozenHeaderScrollViewTest : public ::testing::Test {
protected:
    // The default 10 by 8 grid in a 400 by 300 view is large enough that both scroll bars show,
    // which the first test asserts. After the window is exposed, processEvents lets pending layout
    // and geometry updates settle before anything is measured.
    void build(Theme::Metrics metrics, int columns = 10, int rows = 8) {
        top = new MatrixPattern(Part::columnHeaders, columns, rows, metrics);
        left = new MatrixPattern(Part::rowHeaders, columns, rows, metrics);
        cells = new MatrixPattern(Part::cells, columns, rows, metrics);
        view.setCorner(new MatrixPattern(Part::corner, columns, rows, metrics));
        view.setTop(top);
        view.setLeft(left);
        view.setContent(cells);
        view.resize(400, 300);
        view.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&view));
        QApplication::processEvents();
    }

    // Maps a point from a quadrant's own coordinates into the view, so a header and a cell line up
    // when their mapped x (or y) values are equal after scrolling.
    QPoint inView(QWidget* widget, QPoint point) const { return widget->mapTo(&view, point); }

    // Sends a wheel event at local (5, 5) with no pixel delta, only an angle delta; in Qt's units
    // 120 is one notch, and a negative y scrolls down. sendEvent delivers it synchronously, so
    // scroll values can be read right after the call.
    void wheel(QWidget* target, QPoint angle) {
        const QPointF position(5, 5);
        QWheelEvent event(position, target->mapToGlobal(position), QPoint(), angle, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
        QCoreApplication::sendEvent(target, &event);
    }

    FrozenHeaderScrollView view;
    MatrixPattern* top = nullptr;
    MatrixPattern* left = nullptr;
    MatrixPattern* cells = nullptr;
};

// Scrolling the view's own bars must move the cells and the header on the same axis only, while
// the header strips keep their geometry.
TEST_F(FrozenHeaderScrollViewTest, HeadersStayPutAndFollowTheCellsOnTheirOwnAxisOnly) {
    build(Theme::Metrics());
    const QRect topArea = view.topArea()->geometry();
    const QRect leftArea = view.leftArea()->geometry();
    ASSERT_TRUE(view.horizontalScrollBar()->isVisible());
    ASSERT_TRUE(view.verticalScrollBar()->isVisible());
    // Equal viewport widths give the header strip the same scroll range as the cells, so the
    // header can reach every horizontal offset the cells can.
    EXPECT_EQ(view.topArea()->viewport()->width(), view.contentArea()->viewport()->width())
        << "the headers can reach every offset the cells can";
    EXPECT_EQ(view.leftArea()->viewport()->height(), view.contentArea()->viewport()->height());

    // At horizontal 150 the cells and the top header move together and the left header's vertical
    // value stays 0; at vertical 100 the left header follows and the top header keeps 150.
    view.horizontalScrollBar()->setValue(150);
    EXPECT_EQ(view.contentArea()->horizontalScrollBar()->value(), 150);
    EXPECT_EQ(view.topArea()->horizontalScrollBar()->value(), 150);
    EXPECT_EQ(view.leftArea()->verticalScrollBar()->value(), 0);
    view.verticalScrollBar()->setValue(100);
    EXPECT_EQ(view.leftArea()->verticalScrollBar()->value(), 100);
    EXPECT_EQ(view.topArea()->verticalScrollBar()->value(), 0);
    EXPECT_EQ(view.topArea()->horizontalScrollBar()->value(), 150);

    EXPECT_EQ(view.topArea()->geometry(), topArea) << "the header strip stays where it is";
    EXPECT_EQ(view.leftArea()->geometry(), leftArea);
    // Columns 3 and 5 map to the same x in the header and in the cells, so each header sits over
    // its column after scrolling.
    for (int column : {3, 5}) {
        EXPECT_EQ(inView(top, {top->columnX(column), 0}).x(), inView(cells, {cells->columnX(column), 0}).x())
            << "column " << column << " lines up with its header";
    }
    EXPECT_EQ(inView(left, {0, left->rowY(4)}).y(), inView(cells, {0, cells->rowY(4)}).y());

    // Scrolling to the far end keeps them aligned (the headers have the same viewport).
    view.horizontalScrollBar()->setValue(view.horizontalScrollBar()->maximum());
    // Column 9 is the last column of the default grid, checked at the maximum offset where
    // mismatched viewports would first show.
    EXPECT_EQ(inView(top, {top->columnX(9), 0}).x(), inView(cells, {cells->columnX(9), 0}).x());
}

TEST_F(FrozenHeaderScrollViewTest, AWheelOverEitherHeaderScrollsTheCells) {
    build(Theme::Metrics());
    // One notch down over the top header's viewport scrolls the cells vertically; the left header
    // follows them, while the top header's own vertical value stays 0.
    wheel(view.topArea()->viewport(), QPoint(0, -120));
    const int afterTop = view.contentArea()->verticalScrollBar()->value();
    EXPECT_GT(afterTop, 0);
    EXPECT_EQ(view.leftArea()->verticalScrollBar()->value(), afterTop);
    EXPECT_EQ(view.topArea()->verticalScrollBar()->value(), 0);

    // A horizontal notch over the left header scrolls the cells sideways; the top header follows,
    // and the left header does not scroll horizontally.
    wheel(view.leftArea()->viewport(), QPoint(-120, 0));
    EXPECT_GT(view.contentArea()->horizontalScrollBar()->value(), 0);
    EXPECT_EQ(view.topArea()->horizontalScrollBar()->value(),
              view.contentArea()->horizontalScrollBar()->value());
    EXPECT_EQ(view.leftArea()->horizontalScrollBar()->value(), 0);
}

// At scale 1.0 the top strip is 40 high and the left strip 120 wide. At 1.5 both grow by 3/2, to
// 60 and 180, and the corner fills exactly their crossing.
TEST_F(FrozenHeaderScrollViewTest, HeadersTakeTheQuadrantsSizeAtEveryScaleAndTheCornerTheirCrossing) {
    build(Theme::Metrics(1.0));
    const int height = view.topArea()->height();
    const int width = view.leftArea()->width();
    EXPECT_EQ(height, 40);
    EXPECT_EQ(width, 120);
    EXPECT_EQ(view.corner()->size(), QSize(width, height));

    // A second view built on the stack, separate from the fixture, with every quadrant at scale
    // 1.5.
    FrozenHeaderScrollView large;
    large.setCorner(new MatrixPattern(Part::corner, 10, 8, Theme::Metrics(1.5)));
    large.setTop(new MatrixPattern(Part::columnHeaders, 10, 8, Theme::Metrics(1.5)));
    large.setLeft(new MatrixPattern(Part::rowHeaders, 10, 8, Theme::Metrics(1.5)));
    large.setContent(new MatrixPattern(Part::cells, 10, 8, Theme::Metrics(1.5)));
    large.resize(400, 300);
    large.show();
    QApplication::processEvents();
    EXPECT_EQ(large.topArea()->height(), height * 3 / 2);
    EXPECT_EQ(large.leftArea()->width(), width * 3 / 2);
    EXPECT_EQ(large.corner()->size(), QSize(width * 3 / 2, height * 3 / 2));
    // QRect's bottomRight is inclusive, so adding (1, 1) gives the first pixel past the corner,
    // which must be the cell area's top-left.
    EXPECT_EQ(large.corner()->geometry().bottomRight() + QPoint(1, 1),
              large.contentArea()->geometry().topLeft());
}

// A 2 by 2 grid fits without bars. Swapping in 12 columns of the same height needs only the
// horizontal bar.
TEST_F(FrozenHeaderScrollViewTest, ScrollBarsShowOnlyWhenTheCellsDoNotFit) {
    build(Theme::Metrics(), 2, 2);
    EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view.verticalScrollBar()->isVisible());
    view.setContent(new MatrixPattern(Part::cells, 12, 2, Theme::Metrics()));
    QApplication::processEvents();
    EXPECT_TRUE(view.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view.verticalScrollBar()->isVisible());
}

// Whether the cells fit is asked of the room without bars, whatever the bars showed before; a bar that
// is needed narrows the other direction, which may then need its bar too.
TEST_F(FrozenHeaderScrollViewTest, ACellAreaGrownToFitExactlyKeepsNoScrollBars) {
    // Starts from the default grid, where both bars show, so each later size shows whether the
    // bars' earlier state affects the next layout.
    build(Theme::Metrics());
    ASSERT_TRUE(view.horizontalScrollBar()->isVisible());
    ASSERT_TRUE(view.verticalScrollBar()->isVisible());
    // The view size at which the cells exactly fill the room left by the header strips, with no
    // bars.
    const QSize exact = cells->size() + QSize(view.leftArea()->width(), view.topArea()->height());
    // Bar thicknesses are read while both bars are visible, for the expected scroll ranges below.
    const int barWidth = view.verticalScrollBar()->sizeHint().width();
    const int barHeight = view.horizontalScrollBar()->sizeHint().height();
    const auto resizeTo = [&](QSize size) {
        view.resize(size);
        QApplication::processEvents();
    };

    // At the exact size both bars hide and the viewport equals the cells, so neither scroll range
    // is left.
    resizeTo(exact);
    EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view.verticalScrollBar()->isVisible());
    EXPECT_EQ(view.contentArea()->viewport()->size(), cells->size());
    EXPECT_EQ(view.contentArea()->horizontalScrollBar()->maximum(), 0) << "nothing left to scroll";
    EXPECT_EQ(view.contentArea()->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(view.topArea()->horizontalScrollBar()->value(), 0);

    // Wide enough, but one row short: the vertical bar then takes the width the cells needed.
    resizeTo(exact - QSize(0, 1));
    EXPECT_TRUE(view.verticalScrollBar()->isVisible());
    EXPECT_TRUE(view.horizontalScrollBar()->isVisible());
    EXPECT_EQ(view.contentArea()->horizontalScrollBar()->maximum(), barWidth);
    EXPECT_EQ(view.contentArea()->verticalScrollBar()->maximum(), 1 + barHeight);

    // With room for the vertical bar as well, only that one shows.
    resizeTo(exact + QSize(barWidth, -1));
    EXPECT_TRUE(view.verticalScrollBar()->isVisible());
    EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
    EXPECT_EQ(view.contentArea()->verticalScrollBar()->maximum(), 1);

    // Back at the exact size both bars hide again, even though both showed before. The size hint
    // equals this size.
    resizeTo(exact);
    EXPECT_FALSE(view.horizontalScrollBar()->isVisible());
    EXPECT_FALSE(view.verticalScrollBar()->isVisible());
    EXPECT_EQ(view.sizeHint(), exact) << "a window sized to the hint shows the cells whole";
}

// After scrolling to 120 and 90, the cells and top header are replaced. Both offsets survive, and
// the replaced cells are deleted once deferred deletions are flushed by sendPostedEvents with
// DeferredDelete.
TEST_F(FrozenHeaderScrollViewTest, ReplacingQuadrantsKeepsTheScrollPositionAndAnEmptyOneKeepsTheHeaderSize) {
    build(Theme::Metrics());
    view.horizontalScrollBar()->setValue(120);
    view.verticalScrollBar()->setValue(90);
    const QPointer<QWidget> oldCells = cells;

    view.setContent(new MatrixPattern(Part::cells, 10, 8, Theme::Metrics()));
    view.setTop(new MatrixPattern(Part::columnHeaders, 10, 8, Theme::Metrics()));
    QApplication::processEvents();
    EXPECT_EQ(view.contentArea()->horizontalScrollBar()->value(), 120);
    EXPECT_EQ(view.contentArea()->verticalScrollBar()->value(), 90);
    EXPECT_EQ(view.topArea()->horizontalScrollBar()->value(), 120);
    EXPECT_EQ(view.leftArea()->verticalScrollBar()->value(), 90);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(oldCells.isNull()) << "the replaced quadrant is deleted after the event";

    // A quadrant that reports no size while it is rebuilt does not collapse the header strip.
    view.setTop(new QWidget);
    QApplication::processEvents();
    EXPECT_EQ(view.topArea()->height(), 40);
}

// The top quadrant is a margin-free layout holding a fixed 600 by 30 widget, so the strip takes
// 30. Growing it to 64 reaches the strip only after events run, so it is polled for up to 1000 ms;
// the corner takes the same height.
TEST_F(FrozenHeaderScrollViewTest, AQuadrantThatGrowsResizesItsHeader) {
    build(Theme::Metrics());
    auto* strip = new QWidget;
    auto* layout = new QVBoxLayout(strip);
    layout->setContentsMargins(0, 0, 0, 0);
    auto* title = new QWidget;
    title->setFixedSize(600, 30);
    layout->addWidget(title);
    view.setTop(strip);
    QApplication::processEvents();
    EXPECT_EQ(view.topArea()->height(), 30);

    title->setFixedSize(600, 64);
    EXPECT_TRUE(QTest::qWaitFor([&] { return view.topArea()->height() == 64; }, 1000));
    EXPECT_EQ(view.corner()->height(), 64);
}

} // namespace
