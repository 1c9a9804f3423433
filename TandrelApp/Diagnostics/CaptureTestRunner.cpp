/*
 * Runs a capture self-test. It parses the target, duration, probe frequencies, backend and
 * optional recording path, then picks a backend for that target. It starts an audio source, builds
 * a CaptureAnalyzer on it, waits the requested time, stops both and writes the source's statistics
 * and the analyzer's measurements into a report. The source's stop handler may fire on another
 * thread, so it writes into a mutex-guarded StopText that the report reads only after the source
 * has stopped. The source starts before the analyzer is built on it, and the analyzer stops before
 * the source does; each early exit goes through fail, which still finishes the report.
 */
#include "TandrelApp/Diagnostics/CaptureTestRunner.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "Platform/System/ScreenCapturePermission.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Diagnostics/CaptureAnalyzer.h"
#include "TandrelApp/Diagnostics/NumberText.h"
#include "TandrelApp/Diagnostics/SelfTestHarness.h"
#include "TandrelApp/Diagnostics/SelfTestReport.h"
#include "TandrelApp/Engine/CaptureError.h"
#include "TandrelApp/Engine/CaptureModel.h"
#include "TandrelApp/Engine/ProcessTapSource.h"
#include "TandrelApp/Engine/SCKAudioSource.h"

namespace {

using Report = SelfTestReport::Report;
using Clock = std::chrono::steady_clock;

// Defaults are system audio for five seconds, with no probe frequencies, the automatic backend and
// no recording.
struct CaptureOptions {
    std::string target = "system";
    double seconds = 5;
    std::vector<double> frequencies;
    CaptureMode mode = CaptureMode::automatic;
    std::optional<std::string> out;

