// Sources and monitors added by hand and automatically, playing applications and exclusions, and the
// workspace's launch and termination events, against the emulated server's simulated applications.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iostream>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <unistd.h>

#include "Platform/AudioServer/AudioServer.h"
#include "Platform/ScreenCapture/SCShareableContent.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/ProcessTapSource.h"
#include "TandrelApp/Engine/SCKAudioSource.h"
#include "TandrelApp/Routing/RoutingConfigStore.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Support/Log.h"

#include "RoutingControllerTestAccess.h"
#include "Support/DeviceCallbacksStopped.h"
#include "Support/EmulatedServerRun.h"
#include "Support/ToneProbe.h"

using namespace std::chrono_literals;
using Access = RoutingControllerTestAccess;

namespace {

// Process ids of the two applications in the profile below; setApplicationSignal addresses an
// application by this number, so each must equal a pid there.
constexpr int playerPid = 7401;
constexpr int radioPid = 7402;

// Two plain stereo outputs and two running applications, with no line device; the relaunch tests
// further down use a profile of their own that has one.
constexpr const char* profile = R"({
  "devices": [
    { "uid": "speakers", "name": "Speakers", "outputStreams": [2] },
    { "uid": "headphones", "name": "Headphones", "outputStreams": [2] }
  ],
  "applications": [
    { "pid": 7401, "bundleID": "org.example.player", "name": "Player" },
    { "pid": 7402, "bundleID": "org.example.radio", "name": "Radio" }
  ]
})";

// With playingDebounce at 150 ms, a playing report takes effect only once 150 ms pass without a
// newer one; the burst test below relies on that number.
const RoutingController::Timings fast{.saveDelay = 100ms, .playingDebounce = 150ms};

// Runs no reconcile pass, so the tests drive the rules alone.
class QuietController : public RoutingController {
public:
    // Same flags as the counting controller and the tests' own controllers; only startController
    // passes true as the second flag.
    explicit QuietController(RoutingConfig config)
        : RoutingController(std::move(config), false, false, fast) {}
    static std::shared_ptr<QuietController> create(RoutingConfig config = {}) {
        return make<QuietController>(std::move(config));
    }

protected:
    // Ends at once, so setConfig and the rule methods change only the configuration: no device is
    // opened, no source started and no status set except by the test itself.
    QCoro::Task<> reconcile() override { co_return; }
};

// Each call draws a new id, so several sources of the same bundle identifier stay distinct; the
// name is the identifier itself, which is what names() reports unless the controller renames it.
SourceConfig appSource(const std::string& bundleID, bool isAutoAdded) {
    SourceConfig source;
    source.id = UUID::random();
    source.kind = SourceKind::application(bundleID);
    source.name = bundleID;
    source.isAutoAdded = isAutoAdded;
    return source;
}

// A workspace entry for Workspace::launch; without a localized name the controller has to find the
// display name elsewhere.
RunningApplication runningApp(std::string bundleID, std::optional<std::string> name = std::nullopt) {
    RunningApplication app;
    app.bundleIdentifier = std::move(bundleID);
    app.localizedName = std::move(name);
    return app;
}

// A simulated application for the server's addApplication; it carries no signal unless the caller
// sets one, as tonePlayer does.
ApplicationSpec simulatedApp(std::string bundleID, std::string name) {
    ApplicationSpec app;
    app.bundleID = std::move(bundleID);
    app.name = std::move(name);
    return app;
}

// Names in configuration order, so a comparison checks both which sources exist and where each one
// sits.
std::vector<std::string> names(const RoutingController& controller) {
    std::vector<std::string> out;
    for (const auto& source : controller.config().sources) {
        out.push_back(source.name);
    }
    return out;
}

// The first source whose kind is this application, or nullptr when there is none; tests use
// nullptr to see that a source was never added or has gone.
const SourceConfig* find(const RoutingController& controller, const std::string& bundleID) {
    for (const auto& source : controller.config().sources) {
        if (source.kind == SourceKind::application(bundleID)) {
            return &source;
        }
    }
    return nullptr;
}

// A live controller that discovers automatically, over an emulated server with two simulated
// applications and two outputs.
class RoutingControllerSourcesTest : public ::testing::Test {
protected:
    // A server of its own per process id, with no plug-ins, so these tests run without the driver.
    void SetUp() override {
        home =
            std::filesystem::temp_directory_path() / ("tandrel-sources-test-" + std::to_string(::getpid()));
        server = AudioServer::start({.profile = nlohmann::json::parse(profile), .home = home});
    }
    // The last pass is waited for before the controller goes, and the controller goes before the
    // server, so no pass is still under way when the server stops; the device callbacks must then
    // have stopped as well.
    void TearDown() override {
        if (controller) {
            QCoro::waitFor(controller->waitForReconcile());
            controller.reset();
        }
        server.reset();
        AudioServer::stop();
        EXPECT_TRUE(waitForDeviceCallbacksToStop());
        std::filesystem::remove_all(home);
    }

