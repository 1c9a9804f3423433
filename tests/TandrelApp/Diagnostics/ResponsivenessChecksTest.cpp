// The responsiveness self-test's judgement of what it measured: the checks at their boundaries and the
// report's figures when a measurement never happened.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <QTest>

#include "TandrelApp/Diagnostics/ResponsivenessTestRunner.h"

namespace {

using Measurements = ResponsivenessTestRunner::Measurements;

// These names are the keys of the map returned by checks() and must match its text exactly.
const std::string kGap = "応答待ちの間もメインスレッドが止まらない（最大間隔 < 250ms）";
const std::string kDetection = "5〜7 秒で「応答なし」を検出";
const std::string kRecovery = "応答が戻ると自動で復旧し、デバイス一覧を読み込む";

Measurements healthy() {
    // The fields are the largest stall while hung (0.06 s), when the hang was detected (5.05 s),
    // when recovery happened (3.2 s), and the lines loaded afterwards.
    return {0.06, 5.05, 3.2, {"Line 1", "Line 2"}};
}

TEST(ResponsivenessChecks, DetectionWindowIncludesBothEnds) {
    for (auto [detected, passes] : std::vector<std::pair<double, bool>>{
             {4.8, false}, {4.9, true}, {5.0, true}, {7.0, true}, {7.1, false}}) {
        auto measured = healthy();
        measured.detectedAfterSeconds = detected;
        EXPECT_EQ(ResponsivenessTestRunner::checks(measured).at(kDetection), passes) << detected;
    }
    auto never = healthy();
    never.detectedAfterSeconds.reset();
    EXPECT_FALSE(ResponsivenessTestRunner::checks(never).at(kDetection));
}

TEST(ResponsivenessChecks, MainThreadMayStallLessThanAQuarterSecond) {
    auto measured = healthy();
    measured.hangGapSeconds = 0.249;
    EXPECT_TRUE(ResponsivenessTestRunner::checks(measured).at(kGap));
    // A stall of exactly 0.25 s fails, so the bound is strict.
    measured.hangGapSeconds = 0.25;
    EXPECT_FALSE(ResponsivenessTestRunner::checks(measured).at(kGap));
}

// The hang phase ends 8 s in; a stall that outlasts it lets the phase's last poll resume before the late
// beat has run. The stall still counts as a gap of the phase.
TEST(ResponsivenessChecks, AStallRunningPastTheHangPhaseCountsInIt) {
    using Heartbeat = ResponsivenessTestRunner::Heartbeat;
    using namespace std::chrono_literals;
    const auto start = Heartbeat::Clock::now();
    for (auto [stallFrom, stall] :
         std::vector<std::pair<std::chrono::milliseconds, std::chrono::milliseconds>>{
             {7700ms, 700ms}, {7850ms, 500ms}, {7960ms, 600ms}}) {
        // Beats are fed by hand at 50 ms steps from start up to the stall, after stop() has been
        // called on the heartbeat.
        Heartbeat heartbeat(start);
        heartbeat.stop();
        for (auto beat = start + 50ms; beat <= start + stallFrom; beat += 50ms) {
            heartbeat.beat(beat);
        }
        auto measured = healthy();
        // The gap is read at the end of the stall, with no beat after it. For example, 7700 + 700
        // ms is read at 8.4 s, past the 8 s phase, and still shows a gap of at least 0.7 s.
        measured.hangGapSeconds = heartbeat.largestGap(start + stallFrom + stall);
        EXPECT_GE(measured.hangGapSeconds, std::chrono::duration<double>(stall).count()) << stallFrom.count();
        EXPECT_FALSE(ResponsivenessTestRunner::checks(measured).at(kGap)) << stallFrom.count();
    }

    Heartbeat steady(start);
    steady.stop();
    for (auto beat = start + 50ms; beat <= start + 8s; beat += 50ms) {
        steady.beat(beat);
    }
    // Reading 20 ms after the last beat does not exceed the regular 50 ms spacing, so the largest
    // gap stays 0.05 s.
    EXPECT_DOUBLE_EQ(steady.largestGap(start + 8s + 20ms), 0.05);
}

// The heartbeat on a real main thread that stops for 300 ms: read before its late beat has run, the stall
// is there.
TEST(ResponsivenessChecks, AMainThreadThatReallyStallsFailsTheGapCheck) {
    ResponsivenessTestRunner::Heartbeat heartbeat;
    // qWait runs the event loop for 120 ms so the heartbeat can beat. The sleep then blocks the
    // main thread for 300 ms with no beat, and the gap is read before the loop resumes.
    QTest::qWait(120);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto measured = healthy();
    measured.hangGapSeconds = heartbeat.largestGap(ResponsivenessTestRunner::Heartbeat::Clock::now());
    EXPECT_GE(measured.hangGapSeconds, 0.3);
    EXPECT_FALSE(ResponsivenessTestRunner::checks(measured).at(kGap));
}

TEST(ResponsivenessChecks, RecoveryNeedsTheDevicesAndSomeLines) {
    EXPECT_TRUE(ResponsivenessTestRunner::checks(healthy()).at(kRecovery));
    auto notLoaded = healthy();
    notLoaded.recoveredAfterSeconds.reset();
    EXPECT_FALSE(ResponsivenessTestRunner::checks(notLoaded).at(kRecovery));
    auto noLines = healthy();
    // Recovered devices with no lines still fail recovery.
    noLines.linesAfterRecovery.clear();
    EXPECT_FALSE(ResponsivenessTestRunner::checks(noLines).at(kRecovery));
}

TEST(ResponsivenessChecks, ReportShowsMissingMeasurementsAsMinusOne) {
    SelfTestReport::Report report = SelfTestReport::Report::object();
    // Gap 0.12 s and no other measurement: the gap is reported as 120 ms and the missing times as
    // -1.
    ResponsivenessTestRunner::fillReport(report, {0.12, std::nullopt, std::nullopt, {}});
    EXPECT_EQ(report["maxMainThreadGapWhileHungMs"], 120.0);
    EXPECT_EQ(report["unresponsiveDetectedAfterSec"], -1.0);
    EXPECT_EQ(report["recoveredAfterSec"], -1.0);
    EXPECT_EQ(report["linesAfterRecovery"], SelfTestReport::Report::array());
    EXPECT_EQ(report["checks"],
              (SelfTestReport::Report{{kGap, true}, {kDetection, false}, {kRecovery, false}}));
    // Two failed checks make ok false, which gives exit status 1.
    EXPECT_EQ(report["ok"], false);
    EXPECT_EQ(SelfTestReport::exitStatus(report), 1);

    SelfTestReport::Report passing = SelfTestReport::Report::object();
    ResponsivenessTestRunner::fillReport(passing, healthy());
    EXPECT_EQ(passing["ok"], true);
    EXPECT_EQ(passing["linesAfterRecovery"], (SelfTestReport::Report{"Line 1", "Line 2"}));
}

} // namespace
