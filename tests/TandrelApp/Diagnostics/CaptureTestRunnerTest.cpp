// The capture self-test run in-process against the emulated server: what its report says about a
// simulated application playing a known tone through each backend, and how a start that fails, a
// recording that cannot be made and a capture the system ends show in the report and the exit status.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <numbers>
#include <thread>

#include <unistd.h>

#include <QTimer>
#include <qcoro/qcorotask.h>
#include <sndfile.h>

#include "Platform/AudioServer/AudioServer.h"
#include "Platform/System/SystemInfo.h"
#include "Support/WriteLimit.h"
#include "TandrelApp/Diagnostics/CaptureTestRunner.h"
#include "TandrelApp/Diagnostics/SelfTestReport.h"
#include "TandrelApp/Engine/AudioFanout.h"
#include "TandrelApp/Engine/SCKAudioSource.h"

namespace {

using SelfTestReport::Report;

constexpr const char* kProfile = R"({
  "devices": [ { "uid": "out", "name": "Speakers", "outputStreams": [2] } ],
  "applications": [
    { "pid": 8101, "bundleID": "org.example.toneplayer", "name": "Tone Player",
      "signal": {"sine": 1000, "level": -20} },
    { "pid": 8102, "bundleID": "org.example.notes", "name": "Notes", "signal": "silence" }
  ]
})";
// The profile's "level": -20 gives the amplitude 10^(-20/20) that the probe and lastPeak figures
// are compared with, to within 1%.
const double kToneAmplitude = std::pow(10.0, -20.0 / 20); // 0.1

// A source whose audio went wrong upstream: a 1 kHz tone with an infinite sample on the left and a NaN on
// the right in every block of 50 ms it delivers.
class NonFiniteSource : public AudioCaptureSource {
public:
    // The fanout is built with the same 2 that channelCount() returns and that deliver() writes.
    explicit NonFiniteSource(CaptureTarget target)
        : target_(std::move(target))
        , fanout_(2) {
        // The connection lives only as long as timer_, which this object owns, so deliver() never
        // runs on a destroyed source.
        QObject::connect(&timer_, &QTimer::timeout, [this] { deliver(); });
    }

    std::string producerName() const override { return "Non-finite"; }
    AudioFanout& fanout() const override { return fanout_; }
    uint32_t channelCount() const override { return 2; }
    double sampleRate() const override { return 48000; }
    CaptureTarget target() const override { return target_; }
    CaptureBackend backend() const override { return CaptureBackend::screenCaptureKit; }
    // The statistics stay empty, and setOnStop drops its handler, so this source never reports a
    // stop of its own.
    CaptureStatistics statistics() const override { return {}; }
    void setOnStop(StopHandler) override {}
    QCoro::Task<void> start() override {
        // Each tick delivers 50 ms of frames every 20 ms, which is more audio than wall time, so
        // even a short run consumes whole blocks.
        timer_.start(20);
        co_return;
    }
    QCoro::Task<void> stop() override {
        timer_.stop();
        co_return;
    }

private:
    void deliver() {
        // One block is 2400 interleaved stereo frames: 2400 frames at 48000 Hz is 50 ms.
        std::vector<float> block(2400 * 2);
        for (size_t i = 0; i < 2400; ++i) {
            block[i * 2] = block[i * 2 + 1] =
                float(0.1 * std::sin(2 * std::numbers::pi * 1000 * double(i) / 48000));
        }
        // Index 100 * 2 is the left sample of frame 100, and 200 * 2 + 1 is the right sample of
        // frame 200. The left channel therefore holds an infinity and the right a NaN, which the
        // report's lastPeak shows per channel.
        block[100 * 2] = std::numeric_limits<float>::infinity();
        block[200 * 2 + 1] = std::numeric_limits<float>::quiet_NaN();
        TDFanoutWriteInterleaved(fanout_.raw(), block.data(), 2, 2400, 0);
    }

    CaptureTarget target_;
    // The member is mutable because the const fanout() override hands out a non-const reference.
    mutable AudioFanout fanout_;
    QTimer timer_;
};

class CaptureTestRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The directory name carries the process id, so concurrent test processes do not share a
        // home.
        home = std::filesystem::temp_directory_path() /
               ("tandrel-capture-runner-test-" + std::to_string(::getpid()));
        // The emulated server runs the profile's devices and applications for the whole test and
        // is torn down in TearDown.
        server = AudioServer::start({.profile = nlohmann::json::parse(kProfile), .home = home});
        // The report is kept inside home, so TearDown's remove_all also deletes it along with any
        // recording.
        reportPath = home / "report.json";
    }
    void TearDown() override {
        // The fixture's reference to the server is dropped before AudioServer::stop(), and only
        // then is the directory removed.
        server.reset();
        AudioServer::stop();
        std::filesystem::remove_all(home);
    }

    // Runs the test with these options and the report path; returns the exit status and the report.
    std::pair<int, Report> run(std::vector<std::string> options, CaptureTestRunner::SourceMaker maker = {}) {
        // The arguments are laid out like argv: a program name, the mode, the test's options, and
        // finally --report with the fixture's path.
        std::vector<std::string> elements{"TandrelApp", "--capture-test"};
        elements.insert(elements.end(), options.begin(), options.end());
        elements.insert(elements.end(), {"--report", reportPath.string()});
        // waitFor blocks until the coroutine finishes, so the report file is complete when it is
        // read below.
        const int status = QCoro::waitFor(
            CaptureTestRunner::execute(SelfTestArguments(std::move(elements)), std::move(maker)));
        // The report is read back from the file the runner wrote, not taken from memory.
        std::ifstream file(reportPath);
        return {status, Report::parse(file)};
    }

    std::filesystem::path home;
    std::filesystem::path reportPath;
    std::shared_ptr<AudioServer> server;
};

TEST_F(CaptureTestRunnerTest, HearsTheTonePlayerThroughEitherBackend) {
    for (const char* backend : {"processTap", "screenCaptureKit"}) {
        SCOPED_TRACE(backend);
        // Only a 1000 Hz tone plays, so the 440 probe acts as the control that should read almost
        // nothing.
        const auto [status, report] = run({"--target", "org.example.toneplayer", "--seconds", "0.6",
                                           "--backend", backend, "--freqs", "440,1000"});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(report["ok"], true);
        EXPECT_EQ(report["backend"], backend);
        EXPECT_EQ(report["target"], "org.example.toneplayer");
        EXPECT_EQ(report["seconds"], 0.6);
        EXPECT_EQ(report["screenCapturePermission"], true);
        EXPECT_EQ(report["sampleRate"], 48000.0);
        EXPECT_GT(report["callbacks"].get<uint64_t>(), 0u);
        EXPECT_GT(report["framesReceived"].get<uint64_t>(), 0u);
        EXPECT_GT(report["framesPerCallback"].get<uint32_t>(), 0u);
        const auto consumed = report["framesConsumed"].get<uint64_t>();
        EXPECT_GT(consumed, 0u);
        // The test requires the consumed count to come in whole 2400-frame blocks; for example,
        // 0.6 s gives 28800 frames, which is 12 blocks.
        EXPECT_EQ(consumed % 2400, 0u);
        EXPECT_EQ(report["droppedFrames"], 0);
        // receivedSeconds may be up to 0.25 s away from the 0.6 s that was asked for.
        EXPECT_NEAR(report["receivedSeconds"].get<double>(), 0.6, 0.25);
        EXPECT_GE(report["elapsedSeconds"].get<double>(), 0.6);
        EXPECT_NEAR(report["probe"]["1000"].get<double>(), kToneAmplitude, kToneAmplitude * 0.01);
        // The 440 Hz probe must stay below 1/100 of the tone amplitude, that is below 0.001.
        EXPECT_LT(report["probe"]["440"].get<double>(), kToneAmplitude / 100);
        ASSERT_EQ(report["lastPeak"].size(), 2u);
        EXPECT_NEAR(report["lastPeak"][0].get<double>(), kToneAmplitude, kToneAmplitude * 0.01);
        EXPECT_FALSE(report.contains("error"));
        EXPECT_FALSE(report.contains("stopError"));
        // Only the process-tap backend reports tappedProcesses. It counts 1 here, because only the
        // tone player was targeted.
        if (std::string(backend) == "processTap") {
            EXPECT_EQ(report["tappedProcesses"], 1);
        } else {
            EXPECT_FALSE(report.contains("tappedProcesses"));
        }
    }
}

