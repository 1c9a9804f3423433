// Screen-capture audio sources against the emulated server's simulated applications: what reaches the
// fan-out, the errors of a start that cannot be made, and how a capture ends, by the owner, by the
// system or by releasing the source.
#include <gtest/gtest.h>

#include "CaptureTestSupport.h"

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
#include "Platform/ScreenCapture/SCShareableContent.h"
#include "Platform/System/ScreenCapturePermission.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Engine/AudioFormatSummary.h"
#include "TandrelApp/Engine/SCKAudioSource.h"

namespace {

using namespace std::chrono_literals;
using CaptureTestSupport::amplitudeAt;
using CaptureTestSupport::waitFor;

// Renderer's bundle id extends Player's and it plays 2000 Hz at -26 dB. Helper plays 3000 Hz at
// -20 dB and is the application the system-capture test declares as this program's own.
constexpr const char* kProfile = R"({
  "devices": [ { "uid": "out", "name": "Speakers", "outputStreams": [2] } ],
  "applications": [
    { "pid": 7401, "bundleID": "org.example.player", "name": "Player", "signal": {"sine": 1000, "level": -20} },
    { "pid": 7402, "bundleID": "org.example.radio", "name": "Radio", "signal": {"sine": 440, "level": -12} },
    { "pid": 7403, "bundleID": "org.example.player.renderer", "name": "Renderer",
      "activationPolicy": "prohibited", "signal": {"sine": 2000, "level": -26} },
    { "pid": 7404, "bundleID": "qorvix.tandrel.test-helper", "name": "Helper", "signal": {"sine": 3000, "level": -20} }
  ]
})";

// This reverses the decibel conversion: -20 gives 0.1, -12 gives about 0.251 and -26 gives about
// 0.050. The tests compare these with measured amplitudes within 0.003.
double amplitudeOf(double dBFS) {
    return std::pow(10.0, dBFS / 20);
}

// A start that succeeds, or fails without a CaptureError, gives an empty result. That case is
// thrown as an exception, so a test that expected this failure does not read an empty optional.
CaptureError startFailure(const std::shared_ptr<SCKAudioSource>& source) {
    auto error = QCoro::waitFor(CaptureTestSupport::startCatching<CaptureError>(source));
    if (!error) {
        throw std::runtime_error("the start did not fail with a capture error");
    }
    return *error;
}

class SCKAudioSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        home =
            std::filesystem::temp_directory_path() / ("tandrel-scksource-test-" + std::to_string(::getpid()));
        server = AudioServer::start({.profile = nlohmann::json::parse(kProfile), .home = home});
    }
    // The permission, the display list and the own bundle identifier are global switches that
    // tests change. They are put back here, so the next test starts from the defaults.
    void TearDown() override {
        sources.stopAll();
        ScreenCapturePermission::setGranted(true);
        SCShareableContent::setDisplays(SCShareableContent::defaultDisplays());
        Workspace::setOwnBundleIdentifier(std::nullopt);
        server.reset();
        AudioServer::stop();
        std::filesystem::remove_all(home);
    }

    std::shared_ptr<SCKAudioSource> make(CaptureTarget target) {
        // Every source made here asks for 48000 Hz, the rate the tests check in the stream
        // configuration.
        return sources.add(std::make_shared<SCKAudioSource>(std::move(target), 48000));
    }

    std::vector<float> listen(SCKAudioSource& source, double seconds) {
        return sources.listen(source, seconds);
    }

    std::filesystem::path home;
    std::shared_ptr<AudioServer> server;
    CaptureTestSupport::CaptureSources<SCKAudioSource> sources;
};

