// Process tap sources against the emulated server's simulated applications: what reaches the fan-out,
// how the tap follows an application's processes, and that nothing outlives a stop or a failed start.
#include <gtest/gtest.h>

#include "CaptureTestSupport.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <functional>
#include <numbers>
#include <thread>

#include <unistd.h>

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include "Platform/AudioServer/AudioServer.h"
#include "Platform/System/ProcessPath.h"
#include "Platform/System/SystemInfo.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/ProcessTapSource.h"

namespace {

using namespace std::chrono_literals;
using CaptureTestSupport::amplitudeAt;
using CaptureTestSupport::waitFor;

// The profile has one 48 kHz output device and three applications: Player plays a 1000 Hz tone at
// -20 dB, Radio plays 440 Hz at -12 dB, and Renderer has no signal. Renderer's bundle id extends
// Player's, so a tap on Player is expected to count two processes.
constexpr const char* kProfile = R"({
  "devices": [ { "uid": "out", "name": "Speakers", "sampleRate": 48000, "bufferFrameSize": 256,
                 "outputStreams": [2] } ],
  "applications": [
    { "pid": 7201, "bundleID": "org.example.player", "name": "Player", "bundlePath": "/opt/Player",
      "signal": {"sine": 1000, "level": -20} },
    { "pid": 7202, "bundleID": "org.example.radio", "name": "Radio", "signal": {"sine": 440, "level": -12} },
    { "pid": 7203, "bundleID": "org.example.player.renderer", "name": "Renderer",
      "activationPolicy": "prohibited" }
  ]
})";

// Turns a linear amplitude into decibels, so a peak of 0.1 gives 20 * log10(0.1) = -20, the
// profile's Player level. An amplitude of zero gives minus infinity, so the tests only pass it
// tones they expect to hear.
double dB(double amplitude) {
    return 20 * std::log10(amplitude);
}

class ProcessTapSourceTest : public ::testing::Test {
protected:
    // The home directory carries the process id, so test binaries that run at the same time do not
    // share server files. Each test starts a fresh server from the profile.
    void SetUp() override {
        home =
            std::filesystem::temp_directory_path() / ("tandrel-tapsource-test-" + std::to_string(::getpid()));
        server = AudioServer::start({.profile = nlohmann::json::parse(kProfile), .home = home});
    }
    // Every source this fixture registered is stopped before the checks. Any tap, aggregate device
    // or IO thread still present after that counts as a leak. Only then are the server and its
    // directory released.
    void TearDown() override {
        sources.stopAll();
        EXPECT_TRUE(server->tapList().empty()) << "a tap was left behind";
        EXPECT_TRUE(server->aggregateDeviceList().empty()) << "an aggregate device was left behind";
        EXPECT_EQ(AudioServer::runningIOCount(), 0u) << "an IO thread was left running";
        server.reset();
        AudioServer::stop();
        std::filesystem::remove_all(home);
    }

    // Sources made here are registered, so TearDown's stopAll reaches them even when an assertion
    // ends the test early.
    std::shared_ptr<ProcessTapSource> make(CaptureTarget target) {
        return sources.add(std::make_shared<ProcessTapSource>(std::move(target)));
    }

    std::vector<float> listen(ProcessTapSource& source, double seconds) {
        return sources.listen(source, seconds);
    }

    std::filesystem::path home;
    std::shared_ptr<AudioServer> server;
    CaptureTestSupport::CaptureSources<ProcessTapSource> sources;
};