TEST_F(CaptureTestRunnerTest, ASilentApplicationPassesButItsProbeShowsNothing) {
    const auto [status, report] =
        run({"--target", "org.example.notes", "--seconds", "0.3", "--freqs", "1000"});
    EXPECT_EQ(status, 0) << "the capture test measures delivery, not content";
    // No --backend option is given, so the reported backend is the one chosen automatically.
    EXPECT_EQ(report["backend"], "processTap") << "automatic on this system";
    EXPECT_GT(report["framesReceived"].get<uint64_t>(), 0u);
    // The silent application's 1000 Hz probe must stay below 1e-6 even though frames were
    // delivered.
    EXPECT_LT(report["probe"]["1000"].get<double>(), 1e-6);
}

TEST_F(CaptureTestRunnerTest, AnApplicationThatIsNotRunningFailsTheStartInTheErrorFormWithEveryBackend) {
    // Each pair maps the backend that was asked for to the one reported; "automatic" resolves to
    // processTap.
    const std::pair<const char*, const char*> backends[] = {
        {"screenCaptureKit", "screenCaptureKit"}, {"processTap", "processTap"}, {"automatic", "processTap"}};
    for (const auto& [asked, chosen] : backends) {
        SCOPED_TRACE(asked);
        const auto [status, report] =
            run({"--target", "org.example.absent", "--backend", asked, "--freqs", "1000"});
        EXPECT_EQ(status, 1);
        // Whole-report equality proves that a failed start leaves no measurement fields. seconds
        // is 5.0 because --seconds was not passed.
        EXPECT_EQ(report,
                  (Report{{"target", "org.example.absent"},
                          {"seconds", 5.0},
                          {"backend", chosen},
                          {"screenCapturePermission", true},
                          {"ok", false},
                          {"error", "アプリが見つかりません: org.example.absent（起動していますか？）"}}));
    }
}

TEST_F(CaptureTestRunnerTest, BeforeProcessTapsExistEveryBackendIsScreenCapture) {
    const OperatingSystemVersion running = SystemInfo::version();
    // The system version is forced to 14.1.0 for the run and restored immediately after it, before
    // any check can report.
    SystemInfo::setVersion({14, 1, 0});
    const auto [status, report] = run({"--target", "org.example.toneplayer", "--seconds", "0.3", "--backend",
                                       "processTap", "--freqs", "1000"});
    SystemInfo::setVersion(running);
    EXPECT_EQ(status, 0);
    // processTap was asked for, yet screenCaptureKit is reported at this version.
    EXPECT_EQ(report["backend"], "screenCaptureKit");
    EXPECT_FALSE(report.contains("tappedProcesses"));
    EXPECT_NEAR(report["probe"]["1000"].get<double>(), kToneAmplitude, kToneAmplitude * 0.01);
}

TEST_F(CaptureTestRunnerTest, RecordsWhatItAnalysed) {
    const auto wav = home / "capture.wav";
    const auto [status, report] =
        run({"--target", "system", "--seconds", "0.4", "--backend", "something else", "--out", wav.string()});
    EXPECT_EQ(status, 0);
    EXPECT_EQ(report["backend"], "processTap");
    EXPECT_EQ(report["probe"], Report::object());
    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr);
    sf_close(file);
    // The recording holds exactly the frames that were analysed, as 24-bit PCM WAV in stereo.
    EXPECT_EQ(info.frames, report["framesConsumed"].get<int64_t>());
    EXPECT_EQ(info.channels, 2);
    EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
}

TEST_F(CaptureTestRunnerTest, ARecordingThatCannotBeMadeTakesTheErrorForm) {
    const auto [status, report] =
        run({"--seconds", "0.2", "--out", (home / "missing" / "capture.wav").string()});
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report["ok"], false);
    EXPECT_NE(report["error"].get<std::string>().find("録音ファイルを作成できません"), std::string::npos);
    // The failure comes before any capture figures exist, so framesReceived is absent.
    EXPECT_FALSE(report.contains("framesReceived"));
}