TEST_F(SCKAudioSourceTest, ApplicationCaptureDeliversItsTonesAtThePlayedLevelAndNothingElse) {
    auto source = make(CaptureTarget::application("org.example.player", "Player"));
    EXPECT_EQ(source->statistics().sourceFormat, "-");
    EXPECT_EQ(source->statistics().callbacks, 0u);
    QCoro::waitFor(source->start());
    ASSERT_NE(source->stream(), nullptr);
    const auto& configuration = source->stream()->configuration();
    EXPECT_EQ(configuration.sampleRate, 48000);
    // Audio from the current process is excluded at the stream level. The system test relies on
    // this when it adds a signal under this process's own pid.
    EXPECT_TRUE(configuration.excludesCurrentProcessAudio);
    EXPECT_EQ(configuration.width, 2u);

    const auto left = listen(*source, 0.5);
    // Exactly 24000 samples, which is 0.5 seconds at 48000 Hz.
    ASSERT_EQ(left.size(), 24000u);
    EXPECT_NEAR(amplitudeAt(left, 1000), amplitudeOf(-20), 0.003);
    // Its helper, whose bundle identifier extends the application's, is captured with it.
    EXPECT_NEAR(amplitudeAt(left, 2000), amplitudeOf(-26), 0.003);
    // Radio's 440 Hz tone and Helper's 3000 Hz tone must stay below 0.002.
    EXPECT_LT(amplitudeAt(left, 440), 0.002);
    EXPECT_LT(amplitudeAt(left, 3000), 0.002);

    const auto stats = source->statistics();
    EXPECT_GT(stats.callbacks, 0u);
    // 480 frames per callback is 10 ms at 48 kHz.
    EXPECT_EQ(stats.lastCallbackFrames, 480u);
    EXPECT_NE(stats.sourceFormat, "-");
    // Screen-capture sources do not count processes, so the field stays empty.
    EXPECT_EQ(stats.tappedProcesses, std::nullopt);
}

TEST_F(SCKAudioSourceTest, WholeSystemCaptureLeavesOutThisProgramsApplicationsAndOwnProcess) {
    // Declaring Helper's bundle id as this program's own should drop Helper from the whole-system
    // capture. The added application takes this process's pid, so its 700 Hz tone stands for this
    // process's own sound.
    Workspace::setOwnBundleIdentifier("qorvix.tandrel.test-helper");
    ApplicationSpec self;
    self.pid = Workspace::ownPid();
    self.bundleID = "org.example.self";
    self.name = "Self";
    self.signal = InputSignal::sine(700, -20);
    server->addApplication(self);

    auto source = make(CaptureTarget::systemAudio());
    EXPECT_EQ(source->producerName(), "System Audio");
    QCoro::waitFor(source->start());
    const auto left = listen(*source, 0.5);
    EXPECT_NEAR(amplitudeAt(left, 1000), amplitudeOf(-20), 0.003);
    EXPECT_NEAR(amplitudeAt(left, 440), amplitudeOf(-12), 0.003);
    EXPECT_LT(amplitudeAt(left, 3000), 0.002) << "this program's helper application was captured";
    EXPECT_LT(amplitudeAt(left, 700), 0.002) << "this process was captured";
    server->removeApplication(self.pid);
}

TEST_F(SCKAudioSourceTest, StartsThatCannotBeMadeFailWithTheirTextsAndLeaveTheSourceStopped) {
    auto source = make(CaptureTarget::application("org.example.absent", "Absent App"));
    const auto absent = startFailure(source);
    EXPECT_EQ(absent.kind(), CaptureError::Kind::applicationNotFound);
    EXPECT_EQ(absent.localizedDescription(),
              "アプリが見つかりません: org.example.absent（起動していますか？）");

    // The same source still names an absent application, yet it now fails with noDisplay. So the
    // display check comes before the application lookup.
    SCShareableContent::setDisplays({});
    const auto noDisplay = startFailure(source);
    EXPECT_EQ(noDisplay.kind(), CaptureError::Kind::noDisplay);
    EXPECT_EQ(noDisplay.localizedDescription(), "キャプチャ可能なディスプレイがありません");

    // The display list is still empty, yet the new system source fails with permissionDenied. So
    // permission is checked before the displays.
    ScreenCapturePermission::setGranted(false);
    auto system = make(CaptureTarget::systemAudio());
    const auto denied = startFailure(system);
    EXPECT_EQ(denied.kind(), CaptureError::Kind::permissionDenied);
    EXPECT_EQ(denied.localizedDescription(),
              "画面と音声の収録が許可されていません（システム設定 > プライバシーとセキュリティ）");

    // None of the failed starts leaves a stream behind, and the system source never delivered
    // anything.
    EXPECT_EQ(source->stream(), nullptr);
    EXPECT_EQ(system->stream(), nullptr);
    EXPECT_EQ(system->statistics().callbacks, 0u);
}

