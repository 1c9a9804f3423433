/*
 * Checks a resampling route that carries audio from a producer's fan-out into a destination: how
 * the rate ratio shapes its filter and history, which arguments it refuses, how deep it primes,
 * how it recovers from overruns and underruns, how its drift control follows a clock difference,
 * how gains, mute and the matrix shape the mix, and how denormal input is flushed. Link wires a
 * fan-out, a route and a destination together and tears them down in reverse. Schedule interleaves
 * producer writes and destination renders on two exact clocks. Most tests drive a Link through a
 * Schedule, or by direct writes, and then read TDRouteStats.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "CoreTestSupport.h"
#include "Support/ToneLevel.h"
#include "TandrelCore/CoreInternal.h"

namespace {

// A producer's fan-out feeding one route into a destination that renders into one interleaved buffer.
class Link {
public:
    // Owns all three objects for the test's lifetime; copying a Link would destroy them twice. The
    // route's second argument sizes its history: the creation test shows the history capacity
    // growing with it.
    Link(uint32_t sourceChannels, double sourceRate, double destinationRate, uint32_t destinationChannels,
         std::vector<TDMatrixEntry> entries)
        : sourceRate(sourceRate)
        , destinationRate(destinationRate)
        , channels(destinationChannels)
        , fanout(TDFanoutCreate(sourceChannels))
        , route(TDRouteCreate(sourceChannels, 4096, entries.data(), static_cast<uint32_t>(entries.size()),
                              sourceRate, destinationRate))
        , destination(TDDestinationCreate(destinationChannels, 4096, false)) {
        // Registering the route's ring with the fan-out is what lets TestProducer writes on
        // `fanout` reach the route.
        TDFanoutAdd(fanout, TDRouteRing(route));
        // The destination hands back a plan for the new route list, and the caller must free it.
        TDPlanFree(TDDestinationSetRoutes(destination, &route, 1));
    }
    // Teardown runs in reverse of construction. The destination stops rendering the route first,
    // and the ring leaves the fan-out before the route that provides it is destroyed.
    ~Link() {
        TDDestinationDestroy(destination);
        TDFanoutRemove(fanout, TDRouteRing(route));
        TDRouteDestroy(route);
        TDFanoutDestroy(fanout);
    }

    // Allocates one interleaved buffer of `channels` channels, renders `frames` frames stamped
    // with host time `now`, and returns that buffer's samples.
    std::vector<float> render(uint32_t frames, uint64_t now) {
        DeviceBuffers out({channels}, frames);
        TDDestinationRender(destination, out.list(), frames, now);
        return out.buffer(0);
    }

    TDRouteStats stats() const { return TDRouteGetStats(route); }

    double sourceRate;
    double destinationRate;
    uint32_t channels;
    TDFanout* fanout;
    TDRoute* route;
    TDDestination* destination;
};

// Runs a producer writing `block` frames and a destination rendering `chunk` frames, each on its own
// exact clock, for a number of seconds; hands every rendered chunk to `onChunk`. A producer or a render
// that was held up resumes on a fresh clock from the moment it comes back.
struct Schedule {
    uint32_t block;
    uint32_t chunk;
    double renderClockPpm = 0; // how much faster the destination's clock runs than its nominal rate
    // Both clocks start at kSecond rather than zero, so times taken before the first event never
    // go below zero.
    uint64_t now = kSecond;
    // Origin of the producer's clock. The next write falls at writeBase plus the time of `writes`
    // × `block` source frames, so rounding never builds up. Example: block 512 at 48 kHz with
    // writes = 3 gives 1536 frames, or 32 ms after writeBase.
    uint64_t writeBase = kSecond;
    uint64_t renderBase = kSecond;
    uint64_t writes = 0;
    uint64_t renders = 0;
    // Remembers whether the previous run stopped the producer (or, for renderHeld, the render), so
    // the next run can restart that clock.
    bool paused = false;
    bool renderHeld = false;

    template <typename OnChunk>
    void run(Link& link, TestProducer& producer, double seconds, OnChunk onChunk, bool producing = true,
             bool rendering = true) {
        // A producer coming back after a pause restarts its clock at `now`. Without this, the loop
        // would write every block it missed in one burst at the same instant.
        if (producing && paused) {
            writeBase = now;
            writes = 0;
        }
        paused = !producing;
        // A render coming back after a hold restarts its clock in the same way, so the missed
        // chunks are not rendered back to back.
        if (rendering && renderHeld) {
            renderBase = now;
            renders = 0;
        }
        renderHeld = !rendering;
        const uint64_t end = now + static_cast<uint64_t>(seconds * kSecond);
        while (true) {
            const uint64_t nextWrite =
                writeBase + ticksFor(static_cast<double>(writes) * block, link.sourceRate);
            const uint64_t nextRender =
                renderBase + ticksFor(static_cast<double>(renders) * chunk,
                                      link.destinationRate * (1 + renderClockPpm * 1e-6));
            // On a tie the write goes first, so a block due at the same instant as a render is
            // already in the ring when the render reads it. With rendering off, every event is a
            // write.
            const bool writeNext = producing && (!rendering || nextWrite <= nextRender);
            const uint64_t at = writeNext ? nextWrite : nextRender;
            // The run also ends when neither side is active: no write is chosen and no render is
            // allowed.
            if (at >= end || (!writeNext && !rendering)) {
                now = end;
                break;
            }
            now = at;
            if (writeNext) {
                producer.write(block, now);
                ++writes;
            } else {
                onChunk(link.render(chunk, now));
                ++renders;
            }
        }
    }
};

// The half-width grows when the source rate is above the destination rate (8 → 16 → 24 → 32 across
// the cases), and the cutoff falls to 0.92 / ratio. Upsampling and equal rates keep 8 taps a side
// and a cutoff of 0.92. Example history for 48000 → 48000 with 512 frames: ceil(1 × 512 × 1.005) =
// 515, plus 16 taps, plus 4, gives 535.
TEST(Route, CreationShapesTheFilterFromTheRateRatio) {
    struct Case {
        double source, destination;
        uint32_t halfWidth;
        double cutoff;
        uint32_t ringCapacity;
    };
    const Case cases[] = {
        {48000, 48000, 8, 0.92, 65536},
        {44100, 48000, 8, 0.92, 32768},
        {96000, 48000, 16, 0.46, 131072},
        {144000, 48000, 24, 0.92 / 3, 131072},
        {192000, 44100, 32, 0.92 / (192000.0 / 44100.0), 262144},
    };
    for (const Case& c : cases) {
        TDRoute* route = TDRouteCreate(2, 512, nullptr, 0, c.source, c.destination);
        ASSERT_NE(route, nullptr);
        const auto shape = tdcore::routeShape(route);
        const double ratio = c.source / c.destination;
        EXPECT_EQ(shape.halfWidth, c.halfWidth) << c.source << "→" << c.destination;
        EXPECT_EQ(shape.taps, 2 * c.halfWidth);
        EXPECT_DOUBLE_EQ(shape.cutoff, c.cutoff);
        EXPECT_EQ(shape.historyCapacity,
                  static_cast<uint32_t>(std::ceil(ratio * 512 * 1.005)) + shape.taps + 4);
        EXPECT_EQ(TDRingBufferCapacity(TDRouteRing(route)), c.ringCapacity);
        EXPECT_EQ(TDRingBufferChannels(TDRouteRing(route)), 2u);
        const TDRouteStats stats = TDRouteGetStats(route);
        EXPECT_FALSE(stats.primed);
        // Before any drift correction the working ratio equals the nominal source/destination
        // ratio.
        EXPECT_DOUBLE_EQ(stats.nominalRatio, ratio);
        EXPECT_DOUBLE_EQ(stats.ratio, ratio);
        TDRouteDestroy(route);
    }
}

// Refused inputs: zero channels, more than 64 channels, zero frames, a zero, negative or NaN rate,
// a null entry list with a nonzero count, and a history size too large for 32 bits.
TEST(Route, CreateRefusesBadArguments) {
    TDMatrixEntry entry{0, 0, 1.0f};
    EXPECT_EQ(TDRouteCreate(0, 512, &entry, 1, 48000, 48000), nullptr);
    EXPECT_EQ(TDRouteCreate(65, 512, &entry, 1, 48000, 48000), nullptr);
    EXPECT_EQ(TDRouteCreate(2, 0, &entry, 1, 48000, 48000), nullptr);
    EXPECT_EQ(TDRouteCreate(2, 512, &entry, 1, 0, 48000), nullptr);
    EXPECT_EQ(TDRouteCreate(2, 512, &entry, 1, 48000, -1), nullptr);
    EXPECT_EQ(TDRouteCreate(2, 512, &entry, 1, std::nan(""), 48000), nullptr);
    EXPECT_EQ(TDRouteCreate(2, 512, nullptr, 3, 48000, 48000), nullptr);
    EXPECT_EQ(TDRouteCreate(2, UINT32_MAX, &entry, 1, 192000, 8000), nullptr) << "history size overflows";
    // Destroying a null route must be accepted without effect.
    TDRouteDestroy(nullptr);
}

// With nothing ever written, renders give exact zeros and the route stays unprimed. Its target is
// 240 safety frames (5 ms at 48 kHz), plus 0 for the largest block seen, plus 512 source frames
// for the chunk.
TEST(Route, EmptyRingNeverPrimesAndAddsNothing) {
    Link link(2, 48000, 48000, 2, identity(2));
    for (int i = 0; i < 10; ++i) {
        for (float s : link.render(512, kSecond + i * 10'000'000ull)) {
            ASSERT_EQ(s, 0.0f);
        }
    }
    EXPECT_FALSE(link.stats().primed);
    EXPECT_EQ(link.stats().fill, 0u);
    EXPECT_EQ(link.stats().target, 240u + 0 + 512);
}

// The target is the safety margin, plus the largest producer block seen, plus the source frames
// one destination chunk needs.
TEST(Route, TargetFollowsSafetyBlockSizeAndChunk) {
    Link link(2, 48000, 48000, 2, identity(2));
    TestProducer producer(link.fanout, 2, 48000, sine(440, 48000, 0.5f));
    Schedule schedule{512, 512};
    schedule.run(link, producer, 1.0, [](const std::vector<float>&) {});
    const TDRouteStats stats = link.stats();
    EXPECT_TRUE(stats.primed);
    EXPECT_EQ(stats.target, 240u + 512 + 512);
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.overruns, 0u);

    Link slower(2, 44100, 48000, 2, identity(2));
    TestProducer producer441(slower.fanout, 2, 44100, sine(440, 44100, 0.5f));
    Schedule schedule441{441, 480};
    schedule441.run(slower, producer441, 0.5, [](const std::vector<float>&) {});
    // Safety truncates 220.5 to 220; the chunk needs ceil(0.91875 × 480) = 441 source frames.
    EXPECT_EQ(slower.stats().target, 220u + 441 + 441);

    // An explicit safety value replaces the 5 ms default, and the next run's target picks it up.
    TDRouteSetSafetyFrames(link.route, 1000);
    schedule.run(link, producer, 0.1, [](const std::vector<float>&) {});
    EXPECT_EQ(link.stats().target, 1000u + 512 + 512);
}

// This is an end-to-end quality check at 44.1 → 48 kHz. Zero crossings measure the frequency, and
// windowed sine fits measure amplitude and distortion once drift control has settled.
TEST(Route, SineThrough44k1To48kKeepsAmplitudeAndFrequency) {
    constexpr double kFrequency = 1000.0;
    constexpr float kAmplitude = 0.5f;
    Link link(1, 44100, 48000, 1, identity(1));
    TestProducer producer(link.fanout, 1, 44100, sine(kFrequency, 44100, kAmplitude));
    Schedule schedule{441, 480};
    // The drift control settles within a few of its 2 s time constants.
    schedule.run(link, producer, 20.0, [](const std::vector<float>&) {});
    std::vector<float> out;
    schedule.run(link, producer, 2.0,
                 [&](const std::vector<float>& chunk) { out.insert(out.end(), chunk.begin(), chunk.end()); });
    ASSERT_EQ(link.stats().underruns, 0u);
    // The 2 s run renders 2 × 48000 frames of mono.
    ASSERT_EQ(out.size(), 96000u);

    // Frequency from the zero crossings: slow changes of the ring's fill shift the phase a little but
    // cannot change the count.
    size_t crossings = 0;
    const double measured = ToneLevel::crossingFrequency(out, 48000.0, &crossings);
    ASSERT_GT(crossings, 100u);
    EXPECT_NEAR(measured, kFrequency, kFrequency * 0.0005);

    // Amplitude and distortion from least-squares sine fits over 100 ms windows.
    constexpr size_t kWindow = 4800;
    double residual = 0, power = 0;
    for (size_t start = 0; start + kWindow <= out.size(); start += kWindow) {
        const auto fit = ToneLevel::fitSine(out, start, kWindow, measured, 48000.0);
        EXPECT_NEAR(fit.amplitude(), kAmplitude, kAmplitude * 0.01) << "window at " << start;
        residual += fit.residual;
        power += fit.power;
    }
    // The total fit residual must be more than 50 dB below the signal power.
    EXPECT_LT(10.0 * std::log10(residual / power), -50.0);
}

// The overrun limit is target + 4800. Writing one frame past it, all at the same instant, makes
// the first render skip the excess. The loop writes 12 blocks of 480 (5760 frames), then 273 more,
// for 6033 = 1232 + 4801.
TEST(Route, OverrunSkipsDownToTheTarget) {
    Link link(1, 48000, 48000, 1, identity(1));
    TestProducer producer(link.fanout, 1, 48000, constant(0.25f));
    // target = 240 safety + 480 block + 512 chunk; the limit is 0.1 s (4800 frames) above it.
    const uint32_t target = 240 + 480 + 512;
    uint32_t written = 0;
    while (written + 480 <= target + 4800 + 1) {
        producer.write(480, kSecond);
        written += 480;
    }
    producer.write(target + 4800 + 1 - written, kSecond);
    link.render(512, kSecond);
    const TDRouteStats stats = link.stats();
    EXPECT_TRUE(stats.primed);
    EXPECT_EQ(stats.overruns, 1u);
    EXPECT_EQ(stats.fill, target);
    // Reading is checked with <= because the render has already taken its chunk from the
    // skipped-down ring.
    EXPECT_LE(TDRingBufferAvailableToRead(TDRouteRing(link.route)), target);
}

// When the producer stops, the route underruns once and goes unprimed, and its target deepens by
// one safety margin (240 frames). After the producer returns, output stays silent until the deeper
// target is refilled.
TEST(Route, StoppedProducerUnderrunsOnceAndReprimesDeeper) {
    Link link(1, 48000, 48000, 1, identity(1));
    TestProducer producer(link.fanout, 1, 48000, constant(0.5f));
    Schedule schedule{512, 512};
    schedule.run(link, producer, 0.5, [](const std::vector<float>&) {});
    ASSERT_TRUE(link.stats().primed);
    const uint32_t targetBefore = link.stats().target;

    int silentChunks = 0;
    schedule.run(
        link, producer, 0.2,
        [&](const std::vector<float>& chunk) {
            bool silent = true;
            for (float s : chunk) {
                silent = silent && s == 0.0f;
            }
            silentChunks += silent;
        },
        false);
    EXPECT_EQ(link.stats().underruns, 1u);
    EXPECT_FALSE(link.stats().primed);
    EXPECT_EQ(link.stats().target, targetBefore + 240);
    EXPECT_GT(silentChunks, 10);

    // Back again: nothing is heard until the ring holds the deeper target.
    std::vector<bool> audible;
    schedule.run(link, producer, 0.3,
                 [&](const std::vector<float>& chunk) { audible.push_back(chunk.back() != 0.0f); });
    ASSERT_TRUE(link.stats().primed);
    // The first chunk after the return is still silent because the route waits to reprime.
    EXPECT_FALSE(audible.front());
    EXPECT_TRUE(audible.back());
    EXPECT_EQ(link.stats().underruns, 1u);
}

// A held render lets 0.25 s (12000 frames) pile up past the 1264 + 4800 limit. That causes one
// overrun but leaves the target alone. A 40 ms producer gap (1920 frames at 48 kHz) instead raises
// the target by at least that gap and by another safety margin for its underrun.
TEST(Route, RenderHoldUpIsNotTakenForProducerJitter) {
    Link link(2, 48000, 48000, 2, identity(2));
    TestProducer producer(link.fanout, 2, 48000, constant(0.5f));
    Schedule schedule{512, 512};
    const auto ignore = [](const std::vector<float>&) {
    };
    schedule.run(link, producer, 1.0, ignore);
    ASSERT_EQ(link.stats().target, 240u + 512 + 512);

    // While the render is held up the producer keeps time, so its blocks pile up in the ring: the
    // route finds more than it needs, and nothing there asks for a deeper target.
    schedule.run(link, producer, 0.25, ignore, true, false);
    schedule.run(link, producer, 2.0, ignore);
    EXPECT_EQ(link.stats().target, 240u + 512 + 512);
    EXPECT_EQ(link.stats().overruns, 1u);
    EXPECT_EQ(link.stats().underruns, 0u);

    // A producer that goes quiet for 40 ms while the render keeps time is irregular: its gap (and the
    // underrun it causes) deepen the target.
    schedule.run(link, producer, 0.04, ignore, false);
    schedule.run(link, producer, 0.5, ignore);
    EXPECT_EQ(link.stats().underruns, 1u);
    EXPECT_GE(link.stats().target, 240u + 240 + 1920 + 512);
}

// A 50 s warm-up lets the control settle. The mean of ratio / nominalRatio − 1 over the next 10 s,
// in ppm, must come within 5 of −50.
TEST(Route, DriftControlSettlesOnTheClockDifference) {
    // The destination's clock runs 50 ppm fast: it asks for source frames 50 ppm too quickly, so the
    // route must read its source 50 ppm slower than nominal to keep its ring level.
    Link link(2, 44100, 48000, 2, identity(2));
    TestProducer producer(link.fanout, 2, 44100, sine(1000, 44100, 0.5f));
    Schedule schedule{256, 512, 50.0};
    schedule.run(link, producer, 50.0, [](const std::vector<float>&) {});
    double correction = 0;
    int chunks = 0;
    schedule.run(link, producer, 10.0, [&](const std::vector<float>&) {
        const TDRouteStats stats = link.stats();
        correction += stats.ratio / stats.nominalRatio - 1;
        ++chunks;
    });
    EXPECT_NEAR(correction / chunks * 1e6, -50.0, 5.0) << "mean correction in ppm";
    EXPECT_EQ(link.stats().underruns, 0u);
    EXPECT_EQ(link.stats().overruns, 0u);
}

// Each render finds the ring topped up to 5264 frames, far above its target. The correction must
// stay clamped to ±0.5 % and end pinned at the upper bound, 1.005, since a larger ratio reads the
// surplus faster.
TEST(Route, DriftCorrectionStaysWithinHalfAPercent) {
    Link link(1, 48000, 48000, 1, identity(1));
    TestProducer producer(link.fanout, 1, 48000, constant(0.1f));
    // Hold the ring 4000 frames above its target (below the overrun limit) for many chunks.
    for (int i = 0; i < 2000; ++i) {
        const uint64_t now = kSecond + i * 10'000'000ull;
        while (TDRingBufferAvailableToRead(TDRouteRing(link.route)) < 240 + 512 + 512 + 4000) {
            producer.write(256, now);
        }
        link.render(512, now);
        const TDRouteStats stats = link.stats();
        ASSERT_LE(stats.ratio, 1.005 + 1e-12);
        ASSERT_GE(stats.ratio, 0.995 - 1e-12);
    }
    EXPECT_DOUBLE_EQ(link.stats().ratio, 1.005);
    EXPECT_EQ(link.stats().overruns, 0u);
}

TEST(Route, GainsMuteAndMatrixShapeTheMix) {
    // Source channel 0 feeds both outputs, channel 1 feeds output 1 at half gain; entries outside the
    // channel counts are skipped.
    std::vector<TDMatrixEntry> entries{{0, 0, 1.0f}, {0, 1, 1.0f}, {1, 1, 0.5f}, {2, 0, 1.0f}, {0, 5, 1.0f}};
    Link link(2, 48000, 48000, 2, entries);
    TestProducer producer(link.fanout, 2, 48000, [](uint64_t, uint32_t c) { return c == 0 ? 0.25f : 0.5f; });
    Schedule schedule{512, 512};
    std::vector<float> last;
    schedule.run(link, producer, 0.5, [&](const std::vector<float>& chunk) { last = chunk; });
    const float dcGain = last[0] / 0.25f; // the filter's DC gain, close to 1
    EXPECT_NEAR(dcGain, 1.0f, 0.01f);
    EXPECT_NEAR(last[1], (0.25f + 0.25f) * dcGain, 2e-4f);

    TDRouteSetSourceChannelGain(link.route, 0, 0.0f);
    TDRouteSetSourceChannelGain(link.route, 64, 0.0f); // out of range: ignored
    schedule.run(link, producer, 0.05, [&](const std::vector<float>& chunk) { last = chunk; });
    EXPECT_EQ(last[0], 0.0f);
    EXPECT_NEAR(last[1], 0.25f * dcGain, 2e-4f);

    TDRouteSetSourceChannelGain(link.route, 0, 1.0f);
    TDRouteSetGain(link.route, 2.0f);
    schedule.run(link, producer, 0.05, [&](const std::vector<float>& chunk) { last = chunk; });
    EXPECT_NEAR(last[0], 0.5f * dcGain, 2e-4f);

    TDRouteSetMuted(link.route, true);
    const uint64_t consumedBefore =
        producer.position() - TDRingBufferAvailableToRead(TDRouteRing(link.route));
    schedule.run(link, producer, 0.1, [&](const std::vector<float>& chunk) { last = chunk; });
    const uint64_t consumedAfter = producer.position() - TDRingBufferAvailableToRead(TDRouteRing(link.route));
    EXPECT_EQ(last[0], 0.0f);
    EXPECT_EQ(last[1], 0.0f);
    // Over 0.1 s at 48 kHz, about 4800 frames should be read, so more than 4000 shows the muted
    // route still consumes.
    EXPECT_GT(consumedAfter, consumedBefore + 4000) << "a muted route keeps consuming its ring";
}

// A route that is silenced for a second (muted, or gain 0) keeps consuming its ring and following its
// drift control, through an underrun too; unsilenced, it plays on sample for sample as a route that was
// never silenced.
TEST(Route, SilencedRoutePlaysOnSeamlesslyWhenUnsilenced) {
    // Each case silences or restores a route in a different way: mute, master gain, or both
    // source-channel gains.
    struct Case {
        const char* name;
        void (*silence)(TDRoute*, bool);
    };
    const Case cases[] = {
        {"muted",
         [](TDRoute* r, bool on) {
             TDRouteSetMuted(r, on);
         }},
        {"master gain 0",
         [](TDRoute* r, bool on) {
             TDRouteSetGain(r, on ? 0.0f : 1.0f);
         }},
        {"source gains 0",
         [](TDRoute* r, bool on) {
             TDRouteSetSourceChannelGain(r, 0, on ? 0.0f : 1.0f);
             TDRouteSetSourceChannelGain(r, 1, on ? 0.0f : 1.0f);
         }},
    };
    // Long chunks drop all the history they read; short ones keep some of it across chunks.
    for (const auto& [c, chunk] :
         {std::pair{cases[0], 512u}, {cases[1], 512u}, {cases[2], 512u}, {cases[0], 12u}}) {
        // Each Run owns its own link, producer and 80 ppm fast render clock. Two Runs fed the same
        // calls therefore produce identical streams unless silencing changes something.
        struct Run {
            explicit Run(uint32_t chunk)
                : schedule{441, chunk, 80.0} {}
            Link link{2, 44100, 48000, 2, identity(2)};
            TestProducer producer{link.fanout, 2, 44100, sine(1000, 44100, 0.5f)};
            Schedule schedule;
            std::vector<float> heard;
            std::vector<TDRouteStats> stats;
            void play(double seconds, bool producing = true) {
                heard.clear();
                schedule.run(
                    link, producer, seconds,
                    [&](const std::vector<float>& chunk) {
                        heard.insert(heard.end(), chunk.begin(), chunk.end());
                        stats.push_back(link.stats());
                    },
                    producing);
            }
        };
        // Compares the per-chunk stats of two runs field by field, skipping nominalRatio, which is
        // fixed at creation.
        const auto sameStats = [](const std::vector<TDRouteStats>& a, const std::vector<TDRouteStats>& b) {
            return std::equal(
                a.begin(), a.end(), b.begin(), b.end(), [](const TDRouteStats& x, const TDRouteStats& y) {
                    return x.primed == y.primed && x.fill == y.fill && x.target == y.target &&
                           x.ratio == y.ratio && x.underruns == y.underruns && x.overruns == y.overruns;
                });
        };
        Run steady(chunk), silenced(chunk);
        steady.play(3.0);
        silenced.play(3.0);
        c.silence(silenced.link.route, true);
        bool quiet = true;
        // The phases are 0.4 s producing, 0.15 s with the producer stopped (forcing the one
        // underrun), then 1.0 s producing again.
        for (const auto& [seconds, producing] : {std::pair{0.4, true}, {0.15, false}, {1.0, true}}) {
            steady.play(seconds, producing);
            silenced.play(seconds, producing);
            for (float s : silenced.heard) {
                quiet = quiet && s == 0.0f;
            }
        }
        EXPECT_TRUE(quiet) << c.name;
        EXPECT_TRUE(sameStats(silenced.stats, steady.stats)) << c.name << ": consumption and drift kept pace";
        EXPECT_EQ(silenced.link.stats().underruns, 1u) << c.name;

        c.silence(silenced.link.route, false);
        steady.play(0.5);
        silenced.play(0.5);
        ASSERT_EQ(silenced.heard.size(), steady.heard.size());
        // The comparison is exact equality, not a tolerance: silencing must not have disturbed the
        // history or the resampler phase.
        EXPECT_EQ(silenced.heard, steady.heard) << c.name << ": no gap, no jump, the same samples";
        EXPECT_GT(*std::max_element(silenced.heard.begin(), silenced.heard.end()), 0.45f);
        EXPECT_TRUE(sameStats(silenced.stats, steady.stats)) << c.name;
    }
}

// Every input sample is a subnormal float, below the smallest normal float32. Rendered samples and
// the destination's peak must come out exactly zero.
TEST(Route, DenormalInputRendersSilence) {
    Link link(2, 44100, 48000, 2, identity(2));
    TestProducer producer(link.fanout, 2, 44100,
                          [](uint64_t n, uint32_t c) { return (n + c) % 2 == 0 ? 1e-39f : -3e-40f; });
    Schedule schedule{441, 512};
    std::vector<float> last;
    schedule.run(link, producer, 0.5, [&](const std::vector<float>& chunk) { last = chunk; });
    ASSERT_TRUE(link.stats().primed);
    for (float s : last) {
        ASSERT_EQ(s, 0.0f);
    }
    EXPECT_EQ(TDDestinationPeak(link.destination, 0), 0.0f);
}

} // namespace