    // Waits for the first pass, so the test sees the sources and monitors that automatic adding
    // has already put in.
    void startController(RoutingConfig config) {
        controller = RoutingController::create(std::move(config), false, true, fast);
        QCoro::waitFor(controller->waitForReconcile());
    }

    std::filesystem::path home;
    std::shared_ptr<AudioServer> server;
    std::shared_ptr<RoutingController> controller;
};

// Player is added automatically because only Radio is dismissed; the whole-system source comes
// first and does not count as added automatically.
TEST_F(RoutingControllerSourcesTest, AutomaticAddingNeverBringsBackWhatTheUserRemovedUntilAddedByHand) {
    RoutingConfig config;
    config.autoAdd.dismissedApps = {"org.example.radio"};
    config.autoAdd.dismissedMonitors = {"headphones"};
    startController(config);
    ASSERT_EQ(names(*controller), (std::vector<std::string>{"システム全体", "Player"}));
    EXPECT_FALSE(controller->config().sources[0].isAutoAdded);
    EXPECT_TRUE(controller->config().sources[1].isAutoAdded);
    EXPECT_EQ(controller->config().monitorDeviceUIDs, std::vector<std::string>{"speakers"});

    // Walks a copy, because each removeSource changes the configuration being walked.
    for (const auto& source : std::vector(controller->config().sources)) {
        controller->removeSource(source.id);
    }
    // Removing the system source turns automatic system audio off, and removing the automatically
    // added Player dismisses it, which is why both show up on the next lines.
    controller->removeMonitor("speakers");
    EXPECT_FALSE(controller->config().autoAdd.systemAudio);
    EXPECT_TRUE(controller->config().autoAdd.dismissedApps.contains("org.example.player"));

    // Every automatic path: the switches, a launch and a playing report.
    controller->setAutoAddsRunningApps(true);
    controller->setAutoAddsMonitors(true);
    // This application is not dismissed, so its launch adds it; the returned id is used to
    // terminate it at the end.
    const int launched = Workspace::shared().launch(runningApp("org.example.late"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(*controller, "org.example.late") != nullptr; }, 2000));
    // Both applications in this report are dismissed, so the pass adds neither; only the launched
    // application remains and no monitor is chosen.
    controller->appsStillPlaying({{"org.example.player", "Player"}, {"org.example.radio", "Radio"}});
    controller->scheduleReconcile();
    QCoro::waitFor(controller->waitForReconcile());
    EXPECT_EQ(names(*controller), std::vector<std::string>{"org.example.late"});
    EXPECT_TRUE(controller->config().monitorDeviceUIDs.empty());

    // Adding by hand clears the dismissal, puts the source in as the user's own, and System goes
    // to the front; the second addMonitor of the same device adds nothing.
    controller->addSource(SourceKind::application("org.example.radio"), "Radio");
    controller->addSource(SourceKind::systemAudio(), "System");
    controller->addMonitor("headphones");
    controller->addMonitor("headphones");
    EXPECT_EQ(names(*controller), (std::vector<std::string>{"System", "org.example.late", "Radio"}));
    EXPECT_FALSE(find(*controller, "org.example.radio")->isAutoAdded);
    EXPECT_EQ(controller->config().autoAdd.dismissedApps, std::set<std::string>{"org.example.player"});
    EXPECT_TRUE(controller->config().autoAdd.systemAudio);
    EXPECT_EQ(controller->config().monitorDeviceUIDs, std::vector<std::string>{"headphones"});
    EXPECT_EQ(controller->config().autoAdd.dismissedMonitors, std::set<std::string>{"speakers"});

    // Excluding takes the user's own source of the application too, with its connections.
    controller->toggleConnection(Endpoint::source(find(*controller, "org.example.radio")->id), "headphones",
                                 0, 2);
    controller->excludeApp("org.example.radio");
    EXPECT_EQ(names(*controller), (std::vector<std::string>{"System", "org.example.late"}));
    EXPECT_TRUE(controller->config().connections.empty());
    // Workspace::shared() is shared by every test in the process, so the launched entry is taken
    // away again.
    Workspace::shared().terminate(launched);
}

// Neither switch adds anything on its own here; only the playing report can bring sources in, and
// Radio is dismissed.
TEST_F(RoutingControllerSourcesTest, PlayingApplicationIsAddedAndCapturedButAnExcludedOneIsNot) {
    RoutingConfig config;
    config.autoAdd.systemAudio = false;
    config.autoAdd.runningApps = false;
    config.autoAdd.dismissedApps = {"org.example.radio"};
    startController(config);
    ASSERT_TRUE(controller->config().sources.empty());

    server->setApplicationSignal(playerPid, InputSignal::sine(440, -20));
    server->setApplicationSignal(radioPid, InputSignal::sine(440, -20));

    // Allows for the playing debounce plus the time the server takes to report the new signal.
    ASSERT_TRUE(QTest::qWaitFor([&] { return find(*controller, "org.example.player") != nullptr; }, 4000));
    const SourceConfig added = *find(*controller, "org.example.player");
    EXPECT_EQ(added.name, "Player");
    EXPECT_TRUE(added.isAutoAdded);
    // The new source has no connection, yet it must reach the running status.
    EXPECT_TRUE(controller->config().connections.empty())
        << "it runs because it plays, not because it is used";
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            auto status = controller->sourceStatus().find(added.id);
            return status != controller->sourceStatus().end() &&
                   status->second == RoutingController::SourceStatus::running("Process Tap");
        },
        5000));
    // Radio played all along; a second source would mean the dismissal was ignored.
    EXPECT_EQ(controller->config().sources.size(), 1u) << "the excluded application is never added";
}