TEST_F(SCKAudioSourceTest, SystemStopCallsOnStopOnceWithItsErrorAndLaterStopsDoNothing) {
    auto source = make(CaptureTarget::application("org.example.radio", "Radio"));
    std::atomic<int> calls{0};
    std::string message;
    // The callback takes the message out of the error and counts its calls, so the test can see
    // both which error arrived and how often.
    source->setOnStop([&](std::exception_ptr error) {
        try {
            std::rethrow_exception(error);
        } catch (const std::exception& e) {
            message = e.what();
        }
        calls.fetch_add(1);
    });
    QCoro::waitFor(source->start());
    auto stream = source->stream();
    ASSERT_NE(stream, nullptr);

    stream->stopBySystem(std::make_exception_ptr(std::runtime_error("display disconnected")));
    // A second report from the system must not lead to a second onStop.
    stream->stopBySystem(std::make_exception_ptr(std::runtime_error("again")));
    ASSERT_TRUE(waitFor([&] { return calls.load() > 0; }));
    // A stop from the system also drops the source's stream.
    EXPECT_EQ(source->stream(), nullptr);
    QCoro::waitFor(source->stop());
    QCoro::waitFor(source->stop());
    // The short sleep gives any late or duplicate onStop a chance to arrive before the count is
    // checked.
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(calls.load(), 1);
    EXPECT_EQ(message, "display disconnected");
}

TEST_F(SCKAudioSourceTest, OwnerStopEndsTheStreamWithoutOnStopAndReleaseStopsARunningOne) {
    auto source = make(CaptureTarget::application("org.example.radio", "Radio"));
    std::atomic<int> calls{0};
    source->setOnStop([&](std::exception_ptr) { calls.fetch_add(1); });
    QCoro::waitFor(source->start());
    auto stream = source->stream();
    QCoro::waitFor(source->stop());
    EXPECT_FALSE(stream->isCapturing());
    // The system's word comes too late: the owner has stopped the stream already.
    stream->stopBySystem(nullptr);
    std::this_thread::sleep_for(20ms);
    // Processing events runs anything queued to the event loop, so an onStop sent late would have
    // run before the check.
    QCoreApplication::processEvents();
    EXPECT_EQ(calls.load(), 0);

    // Not registered with the fixture, so its reset below is the last owner going unless a
    // delivery still holds it.
    auto released =
        std::make_shared<SCKAudioSource>(CaptureTarget::application("org.example.radio", "Radio"), 48000);
    QCoro::waitFor(released->start());
    stream = released->stream();
    // Waiting for a few deliveries makes sure the release happens while the capture is running.
    ASSERT_TRUE(waitFor([&] { return released->statistics().callbacks > 2; }));
    // A delivery under way holds the source until it returns, so the last release may be that one's.
    released.reset();
    // The stream may be stopped from inside a delivery that ends later, so the check polls.
    EXPECT_TRUE(waitFor([&] { return !stream->isCapturing(); })) << "the released source's stream runs on";
}

TEST_F(SCKAudioSourceTest, AStopWhileTheStartWaitsForTheContentWins) {
    auto source = make(CaptureTarget::application("org.example.radio", "Radio"));
    // While completions are held, the start stays stuck waiting for the shareable content, and the
    // stop is asked during that wait.
    SCShareableContent::holdCompletions(true);
    auto starting = source->start();
    QCoro::waitFor(source->stop());
    SCShareableContent::holdCompletions(false);
    QCoro::waitFor(starting);
    // Once released, the start finishes but must not install a stream.
    EXPECT_EQ(source->stream(), nullptr) << "the start's stream outlived the stop";
}

} // namespace

