/*
 * Tests the device side of RoutingController against a simulated audio server. Each test starts
 * the server with a fixed device profile and a private home directory. A QuietController with
 * reconcile disabled lets the tests drive the device methods one at a time through
 * RoutingControllerTestAccess. The tests cover fetching the device list, publishing it split into
 * lines, outputs and inputs with Qt signals, detecting device-set changes, taking over renames,
 * deciding which connections are valid, and tearing down everything opened. Holding the shared
 * call queue, or adding a simulated delay, makes CoreAudio calls outlast the controller's
 * time-out.
 */
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <unistd.h>

#include "Platform/AudioServer/AudioServer.h"
#include "TandrelApp/Engine/AudioDeviceCatalog.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/InputDeviceSource.h"
#include "TandrelApp/Engine/OutputDestination.h"
#include "TandrelApp/Routing/RoutingController.h"

#include "ControllerTestSupport.h"
#include "RoutingControllerTestAccess.h"
#include "Support/DeviceCallbacksStopped.h"

using Access = RoutingControllerTestAccess;

namespace {

using ControllerTestSupport::catching;
using ControllerTestSupport::uids;

// Turns a thrown exception into text in *error and an empty list, so QCoro::waitFor never throws.
// The fetch is created inside the try as well, so a failure in either creating or awaiting it is
// caught.
QCoro::Task<std::vector<AudioDeviceInfo>> fetchCatching(std::shared_ptr<RoutingController> controller,
                                                        std::string* error) {
    try {
        auto fetching = Access::fetchDevices(*controller);
        co_return co_await std::move(fetching);
    } catch (const std::exception& e) {
        *error = e.what();
    }
    co_return {};
}

// How a task ended, once it has.
struct Outcome {
    bool done = false;
    std::optional<std::string> error;
};

// done is set only after catching has returned, so a test polling done sees the final error value.
QCoro::Task<> recordOutcome(QCoro::Task<> task, std::shared_ptr<Outcome> outcome) {
    outcome->error = co_await catching(std::move(task));
    outcome->done = true;
}

// Holds the call queue, as a hung server does, until the promise is kept.
std::shared_ptr<std::promise<void>> holdCallQueue() {
    auto release = std::make_shared<std::promise<void>>();
    // The blocking job takes the front of the serial queue, so every call queued after it waits
    // until the caller calls set_value. The shared future is captured by value, so it stays valid
    // whatever happens to the returned promise. A caller that never keeps the promise leaves the
    // queue blocked for good.
    CoreAudioCall::queue()->async([held = release->get_future().share()] { held.wait(); });
    return release;
}

// Runs no reconcile pass of its own, so each test drives the device methods alone.
class QuietController : public RoutingController {
public:
    // The 0.5 call time-out is below the 0.8 simulated delay used further down, so a delayed call
    // gives up rather than finishing.
    QuietController()
        : RoutingController(RoutingConfig{}, false, false, {.callTimeout = 0.5}) {}
    static std::shared_ptr<QuietController> create() { return make<QuietController>(); }

protected:
    // An empty coroutine, so setConfig and device changes start no rebuild that could open devices
    // behind a test's back.
    QCoro::Task<> reconcile() override { co_return; }
};

class RoutingControllerDevicesTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id in the directory name keeps test processes that run at the same time
        // apart.
        home =
            std::filesystem::temp_directory_path() / ("tandrel-devices-test-" + std::to_string(::getpid()));
        // The two devices with the tap prefix are meant to be filtered out by fetching. "silent"
        // has no streams, so it belongs to neither direction. "interface" has streams both ways,
        // so it is listed as both an input and an output.
        server = AudioServer::start({.profile = nlohmann::json::parse(R"({
          "devices": [
            { "uid": "qorvix.tandrel.device.line10", "name": "Line 10", "inputStreams": [2], "outputStreams": [2] },
            { "uid": "speakers", "name": "Speakers", "outputStreams": [2] },
            { "uid": "qorvix.tandrel.tap.0001", "name": "Corvane Tap", "inputStreams": [2] },
            { "uid": "interface", "name": "Interface", "inputStreams": [2], "outputStreams": [2] },
            { "uid": "qorvix.tandrel.tap.refresh.1", "name": "Refresh", "outputStreams": [2] },
            { "uid": "qorvix.tandrel.device.line2", "name": "Line 2", "inputStreams": [2], "outputStreams": [2] },
            { "uid": "mic", "name": "Mic", "inputStreams": [1] },
            { "uid": "silent", "name": "Silent" }
          ]})"),
                                     .home = home});
        controller = QuietController::create();
    }
    void TearDown() override {
        // The controller is dropped first, so it holds no device when the test waits for callbacks
        // to stop and before the server itself stops.
        controller.reset();
        EXPECT_TRUE(waitForDeviceCallbacksToStop());
        AudioServer::stop();
        std::filesystem::remove_all(home);
    }

    std::vector<AudioDeviceInfo> fetch() {
        std::string error;
        // An empty error text means the fetch did not throw.
        auto devices = QCoro::waitFor(fetchCatching(controller, &error));
        EXPECT_EQ(error, "");
        return devices;
    }
    void apply(std::vector<AudioDeviceInfo> devices) {
        // catching yields nullopt when applying threw nothing.
        EXPECT_EQ(QCoro::waitFor(catching(Access::applyDevices(*controller, std::move(devices)))),
                  std::nullopt);
    }

    std::filesystem::path home;
    std::shared_ptr<AudioServer> server;
    std::shared_ptr<RoutingController> controller;
};