TEST_F(RoutingControllerSourcesTest, LaunchedAppIsAddedAndOnlyItsUntouchedSourceGoesWhenItQuits) {
    RoutingConfig config;
    config.autoAdd.systemAudio = false;
    config.autoAdd.dismissedApps = {"org.example.player", "org.example.radio"};
    startController(config);

    // Both new applications are added automatically, because Player and Radio are the only
    // dismissed ones and system audio is off.
    const int first = server->addApplication(simulatedApp("org.example.first", "First"));
    const int second = server->addApplication(simulatedApp("org.example.second", "Second"));
    ASSERT_TRUE(QTest::qWaitFor([&] { return controller->config().sources.size() == 2; }, 2000));
    EXPECT_TRUE(find(*controller, "org.example.first")->isAutoAdded);
    // Added again by hand, the second becomes the user's own.
    controller->addSource(SourceKind::application("org.example.second"), "Second");

    server->removeApplication(first);
    server->removeApplication(second);

    ASSERT_TRUE(QTest::qWaitFor([&] { return find(*controller, "org.example.first") == nullptr; }, 2000));
    // Gives the second application's termination time to be handled, so a wrong removal of the
    // hand-added source would show.
    QTest::qWait(50);
    EXPECT_EQ(names(*controller), std::vector<std::string>{"Second"});
}

// ---- The rules alone

// A controller that counts its reconcile passes.
class CountingController : public RoutingController {
public:
    // Runs the real passes and only counts them, so the test can see whether an event scheduled
    // one.
    explicit CountingController(RoutingConfig config)
        : RoutingController(std::move(config), false, false, fast) {}
    static std::shared_ptr<CountingController> create(RoutingConfig config) {
        return make<CountingController>(std::move(config));
    }
    // Raised when each pass begins, before it does any work.
    int passes = 0;

protected:
    // The count goes up before the base pass starts, so a pass that is still running is already
    // counted.
    QCoro::Task<> reconcile() override {
        ++passes;
        auto pass = RoutingController::reconcile();
        co_await std::move(pass);
    }
};

// Works on one copy of the status map, so find and end come from the same object.
bool hasStatus(const RoutingController& controller, const UUID& id,
               const RoutingController::SourceStatus& status) {
    const auto statuses = controller.sourceStatus();
    const auto found = statuses.find(id);
    return found != statuses.end() && found->second == status;
}

// An application captured into a device; a device other than a line is chosen as a monitor.
RoutingConfig captured(const std::string& bundleID, const std::string& to, SourceConfig& source,
                       Connection& connection) {
    // The source and connection are handed back through the references, so the test can look them
    // up by id afterwards.
    source = appSource(bundleID, false);
    connection.id = UUID::random();
    connection.from = Endpoint::source(source.id);
    connection.toDeviceUID = to;
    RoutingConfig config;
    config.sources = {source};
    config.connections = {connection};
    // A device that is not a line must be a chosen monitor, since a connection to a device not
    // chosen as a monitor gets no route.
    if (!to.starts_with("qorvix.tandrel.device.line")) {
        config.monitorDeviceUIDs = {to};
    }
    return config;
}