namespace {

TEST(SCKAudioSourceBuffers, OnlyUsableAudioBuffersReachTheFanoutAndTheFirstSetsTheFormatText) {
    auto source = std::make_shared<SCKAudioSource>(CaptureTarget::systemAudio(), 48000);
    // No capture is started. The stream exists only to be passed to the source's output callback,
    // which the test calls directly.
    auto stream = SCStream::create(SCContentFilter::excluding(SCDisplay{1, 2, 2}, {}), {}, source);
    const auto planar = *SampleBuffer::audio(48000, 2, 480)->audioFormat();

    // A buffer of screen output type is ignored even though it carries valid audio.
    source->stream(*stream, *SampleBuffer::audio(48000, 2, 480), SCStreamOutputType::screen);
    // Each of these malformed buffers differs in one argument from the kind accepted later. None
    // may count as a callback or set the format text.
    source->stream(*stream, *SampleBuffer::malformed(false, planar, true), SCStreamOutputType::audio);
    source->stream(*stream, *SampleBuffer::malformed(true, std::nullopt, true), SCStreamOutputType::audio);
    source->stream(*stream, *SampleBuffer::malformed(true, planar, false), SCStreamOutputType::audio);
    EXPECT_EQ(source->statistics().callbacks, 0u);
    EXPECT_EQ(source->statistics().sourceFormat, "-");

    source->stream(*stream, *SampleBuffer::audio(48000, 2, 480), SCStreamOutputType::audio);
    const std::string first = source->statistics().sourceFormat;
    EXPECT_NE(first, "-");
    source->stream(*stream, *SampleBuffer::audio(44100, 2, 441), SCStreamOutputType::audio);
    EXPECT_EQ(source->statistics().callbacks, 2u);
    // 480 frames plus 441 frames gives 921.
    EXPECT_EQ(source->statistics().framesReceived, 921u);
    // The second buffer's 44100 Hz rate does not replace the text set by the first one.
    EXPECT_EQ(source->statistics().sourceFormat, first);
}

// A stream whose buffers the fan-out refuses (16-bit integers) still shows what it delivers, so the user
// sees why nothing arrives; once a buffer is written, the text describes that one and stays.
TEST(SCKAudioSourceBuffers, TheFormatTextShowsRefusedBuffersUntilTheFirstWrittenOne) {
    auto source = std::make_shared<SCKAudioSource>(CaptureTarget::systemAudio(), 48000);
    auto stream = SCStream::create(SCContentFilter::excluding(SCDisplay{1, 2, 2}, {}), {}, source);
    AudioStreamBasicDescription integers = *SampleBuffer::audio(44100, 2, 441)->audioFormat();
    // Packed 16-bit signed integers, which the fan-out refuses.
    integers.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    integers.mBitsPerChannel = 16;
    AudioStreamBasicDescription integers96k = integers;
    // This differs from the first format only in rate, which shows the text follows each refused
    // buffer.
    integers96k.mSampleRate = 96000;

    source->stream(*stream, *SampleBuffer::malformed(true, integers, true), SCStreamOutputType::audio);
    EXPECT_EQ(source->statistics().callbacks, 0u) << "the fan-out took a buffer of integers";
    EXPECT_EQ(source->statistics().sourceFormat, summary(integers));
    source->stream(*stream, *SampleBuffer::malformed(true, integers96k, true), SCStreamOutputType::audio);
    EXPECT_EQ(source->statistics().sourceFormat, summary(integers96k));

    const auto floats = SampleBuffer::audio(48000, 2, 480);
    // The first buffer that is written fixes the text to its own format.
    source->stream(*stream, *floats, SCStreamOutputType::audio);
    EXPECT_EQ(source->statistics().callbacks, 1u);
    EXPECT_EQ(source->statistics().sourceFormat, summary(*floats->audioFormat()));
    // After a written buffer, refused ones no longer change the text.
    source->stream(*stream, *SampleBuffer::malformed(true, integers, true), SCStreamOutputType::audio);
    EXPECT_EQ(source->statistics().sourceFormat, summary(*floats->audioFormat()));
}

} // namespace
