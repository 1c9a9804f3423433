// The engine and latency self-tests' judgement of what they measured: each check at its thresholds, the
// checks that only some runs make, a Line 2 too small for the channels the checks read, and the latency
// figures after the first four values are dropped.
#include <gtest/gtest.h>

#include <limits>

#include "TandrelApp/Diagnostics/EngineTestRunner.h"

namespace {

using Measurements = EngineTestRunner::EngineMeasurements;

// Each name is a key of the map returned by checks() and must match its text exactly. at() throws
// std::out_of_range if a name differs.
const std::string kLine1 = "line1 dual mono: ch1/ch2 に 440Hz が同レベル";
const std::string kLastPair = "line2 ch63-64 に 440Hz（デュアルモノ）";
const std::string kFirstPairSilent = "line2 ch1-2 は無音";
const std::string kNoToneInCapturePair = "line2 ch3-4 に tone が混入しない";
const std::string kCaptureInLine1 = "line1 ch1-2 に capture(1000Hz) が入る";
const std::string kCaptureInLine2 = "line2 ch3-4 に capture(1000Hz) が入る";
const std::string kNoCaptureInLastPair = "line2 ch63-64 に capture が混入しない";
const std::string kUnderruns = "測定中のアンダーラン 0";
const std::string kMic = "mic デュアルモノ: Line2 ch5 と ch6 が同一で無音でない";
const std::string kMonitors = "モニター出力が動作";

// A healthy run over a Line 2 of `n` (at least 6) channels: the tone at 0.2 on Line 1 and on Line 2's
// last pair, the capture's 1 kHz at 0.1 on Line 1 and Line 2 ch3-4, the microphone on ch5-6.
Measurements healthy(uint32_t n = 64) {
    Measurements m;
    m.line1 = {{0.2, 0.1}, {0.2, 0.1}};
    m.line2.assign(n, {0.0, 0.0});
    // Indices 2 and 3 are ch3-4, which carry only the capture.
    m.line2[2] = m.line2[3] = {0.0, 0.1};
    // The last pair carries only the tone. With n = 64 that is indices 62 and 63, which the
    // threshold tests edit directly.
    m.line2[n - 2] = m.line2[n - 1] = {0.2, 0.0};
    m.line2Levels.peak.assign(n, 0.0f);
    m.line2Levels.rms.assign(n, 0.0f);
    // The microphone's peak and RMS levels sit on indices 4 and 5 (ch5-6), identical on both
    // channels.
    m.line2Levels.peak[4] = m.line2Levels.peak[5] = 0.0316f;
    m.line2Levels.rms[4] = m.line2Levels.rms[5] = 0.0223f;
    m.line2Channels = n;
    m.capture = true;
    m.microphone = true;
    m.monitorRenders = {900};
    // Six underrun counts, all zero, one for each route the run measured.
    m.underrunsDuringTest = {0, 0, 0, 0, 0, 0};
    return m;
}

bool allPass(const std::map<std::string, bool>& checks) {
    // An empty map passes.
    return std::all_of(checks.begin(), checks.end(), [](const auto& c) { return c.second; });
}

TEST(EngineTestChecks, AHealthyRunPassesEveryCheckAndAPlainRunMakesOnlyTheFiveAlwaysMade) {
    const auto full = EngineTestRunner::checks(healthy());
    // With capture, microphone and monitors all present, ten checks are made.
    EXPECT_EQ(full.size(), 10u);
    EXPECT_TRUE(allPass(full));

    Measurements plain = healthy();
    plain.capture = plain.microphone = false;
    plain.monitorRenders.clear();
    // Clearing the three options drops five checks. The expected order is std::map's byte-wise key
    // order, not the order in which the checks are made.
    const auto five = EngineTestRunner::checks(plain);
    std::vector<std::string> names;
    for (const auto& [name, passed] : five) {
        names.push_back(name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{kLine1, kFirstPairSilent, kNoToneInCapturePair, kLastPair,
                                               kUnderruns}));
}

TEST(EngineTestChecks, ToneLevelsAreJudgedWithinTwoHundredthsOfTheirTarget) {
    for (auto [level, passes] : std::vector<std::pair<double, bool>>{
             {0.1805, true}, {0.2195, true}, {0.1795, false}, {0.2205, false}}) {
        Measurements m = healthy();
        m.line1[0][0] = m.line1[1][0] = level;
        m.line2[62][0] = m.line2[63][0] = level;
        const auto checks = EngineTestRunner::checks(m);
        EXPECT_EQ(checks.at(kLine1), passes) << level;
        EXPECT_EQ(checks.at(kLastPair), passes) << level;
    }
    Measurements uneven = healthy();
    // The two channels differ by 0.0019 here, which passes; 0.0021 fails.
    uneven.line1[1][0] = 0.2019;
    EXPECT_TRUE(EngineTestRunner::checks(uneven).at(kLine1));
    uneven.line1[1][0] = 0.2021;
    EXPECT_FALSE(EngineTestRunner::checks(uneven).at(kLine1)) << "ch1 and ch2 must agree within 0.002";
}

TEST(EngineTestChecks, SilenceIsBelowTwoThousandthsAndACaptureIsHeardAboveOneHundredth) {
    Measurements leak = healthy();
    leak.line2[1][1] = 0.0019;
    leak.line2[3][0] = 0.0019;
    leak.line2[63][1] = 0.0019;
    EXPECT_TRUE(allPass(EngineTestRunner::checks(leak)));
    // Exactly 0.002 fails, so silence must stay strictly below it.
    leak.line2[1][1] = 0.002;
    leak.line2[3][0] = 0.002;
    leak.line2[63][1] = 0.002;
    const auto checks = EngineTestRunner::checks(leak);
    EXPECT_FALSE(checks.at(kFirstPairSilent));
    EXPECT_FALSE(checks.at(kNoToneInCapturePair));
    EXPECT_FALSE(checks.at(kNoCaptureInLastPair));

    Measurements faint = healthy();
    // A capture of exactly 0.01 fails, so it must be strictly louder.
    faint.line1[1][1] = 0.01;
    faint.line2[2][1] = 0.01;
    const auto faintChecks = EngineTestRunner::checks(faint);
    EXPECT_FALSE(faintChecks.at(kCaptureInLine1));
    EXPECT_FALSE(faintChecks.at(kCaptureInLine2));
}

TEST(EngineTestChecks, OneUnderrunOrAMonitorThatNeverRenderedFails) {
    Measurements m = healthy();
    m.underrunsDuringTest[3] = 1;
    // The second monitor rendered nothing, so kMonitors fails even though the first rendered 900
    // times.
    m.monitorRenders = {900, 0};
    const auto checks = EngineTestRunner::checks(m);
    EXPECT_FALSE(checks.at(kUnderruns));
    EXPECT_FALSE(checks.at(kMonitors));
    // An empty underrun list passes.
    m.underrunsDuringTest.clear();
    EXPECT_TRUE(EngineTestRunner::checks(m).at(kUnderruns)) << "no routes, no underruns";
}

TEST(EngineTestChecks, TheMicrophoneMustGiveTheSameNonSilentLevelsOnBothChannelsExactly) {
    Measurements m = healthy();
    // A one-ulp difference between the two RMS values fails, so the check compares them exactly.
    m.line2Levels.rms[5] = std::nextafter(m.line2Levels.rms[4], 1.0f);
    EXPECT_FALSE(EngineTestRunner::checks(m).at(kMic));
    m = healthy();
    m.line2Levels.peak[4] = m.line2Levels.peak[5] = 0;
    m.line2Levels.rms[4] = m.line2Levels.rms[5] = 0;
    EXPECT_FALSE(EngineTestRunner::checks(m).at(kMic)) << "silence is no microphone";
}

// Audio that was not finite upstream reaches the figures as infinite or NaN: no check they reach passes,
// however loud an infinite capture or microphone would seem.
TEST(EngineTestChecks, FiguresThatAreNotFiniteFailTheirChecks) {
    const float infinite = std::numeric_limits<float>::infinity();
    Measurements m = healthy();
    m.line1[0][1] = m.line1[1][1] = infinite;
    m.line2[2][1] = std::numeric_limits<double>::quiet_NaN();
    m.line2Levels.peak[4] = m.line2Levels.peak[5] = infinite;
    m.line2Levels.rms[4] = m.line2Levels.rms[5] = infinite;
    const auto checks = EngineTestRunner::checks(m);
    EXPECT_FALSE(checks.at(kCaptureInLine1));
    EXPECT_FALSE(checks.at(kCaptureInLine2));
    EXPECT_FALSE(checks.at(kMic));
}

// A Line 2 of two channels has no ch3-4 and no ch5-6: whatever needs them fails, nothing crashes. The
// last pair is then ch1-2, which carries the tone, so its silence check fails too.
TEST(EngineTestChecks, MissingChannelsOfASmallLine2CountAsFailedChecks) {
    Measurements m = healthy();
    m.line2Channels = 2;
    m.line2 = {{0.2, 0.0}, {0.2, 0.0}};
    // The levels are given as {peak per channel}, {RMS per channel} for the two channels.
    m.line2Levels = {{0.2f, 0.2f}, {0.14f, 0.14f}};
    const auto checks = EngineTestRunner::checks(m);
    // With two channels the last pair is ch1-2, where the tone is, so this check passes.
    EXPECT_TRUE(checks.at(kLastPair));
    EXPECT_FALSE(checks.at(kNoToneInCapturePair));
    EXPECT_FALSE(checks.at(kCaptureInLine2));
    EXPECT_FALSE(checks.at(kMic));
    EXPECT_FALSE(checks.at(kFirstPairSilent));

    // A default Measurements has no channels at all. Capture and microphone are turned on so that
    // their checks are made, and all of them fail.
    Measurements nothing;
    nothing.capture = nothing.microphone = true;
    const auto none = EngineTestRunner::checks(nothing);
    EXPECT_EQ(std::count_if(none.begin(), none.end(), [](const auto& c) { return c.second; }), 1)
        << "only the underrun check holds without any measurement";
}

TEST(EngineTestLatency, TheFirstFourValuesAreDroppedAndTheMedianIsTheUpperMiddle) {
    // 90, 80, 70 and 60 are dropped and the rest is sorted to 1..6. With six values the median is
    // the upper middle one, at index 3, which is 4.
    const auto summary = EngineTestRunner::summarize({90, 80, 70, 60, 6, 5, 4, 3, 2, 1});
    EXPECT_EQ(summary.values, (std::vector<double>{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(summary.median, 4.0);
    EXPECT_EQ(summary.minimum, 1.0);
    EXPECT_EQ(summary.maximum, 6.0);

    // The four zeros are dropped, and 7.5, 2.5, 5 sort to 2.5, 5, 7.5, whose median is 5.
    const auto odd = EngineTestRunner::summarize({0, 0, 0, 0, 7.5, 2.5, 5});
    EXPECT_EQ(odd.median, 5.0);

    // With no values, or only the four that are dropped, nothing is left, and median and minimum
    // stay empty.
    for (const auto& few : std::vector<std::vector<double>>{{}, {1, 2, 3, 4}}) {
        const auto summary = EngineTestRunner::summarize(few);
        EXPECT_TRUE(summary.values.empty());
        EXPECT_FALSE(summary.median.has_value());
        EXPECT_FALSE(summary.minimum.has_value());
    }
}

TEST(EngineTestTexts, LinesAndTheToneRouteIntoLine2AreNamedByTheirChannels) {
    EXPECT_EQ(EngineTestRunner::lineText({1, "qorvix.tandrel.device.line1", "Line 1", 2, 2, 48000.0}),
              "Line 1: 2ch @ 48000Hz");
    // The rate 44100.7 prints as 44100, so it is truncated rather than rounded.
    EXPECT_EQ(EngineTestRunner::lineText({2, "qorvix.tandrel.device.line2", "Line 2", 64, 64, 44100.7}),
              "Line 2: 64ch @ 44100Hz");
    EXPECT_EQ(EngineTestRunner::toneIntoLine2Label(64), "tone → Line2 ch63-64 (dual mono)");
    EXPECT_EQ(EngineTestRunner::toneIntoLine2Label(16), "tone → Line2 ch15-16 (dual mono)");
}

} // namespace