// A capture source that the system stops: its routes go at once, it shows failed, and nothing restarts it
// on its own; a late report about a source that no longer runs changes nothing.
TEST_F(RoutingControllerSourcesTest, ACaptureSourceThatStopsByItselfDropsItsRoutesAtOnceAndStaysFailed) {
    using Status = RoutingController::SourceStatus;
    SourceConfig player;
    Connection toSpeakers;
    RoutingConfig config = captured("org.example.player", "speakers", player, toSpeakers);
    // Starts on the ScreenCaptureKit backend, whose stream the test can end as the system would.
    config.captureMode = CaptureMode::screenCaptureKit;
    auto counting = CountingController::create(config);
    controller = counting;
    ASSERT_TRUE(QTest::qWaitFor([&] { return Access::route(*controller, toSpeakers.id) != nullptr; }, 5000));
    QCoro::waitFor(controller->waitForReconcile());
    EXPECT_EQ(controller->sourceStatus().at(player.id), Status::running("ScreenCaptureKit"));
    // The producer must be a ScreenCaptureKit source for the test to reach its stream.
    auto capture = std::dynamic_pointer_cast<SCKAudioSource>(Access::sourceProducer(*controller, player.id));
    ASSERT_NE(capture, nullptr);
    auto stream = capture->stream();
    ASSERT_NE(stream, nullptr);

    const int passesBefore = counting->passes;
    // Ends the stream as the system does, with no error attached.
    stream->stopBySystem(nullptr);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return hasStatus(*controller, player.id, Status::failed("停止しました")); }, 3000));
    EXPECT_EQ(Access::routes(*controller), 0u) << "the route outlived its source";
    EXPECT_TRUE(Access::engine(*controller).routes().empty());
    EXPECT_EQ(Access::sources(*controller), 0u);
    // Leaves time for a pass to begin if the stop had scheduled one, well beyond the 100 ms save
    // delay.
    QTest::qWait(200);
    EXPECT_EQ(counting->passes, passesBefore) << "a stopped source scheduled a pass";
    EXPECT_EQ(controller->sourceStatus().at(player.id), Status::failed("停止しました"));

    // A report that arrives after the source has left is ignored.
    Access::sourceStopped(*controller, player.id, std::make_exception_ptr(std::runtime_error("late")));
    EXPECT_EQ(controller->sourceStatus().at(player.id), Status::failed("停止しました"));

    // Only a retry starts it again.
    controller->retrySources();
    ASSERT_TRUE(QTest::qWaitFor([&] { return Access::route(*controller, toSpeakers.id) != nullptr; }, 5000));
    EXPECT_EQ(controller->sourceStatus().at(player.id), Status::running("ScreenCaptureKit"));
}

// The system may end a capture source's stream after the source was replaced (here by a capture
// restart) and its report be handled only then: it is about the source it came from, and the one running
// now keeps running with its route.
TEST_F(RoutingControllerSourcesTest, AStopReportOfAReplacedCaptureSourceLeavesItsReplacementRunning) {
    using Status = RoutingController::SourceStatus;
    SourceConfig player;
    Connection toSpeakers;
    RoutingConfig config = captured("org.example.player", "speakers", player, toSpeakers);
    config.captureMode = CaptureMode::screenCaptureKit;
    controller = RoutingController::create(config, false, false, fast);
    ASSERT_TRUE(QTest::qWaitFor([&] { return Access::route(*controller, toSpeakers.id) != nullptr; }, 5000));
    QCoro::waitFor(controller->waitForReconcile());
    const auto replaced = Access::sourceProducer(*controller, player.id);
    ASSERT_NE(replaced, nullptr);

    // Switching to Process Tap replaces the producer; the wait below ends once the new one is in
    // place with its route.
    RoutingConfig next = controller->config();
    next.captureMode = CaptureMode::processTap;
    controller->setConfig(next);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            const auto now = Access::sourceProducer(*controller, player.id);
            return now != nullptr && now != replaced && Access::route(*controller, toSpeakers.id) != nullptr;
        },
        5000));
    QCoro::waitFor(controller->waitForReconcile());
    const auto replacement = Access::sourceProducer(*controller, player.id);
    const auto route = Access::route(*controller, toSpeakers.id);

    // Names the old producer, so the report concerns it alone and the running replacement, its
    // route and the engine's single route stay.
    Access::sourceStopped(*controller, player.id, replaced, nullptr);
    EXPECT_EQ(controller->sourceStatus().at(player.id), Status::running("Process Tap"));
    EXPECT_EQ(Access::sourceProducer(*controller, player.id), replacement);
    EXPECT_EQ(Access::route(*controller, toSpeakers.id), route);
    EXPECT_EQ(Access::engine(*controller).routes().size(), 1u);
}