TEST_F(RoutingControllerDevicesTest, FetchLeavesOutTheProgramsOwnAggregatesAndKeepsTheServerOrder) {
    // Fetching keeps the server's order; line10 still comes before line2, since sorting happens
    // only when the list is applied.
    EXPECT_EQ(uids(fetch()),
              (std::vector<std::string>{"qorvix.tandrel.device.line10", "speakers", "interface",
                                        "qorvix.tandrel.device.line2", "mic", "silent"}));
}

TEST_F(RoutingControllerDevicesTest, ApplySortsLinesNumericallyAndSplitsTheOthersByDirection) {
    QSignalSpy linesSpy(controller.get(), &RoutingController::linesChanged);
    QSignalSpy loadedSpy(controller.get(), &RoutingController::devicesLoadedChanged);
    EXPECT_FALSE(controller->devicesLoaded());
    apply(fetch());
    // Sorted by the number after the prefix, so line2 comes before line10, where a plain text sort
    // would put line10 first.
    EXPECT_EQ(uids(controller->lines()),
              (std::vector<std::string>{"qorvix.tandrel.device.line2", "qorvix.tandrel.device.line10"}));
    EXPECT_EQ(uids(controller->outputDevices()), (std::vector<std::string>{"speakers", "interface"}));
    EXPECT_EQ(uids(controller->inputDevices()), (std::vector<std::string>{"interface", "mic"}));
    EXPECT_TRUE(controller->devicesLoaded());
    // Each signal fires once for the first application.
    EXPECT_EQ(linesSpy.count(), 1);
    EXPECT_EQ(loadedSpy.count(), 1);

    // Every application publishes again, unchanged or not.
    apply(fetch());
    EXPECT_EQ(linesSpy.count(), 2);
}

TEST_F(RoutingControllerDevicesTest, EmptyListPublishesEmptyListsAndStillLoads) {
    apply(fetch());
    // An empty list still counts as loaded and empties all three published lists.
    apply({});
    EXPECT_TRUE(controller->lines().empty());
    EXPECT_TRUE(controller->outputDevices().empty());
    EXPECT_TRUE(controller->inputDevices().empty());
    EXPECT_TRUE(controller->devicesLoaded());
}

