// Audio through the whole engine on the emulated server's IO threads: a multichannel input at
// 44.1 kHz feeds routes into a stereo output at 48 kHz whose clock runs 50 ppm fast.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <iostream>
#include <numbers>
#include <thread>

#include <unistd.h>

#include <QCoreApplication>
#include <qcoro/qcorotask.h>

#include "Platform/AudioServer/AudioServer.h"
#include "Platform/Dispatch/DeferredWork.h"
#include "Support/ToneLevel.h"
#include "TandrelApp/Engine/AudioDeviceCatalog.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/InputDeviceSource.h"
#include "TandrelApp/Engine/OutputDestination.h"
#include "TandrelApp/Engine/RoutingEngine.h"

namespace {

using namespace std::chrono_literals;

constexpr double kOutputRate = 48000;
constexpr double kRecordSeconds = 2; // the longest stretch of the speakers' output a test reads

// Under a sanitizer the IO threads run many times slower and miss deadlines: the tests still drive
// every path (for the sanitizer to check), but judge the audio only in a normal build.
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr bool kJudgeAudio = false;
#else
constexpr bool kJudgeAudio = true;
#endif
constexpr double kDriftPpm = 50;

// How far a tone's pitch may move in the output: the drift control changes the resampling ratio by up to
// 0.5 %, and on a busy machine it does so for seconds on end (after a hold-up has raised a route's target,
// it refills the ring at that rate). A wrong ratio is off by percent. The crossing count over the
// measured window adds a few hundredths of a hertz.
double pitchTolerance(double frequency) {
    return frequency * 0.005 + 0.05;
}

// Channel 0 plays 1 kHz at -12 dBFS; channel 3 (the second stream's second channel) 440 Hz at -6 dBFS.
const char* kProfile = R"({"devices": [
  {"uid": "interface", "name": "Interface", "sampleRate": 44100, "sampleRates": [44100], "bufferFrameSize": 256,
   "inputStreams": [2, 6],
   "inputSignal": {"sine": [{"frequency": 1000, "level": -12}, {"frequency": 100, "amplitude": 0},
                            {"frequency": 100, "amplitude": 0}, {"frequency": 440, "level": -6}]}},
  {"uid": "speakers", "name": "Speakers", "sampleRate": 48000, "sampleRates": [48000], "bufferFrameSize": 512,
   "outputStreams": [2], "clockDriftPpm": 50}
]})";

struct Tone {
    double frequency;
    double amplitude;
};

// Frequency from rising zero crossings and amplitude from a least-squares fit at that frequency.
Tone measure(const std::vector<float>& interleaved, uint32_t channels, uint32_t channel) {
    std::vector<double> x;
    for (size_t i = channel; i < interleaved.size(); i += channels) {
        x.push_back(interleaved[i]);
    }
    const double frequency = ToneLevel::crossingFrequency(x, kOutputRate);
    if (frequency == 0) {
        return {0, 0};
    }
    // Amplitude per 50 ms window, where the slow phase wander of the drift control does not matter.
    std::vector<double> amplitudes;
    constexpr size_t kWindow = 2400;
    for (size_t start = 0; start + kWindow <= x.size(); start += kWindow) {
        amplitudes.push_back(ToneLevel::fitSine(x, start, kWindow, frequency, kOutputRate).amplitude());
    }
    std::sort(amplitudes.begin(), amplitudes.end());
    return {frequency, amplitudes.empty() ? 0 : amplitudes[amplitudes.size() / 2]};
}

double dB(double amplitude) {
    return 20 * std::log10(amplitude);
}

class EngineIntegration : public ::testing::Test {
protected:
    void SetUp() override {
        home = std::filesystem::temp_directory_path() / ("tandrel-engine-test-" + std::to_string(::getpid()));
        server = AudioServer::start({.profile = nlohmann::json::parse(kProfile), .home = home});
        const auto input = AudioDeviceCatalog::device("interface");
        const auto output = AudioDeviceCatalog::device("speakers");
        ASSERT_TRUE(input && output);
        ASSERT_EQ(input->inputChannels, 8u);
        source = std::make_shared<InputDeviceSource>(*input);
        QCoro::waitFor(source->start(256));
        ASSERT_TRUE(server->recordOutput("speakers", static_cast<uint32_t>(kRecordSeconds * kOutputRate)));
        destination = std::make_shared<OutputDestination>(*output);
        CoreAudioCall::sync([&] { destination->start(512); });
    }