// A change of capture mode or latency stops the running capture and starts it again on the backend and
// buffer size now chosen; the route's safety margin follows the latency and the backend.
TEST_F(RoutingControllerSourcesTest, CaptureModeAndLatencyChangesRestartTheCaptureOnTheNewBackend) {
    using Status = RoutingController::SourceStatus;
    SourceConfig player;
    Connection toSpeakers;
    RoutingConfig config = captured("org.example.player", "speakers", player, toSpeakers);
    config.captureMode = CaptureMode::screenCaptureKit;
    // Safe latency with ScreenCaptureKit gives a 30 ms margin; the same latency on Process Tap
    // gives 10 ms, and normal latency on Process Tap 2 ms, as checked below.
    config.latency = LatencyPreset::safe;
    controller = RoutingController::create(config, false, false, fast);
    const auto runningOn = [&](const char* backend) {
        return QTest::qWaitFor(
            [&] {
                return hasStatus(*controller, player.id, Status::running(backend)) &&
                       Access::route(*controller, toSpeakers.id) != nullptr;
            },
            5000);
    };
    ASSERT_TRUE(runningOn("ScreenCaptureKit"));
    QCoro::waitFor(controller->waitForReconcile());
    EXPECT_DOUBLE_EQ(Access::route(*controller, toSpeakers.id)->safetyMilliseconds(), 30.0);
    auto stream =
        std::dynamic_pointer_cast<SCKAudioSource>(Access::sourceProducer(*controller, player.id))->stream();
    ASSERT_NE(stream, nullptr);
    // A ScreenCaptureKit capture creates no process tap on the server.
    EXPECT_TRUE(server->tapList().empty());

    RoutingConfig next = controller->config();
    next.captureMode = CaptureMode::processTap;
    controller->setConfig(next);
    ASSERT_TRUE(runningOn("Process Tap"));
    QCoro::waitFor(controller->waitForReconcile());
    // The old screen capture must stop once the tap capture has taken over.
    EXPECT_TRUE(QTest::qWaitFor([&] { return !stream->isCapturing(); }, 3000))
        << "the screen capture still runs";
    EXPECT_EQ(server->tapList().size(), 1u);
    EXPECT_DOUBLE_EQ(Access::route(*controller, toSpeakers.id)->safetyMilliseconds(), 10.0);
    // Kept so the latency change can be seen to replace the tap, not merely keep one.
    const auto tap = server->tapList();
    const auto tapSource = Access::sourceProducer(*controller, player.id);
    ASSERT_NE(std::dynamic_pointer_cast<ProcessTapSource>(tapSource), nullptr);

    next = controller->config();
    // Only the latency changes; the backend stays, yet the capture must restart with a new
    // producer and a new tap.
    next.latency = LatencyPreset::normal;
    controller->setConfig(next);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] {
            return Access::sourceProducer(*controller, player.id) != nullptr &&
                   Access::sourceProducer(*controller, player.id) != tapSource &&
                   Access::route(*controller, toSpeakers.id) != nullptr;
        },
        5000));
    QCoro::waitFor(controller->waitForReconcile());
    EXPECT_EQ(controller->sourceStatus().at(player.id), Status::running("Process Tap"));
    EXPECT_TRUE(
        QTest::qWaitFor([&] { return server->tapList().size() == 1 && server->tapList() != tap; }, 3000))
        << "the first tap was not replaced";
    EXPECT_DOUBLE_EQ(Access::route(*controller, toSpeakers.id)->safetyMilliseconds(), 2.0);
}

// The predicate marks org.example.gone as no longer running. Of its five sources only the
// untouched one goes: a changed volume, a mute, a connection, or being added by hand each keeps a
// source, and the still-running application is never a candidate.
TEST(RoutingControllerSourceRulesTest, PruneSparesWhatTheUserTouchedOrConnected) {
    RoutingConfig config;
    const SourceConfig untouched = appSource("org.example.gone", true);
    SourceConfig quieter = appSource("org.example.gone", true);
    quieter.volumeDB = -3.0f;
    SourceConfig muted = appSource("org.example.gone", true);
    muted.isMuted = true;
    const SourceConfig connected = appSource("org.example.gone", true);
    const SourceConfig byHand = appSource("org.example.gone", false);
    const SourceConfig stillRunning = appSource("org.example.running", true);
    config.sources = {untouched, quieter, muted, connected, byHand, stillRunning};
    // The connection needs only its origin to count as a use of that source.
    config.connections.emplace_back().from = Endpoint::source(connected.id);
    auto controller = QuietController::create(config);

    Access::pruneAutoAddedApps(*controller, [](const std::string& id) { return id == "org.example.gone"; });

    // The untouched source was first, so the rest keep their order in what must remain.
    config.sources.erase(config.sources.begin());
    EXPECT_EQ(controller->config().sources, config.sources);
}

// With the 150 ms debounce: Brief at 0 ms, Steady at about 100 ms, a check at about 200 ms. Brief
// would have applied at 150 ms had it not been superseded, so an empty configuration at 200 ms
// shows it was dropped; Steady applies at about 250 ms.
TEST(RoutingControllerSourceRulesTest, OnlyTheLastReportOfABurstTakesEffectAfterTheDebounce) {
    auto controller = QuietController::create();

    controller->appsPlayingAudio({{"org.example.brief", "Brief"}});
    QTest::qWait(100);
    controller->appsPlayingAudio({{"org.example.steady", "Steady"}});
    QTest::qWait(100);
    EXPECT_TRUE(controller->config().sources.empty()) << "the first report was superseded in time";
    EXPECT_TRUE(Access::appsPlayingNow(*controller).empty());

    ASSERT_TRUE(QTest::qWaitFor([&] { return !controller->config().sources.empty(); }, 1000));
    EXPECT_EQ(names(*controller), std::vector<std::string>{"Steady"});
    EXPECT_EQ(Access::appsPlayingNow(*controller), std::set<std::string>{"org.example.steady"});

    // An empty report clears the playing set after the debounce, but the source already added
    // stays in the configuration.
    controller->appsPlayingAudio({});
    ASSERT_TRUE(QTest::qWaitFor([&] { return Access::appsPlayingNow(*controller).empty(); }, 1000));
    EXPECT_EQ(controller->config().sources.size(), 1u);
}