    static CaptureOptions parse(const SelfTestArguments& arguments) {
        CaptureOptions options;
        options.target = arguments.value("--target").value_or("system");
        // NaN and negative durations wait nothing; an infinite one waits until the process is ended.
        const double seconds = arguments.doubleValue("--seconds").value_or(5);
        options.seconds = seconds > 0 ? seconds : 0;
        // Frequencies stay empty when --freqs is absent.
        if (auto freqs = arguments.value("--freqs")) {
            options.frequencies = SelfTestNumbers::parseList(*freqs);
        }
        if (auto backend = arguments.value("--backend")) {
            // A backend name that does not parse falls back to automatic instead of failing the
            // run.
            options.mode = captureModeFromRawValue(*backend).value_or(CaptureMode::automatic);
        }
        options.out = arguments.value("--out");
        return options;
    }
};

// The stop text of a source that ended by itself; its handler may run on any thread.
class StopText {
public:
    // A null error pointer means the source stopped without an error and is recorded as "stopped",
    // and a non-standard exception becomes "unknown error". The text is built before the lock is
    // taken, so the rethrow never runs locked; a later call replaces an earlier text.
    void record(std::exception_ptr error) {
        std::string text = "stopped";
        if (error) {
            try {
                std::rethrow_exception(error);
            } catch (const std::exception& e) {
                text = e.what();
            } catch (...) {
                text = "unknown error";
            }
        }
        std::lock_guard lock(mutex_);
        text_ = std::move(text);
    }
    // Returns a copy taken under the lock, so the caller never sees a half-written string; it is
    // empty until record has run.
    std::optional<std::string> text() const {
        std::lock_guard lock(mutex_);
        return text_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<std::string> text_;
};

// Any text other than "system" is taken as an application's bundle identifier and passed as both
// of the application's arguments.
CaptureTarget targetOf(const std::string& text) {
    return text == "system" ? CaptureTarget::systemAudio() : CaptureTarget::application(text, text);
}

// An application target of which no process runs, neither the application nor a helper of it. A
// process tap would start on no process at all and deliver silence, as if all were well.
bool isNotRunning(const CaptureTarget& target) {
    // System-audio targets have no application, so they never count as not running.
    const CaptureTarget::Application* app = target.app();
    return app != nullptr && !applicationRuns(app->bundleID);
}

// The statistics of the stopped source and what the analyzer measured.
void reportMeasurements(Report& report, const AudioCaptureSource& source, const CaptureAnalyzer& analyzer,
                        const std::optional<std::string>& stopText, double elapsedSeconds) {
    // A recording its file refused ended early, though the capture went on: the run failed. So did one
    // that delivered samples that are not finite, whatever its last block's peaks show.
    const auto recordingFailure = analyzer.recordingFailure();
    const uint64_t nonFinite = analyzer.nonFiniteSamples();
    // ok needs all three: no stop text, no recording failure and no non-finite samples.
    report["ok"] = !stopText && !recordingFailure && nonFinite == 0;
    if (stopText) {
        report["stopError"] = *stopText;
    }
    // A recording failure takes the error slot ahead of the non-finite count, though either one
    // makes ok false.
    if (recordingFailure) {
        report["error"] = *recordingFailure;
    } else if (nonFinite != 0) {
        report["error"] =
            "届いた音声に無限大または NaN のサンプルが " + std::to_string(nonFinite) + " 個ありました";
    }
    const CaptureStatistics statistics = source.statistics();
    report["format"] = statistics.sourceFormat;
    report["callbacks"] = statistics.callbacks;
    report["framesReceived"] = statistics.framesReceived;
    report["sampleRate"] = source.sampleRate();
    if (statistics.tappedProcesses) {
        report["tappedProcesses"] = *statistics.tappedProcesses;
    }
    report["framesPerCallback"] = statistics.lastCallbackFrames;
    report["framesConsumed"] = analyzer.totalFramesConsumed();
    report["droppedFrames"] = analyzer.droppedFrames();
    // Received seconds are frames over the rate: 240000 frames at 48000 Hz give 5 s, to set
    // against elapsedSeconds.
    report["receivedSeconds"] = double(statistics.framesReceived) / source.sampleRate();
    report["elapsedSeconds"] = elapsedSeconds;
    report["lastPeak"] = analyzer.levels().peak;

    Report probe = Report::object();
    const auto amplitudes = analyzer.probeAmplitudes();
    const auto& frequencies = analyzer.probeFrequencies();
    // Frequencies and amplitudes are paired by index, stopping at the shorter list so a length
    // mismatch never reads past either.
    for (size_t i = 0; i < std::min(frequencies.size(), amplitudes.size()); ++i) {
        // Two probes with one integer part (440 and 440.5) share a key: the first one listed keeps it.
        const std::string key = integerPartText(frequencies[i]);
        if (!probe.contains(key)) {
            probe[key] = amplitudes[i];
        }
    }
    report["probe"] = std::move(probe);
}

int finish(const Report& report, const SelfTestArguments& arguments) {
    return SelfTestReport::finish(report, arguments, SelfTestReport::Fallback::standardOutput);
}

int fail(Report& report, const SelfTestArguments& arguments, const std::string& description) {
    SelfTestReport::recordFailure(report, description);
    return finish(report, arguments);
}

// Binds execute to the process's own arguments with the default source maker, for the harness to
// run.
QCoro::Task<int> runCapture() {
    co_return co_await CaptureTestRunner::execute(SelfTestArguments::process());
}

} // namespace

void CaptureTestRunner::run(int& argc, char** argv) {
    const std::vector<SelfTestOption> options{
        {.name = "--target"},
        SelfTestOptions::seconds,
        {.name = "--freqs", .kind = SelfTestOption::Kind::numbers},
        {.name = "--backend",
         .kind = SelfTestOption::Kind::choice,
         .choices = {"automatic", "processTap", "screenCaptureKit"}},
        {.name = "--out"},
        SelfTestOptions::report,
    };
    SelfTestHarness::run(argc, argv, SelfTestReport::Fallback::standardOutput, options, runCapture);
}

// Only the process-tap source takes a buffer size. Any other backend gets a ScreenCaptureKit
// source at 48000 Hz, and bufferFrames is then ignored.
std::shared_ptr<AudioCaptureSource> CaptureTestRunner::makeSource(CaptureBackend backend,
                                                                  const CaptureTarget& target,
                                                                  std::optional<uint32_t> bufferFrames) {
    if (backend == CaptureBackend::processTap) {
        auto tap = std::make_shared<ProcessTapSource>(target);
        tap->setBufferFrames(bufferFrames);
        return tap;
    }
    return std::make_shared<SCKAudioSource>(target, 48000);
}

QCoro::Task<int> CaptureTestRunner::execute(SelfTestArguments arguments, SourceMaker sourceMaker) {
    Report report = Report::object();
    const CaptureOptions options = CaptureOptions::parse(arguments);
    const CaptureTarget target = targetOf(options.target);
    // The backend is resolved from both the mode and the target before any source exists, so the
    // report names it even when the run fails early.
    const CaptureBackend chosen = backend(options.mode, target);
    report["target"] = options.target;
    report["seconds"] = options.seconds;
    report["backend"] = std::string(rawValue(chosen));
    // Permission state is recorded before any check can fail, so every report carries it.
    report["screenCapturePermission"] = ScreenCapturePermission::preflight();

    // target.app() cannot be null here, because isNotRunning is true only for application targets.
    if (isNotRunning(target)) {
        co_return fail(report, arguments, CaptureError::applicationNotFound(target.app()->bundleID).what());
    }
    std::shared_ptr<AudioCaptureSource> source =
        sourceMaker ? sourceMaker(chosen, target) : makeSource(chosen, target);
    auto stopText = std::make_shared<StopText>();
    // The handler shares ownership of the StopText, so the object stays valid on whatever thread
    // the source calls it and for as long as the source keeps the handler.
    source->setOnStop([stopText](std::exception_ptr error) { stopText->record(std::move(error)); });
    try {
        // The start task is created inside the try, so a throw while creating it and one while
        // awaiting it both become a failed report.
        auto starting = source->start();
        co_await std::move(starting);
    } catch (const std::exception& e) {
        co_return fail(report, arguments, e.what());
    }

    std::shared_ptr<CaptureAnalyzer> analyzer;
    try {
        // A throw from the analyzer's constructor, its start or startRecording fails the run the
        // same way, after the source has already started.
        analyzer = std::make_shared<CaptureAnalyzer>(source, options.frequencies);
        analyzer->start();
        if (options.out) {
            analyzer->startRecording(*options.out);
        }
    } catch (const std::exception& e) {
        // The capture is left running: the process ends right after the report.
        co_return fail(report, arguments, e.what());
    }

    // The elapsed time spans both the wait and the source's stop, so a 5 s run reports somewhat
    // over 5 s.
    const auto waitStart = Clock::now();
    co_await SelfTestHarness::waitSeconds(options.seconds);
    // The analyzer stops consuming first, while the source still exists and runs; the source is
    // stopped only after that.
    analyzer->stop();
    auto stopping = source->stop();
    co_await std::move(stopping);
    const double elapsed = std::chrono::duration<double>(Clock::now() - waitStart).count();

    // The stop text is read after the stop has been awaited, so a text recorded by then is in the
    // report.
    reportMeasurements(report, *source, *analyzer, stopText->text(), elapsed);
    co_return finish(report, arguments);
}