TEST_F(ProcessTapSourceTest, ApplicationTapDeliversItsToneAtThePlayedLevelAndNothingElse) {
    auto source = make(CaptureTarget::application("org.example.player", "Player"));
    // Before a start, the format text is the placeholder "-" and there is no process count yet.
    EXPECT_EQ(source->statistics().sourceFormat, "-");
    EXPECT_EQ(source->statistics().tappedProcesses, std::nullopt);
    // Set before the start, so the capture is built with 128-frame buffers.
    source->setBufferFrames(128);
    QCoro::waitFor(source->start());
    EXPECT_EQ(source->producerName(), "Player");
    EXPECT_EQ(source->sampleRate(), 48000);

    const auto heard = listen(*source, 0.5);
    // Half a second at 48000 Hz is at most 24000 frames; the lower bound of 20000 leaves room for
    // the capture to get going.
    ASSERT_GT(heard.size(), 20000u);
    EXPECT_NEAR(dB(amplitudeAt(heard, 1000)), -20, 0.5);
    // 440 Hz is Radio's tone. An amplitude below 0.001, about -60 dB, counts as absent.
    EXPECT_LT(amplitudeAt(heard, 440), 0.001) << "another application's sound leaked in";
    const auto stats = source->statistics();
    EXPECT_EQ(stats.tappedProcesses, 2) << "the player and its renderer (bundle id prefix)";
    EXPECT_GT(stats.callbacks, 0u);
    EXPECT_NE(stats.sourceFormat, "-");

    // A running application tap owns exactly one aggregate device, and the stop must remove it.
    const auto uid = server->aggregateDeviceList();
    ASSERT_EQ(uid.size(), 1u);
    QCoro::waitFor(source->stop());
    EXPECT_TRUE(server->aggregateDeviceList().empty());
    EXPECT_EQ(source->statistics().tappedProcesses, 2) << "the last values stay after a stop";
}

TEST_F(ProcessTapSourceTest, SystemTapHearsEveryPlayingApplicationButItsOwnProcess) {
    const int32_t own = ::getpid();
    // A return of zero from addProcess means the process was not added. The 3000 Hz tone at -6 dB
    // is loud, so any leak of it would be easy to hear.
    ASSERT_NE(server->addProcess({own, "qorvix.tandrel.app", false}), 0u);
    ASSERT_TRUE(server->setApplicationSignal(own, InputSignal::sine(3000, -6)));
    auto source = make(CaptureTarget::systemAudio());
    QCoro::waitFor(source->start());
    EXPECT_EQ(source->producerName(), "System Audio");

    const auto heard = listen(*source, 0.5);
    EXPECT_NEAR(dB(amplitudeAt(heard, 1000)), -20, 0.5);
    EXPECT_NEAR(dB(amplitudeAt(heard, 440)), -12, 0.5);
    EXPECT_LT(amplitudeAt(heard, 3000), 0.001) << "the program heard itself";
    // A system tap is not matched against applications, so it reports no process count.
    EXPECT_EQ(source->statistics().tappedProcesses, std::nullopt);
}

TEST_F(ProcessTapSourceTest, ProcessesThatAppearLaterJoinTheTapAndAFailedUpdateIsRetried) {
    auto source = make(CaptureTarget::application("org.example.late", "Late"));
    QCoro::waitFor(source->start());
    // The target matches no process, yet the start still succeeds with an empty tap.
    EXPECT_EQ(source->statistics().tappedProcesses, 0) << "an application not yet known still starts";

    // The tap refuses the first update; the description must not pretend it took.
    const AudioObjectID tap = server->tapList().at(0);
    // Only setting the tap's description is refused. The update triggered by the late application
    // therefore fails, and the count has to stay at 0 instead of claiming the new process.
    server->refuseProperty(tap, kAudioTapPropertyDescription, kAudioHardwareUnspecifiedError,
                           AudioServer::set);
    ApplicationSpec late;
    late.bundleID = "org.example.late";
    late.name = "Late";
    late.signal = InputSignal::sine(2000, -20);
    server->addApplication(late);
    // The sleep gives the source time to react to the change in the process list before the count
    // is checked.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(source->statistics().tappedProcesses, 0);

    server->clearRefusals();
    ApplicationSpec other;
    other.bundleID = "org.example.unrelated";
    server->addApplication(other); // any change of the process list
    // Once refusals are cleared, an unrelated change to the process list makes the source try
    // again. That retry must also pick up the application whose earlier update failed, giving 1.
    ASSERT_TRUE(waitFor([&] { return source->statistics().tappedProcesses == 1; }));
    EXPECT_NEAR(dB(amplitudeAt(listen(*source, 0.3), 2000)), -20, 0.5);
}