TEST(RoutingControllerSourceRulesTest, StillPlayingAddsInNameOrderAndWakesOnlyWaitingSources) {
    RoutingConfig config;
    const SourceConfig waiting = appSource("org.example.waiting", false);
    const SourceConfig failed = appSource("org.example.failed", false);
    config.sources = {waiting, failed};
    auto controller = QuietController::create(config);
    // The two statuses decide what the report does to these sources: a waiting one is woken, a
    // failed one is left as it is.
    Access::setStatus(*controller, waiting.id,
                      RoutingController::SourceStatus::waiting("アプリが起動していません"));
    Access::setStatus(*controller, failed.id, RoutingController::SourceStatus::failed("停止しました"));

    // Two of these applications already have sources, so only the other three are added.
    controller->appsStillPlaying({{"org.example.bee", "Bee"},
                                  {"org.example.failed", "Failed"},
                                  {"org.example.app10", "App 10"},
                                  {"org.example.waiting", "Waiting"},
                                  {"org.example.app9", "app 9"}});

    // Existing sources keep their places and names; new ones follow in name order with case
    // ignored and numbers compared by value, so "app 9" comes before "App 10".
    EXPECT_EQ(names(*controller), (std::vector<std::string>{"org.example.waiting", "org.example.failed",
                                                            "app 9", "App 10", "Bee"}));
    EXPECT_EQ(controller->sourceStatus().at(waiting.id), RoutingController::SourceStatus::idle());
    EXPECT_EQ(controller->sourceStatus().at(failed.id),
              RoutingController::SourceStatus::failed("停止しました"));
    // A source added by a playing report is to be captured at once.
    EXPECT_TRUE(controller->shouldCapture(*find(*controller, "org.example.bee")));
}

// Sources and connections stop at what the file is held to: the user is told and nothing changes, not
// even a dismissal; adding automatically skips what does not fit, with one line in the log.
TEST(RoutingControllerSourceRulesTest, AddingStopsAtTheBoundsOfTheFile) {
    const Endpoint line = Endpoint::line("qorvix.tandrel.device.line1");
    RoutingConfig config;
    // One below each limit, so a single addition reaches it and the next one crosses it.
    for (std::size_t i = 1; i < RoutingConfigStore::maximumSources; ++i) {
        config.sources.push_back(appSource("org.example.app" + std::to_string(i), false));
    }
    for (std::size_t i = 1; i < RoutingConfigStore::maximumConnections; ++i) {
        Connection& connection = config.connections.emplace_back();
        connection.id = UUID::random();
        connection.from = line;
        connection.toDeviceUID = "speakers";
        // Pairs 2, 4, 6 and so on keep every connection distinct; pair 0 stays free for the toggle
        // below.
        connection.pair = static_cast<std::int64_t>(2 * i);
    }
    config.autoAdd.dismissedApps = {"org.example.radio"};
    auto controller = QuietController::create(config);
    // Keeps the last 16 messages with the message text alone, so the skip line can be matched by
    // its start.
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(16);
    sink->set_pattern("%v");
    Log::app("Controller")->sinks().push_back(sink);

    controller->addSource(SourceKind::inputDevice("mic"), "Mic");
    ASSERT_EQ(controller->config().sources.size(), RoutingConfigStore::maximumSources);
    const RoutingConfig full = controller->config();
    // Refused with a message; Radio also stays dismissed, since the whole configuration,
    // dismissals included, is compared with the full one below.
    controller->addSource(SourceKind::application("org.example.radio"), "Radio");
    ASSERT_TRUE(controller->message());
    EXPECT_TRUE(controller->message()->starts_with("「Radio」を追加できません。")) << *controller->message();
    controller->appsStillPlaying({{"org.example.player", "Player"}});
    // Two reports that both find the list full must leave a single skip line in the log between
    // them.
    controller->appsStillPlaying({{"org.example.player", "Player"}, {"org.example.tuner", "Tuner"}});
    EXPECT_EQ(controller->config(), full);
    int skipped = 0;
    for (const std::string& logged : sink->last_formatted()) {
        skipped += logged.starts_with("Not adding sources automatically") ? 1 : 0;
    }
    EXPECT_EQ(skipped, 1);
    // The sink is taken off again so the shared logger does not keep feeding it.
    Log::app("Controller")->sinks().pop_back();

    controller->clearMessage();
    // Pair 0 is not yet taken, so this adds the last connection that fits.
    controller->toggleConnection(line, "speakers", 0, 2);
    ASSERT_EQ(controller->config().connections.size(), RoutingConfigStore::maximumConnections);
    const RoutingConfig connected = controller->config();
    controller->toggleConnection(line, "headphones", 0, 2);
    ASSERT_TRUE(controller->message());
    EXPECT_TRUE(controller->message()->starts_with("接続を追加できません。")) << *controller->message();
    // Neither a route toggle nor a split may add connections past the limit; the configuration
    // must stay exactly as it was.
    controller->toggleRoute(line, "headphones", 0, 2, 1);
    controller->setSplit(true, "speakers", 0);
    EXPECT_EQ(controller->config(), connected);
    // Toggling the existing connection removes it even at the limit.
    controller->toggleConnection(line, "speakers", 0, 2);
    EXPECT_EQ(controller->config().connections.size(), RoutingConfigStore::maximumConnections - 1)
        << "taking one away always works";
}