    void TearDown() override {
        engine.reset();
        destination.reset();
        if (source) {
            QCoro::waitFor(source->stop());
        }
        source.reset();
        CoreAudioCall::sync([] {}); // the destination's stop was handed to the call queue
        EXPECT_EQ(AudioServer::runningIOCount(), 0u) << "teardown left an IO thread running";
        server.reset();
        AudioServer::stop();
        DeferredWork::runPendingNow();
        std::filesystem::remove_all(home);
    }

    // A busy machine can hold the IO threads up for about a tenth of a second. The routes keep that much
    // more in their rings than a quiet machine needs, so that such a hold-up costs them no underrun: what
    // these tests judge (levels, the ratio, the pitch) does not depend on the latency.
    std::shared_ptr<RoutingEngine::Route> connect(const ChannelMapping& mapping, float gain) {
        auto route = engine->connect(source, destination, mapping, gain);
        route->setSafetyMilliseconds(150);
        return route;
    }

    std::vector<float> lastOutput(double seconds) {
        auto recorded = server->recordedOutput("speakers", static_cast<uint32_t>(seconds * kOutputRate));
        EXPECT_TRUE(recorded.has_value());
        return recorded ? recorded->samples : std::vector<float>{};
    }

    std::filesystem::path home;
    std::shared_ptr<AudioServer> server;
    std::shared_ptr<InputDeviceSource> source;
    std::shared_ptr<OutputDestination> destination;
    std::unique_ptr<RoutingEngine> engine = std::make_unique<RoutingEngine>();
};

TEST_F(EngineIntegration, ToneArrivesAtItsLevelAndTheRatioFollowsTheDrift) {
    auto route = connect(ChannelMapping{{{0, 0, 1.0f}, {0, 1, 1.0f}}}, 1.0f);
    // The drift control is slow by design (a time constant of about two seconds) and the emulated IO
    // threads wake with real scheduling noise. That noise also raises the route's fill target now and
    // then, and a machine that holds the IO up past a whole cycle makes the devices skip cycles: the
    // input's audio of those cycles is lost and the output takes none, which leaves the fill short by
    // about a buffer each time. The control then refills at no more than its limit (0.5 %, 220 frames a
    // second here), so after many hold-ups it is saturated for seconds on end. The correction is judged
    // over three seconds once for five the target has stood still, no device has skipped a cycle and the
    // control has not been at its limit, at least nine seconds in (and at most forty: a machine that
    // keeps holding the IO up leaves it unjudged). Its exact settling point is pinned with exact clocks
    // in the core's tests.
    const auto skipped = [&] {
        return *server->skippedCycles("interface") + *server->skippedCycles("speakers");
    };
    const auto begin = std::chrono::steady_clock::now();
    auto steadySince = begin;
    uint32_t target = TDRouteGetStats(route->raw()).target;
    const uint64_t skippedBefore = skipped();
    uint64_t skips = skippedBefore;
    double correction = 0;
    int samples = 0;
    while (std::chrono::steady_clock::now() - begin < 40s) {
        const TDRouteStats stats = TDRouteGetStats(route->raw());
        const auto now = std::chrono::steady_clock::now();
        const double ratioChange = stats.ratio / stats.nominalRatio - 1;
        if (stats.target > target + 16 || stats.target + 16 < target || skipped() != skips ||
            std::abs(ratioChange) >= 0.0049) {
            target = stats.target;
            skips = skipped();
            steadySince = now;
            correction = 0;
            samples = 0;
        }
        if (now - begin >= 9s && now - steadySince >= 5s) {
            correction += ratioChange;
            if (++samples == 300) {
                break;
            }
        }
        std::this_thread::sleep_for(10ms);
    }
    correction /= std::max(samples, 1);
    if (!kJudgeAudio) {
        GTEST_SKIP() << "audio is judged only without a sanitizer";
    }
    const TDRouteStats stats = TDRouteGetStats(route->raw());
    EXPECT_TRUE(stats.primed);
    EXPECT_NEAR(stats.nominalRatio, 44100.0 / 48000.0, 1e-12);
    // The output asks for frames 50 ppm too fast, so the route reads its source slower than nominal;
    // well inside the ±5000 ppm the control may use.
    if (samples == 300) {
        EXPECT_NEAR(correction * 1e6, -kDriftPpm, 400) << "mean correction in ppm";
        EXPECT_EQ(stats.underruns, 0u);
    } else {
        // Only hold-ups of the machine may keep the control from settling. Hold-ups that many, each
        // leaving the fill short, may also have run the ring dry once: that is the machine's doing too.
        EXPECT_GT(skipped(), skippedBefore) << "the drift control never settled";
        std::cout << "The machine held the IO up too often for the correction to settle: "
                  << skipped() - skippedBefore << " cycles skipped, " << stats.underruns
                  << " underruns; neither is judged.\n";
    }

    const auto out = lastOutput(2.0);
    for (uint32_t channel : {0u, 1u}) {
        const Tone tone = measure(out, 2, channel);
        EXPECT_NEAR(dB(tone.amplitude), -12.0, 0.5) << "channel " << channel;
        EXPECT_NEAR(tone.frequency, 1000.0, pitchTolerance(1000)) << "channel " << channel;
    }
}

