/*
 * Runs the responsiveness self-test. The scenario starts a Heartbeat, makes audio-server calls
 * hang through CoreAudioCall::simulatedDelay, then creates a routing controller. It polls the
 * controller every 100 ms for 8 s and notes when it first reports itself unresponsive. It then
 * clears the delay and polls for up to 12 s until the controller is responsive with its devices
 * loaded. The heartbeat is made before the delay and the controller, so any stall they cause falls
 * inside the measured period. The gathered Measurements go through checks, and fillReport writes
 * them with "ok".
 */
#include "TandrelApp/Diagnostics/ResponsivenessTestRunner.h"

#include <algorithm>
#include <chrono>

#include <QObject>
#include <QTimer>
#include <qcoro/qcorotimer.h>

#include "TandrelApp/Diagnostics/SelfTestHarness.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Routing/RoutingController.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using Report = SelfTestReport::Report;

constexpr auto kHeartbeat = 50ms;
// Stored into CoreAudioCall::simulatedDelay. 30 s outlasts the whole 8 s hang phase.
constexpr double kSimulatedDelaySeconds = 30;
constexpr auto kHangPhase = 8s;
constexpr auto kRecoveryLimit = 12s;
constexpr auto kPoll = 100ms;
// Strict limit on the longest heartbeat gap: 0.249 s passes and 0.25 s fails.
constexpr double kGapLimitSeconds = 0.25;
// Inclusive window for the first unresponsive poll. The polls land about every 100 ms, so
// detection is known only to that resolution.
constexpr double kDetectionEarliest = 4.9;
constexpr double kDetectionLatest = 7.0;

// These texts are the keys of the checks map and of the report's "checks", so changing one changes
// the report's keys.
const char* const kGapCheck = "応答待ちの間もメインスレッドが止まらない（最大間隔 < 250ms）";
const char* const kDetectionCheck = "5〜7 秒で「応答なし」を検出";
const char* const kRecoveryCheck = "応答が戻ると自動で復旧し、デバイス一覧を読み込む";

double secondsSince(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The report is shared so that the scenario fills the same object that finish turns into the exit
// status.
QCoro::Task<int> runResponsiveness() {
    auto report = std::make_shared<Report>(Report::object());
    co_await ResponsivenessTestRunner::scenario(report);
    co_return SelfTestReport::finish(*report, SelfTestArguments::process(),
                                     SelfTestReport::Fallback::nowhere);
}

} // namespace

// The first gap counts from construction, not from the first beat. PreciseTimer keeps the timer's
// own slack out of the measured gaps.
ResponsivenessTestRunner::Heartbeat::Heartbeat(Clock::time_point start)
    : lastBeat_(start) {
    QObject::connect(&timer_, &QTimer::timeout, [this] { beat(Clock::now()); });
    timer_.setTimerType(Qt::PreciseTimer);
    timer_.start(kHeartbeat);
}

void ResponsivenessTestRunner::Heartbeat::beat(Clock::time_point now) {
    // Example: beats at 0.05 s and 0.35 s after start record a 0.30 s gap. The largest gap so far
    // is kept.
    largestGap_ = std::max(largestGap_, std::chrono::duration<double>(now - lastBeat_).count());
    lastBeat_ = now;
}

double ResponsivenessTestRunner::Heartbeat::largestGap(Clock::time_point now) const {
    // Includes the open gap since the last beat without recording it, so a stall still in progress
    // counts. The method is const and changes no state.
    return std::max(largestGap_, std::chrono::duration<double>(now - lastBeat_).count());
}

void ResponsivenessTestRunner::run(int& argc, char** argv) {
    SelfTestHarness::run(argc, argv, SelfTestReport::Fallback::nowhere, {SelfTestOptions::report},
                         runResponsiveness);
}

// A failed measurement stays at its default (0 or absent) and shows as a failed check, not as an
// exception.
QCoro::Task<> ResponsivenessTestRunner::scenario(std::shared_ptr<Report> report) {
    Measurements measured;
    auto heartbeat = std::make_unique<Heartbeat>();
    CoreAudioCall::simulatedDelay.store(kSimulatedDelaySeconds);
    // Its first pass lists the devices through the call queue, which now hangs: the pass times out.
    auto controller = RoutingController::create(RoutingConfig(), false, false);

    const auto hangStart = Clock::now();
    while (Clock::now() - hangStart < kHangPhase) {
        co_await QCoro::sleepFor(kPoll);
        // Only the first unresponsive poll is kept. Later polls do not move the figure.
        if (!measured.detectedAfterSeconds && !controller->audioSystemResponsive()) {
            measured.detectedAfterSeconds = secondsSince(hangStart);
        }
    }
    // A stall that runs past the phase's end lets this loop resume before the late beat: count it here.
    measured.hangGapSeconds = heartbeat->largestGap(Clock::now());

    // The hang's gap is already taken. Clearing the delay lets calls answer, and the reset starts
    // a fresh count for the recovery phase.
    CoreAudioCall::simulatedDelay.store(0);
    heartbeat->resetLargestGap();
    const auto recoveryStart = Clock::now();
    while (Clock::now() - recoveryStart < kRecoveryLimit) {
        co_await QCoro::sleepFor(kPoll);
        // Both conditions must hold on the same poll. If 12 s pass first, recoveredAfterSeconds
        // stays absent.
        if (controller->audioSystemResponsive() && controller->devicesLoaded()) {
            measured.recoveredAfterSeconds = secondsSince(recoveryStart);
            break;
        }
    }
    heartbeat->stop();
    // The line names are collected even when recovery timed out. An empty list then also fails the
    // recovery check.
    for (const auto& line : controller->lines()) {
        measured.linesAfterRecovery.push_back(line.name);
    }
    fillReport(*report, measured);
}

std::map<std::string, bool> ResponsivenessTestRunner::checks(const Measurements& measured) {
    const auto& detected = measured.detectedAfterSeconds;
    // Example: gap 0.12 s, detected at 5.3 s, recovered with two lines gives three true entries. A
    // detection at 7.1 s or none at all fails the second check.
    return {
        {kGapCheck, measured.hangGapSeconds < kGapLimitSeconds},
        {kDetectionCheck,
         detected.has_value() && *detected >= kDetectionEarliest && *detected <= kDetectionLatest},
        {kRecoveryCheck, measured.recoveredAfterSeconds.has_value() && !measured.linesAfterRecovery.empty()},
    };
}

void ResponsivenessTestRunner::fillReport(Report& report, const Measurements& measured) {
    // Seconds become milliseconds (0.12 becomes 120). Absent times are written as -1.
    report["maxMainThreadGapWhileHungMs"] = measured.hangGapSeconds * 1000;
    report["unresponsiveDetectedAfterSec"] = measured.detectedAfterSeconds.value_or(-1);
    report["recoveredAfterSec"] = measured.recoveredAfterSeconds.value_or(-1);
    report["linesAfterRecovery"] = measured.linesAfterRecovery;
    const auto results = checks(measured);
    report["checks"] = results;
    // True only when every entry of the three checks is true.
    report["ok"] =
        std::all_of(results.begin(), results.end(), [](const auto& check) { return check.second; });
}