// Display names come from the running application, then the installed entry, then the identifier; the
// exclusion list is in the order of those names.
TEST(RoutingControllerSourceRulesTest, ExcludedAppsAreOrderedByTheirDisplayNames) {
    QTemporaryDir applications;
    ASSERT_TRUE(applications.isValid());
    const std::string folder = applications.path().toStdString();
    // The installed entry's name ends in ".app"; the controller gives it as "Zither", without the
    // suffix.
    std::ofstream(folder + "/org.example.installed.desktop")
        << "[Desktop Entry]\nType=Application\nName=Zither.app\n";
    Workspace::shared().setApplicationDirectories({folder});
    const int running = Workspace::shared().launch(runningApp("org.example.running", "Mandolin"));
    RoutingConfig config;
    // Sorted by display name these are "aaa.unknown", "Mandolin" and "Zither", which is the order
    // excludedApps must return.
    config.autoAdd.dismissedApps = {"org.example.installed", "org.example.running", "aaa.unknown"};
    auto controller = QuietController::create(config);

    EXPECT_EQ(RoutingController::appName("org.example.installed"), "Zither");
    EXPECT_EQ(RoutingController::appName("org.example.running"), "Mandolin");
    EXPECT_EQ(RoutingController::appName("aaa.unknown"), "aaa.unknown");
    EXPECT_EQ(controller->excludedApps(),
              (std::vector<std::string>{"aaa.unknown", "org.example.running", "org.example.installed"}));

    // Undoes the changes to the shared workspace so later tests do not see them.
    Workspace::shared().terminate(running);
    Workspace::shared().setApplicationDirectories({});
}

} // namespace

// ---- An application that quits and starts again

// A line that plays back what it is given, and the Tone Player (1 kHz at -20 dBFS: amplitude 0.1).
constexpr const char* relaunchProfile = R"({
  "devices": [
    { "uid": "qorvix.tandrel.device.line1", "name": "Line 1", "inputStreams": [2], "outputStreams": [2],
      "inputSignal": "loopback" }
  ],
  "applications": [
    { "pid": 7501, "bundleID": "org.example.toneplayer", "name": "Tone Player",
      "signal": {"sine": 1000, "level": -20} }
  ]
})";

// Plays at -20 dBFS like the profile's entry; a second instance is told apart only by its
// frequency.
ApplicationSpec tonePlayer(double frequency = 1000) {
    ApplicationSpec app = simulatedApp("org.example.toneplayer", "Tone Player");
    app.signal = InputSignal::sine(frequency, -20);
    return app;
}

// The Tone Player routed into Line 1 by a controller of its own, on a server of its own.
class RelaunchTest : public ::testing::Test {
protected:
    // The probe reads the controller's line, so it goes first; the emulated run goes last, after
    // the server handle has been dropped.
    void TearDown() override {
        probe.reset();
        if (controller) {
            QCoro::waitFor(controller->waitForReconcile());
            controller.reset();
        }
        server.reset();
        emulated.reset();
    }

    // `playing`: whether the Tone Player runs when the controller starts.
    void start(CaptureMode mode, bool playing = true) {
        // Each call begins with a fresh server and controller, so the loop's iterations share no
        // state.
        TearDown();
        emulated = std::make_unique<EmulatedServerRun>("relaunch-test", relaunchProfile);
        server = emulated->server;
        if (!playing) {
            // Starts without the Tone Player, so its source has nothing to capture.
            server->removeApplication(7501);
        }
        Connection toLine;
        RoutingConfig config =
            captured("org.example.toneplayer", "qorvix.tandrel.device.line1", player, toLine);
        config.captureMode = mode;
        config.latency = LatencyPreset::safe; // a busy machine's scheduling cannot starve the route
        controller = RoutingController::create(config, false, false, fast);
        // The controller's lines are known only once its devices are loaded, and the probe needs
        // the first one.
        ASSERT_TRUE(QTest::qWaitFor([&] { return controller->devicesLoaded(); }, 5000));
        probe = std::make_unique<ToneProbe>(controller->lines().at(0));
    }

    bool waitsForThePlayer() {
        return QTest::qWaitFor(
            [&] {
                return hasStatus(*controller, player.id,
                                 RoutingController::SourceStatus::waiting("アプリが起動していません"));
            },
            3000);
    }
    // True when the probe reports this frequency on channel 0 within 5 s.
    bool hears(double frequency) { return probe->waitForTone(0, frequency, 0.05, 5000ms).has_value(); }