// A helper the player launches while the start reads the process list: the first responsibility lookup
// of the scan launches it, after the list was read and before the start watches the list.
std::atomic<bool> helperLaunched{false};

// This is installed as the responsibility lookup. The exchange makes only the first call add the
// helper, whose bundle id extends Player's; every call then answers like the normal lookup.
int launchHelperDuringScan(int pid) {
    if (!helperLaunched.exchange(true)) {
        ApplicationSpec helper;
        helper.bundleID = "org.example.player.helper";
        helper.signal = InputSignal::sine(3000, -20);
        AudioServer::shared()->addApplication(helper);
    }
    return Workspace::sharedResponsiblePid(pid);
}

TEST_F(ProcessTapSourceTest, AProcessThatAppearsWhileTheStartReadsTheListIsTapped) {
    // The flag is global and outlives a single test, so it is reset before the lookup is
    // installed.
    helperLaunched = false;
    SystemInfo::setResponsibilityFunction(&launchHelperDuringScan);
    auto source = make(CaptureTarget::application("org.example.player", "Player"));
    QCoro::waitFor(source->start());
    ASSERT_EQ(Workspace::shared().runningApplications("org.example.player.helper").size(), 1u);
    // Player, Renderer and the helper make three processes.
    EXPECT_EQ(source->statistics().tappedProcesses, 3) << "the helper was not tapped";
    EXPECT_NEAR(dB(amplitudeAt(listen(*source, 0.3), 3000)), -20, 0.5);
}

TEST_F(ProcessTapSourceTest, ProcessesAreMatchedByResponsibilityAndByExecutablePathWhereTheSystemOffersThem) {
    ApplicationSpec helper;
    helper.bundleID = "com.vendor.helper";
    // This makes Radio (7202) responsible for the helper, so a Radio tap should take it in even
    // though its bundle id matches nothing.
    helper.responsiblePid = 7202;
    helper.signal = InputSignal::sine(5000, -20);
    server->addApplication(helper);
    ApplicationSpec plugin;
    plugin.bundleID = "com.vendor.plugin";
    // The executable path lies under Player's bundle path /opt/Player, so a Player tap should take
    // in the plugin by path.
    plugin.executablePath = "/opt/Player/Contents/plugin";
    plugin.signal = InputSignal::sine(6000, -20);
    server->addApplication(plugin);

    auto radio = make(CaptureTarget::application("org.example.radio", "Radio"));
    auto player = make(CaptureTarget::application("org.example.player", "Player"));
    QCoro::waitFor(radio->start());
    QCoro::waitFor(player->start());
    // Radio plus its helper gives 2; Player, Renderer and the plugin give 3.
    EXPECT_EQ(radio->statistics().tappedProcesses, 2);
    EXPECT_EQ(player->statistics().tappedProcesses, 3);
    QCoro::waitFor(radio->stop());
    QCoro::waitFor(player->stop());

    // Passing nullptr removes both lookups, so only bundle-id matching is left. Radio drops to 1,
    // and Player keeps Player and Renderer for 2.
    SystemInfo::setResponsibilityFunction(nullptr);
    ProcessPath::setFunction(nullptr);
    QCoro::waitFor(radio->start());
    QCoro::waitFor(player->start());
    EXPECT_EQ(radio->statistics().tappedProcesses, 1);
    EXPECT_EQ(player->statistics().tappedProcesses, 2);
}

TEST_F(ProcessTapSourceTest, FailedStartLeavesNothingBehindAndSaysWhatFailed) {
    server->failAggregateCreation(kAudioHardwareUnspecifiedError);
    auto source = make(CaptureTarget::application("org.example.player", "Player"));
    auto error = QCoro::waitFor(CaptureTestSupport::startCatching<CoreAudioError>(source));
    ASSERT_TRUE(error) << "the start succeeded";
    EXPECT_EQ(error->operation(), "AudioHardwareCreateAggregateDevice");
    EXPECT_EQ(error->status(), kAudioHardwareUnspecifiedError);
    // The tap exists by the time the aggregate device creation fails, and the failed start must
    // destroy it.
    EXPECT_TRUE(server->tapList().empty()) << "the tap of a failed start survived";
    // kAudioHardwareNoError switches the injected failure off, so the same source can start
    // normally afterwards.
    server->failAggregateCreation(kAudioHardwareNoError);
    QCoro::waitFor(source->start());
    EXPECT_NEAR(dB(amplitudeAt(listen(*source, 0.3), 1000)), -20, 0.5);
}