TEST_F(RoutingControllerDevicesTest, ChannelOrMembershipChangesAreChangesButARenameIsNot) {
    apply(fetch());
    // Comparing a new fetch with the applied list, where nothing moved, reports no change.
    EXPECT_FALSE(Access::deviceSetChanged(*controller, fetch()));

    ASSERT_TRUE(server->renameDevice("interface", "Studio Interface"));
    // A new name alone is not a change of the device set.
    EXPECT_FALSE(Access::deviceSetChanged(*controller, fetch()));

    // Removing the input streams of interface changes its channel counts, which counts as a change
    // until it is applied.
    ASSERT_TRUE(server->setStreamLayout("interface", kAudioObjectPropertyScopeInput, {}));
    EXPECT_TRUE(Access::deviceSetChanged(*controller, fetch())) << "2/2 became 0/2";
    apply(fetch());
    EXPECT_FALSE(Access::deviceSetChanged(*controller, fetch()));

    ASSERT_TRUE(server->removeDevice("mic"));
    EXPECT_TRUE(Access::deviceSetChanged(*controller, fetch()));
}

// A device removed and added back between two checks has the same UID and channels but a new object id:
// what was opened on the old id is dead, so it is a change of the device set, and the published record
// takes the new id.
TEST_F(RoutingControllerDevicesTest, ADeviceAddedBackUnderANewIdIsAChangeAndTakesTheNewId) {
    // Looks up the published id of speakers, or kAudioObjectUnknown if it is not listed.
    const auto speakersID = [&]() -> AudioObjectID {
        for (const auto& device : controller->outputDevices()) {
            if (device.uid == "speakers") {
                return device.id;
            }
        }
        return kAudioObjectUnknown;
    };
    apply(fetch());
    const AudioObjectID before = speakersID();
    ASSERT_TRUE(server->removeDevice("speakers"));
    DeviceSpec speakers;
    speakers.uid = "speakers";
    speakers.name = "Speakers";
    speakers.outputStreams = {2};
    const AudioObjectID after = server->addDevice(speakers);
    ASSERT_NE(after, before);

    const auto devices = fetch();
    EXPECT_TRUE(Access::deviceSetChanged(*controller, devices));
    // The rename path also takes over the new object id, since the test checks it before any
    // apply.
    Access::refreshDeviceNames(*controller, devices);
    EXPECT_EQ(speakersID(), after);
    apply(fetch());
    EXPECT_EQ(speakersID(), after);
    EXPECT_FALSE(Access::deviceSetChanged(*controller, fetch()));
}

// Which connections can be routed: a source feeds any line and the chosen monitors, a line only the
// chosen monitors, and never a pair the destination does not have.
TEST_F(RoutingControllerDevicesTest, OnlyConnectionsToALineOrAChosenMonitorWithinTheDeviceAreValid) {
    apply(fetch());
    SourceConfig mic;
    mic.id = UUID::random();
    mic.kind = SourceKind::inputDevice("mic");
    mic.name = "Mic";
    RoutingConfig config;
    config.sources = {mic};
    config.monitorDeviceUIDs = {"speakers"};
    // A single configured source and one chosen monitor, so validity depends on both lists.
    controller->setConfig(config);

    const std::string line2 = "qorvix.tandrel.device.line2";
    const std::string line10 = "qorvix.tandrel.device.line10";
    struct Case {
        const char* label;
        Endpoint from;
        std::string to;
        std::int64_t pair;
        bool valid;
    };
    // Going by these rows, a pair is accepted when it is at least 0 and below the destination's
    // channel count. line2 has two channels, so pair 1 passes; speakers has two, so pair 2 fails.
    const Case cases[] = {
        {"source to a line", Endpoint::source(mic.id), line2, 0, true},
        {"source to a chosen monitor", Endpoint::source(mic.id), "speakers", 0, true},
        {"source to an output that is no monitor", Endpoint::source(mic.id), "interface", 0, false},
        {"source that is not configured", Endpoint::source(UUID::random()), line2, 0, false},
        {"line to a chosen monitor", Endpoint::line(line10), "speakers", 0, true},
        {"line to a line", Endpoint::line(line10), line2, 0, false},
        {"line to an output that is no monitor", Endpoint::line(line10), "interface", 0, false},
        {"line that is not listed", Endpoint::line("qorvix.tandrel.device.line9"), "speakers", 0, false},
        {"pair beyond the device", Endpoint::source(mic.id), "speakers", 2, false},
        {"negative pair", Endpoint::source(mic.id), line2, -1, false},
        {"pair below the channel count", Endpoint::source(mic.id), line2, 1, true},
        {"unknown device", Endpoint::source(mic.id), "absent", 0, false},
    };
    for (const Case& c : cases) {
        Connection connection;
        connection.id = UUID::random();
        connection.from = c.from;
        connection.toDeviceUID = c.to;
        connection.pair = c.pair;
        // The label names the failing row.
        EXPECT_EQ(Access::isValid(*controller, connection), c.valid) << c.label;
    }
}