TEST_F(EngineIntegration, RoutesChangeWhileAudioRuns) {
    auto first = connect(ChannelMapping{{{0, 0, 1.0f}}}, 1.0f);
    std::this_thread::sleep_for(1500ms);
    // A second route from the second input stream: its channels are all there, not copies.
    auto second = connect(ChannelMapping{{{3, 1, 1.0f}}}, 0.5f);
    std::this_thread::sleep_for(1500ms);
    auto both = lastOutput(0.5);
    if (kJudgeAudio) {
        EXPECT_NEAR(dB(measure(both, 2, 0).amplitude), -12.0, 0.5);
        const Tone second440 = measure(both, 2, 1);
        EXPECT_NEAR(second440.frequency, 440.0, pitchTolerance(440));
        EXPECT_NEAR(dB(second440.amplitude), -6.0 + dB(0.5), 0.5);
    }

    for (int i = 0; i < 20; ++i) {
        first->gain = i % 2 ? 0.25f : 1.0f;
        TDRouteSetGain(first->raw(), first->gain);
        first->isMuted = i % 3 == 0;
        TDRouteSetMuted(first->raw(), first->isMuted);
        TDRouteSetSourceChannelGain(second->raw(), 3, i % 2 ? 1.0f : 2.0f);
        TDDestinationSetChannelGain(destination->raw(), 1, i % 2 ? 1.0f : 0.5f);
        std::this_thread::sleep_for(20ms);
    }
    TDRouteSetSourceChannelGain(second->raw(), 3, 1.0f);
    TDDestinationSetChannelGain(destination->raw(), 1, 1.0f);
    const uint64_t firstUnderruns =
        TDRouteGetStats(first->raw()).underruns; // freed a second after disconnect
    engine->disconnect(first);
    std::this_thread::sleep_for(1000ms);
    EXPECT_EQ(engine->routes(destination.get()), std::vector{second});
    if (!kJudgeAudio) {
        return;
    }
    EXPECT_EQ(firstUnderruns, 0u);
    EXPECT_EQ(TDRouteGetStats(second->raw()).underruns, 0u);
    const auto after = lastOutput(0.5);
    EXPECT_LT(measure(after, 2, 0).amplitude, 1e-3) << "the disconnected route is gone from the mix";
    EXPECT_NEAR(dB(measure(after, 2, 1).amplitude), -6.0 + dB(0.5), 0.5);
}

} // namespace