// Asked back to back while the server is busy: the last request decides, in either order, and nothing
// of a start outlives a stop asked after it.
TEST_F(ProcessTapSourceTest, TheLastOfAStartAndAStopAskedBackToBackDecides) {
    auto source = make(CaptureTarget::application("org.example.player", "Player"));
    // While the returned promise is unset, server calls wait in the queue. Both requests below are
    // therefore made before either one has touched the server.
    auto release = CaptureTestSupport::holdCallQueue();
    auto starting = source->start();
    auto stopping = source->stop();
    release->set_value();
    QCoro::waitFor(starting);
    QCoro::waitFor(stopping);
    // The stop was asked last, so nothing of the start may remain.
    EXPECT_TRUE(server->tapList().empty()) << "the tap outlived the stop asked after its start";
    EXPECT_TRUE(server->aggregateDeviceList().empty());
    EXPECT_EQ(AudioServer::runningIOCount(), 0u);

    release = CaptureTestSupport::holdCallQueue();
    // This time the start comes last, so it decides: one tap and one aggregate device survive, and
    // sound flows.
    stopping = source->stop();
    starting = source->start();
    release->set_value();
    QCoro::waitFor(stopping);
    QCoro::waitFor(starting);
    EXPECT_EQ(server->tapList().size(), 1u) << "the stop asked first undid the start";
    EXPECT_EQ(server->aggregateDeviceList().size(), 1u);
    EXPECT_NEAR(dB(amplitudeAt(listen(*source, 0.3), 1000)), -20, 0.5);
}

TEST_F(ProcessTapSourceTest, ReleasingARunningSourceTearsItDown) {
    // This source is not registered with the fixture, so dropping this pointer is the only way it
    // can be cleaned up.
    auto source = std::make_shared<ProcessTapSource>(CaptureTarget::systemAudio());
    QCoro::waitFor(source->start());
    ASSERT_EQ(server->tapList().size(), 1u);
    source.reset();
    EXPECT_TRUE(server->tapList().empty());
    EXPECT_TRUE(server->aggregateDeviceList().empty());
}

// A second start replaces the running capture: the first tap, aggregate device and callback go, so the
// server keeps one of each and releasing the source leaves no callback writing into its freed fan-out.
TEST_F(ProcessTapSourceTest, ASecondStartReplacesTheRunningCapture) {
    // This source is held only here, so the reset further down is its last release.
    auto source =
        std::make_shared<ProcessTapSource>(CaptureTarget::application("org.example.player", "Player"));
    QCoro::waitFor(source->start());
    const auto firstTaps = server->tapList();
    const auto firstAggregates = server->aggregateDeviceList();
    ASSERT_EQ(firstTaps.size(), 1u);
    ASSERT_EQ(firstAggregates.size(), 1u);

    QCoro::waitFor(source->start());
    ASSERT_EQ(server->tapList().size(), 1u) << "the first tap was left in the server";
    ASSERT_EQ(server->aggregateDeviceList().size(), 1u) << "the first aggregate device was left running";
    // The replacement has new object ids, not the first capture's reused.
    EXPECT_NE(server->tapList(), firstTaps);
    EXPECT_NE(server->aggregateDeviceList(), firstAggregates);
    const auto before = source->statistics().callbacks;
    // The callback count keeps rising after the second start, which shows that the new capture
    // delivers sound.
    ASSERT_TRUE(waitFor([&] { return source->statistics().callbacks > before + 2; }));

    source.reset();
    EXPECT_TRUE(server->tapList().empty());
    EXPECT_TRUE(server->aggregateDeviceList().empty());
    // IO threads can end after the call that stopped them returns, so the count is polled.
    EXPECT_TRUE(waitFor([] { return AudioServer::runningIOCount() == 0; }));
}

} // namespace