// A line the driver publishes without channels is listed, but must not look new on every check, which
// would tear all audio down and rebuild it each time.
TEST_F(RoutingControllerDevicesTest, LineWithoutChannelsIsNoChangeOnTheNextCheck) {
    // The line's input and output streams are both removed before the first apply, so it is listed
    // with no channels at all.
    ASSERT_TRUE(server->setStreamLayout("qorvix.tandrel.device.line2", kAudioObjectPropertyScopeInput, {}));
    ASSERT_TRUE(server->setStreamLayout("qorvix.tandrel.device.line2", kAudioObjectPropertyScopeOutput, {}));
    apply(fetch());
    // Both lines stay listed, the one without channels included.
    ASSERT_EQ(controller->lines().size(), 2u);
    // A second check must not report a change for the line without channels.
    EXPECT_FALSE(Access::deviceSetChanged(*controller, fetch()));
}

TEST_F(RoutingControllerDevicesTest, RenamesAreTakenOverInPlaceAndOnlyChangedListsAreAnnounced) {
    apply(fetch());
    QSignalSpy linesSpy(controller.get(), &RoutingController::linesChanged);
    QSignalSpy outputsSpy(controller.get(), &RoutingController::outputDevicesChanged);
    QSignalSpy inputsSpy(controller.get(), &RoutingController::inputDevicesChanged);

    ASSERT_TRUE(server->renameDevice("speakers", "Desk Speakers"));
    // Only the outputs list held the renamed device, so only its signal fires.
    Access::refreshDeviceNames(*controller, fetch());
    EXPECT_EQ(controller->outputDevices()[0].name, "Desk Speakers");
    EXPECT_EQ(outputsSpy.count(), 1);
    EXPECT_EQ(linesSpy.count(), 0);
    EXPECT_EQ(inputsSpy.count(), 0);

    ASSERT_TRUE(server->renameDevice("qorvix.tandrel.device.line10", "Stream"));
    Access::refreshDeviceNames(*controller, fetch());
    // The rename keeps the numeric order, so sorting goes by UID and not by name.
    EXPECT_EQ(uids(controller->lines()),
              (std::vector<std::string>{"qorvix.tandrel.device.line2", "qorvix.tandrel.device.line10"}));
    EXPECT_EQ(controller->lines()[1].name, "Stream");
    EXPECT_EQ(linesSpy.count(), 1);

    // A device that has gone is not removed here; that takes a rebuild.
    ASSERT_TRUE(server->removeDevice("mic"));
    Access::refreshDeviceNames(*controller, fetch());
    // mic stays listed until a rebuild, and no inputs signal fires.
    EXPECT_EQ(uids(controller->inputDevices()), (std::vector<std::string>{"interface", "mic"}));
    EXPECT_EQ(inputsSpy.count(), 0);
}

