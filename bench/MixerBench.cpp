// Cost of the mixer's source rows with 1 000 and 10 000 configured sources, offscreen: building the
// matrix grid as the mixer window's start does until every row has its widgets, a refresh of every row,
// and one poll of the meter store that feeds their meters. Run: build/bench/mixer_bench
//
// Counters: per_row is the time per source row. A cost that grows with the number of rows, and not with
// its square, keeps it about the same at 10 000 rows as at 1 000. A meter poll feeds only the meters on
// screen, so its own time stays the same whatever the number of rows.
#include <benchmark/benchmark.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <QApplication>
#include <QCoreApplication>
#include <QEvent>

#include "TandrelApp/Mixer/MatrixGrid.h"
#include "TandrelApp/Mixer/MixerTestSupport.h"
#include "TandrelApp/Routing/MeterStore.h"
#include "TandrelApp/Routing/RoutingControllerTestAccess.h"
#include "TandrelApp/Support/SpawnOnMain.h"
#include "TandrelApp/Support/UserDefaults.h"

namespace {

using MixerTestSupport::device;
using MixerTestSupport::PasslessController;

const std::vector<AudioDeviceInfo> kLines{device("qorvix.tandrel.device.line1", "Line 1", 2, true),
                                          device("qorvix.tandrel.device.line2", "Line 2", 8, true)};
const std::vector<AudioDeviceInfo> kOutputs{device("speakers", "Speakers", 2)};

// A controller with `count` application sources (none of them running), each connected to the one
// monitor, before its devices are known.
std::shared_ptr<PasslessController> controllerWith(int count) {
    RoutingConfig config;
    for (int i = 0; i < count; ++i) {
        config.sources.push_back(MixerTestSupport::makeSource(
            SourceKind::application("org.example.bulk" + std::to_string(i)), "Bulk " + std::to_string(i)));
        Connection connection;
        connection.id = UUID::random();
        connection.from = Endpoint::source(config.sources.back().id);
        connection.toDeviceUID = "speakers";
        config.connections.push_back(connection);
    }
    config.monitorDeviceUIDs = {"speakers"};
    return PasslessController::create(std::move(config));
}

void runUntil(const std::function<bool()>& done) {
    while (!done()) {
        QCoreApplication::processEvents();
    }
    QCoreApplication::processEvents();
}

// The mixer window's start: the rows are made while the window shows, and then the devices arrive, two
// lines and a monitor, which give every row four groups of cells.
std::unique_ptr<MatrixGrid> buildShown(PasslessController& controller) {
    RoutingControllerTestAccess::publishDevices(controller, {}, {}, {});
    const std::string lastRow = controller.config().sources.back().id.uuidString();
    auto grid = std::make_unique<MatrixGrid>(controller, controller.meters(), UserDefaults::standard());
    grid->resize(1100, 700);
    grid->show();
    runUntil([&] { return grid->rowHeader(lastRow) != nullptr && grid->rowView(lastRow) != nullptr; });
    RoutingControllerTestAccess::publishDevices(controller, kLines, kOutputs, {});
    grid->refresh();
    runUntil([&] { return grid->cell(lastRow, "speakers", MatrixColumn{0, 2}) != nullptr; });
    return grid;
}

void discard(std::unique_ptr<MatrixGrid>& grid) {
    grid.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    QCoreApplication::processEvents();
}

void setPerRow(benchmark::State& state, int rows) {
    state.counters["per_row"] = benchmark::Counter(static_cast<double>(state.iterations()) * rows,
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// args: sources
void BM_BuildRows(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const auto controller = controllerWith(count);
    for (auto _ : state) {
        auto grid = buildShown(*controller);
        state.PauseTiming();
        discard(grid);
        state.ResumeTiming();
    }
    setPerRow(state, count);
}

// A refresh of every row that changes nothing, as each change the controller publishes brings, until it
// is painted. args: sources
void BM_Refresh(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const auto controller = controllerWith(count);
    auto grid = buildShown(*controller);
    for (auto _ : state) {
        grid->refresh();
        QCoreApplication::processEvents();
    }
    setPerRow(state, count);
    discard(grid);
}

// One poll of the meter store while the grid is on screen (sources that play nothing).
// args: sources
void BM_MeterPoll(benchmark::State& state) {
    const auto count = static_cast<int>(state.range(0));
    const auto controller = controllerWith(count);
    auto grid = buildShown(*controller);
    MeterStore& meters = controller->meters();
    meters.setProvider([] { return MeterStore::Levels{}; });
    for (auto _ : state) {
        meters.tick();
    }
    discard(grid);
}

BENCHMARK(BM_BuildRows)->Arg(1000)->Iterations(3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_BuildRows)->Arg(10000)->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Refresh)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_MeterPoll)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

} // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM",
            qgetenv("QT_QPA_PLATFORM").isEmpty() ? "offscreen" : qgetenv("QT_QPA_PLATFORM"));
    QApplication app(argc, argv);
    registerMainQueue();
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) {
        return 1;
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