    std::unique_ptr<EmulatedServerRun> emulated;
    std::shared_ptr<AudioServer> server;
    std::shared_ptr<RoutingController> controller;
    std::unique_ptr<ToneProbe> probe;
    SourceConfig player;
};

// While the Tone Player does not run, its source says it waits for it, whichever way applications are
// captured; once it runs, and again after it quit and started anew under another process, its tone is on
// the line.
TEST_F(RelaunchTest, ASourceWaitsForItsApplicationAndHearsItAfterEveryLaunch) {
    // One round for every capture mode, each with its own server and controller.
    for (const auto& [mode, name] : kCaptureModeRawValues) {
        SCOPED_TRACE(std::string(name));
        start(mode, false);
        EXPECT_TRUE(waitsForThePlayer()) << "a source without its application does not wait for it";

        server->addApplication(tonePlayer());
        EXPECT_TRUE(hears(1000)) << "the tone did not come with the application";

        // A relaunched instance has a new process id, so the running one is looked up in the
        // workspace instead of using 7501.
        server->removeApplication(
            Workspace::shared().runningApplications("org.example.toneplayer").at(0).pid);
        EXPECT_TRUE(waitsForThePlayer()) << "the source of an application that quit does not wait for it";
        // No route may outlive the application it captured.
        EXPECT_EQ(Access::routes(*controller), 0u);

        server->addApplication(tonePlayer());
        const auto back = probe->waitForTone(0, 1000, 0.05, 5000ms);
        ASSERT_TRUE(back) << "the tone did not come back after the relaunch";
        // The delay is printed only; the test passes as long as the tone comes back within the
        // probe's 5 s.
        std::cout << name << ": the tone came back after " << back->count() << " ms\n";
    }
}

// A second Tone Player (1.5 kHz) starts while the screen capture of the first runs, or while it is still
// starting: it is heard once the first has quit, though a screen capture hears only the processes it
// began with.
TEST_F(RelaunchTest, AnotherInstanceIsHeardAfterTheFirstQuitsThoughTheScreenCaptureBeganWithout) {
    // Once with the capture running when the second instance starts, once with a start still
    // waiting for its view of the running applications.
    for (const bool underWay : {false, true}) {
        SCOPED_TRACE(underWay ? "while the capture starts" : "while the capture runs");
        start(CaptureMode::screenCaptureKit);
        ASSERT_TRUE(hears(1000));
        if (underWay) {
            // A start whose view of the running applications is taken before the second one comes.
            QCoro::waitFor(controller->waitForReconcile());
            // Ends the running source, so that a start can be begun by hand while the
            // shareable-content answers are held back.
            Access::sourceStopped(*controller, player.id, nullptr);
            SCShareableContent::holdCompletions(true);
            const auto attempt = Access::beginStart(*controller, player.id);
            auto starting = Access::startSource(*controller, player, attempt);
            QThread::msleep(100);
            // The second instance arrives after that start has asked for the running applications
            // but before it has its answer.
            server->addApplication(tonePlayer(1500));
            QTest::qWait(100);
            SCShareableContent::holdCompletions(false);
            QCoro::waitFor(std::move(starting));
        } else {
            server->addApplication(tonePlayer(1500));
        }
        QCoro::waitFor(controller->waitForReconcile());
        // Only the 1.5 kHz instance remains, so hearing it shows the capture moved on to it.
        server->removeApplication(7501);
        EXPECT_TRUE(hears(1500)) << "the second Tone Player is not heard";
    }
}

// The Tone Player quits while its process tap is still being set up on the blocked call queue: the
// start that saw it never enters, and the source waits for it.
TEST_F(RelaunchTest, AStartUnderWayWhenItsApplicationQuitsNeverEnters) {
    start(CaptureMode::screenCaptureKit);
    ASSERT_TRUE(hears(1000));
    QCoro::waitFor(controller->waitForReconcile());

    auto release = std::make_shared<std::promise<void>>();
    // Holds the call queue until release, so the coming tap start stops at it.
    CoreAudioCall::queue()->async([held = release->get_future().share()] { held.wait(); });
    RoutingConfig next = controller->config();
    next.captureMode = CaptureMode::processTap;
    controller->setConfig(next);
    ASSERT_TRUE(QTest::qWaitFor(
        [&] { return hasStatus(*controller, player.id, RoutingController::SourceStatus::starting()); },
        3000));
    QTest::qWait(100); // the start gets as far as the blocked queue
    // The application quits while its start waits on the held queue.
    server->removeApplication(7501);
    EXPECT_TRUE(waitsForThePlayer());
    // Lets the held start go on; it must find the application gone and enter nothing.
    release->set_value();
    // Gives the released start time to finish before the pass and the checks that follow.
    QTest::qWait(300);
    QCoro::waitFor(controller->waitForReconcile());
    EXPECT_TRUE(waitsForThePlayer()) << "a start that saw the application gone entered its source";
    EXPECT_EQ(Access::sources(*controller), 0u);
}