TEST_F(RoutingControllerDevicesTest, TeardownLeavesNothingOpen) {
    apply(fetch());
    auto speakers = std::make_shared<OutputDestination>(*AudioDeviceCatalog::device("speakers"));
    auto line2Out =
        std::make_shared<OutputDestination>(*AudioDeviceCatalog::device("qorvix.tandrel.device.line2"));
    // Output destinations are started on the call queue, and sync waits for them to start.
    CoreAudioCall::sync([&] {
        speakers->start(512);
        line2Out->start(512);
    });
    auto lineInput =
        std::make_shared<InputDeviceSource>(*AudioDeviceCatalog::device("qorvix.tandrel.device.line10"));
    auto mic = std::make_shared<InputDeviceSource>(*AudioDeviceCatalog::device("mic"));
    // Input sources start through a coroutine; nullopt means the start threw nothing.
    ASSERT_EQ(QCoro::waitFor(catching(lineInput->start(std::nullopt))), std::nullopt);
    ASSERT_EQ(QCoro::waitFor(catching(mic->start(std::nullopt))), std::nullopt);

    const UUID micID = UUID::random();
    const UUID waitingID = UUID::random();
    const UUID failedID = UUID::random();
    Access::addDestination(*controller, speakers);
    Access::addDestination(*controller, line2Out);
    Access::addLineInput(*controller, lineInput);
    Access::addInputSource(*controller, micID, mic);
    Access::setStatus(*controller, micID, RoutingController::SourceStatus::running("Mic"));
    Access::setStatus(*controller, waitingID, RoutingController::SourceStatus::waiting("later"));
    Access::setStatus(*controller, failedID, RoutingController::SourceStatus::failed("broken"));
    // A gain cache for line2, which the teardown must also clear.
    Access::cacheLineGains(*controller, "qorvix.tandrel.device.line2");
    Access::addRoute(*controller, UUID::random(), mic, speakers, ChannelMapping{{{0, 0}, {0, 1}}});
    Access::addRoute(*controller, UUID::random(), lineInput, speakers, ChannelMapping{{{0, 0}, {1, 1}}});
    // The test drops its own references, so only the controller holds the destinations and the
    // teardown has to stop them itself.
    speakers.reset();
    line2Out.reset();

    ASSERT_EQ(QCoro::waitFor(catching(Access::teardownDevices(*controller))), std::nullopt);
    EXPECT_EQ(Access::routes(*controller), 0u);
    EXPECT_TRUE(Access::engine(*controller).routes().empty());
    EXPECT_EQ(Access::destinations(*controller), 0u);
    EXPECT_EQ(Access::lineInputs(*controller), 0u);
    EXPECT_EQ(Access::lineGainCaches(*controller), 0u);
    EXPECT_EQ(Access::sources(*controller), 0u);
    // Line inputs are stopped before the teardown returns, unlike the mic source, which is checked
    // by polling further down.
    EXPECT_FALSE(lineInput->isRunning()) << "line inputs are stopped before the teardown returns";
    const auto& status = controller->sourceStatus();
    // Running and waiting sources go back to idle, while a failed source keeps its failure text.
    EXPECT_EQ(status.at(micID), RoutingController::SourceStatus::idle());
    EXPECT_EQ(status.at(waitingID), RoutingController::SourceStatus::idle());
    EXPECT_EQ(status.at(failedID), RoutingController::SourceStatus::failed("broken"));

    lineInput.reset();
    // The mic source stops in the background after the teardown, so the test polls for it for up
    // to two seconds.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !mic->isRunning(); }, 2000))
        << "input source stopped in background";
    mic.reset();
    // Syncing an empty job waits for every call already queued, so no stop is still pending when
    // the running I/O count is checked.
    CoreAudioCall::sync([] {});
    EXPECT_TRUE(QTest::qWaitFor([] { return AudioServer::runningIOCount() == 0; }, 2000));
}