// The disk fills up halfway through the first block: the run fails with the reason, its measurements are
// reported all the same, and the recording holds the half block.
TEST_F(CaptureTestRunnerTest, ARecordingTheDiskRefusesFailsTheRunWithTheReason) {
    const auto wav = home / "capture.wav";
    std::pair<int, Report> result;
    {
        // The limit is a 44-byte WAV header plus 1200 frames × 2 channels × 3 bytes (24-bit),
        // which is 7244 bytes. That is half of a 2400-frame block. The braces end the limit as
        // soon as the run returns, because it applies to every file of the process.
        FileSizeLimit full(44 + 1200 * 2 * 3);
        result = run({"--seconds", "1", "--out", wav.string()});
    }
    const auto& [status, report] = result;
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report["ok"], false);
    ASSERT_TRUE(report["error"].is_string()) << report.dump();
    // The error text names the file's path before the reason.
    EXPECT_TRUE(report["error"].get<std::string>().starts_with("録音ファイルに書き込めません（" +
                                                               wav.string() + "）: "))
        << report["error"];
    EXPECT_GT(report["framesConsumed"].get<uint64_t>(), 0u);
    SF_INFO info{};
    SNDFILE* file = sf_open(wav.c_str(), SFM_READ, &info);
    ASSERT_NE(file, nullptr) << sf_strerror(nullptr);
    sf_close(file);
    // 1200 frames is the half block that fitted under the limit.
    EXPECT_EQ(info.frames, 1200);
}

TEST_F(CaptureTestRunnerTest, DurationsThatAreNoWaitWaitNothingAndSharedProbeKeysDoNotFail) {
    // Both "nan" and "-3" are reported as 0 seconds and must finish within 0.5 s.
    for (const char* seconds : {"nan", "-3"}) {
        const auto [status, report] =
            run({"--target", "org.example.toneplayer", "--seconds", seconds, "--freqs", "440,440.5,1000"});
        EXPECT_EQ(status, 0);
        EXPECT_EQ(report["seconds"], 0.0);
        EXPECT_LT(report["elapsedSeconds"].get<double>(), 0.5);
        EXPECT_EQ(report["probe"].size(), 2u) << "440 and 440.5 share the key 440";
    }
}

// Samples that are not finite fail the run, and show as such in every figure they reach.
TEST_F(CaptureTestRunnerTest, SamplesThatAreNotFiniteFailTheRun) {
    // The maker ignores the requested backend and hands the runner a NonFiniteSource for whatever
    // target it resolves.
    auto maker = [](CaptureBackend, const CaptureTarget& target) {
        return std::make_shared<NonFiniteSource>(target);
    };
    const auto [status, report] = run({"--seconds", "1", "--freqs", "1000"}, maker);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report["ok"], false);
    ASSERT_GT(report["framesConsumed"].get<uint64_t>(), 0u);
    ASSERT_TRUE(report["error"].is_string()) << report.dump();
    EXPECT_NE(report["error"].get<std::string>().find("無限大または NaN"), std::string::npos);
    ASSERT_EQ(report["lastPeak"].size(), 2u);
    // The left channel's peak is null because of its infinity, and the right channel's is null
    // because of its NaN.
    EXPECT_TRUE(report["lastPeak"][0].is_null()) << "infinite";
    EXPECT_TRUE(report["lastPeak"][1].is_null()) << "not a number";
    // The 1000 Hz probe is null as well, because the bad samples reach it.
    EXPECT_TRUE(report["probe"]["1000"].is_null());
}

TEST_F(CaptureTestRunnerTest, ACaptureTheSystemEndsFailsWithItsStopError) {
    // made holds the source the runner is given, so the timer below can reach its stream and
    // statistics.
    std::shared_ptr<SCKAudioSource> made;
    auto maker = [&made](CaptureBackend, const CaptureTarget& target) {
        made = std::make_shared<SCKAudioSource>(target, 48000);
        return made;
    };
    // The system ends the capture once it has delivered something, however long a busy machine takes to
    // start it.
    QTimer stopper;
    stopper.setInterval(10);
    QObject::connect(&stopper, &QTimer::timeout, [&made, &stopper] {
        // The stream may not exist yet before the capture has started, so it is checked before
        // use.
        auto stream = made ? made->stream() : nullptr;
        if (stream && made->statistics().framesReceived > 0) {
            stopper.stop();
            // The stop is raised with an exception, whose message the report carries as stopError
            // rather than error.
            stream->stopBySystem(std::make_exception_ptr(std::runtime_error("display disconnected")));
        }
    });
    stopper.start();
    const auto [status, report] =
        run({"--target", "org.example.toneplayer", "--seconds", "2", "--backend", "screenCaptureKit"}, maker);
    EXPECT_EQ(status, 1);
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(report["stopError"], "display disconnected");
    // A stop ended by the system does not also set error, and the exit status is still 1.
    EXPECT_FALSE(report.contains("error"));
    EXPECT_GT(report["framesReceived"].get<uint64_t>(), 0u) << "the rest of the report is filled in";
}

} // namespace