TEST_F(RoutingControllerDevicesTest, TeardownThatTimesOutHasAlreadyForgottenEverything) {
    apply(fetch());
    auto speakers = std::make_shared<OutputDestination>(*AudioDeviceCatalog::device("speakers"));
    CoreAudioCall::sync([&] { speakers->start(512); });
    Access::addDestination(*controller, speakers);
    const UUID waitingID = UUID::random();
    Access::setStatus(*controller, waitingID, RoutingController::SourceStatus::waiting("later"));
    speakers.reset();

    // The 0.8 delay outlasts the 0.5 call time-out, so stopping speakers gives up; the delay is
    // reset at once so the later TearDown runs without it.
    CoreAudioCall::simulatedDelay = 0.8;
    auto error = QCoro::waitFor(catching(Access::teardownDevices(*controller)));
    CoreAudioCall::simulatedDelay = 0;
    ASSERT_TRUE(error.has_value());
    // The error text names the device and the step that timed out.
    EXPECT_NE(error->find("Speakers の停止"), std::string::npos) << *error;
    EXPECT_EQ(Access::destinations(*controller), 0u);
    // Unlike a successful teardown, the waiting status stays as it was, while the destinations are
    // already gone.
    EXPECT_EQ(controller->sourceStatus().at(waitingID), RoutingController::SourceStatus::waiting("later"));
}

// A hung server holds up the line inputs' starts and stops as much as any other call of a rebuild: each
// gives up at the time-out, which tells the pass that the audio system does not answer, and what it left
// on the call queue leaves no device callback running once the queue moves again.
TEST_F(RoutingControllerDevicesTest, LineInputStartsAndStopsGiveUpAtTheTimeOutOfAHungServer) {
    apply(fetch());
    auto line10 =
        std::make_shared<InputDeviceSource>(*AudioDeviceCatalog::device("qorvix.tandrel.device.line10"));
    ASSERT_EQ(QCoro::waitFor(catching(line10->start(std::nullopt))), std::nullopt);
    Access::addLineInput(*controller, line10);

    // With the queue held, the stop of line10 cannot run before its time-out.
    auto release = holdCallQueue();
    auto stopped = std::make_shared<Outcome>();
    auto tearingDown = recordOutcome(Access::teardownDevices(*controller), stopped);
    // The teardown must finish through its own time-out while the queue is still held; only then
    // is the queue released.
    EXPECT_TRUE(QTest::qWaitFor([&] { return stopped->done; }, 5000)) << "the teardown waits for the server";
    release->set_value();
    QCoro::waitFor(std::move(tearingDown));
    ASSERT_TRUE(stopped->error.has_value());
    EXPECT_NE(stopped->error->find("Line 10 の停止"), std::string::npos) << *stopped->error;
    // The stop left on the queue runs once the queue moves again.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !line10->isRunning(); }, 2000));
    line10.reset();

    release = holdCallQueue();
    auto started = std::make_shared<Outcome>();
    auto starting = recordOutcome(Access::syncLineInputs(*controller), started);
    EXPECT_TRUE(QTest::qWaitFor([&] { return started->done; }, 5000)) << "the pass waits for the server";
    release->set_value();
    QCoro::waitFor(std::move(starting));
    ASSERT_TRUE(started->error.has_value());
    EXPECT_NE(started->error->find("Line 2 の開始"), std::string::npos) << *started->error;
    // A start that timed out leaves no line input recorded.
    EXPECT_EQ(Access::lineInputs(*controller), 0u);
    // Waits for the queued start to run, so a callback left running would now show in the I/O
    // count.
    CoreAudioCall::sync([] {});
    EXPECT_TRUE(QTest::qWaitFor([] { return AudioServer::runningIOCount() == 0; }, 2000))
        << "a start that ran after its time-out left its callback running";
}

} // namespace
