/*
 * Tests RoutingController's level meters, dropout log, route information and settings reset.
 * QuietController turns off reconcile passes, so each case adds its own sources, destinations and
 * routes through RoutingControllerTestAccess. FakeProducer and writeLevel write blocks into
 * AudioFanouts, and the meter store polls those peaks into FakeMeterViews. Route cases capture the
 * "Dropouts" logger through an extra spdlog sink and force underruns by rendering the destination
 * until the route runs dry. Reset cases save a config and a user default under temporary homes,
 * run resetSettings through resetCatching, and then check the file, the backups, the config and
 * the defaults.
 */
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QTest>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <spdlog/sinks/ostream_sink.h>
#include <unistd.h>

#include "FakeMeterView.h"
#include "Platform/AudioServer/AudioServer.h"
#include "Platform/AudioServer/AudioServerClient.h"
#include "Platform/Dispatch/DeferredWork.h"
#include "Platform/Workspace/Workspace.h"
#include "RoutingControllerTestAccess.h"
#include "Support/DriverTestProcess.h"
#include "Support/WriteLimit.h"
#include "TandrelApp/Engine/AudioDeviceCatalog.h"
#include "TandrelApp/Engine/AudioFanout.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/LineConfigurator.h"
#include "TandrelApp/Routing/RoutingConfigStore.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Support/Log.h"
#include "TandrelApp/Support/UserDefaults.h"
#include "TemporaryDataHome.h"

using namespace std::chrono_literals;

namespace {

using Access = RoutingControllerTestAccess;

// Runs no reconcile pass, so the tests enter the running objects themselves.
class QuietController : public RoutingController {
public:
    // Forwards the config and the persists flag. The third argument is fixed to false, and the
    // timings come from timings().
    QuietController(RoutingConfig config, bool persists)
        : RoutingController(std::move(config), persists, false, timings()) {}
    // Builds the controller through the base class's make helper. By default it uses an empty
    // config and persists nothing, so no case writes routing.json unless it asks to.
    static std::shared_ptr<QuietController> create(RoutingConfig config = {}, bool persists = false) {
        return make<QuietController>(std::move(config), persists);
    }

protected:
    // Returns at once, so no pass replaces or tears down what a case injected.
    QCoro::Task<> reconcile() override { co_return; }

private:
    // Short timings keep the cases quick. Saves are debounced by 100 ms and the dropout log fires
    // every 100 ms, so the 250–300 ms waits below cover at least two of either. Core audio calls
    // give up after callTimeout.
    static Timings timings() {
        Timings timings;
        timings.saveDelay = 100ms;
        timings.callTimeout = 2.0;
        timings.dropoutLogInterval = 100ms;
        return timings;
    }
};

// A producer whose blocks the test writes itself.
class FakeProducer : public AudioProducer {
public:
    // The fanout is sized to the channel count that write() interleaves.
    FakeProducer(std::string name, uint32_t channels)
        : name_(std::move(name))
        , channels_(channels)
        , fanout_(channels) {}
    std::string producerName() const override { return name_; }
    // fanout_ is mutable so that this const override can hand out a non-const reference.
    AudioFanout& fanout() const override { return fanout_; }
    uint32_t channelCount() const override { return channels_; }
    double sampleRate() const override { return rate; }

    // Fills frames × channels interleaved samples, all at level. For example, write(256, 0.5f) on
    // 10 channels is 2560 samples of 0.5, so every channel's peak becomes 0.5.
    void write(uint32_t frames, float level) {
        std::vector<float> block(static_cast<std::size_t>(frames) * channels_, level);
        TDFanoutWriteInterleaved(fanout_.raw(), block.data(), channels_, frames, 1);
    }

    // Public so a case can change it. RouteInformationReadsTheLiveRoute sets it to 0.
    double rate = 48000;

private:
    std::string name_;
    uint32_t channels_;
    mutable AudioFanout fanout_;
};

// Info with id 0 at 48000 Hz. Inputs default to 0, which gives an output-only device.
AudioDeviceInfo device(std::string uid, std::string name, uint32_t outputs, uint32_t inputs = 0) {
    return {.id = 0,
            .uid = std::move(uid),
            .name = std::move(name),
            .inputChannels = inputs,
            .outputChannels = outputs,
            .sampleRate = 48000};
}

// Writes one 64-frame block at level into a fanout that FakeProducer does not own, such as a
// device's.
void writeLevel(const AudioFanout& fanout, uint32_t channels, float level) {
    std::vector<float> block(64 * channels, level);
    TDFanoutWriteInterleaved(fanout.raw(), block.data(), channels, 64, 1);
}

// Awaits resetSettings and stores the backup path it returns in *backup. Any exception comes back
// as its what() text, and success returns nullopt. On failure *backup is left untouched.
QCoro::Task<std::optional<std::string>> resetCatching(std::shared_ptr<RoutingController> controller,
                                                      bool lines, std::optional<QString>* backup) {
    try {
        auto resetting = controller->resetSettings(lines);
        *backup = co_await std::move(resetting);
    } catch (const std::exception& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

class RoutingControllerMetersTest : public ::testing::Test {
protected:
    // The controller goes first, then DeferredWork runs whatever is still queued, so nothing
    // queued in one case is left for the next.
    void TearDown() override {
        controller.reset();
        DeferredWork::runPendingNow();
    }

    TemporaryDataHome home;
    // Each case gets a fresh controller that persists nothing.
    std::shared_ptr<QuietController> controller = QuietController::create();
};

// ---- Meters

TEST_F(RoutingControllerMetersTest, MetersRiseWithAPlayingSourceAndFallByTheHoldFactor) {
    // Ten channels, two more than a source meter shows.
    auto synth = std::make_shared<FakeProducer>("Synth", 10);
    const UUID id = UUID::random();
    controller->injectSource(synth, id);
    const MeterKey key = MeterKey::source(id);
    FakeMeterView meter(key, 0);
    controller->meters().addView(meter);

    synth->write(256, 0.5f);
    // The first poll after the write must draw the peak of 0.5.
    ASSERT_TRUE(QTest::qWaitFor([&] { return meter.value() == 0.5f; }, 1000));
    EXPECT_FLOAT_EQ(controller->meters().level(key, 7), 0.5f);
    // Channel 8 is the ninth. Although 0.5 was written to it, it reads 0 because it is past the
    // eight shown.
    EXPECT_FLOAT_EQ(controller->meters().level(key, 8), 0.0f) << "sources show at most 8 channels";

    // Nothing more is written, so each poll decays the last value. With a peak of 0.5, the draws
    // go 0.5, 0.5·holdFactor, 0.5·holdFactor², and so on.
    ASSERT_TRUE(QTest::qWaitFor([&] { return meter.drawn.size() >= 4; }, 1000));
    for (std::size_t poll = 1; poll < 4; ++poll) {
        EXPECT_FLOAT_EQ(meter.drawn[poll], meter.drawn[poll - 1] * MeterStore::holdFactor) << "poll " << poll;
    }
}

TEST_F(RoutingControllerMetersTest, NoPeakIsTakenWhileNoMeterIsOnScreen) {
    auto synth = std::make_shared<FakeProducer>("Synth", 2);
    const UUID id = UUID::random();
    controller->injectSource(synth, id);
    // This view starts hidden; setVisible(true) shows it later.
    FakeMeterView meter(MeterKey::source(id), 1, false);
    controller->meters().addView(meter);

    // A peak of 0.7 followed by a lower block of 0.2. The second block must not lower the held
    // peak.
    synth->write(64, 0.7f);
    synth->write(64, 0.2f);
    // While no view is visible, 250 ms pass without any draw.
    QTest::qWait(250);
    EXPECT_TRUE(meter.drawn.empty());

    meter.setVisible(true);
    ASSERT_TRUE(QTest::qWaitFor([&] { return !meter.drawn.empty(); }, 1000));
    EXPECT_FLOAT_EQ(meter.drawn.front(), 0.7f) << "the first poll shows the highest peak held meanwhile";
}

TEST_F(RoutingControllerMetersTest, LineThatIsAlsoADestinationShowsWhatItPlaysBack) {
    // One uid serves as both an output destination and an input source, as a line device that
    // plays and records.
    const std::string uid = "qorvix.tandrel.device.line1";
    auto out = std::make_shared<OutputDestination>(device(uid, "Line 1", 2, 2));
    auto input = std::make_shared<InputDeviceSource>(device(uid, "Line 1", 2, 2));
    auto speakers = std::make_shared<OutputDestination>(device("speakers", "Speakers", 2));
    Access::addDestination(*controller, out);
    Access::addLineInput(*controller, input);
    Access::addDestination(*controller, speakers);
    // Both views are keyed by device uid, so the line's key matches both its destination and its
    // input.
    FakeMeterView line(MeterKey::device(uid), 1);
    FakeMeterView monitor(MeterKey::device("speakers"), 0);
    controller->meters().addView(line);
    controller->meters().addView(monitor);

    // Each fanout gets a distinct level, so the draws show which one a meter read: 0.9 for the
    // line's playback, 0.3 for its input, 0.6 for the speakers.
    writeLevel(out->fanout(), 2, 0.9f);
    writeLevel(input->fanout(), 2, 0.3f);
    writeLevel(speakers->fanout(), 2, 0.6f);

    ASSERT_TRUE(QTest::qWaitFor([&] { return !line.drawn.empty() && !monitor.drawn.empty(); }, 1000));
    // The line meter shows its input at 0.3, not the 0.9 written to its destination side.
    EXPECT_FLOAT_EQ(line.drawn.front(), 0.3f);
    EXPECT_FLOAT_EQ(monitor.drawn.front(), 0.6f);
    // The poll has already taken this peak, so taking it again yields 0.
    EXPECT_FLOAT_EQ(TDFanoutTakePeak(out->fanout().raw(), 0), 0.0f) << "the destination's peak was taken too";
}

// ---- Dropout log and route information

class RoutingControllerRoutesTest : public RoutingControllerMetersTest {
protected:
    void SetUp() override {
        // Pattern %v keeps only the message text, so captured lines can be compared exactly.
        sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(logged);
        sink->set_pattern("%v");
        Log::app("Dropouts")->sinks().push_back(sink);
        // The route maps source channel 0 to speaker channel 0 and channel 1 to channel 1.
        controller->injectSource(synth, UUID::random());
        Access::addRoute(*controller, connection, synth, speakers, ChannelMapping{{{0, 0}, {1, 1}}});
    }
    void TearDown() override {
        // The sink writes into logged, which dies with the fixture. The sink must leave the logger
        // before then, or later logging would reach a destroyed stream.
        std::erase(Log::app("Dropouts")->sinks(), sink);
        RoutingControllerMetersTest::TearDown();
    }

    // SetUp's route is the last one in the engine.
    TDRoute* route() const { return Access::engine(*controller).routes().back()->raw(); }

    // Primes the route with a few small blocks, then pulls it dry until it underruns once.
    void underrun() {
        // Queues 16 blocks of 256 frames, 4096 frames in all. Pulls of 256 frames follow, at most
        // 64 of them (16384 frames), so the buffer must run dry. The loop stops at the first new
        // underrun.
        const auto before = TDRouteGetStats(route()).underruns;
        for (int block = 0; block < 16; ++block) {
            synth->write(256, 0.1f);
        }
        std::vector<float> samples(256 * 2);
        // One buffer of 2 interleaved channels, 512 floats or 2048 bytes, to match the 256-frame
        // render.
        AudioBufferList list{1, {{2, static_cast<uint32_t>(samples.size() * sizeof(float)), samples.data()}}};
        for (int pull = 0; pull < 64 && TDRouteGetStats(route()).underruns == before; ++pull) {
            TDDestinationRender(speakers->raw(), &list, 256, 1);
        }
        // Exactly one underrun more than before, so callers can count them.
        ASSERT_EQ(TDRouteGetStats(route()).underruns, before + 1);
    }

    // Splits everything captured so far into lines.
    std::vector<std::string> lines() const {
        std::vector<std::string> out;
        std::istringstream in(logged.str());
        for (std::string line; std::getline(in, line);) {
            out.push_back(line);
        }
        return out;
    }

    std::ostringstream logged;
    std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink;
    std::shared_ptr<FakeProducer> synth = std::make_shared<FakeProducer>("Synth", 2);
    std::shared_ptr<OutputDestination> speakers =
        std::make_shared<OutputDestination>(device("speakers", "Speakers", 2));
    const UUID connection = UUID::random();
};

TEST_F(RoutingControllerRoutesTest, UnderrunsAreLoggedOncePerIntervalWithTheirIncrease) {
    // This underrun happens before the log starts, so the first pass only records the counts and
    // writes nothing.
    underrun();
    Access::startDropoutLog(*controller);
    QTest::qWait(300);
    EXPECT_TRUE(lines().empty()) << "a route seen for the first time logs nothing";

    // Two more underruns produce one line reporting "+2".
    underrun();
    underrun();
    QTest::qWait(300);
    ASSERT_EQ(lines().size(), 1u) << logged.str();
    EXPECT_TRUE(lines()[0].starts_with("Synth → Speakers: underruns +2 overruns +0 target ")) << lines()[0];
    EXPECT_TRUE(lines()[0].ends_with("ms")) << lines()[0];

    // Counts did not change, so a later pass writes nothing.
    QTest::qWait(300);
    EXPECT_EQ(lines().size(), 1u) << "no new underruns, no new line";
}

TEST_F(RoutingControllerRoutesTest, RouteInformationReadsTheLiveRoute) {
    // An id with no route gives nullopt.
    EXPECT_EQ(controller->routeInfo(UUID::random()), std::nullopt);

    underrun();
    const TDRouteStats stats = TDRouteGetStats(route());
    const auto info = controller->routeInfo(connection);
    ASSERT_TRUE(info.has_value());
    // Target is in frames at 48 kHz, so a target of 480 gives 10 ms. For drift, a ratio of 1.0001
    // against a nominal 1.0 gives 100 ppm.
    EXPECT_DOUBLE_EQ(info->bufferMs, stats.target / 48.0);
    EXPECT_DOUBLE_EQ(info->driftPpm, (stats.ratio / stats.nominalRatio - 1.0) * 1e6);
    EXPECT_EQ(info->underruns, 1u);

    // With a rate of 0 the depth cannot be turned into time, so routeInfo returns nothing.
    synth->rate = 0;
    EXPECT_EQ(controller->routeInfo(connection), std::nullopt) << "no rate, no depth to report";
}

// ---- Reset of settings

class RoutingControllerResetTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(home.isValid());
        // QSettings files and the bundle's defaults go under the temporary home. TDUIScale is set
        // so a case can see whether a reset clears it.
        QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, home.path() + "/config");
        Workspace::setOwnBundleIdentifier(bundleID);
        UserDefaults::persistentDomain(bundleID)->setValue("TDUIScale", 1.25);

        // One application source is saved to disk, and a persisting controller starts from the
        // same config.
        SourceConfig source;
        source.id = UUID::random();
        source.kind = SourceKind::application("a.b");
        source.name = "A";
        saved.sources.push_back(source);
        RoutingConfigStore::save(saved);
        controller = QuietController::create(saved, true);
    }
    void TearDown() override {
        controller.reset();
        // Stops a server a case may have started, so the next case starts its own.
        AudioServer::stop();
        Workspace::setOwnBundleIdentifier(std::nullopt);
        DeferredWork::runPendingNow();
    }

    static bool hasUIScale() { return UserDefaults::persistentDomain(bundleID)->contains("TDUIScale"); }
    static QByteArray fileContents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray{};
    }

    static RoutingConfig decoded(const QByteArray& text) {
        return nlohmann::json::parse(text.toStdString()).get<RoutingConfig>();
    }
    // Backups sit beside routing.json and are matched by name pattern.
    static QStringList backups() {
        return QDir(QFileInfo(RoutingConfigStore::url()).absolutePath()).entryList({"routing.backup-*.json"});
    }

    // Starts the server with the real driver publishing the `wanted` lines, each at 25 % and muted, and
    // hands them to the controller.
    void startWithQuietMutedLines(const std::vector<LineSpec>& wanted, std::vector<AudioDeviceInfo>& lines) {
        // The server runs under the temporary home with only the driver bundle as plug-in.
        const auto serverHome = std::filesystem::path(home.path().toStdString()) / "server";
        AudioServer::start(
            {.profile = std::nullopt, .home = serverHome, .plugIns = {{DriverTestProcess::driverBundle()}}});
        // Writes the wanted list, then waits until the catalog shows that many lines.
        LineConfigurator::write(wanted);
        // The driver applies a list on its own queue.
        ASSERT_TRUE(QTest::qWaitFor(
            [&] { return AudioDeviceCatalog::tandrelLines().size() == wanted.size(); }, 2000));
        lines = AudioDeviceCatalog::tandrelLines();
        // Each line is set to 0.25 and muted, so a later restore to full volume and unmuted can be
        // seen.
        for (const auto& line : lines) {
            const float quiet = 0.25f;
            const uint32_t muted = 1;
            ASSERT_EQ(AudioObjectSetPropertyData(line.id, &volume, 0, nullptr, sizeof quiet, &quiet), 0);
            ASSERT_EQ(AudioObjectSetPropertyData(line.id, &mute, 0, nullptr, sizeof muted, &muted), 0);
        }
        // Hands over only the lines; the other two lists are empty.
        Access::publishDevices(*controller, lines, {}, {});
    }
    // Volume and mute are on the output scope, element 0. They are used both to set and to read
    // each line's state.
    static constexpr AudioObjectPropertyAddress volume{TD_FOURCC('v', 'o', 'l', 'm'),
                                                       kAudioObjectPropertyScopeOutput, 0};
    static constexpr AudioObjectPropertyAddress mute{TD_FOURCC('m', 'u', 't', 'e'),
                                                     kAudioObjectPropertyScopeOutput, 0};

    // An edit whose save is still waiting when the reset comes.
    void editWithoutWaiting() {
        // The save is debounced by saveDelay, so a reset called right after still finds it
        // pending.
        RoutingConfig edited = controller->config();
        edited.hiddenFaders.insert("speakers");
        controller->setConfig(edited);
    }

    static constexpr const char* bundleID = "qorvix.tandrel.app.resettest";
    TemporaryDataHome home;
    // The user defaults live under the config home: each case has its own, or a reset in one case
    // run beside another clears that other's defaults.
    TemporaryXdgHome configHome{"XDG_CONFIG_HOME"};
    RoutingConfig saved;
    std::shared_ptr<QuietController> controller;
};

TEST_F(RoutingControllerResetTest, ResetBacksUpTheFileAndSavesTheDefaultsAtOnce) {
    editWithoutWaiting();
    const RoutingConfig edited = controller->config();
    // A failed status and a cleared refresh flag, so the checks can see the reset drop the status
    // and set the flag again.
    Access::setStatus(*controller, saved.sources[0].id, RoutingController::SourceStatus::failed("x"));
    Access::setPendingDeviceRefresh(*controller, false);

    std::optional<QString> backup;
    ASSERT_EQ(QCoro::waitFor(resetCatching(controller, false, &backup)), std::nullopt);

    ASSERT_TRUE(backup.has_value());
    EXPECT_EQ(QFileInfo(*backup).absolutePath(), QFileInfo(RoutingConfigStore::url()).absolutePath());
    // The backup name carries eight digits, a dash and six digits between "routing.backup-" and
    // ".json".
    EXPECT_TRUE(QRegularExpression(R"(^routing\.backup-\d{8}-\d{6}\.json$)")
                    .match(QFileInfo(*backup).fileName())
                    .hasMatch())
        << QFileInfo(*backup).fileName().toStdString();
    EXPECT_EQ(decoded(fileContents(*backup)), edited) << "the backup holds the edit whose save was waiting";
    EXPECT_EQ(controller->config(), RoutingConfig{});
    EXPECT_EQ(RoutingConfigStore::load(), RoutingConfig{}) << "saved before the reset returns";
    EXPECT_TRUE(controller->sourceStatus().empty());
    EXPECT_TRUE(Access::pendingDeviceRefresh(*controller));
    EXPECT_FALSE(hasUIScale()) << "the application's user defaults are forgotten";

    // The file is deleted and the wait outlasts the 100 ms save delay. A debounced save still due
    // would write it again.
    QFile::remove(RoutingConfigStore::url());
    QTest::qWait(250);
    EXPECT_FALSE(QFile::exists(RoutingConfigStore::url())) << "no debounced save comes after the reset";
}

TEST_F(RoutingControllerResetTest, FailedLineResetChangesNothingButTheBackupAndStillSavesThePendingEdit) {
    // This server has no driver plug-in, so the line reset fails with driverNotFound.
    AudioServer::start({.profile = std::nullopt, .home = home.path().toStdString() + "/server"});
    editWithoutWaiting();
    const RoutingConfig edited = controller->config();

    std::optional<QString> backup;
    const auto error = QCoro::waitFor(resetCatching(controller, true, &backup));

    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(*error, LineConfigurator::ConfiguratorError::driverNotFound().what());
    EXPECT_EQ(controller->config(), edited);
    EXPECT_TRUE(hasUIScale());
    // The backup is made before the line reset fails, and it stays.
    EXPECT_EQ(backups().size(), 1);
    EXPECT_TRUE(QTest::qWaitFor([&] { return RoutingConfigStore::load() == edited; }, 1000))
        << "the edit whose save the reset cancelled is saved after all";
}

TEST_F(RoutingControllerResetTest, WhatCannotBeKeptStopsTheResetBeforeItChangesAnything) {
    // A file the disk has no more room for a copy of, while the default configuration still fits.
    RoutingConfig large = saved;
    // Sixty more sources with non-ASCII names make the file much larger than the default config.
    for (int i = 0; i < 60; ++i) {
        SourceConfig source = saved.sources[0];
        source.id = UUID::random();
        source.name = "アプリ " + std::to_string(i);
        large.sources.push_back(source);
    }
    RoutingConfigStore::save(large);
    controller = QuietController::create(large, true);
    const QByteArray before = fileContents(RoutingConfigStore::url());
    // Half the file's size: a copy of the file cannot be written, but the default config still
    // fits.
    const auto limit = static_cast<rlim_t>(before.size() / 2);
    std::optional<QString> backup;
    std::optional<std::string> error;

    withWriteLimit(limit, [&] { error = QCoro::waitFor(resetCatching(controller, false, &backup)); });
    ASSERT_TRUE(error.has_value()) << "the file was replaced without its backup";
    // The error must carry the backup-failure text, and nothing on disk or in memory may change.
    EXPECT_NE(error->find("バックアップを作成できなかったため、設定は変更していません"), std::string::npos)
        << *error;
    EXPECT_EQ(fileContents(RoutingConfigStore::url()), before);
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_EQ(controller->config(), large);
    EXPECT_TRUE(hasUIScale());

    // An edit waiting for its save that cannot be written stops it too, and stays.
    editWithoutWaiting();
    const RoutingConfig edited = controller->config();
    withWriteLimit(limit, [&] { error = QCoro::waitFor(resetCatching(controller, false, &backup)); });
    ASSERT_TRUE(error.has_value());
    EXPECT_NE(error->find("直前の変更を routing.json に保存できなかったため"), std::string::npos) << *error;
    EXPECT_EQ(fileContents(RoutingConfigStore::url()), before);
    EXPECT_TRUE(backups().isEmpty());
    EXPECT_EQ(controller->config(), edited);
    EXPECT_TRUE(hasUIScale());
}

// The confirmation promised that the backup keeps what the user has now: an edit whose save failed is
// written before the backup is made, whether routing.json existed or not.
TEST_F(RoutingControllerResetTest, EditWhoseSaveFailedIsWrittenBeforeTheBackup) {
    // Runs once with routing.json on disk and once without it.
    for (const bool fileExisted : {true, false}) {
        SCOPED_TRACE(fileExisted ? "routing.json existed" : "no routing.json yet");
        if (!fileExisted) {
            // The controller is dropped before the files are removed so it cannot write them. It
            // is then created again from saved, with no file behind it.
            controller.reset();
            QDir folder(QFileInfo(RoutingConfigStore::url()).absolutePath());
            for (const QString& name : backups()) {
                ASSERT_TRUE(folder.remove(name));
            }
            ASSERT_TRUE(QFile::remove(RoutingConfigStore::url()));
            controller = QuietController::create(saved, true);
        }
        QSignalSpy failures(controller.get(), &RoutingController::saveFailed);
        bool saveFailed = false;
        // A 64-byte limit makes the debounced save of the volume change fail and emit saveFailed
        // once.
        withWriteLimit(64, [&] {
            controller->setSourceVolume(saved.sources[0].id, -20);
            saveFailed = QTest::qWaitFor([&] { return failures.count() == 1; }, 5000);
        });
        ASSERT_TRUE(saveFailed);

        std::optional<QString> backup;
        ASSERT_EQ(QCoro::waitFor(resetCatching(controller, false, &backup)), std::nullopt);
        ASSERT_TRUE(backup.has_value()) << "no backup was made";
        const RoutingConfig kept = decoded(fileContents(*backup));
        ASSERT_EQ(kept.sources.size(), 1u);
        // The backup holds -20 even though saving it failed earlier.
        EXPECT_EQ(kept.sources[0].volumeDB, -20.0f) << "the backup lost the edit whose save failed";
        EXPECT_EQ(RoutingConfigStore::load(), RoutingConfig{});
    }
}

// Needs the real driver, which keeps process-wide state: the case runs in a child of its own.
TEST_F(RoutingControllerResetTest, LineResetRestoresTheDefaultLinesAtFullVolume) {
    if (!DriverTestProcess::driverBuilt()) {
        GTEST_SKIP() << "the driver bundle is not built";
    }
    if (DriverTestProcess::ranInChild("TANDREL_RESET_LINES_TEST_CHILD")) {
        return;
    }
    std::vector<AudioDeviceInfo> lines;
    ASSERT_NO_FATAL_FAILURE(
        startWithQuietMutedLines({{1, 2, "Mic"}, {2, 8, "Eight"}, {5, 4, "Five"}}, lines));

    std::optional<QString> backup;
    ASSERT_EQ(QCoro::waitFor(resetCatching(controller, true, &backup)), std::nullopt);

    // A line's new channel count takes effect when the server gets round to the driver's request.
    const std::vector<LineSpec> defaults{{1, 2, "Line 1"}, {2, 64, "Line 2"}};
    // Waits, then compares again so that a mismatch prints both lists.
    EXPECT_TRUE(QTest::qWaitFor([&] { return LineConfigurator::read() == defaults; }, 2000));
    EXPECT_EQ(LineConfigurator::read(), defaults);
    EXPECT_TRUE(QTest::qWaitFor([] { return AudioDeviceCatalog::tandrelLines().size() == 2; }, 2000));
    for (const auto& uid : {"qorvix.tandrel.device.line1", "qorvix.tandrel.device.line2"}) {
        const auto line = AudioDeviceCatalog::device(uid);
        ASSERT_TRUE(line.has_value()) << uid;
        // Level and mute start opposite to the expected values, so a read that writes nothing
        // cannot pass.
        float level = 0;
        uint32_t muted = 1;
        uint32_t size = sizeof level;
        EXPECT_EQ(AudioObjectGetPropertyData(line->id, &volume, 0, nullptr, &size, &level), 0);
        size = sizeof muted;
        EXPECT_EQ(AudioObjectGetPropertyData(line->id, &mute, 0, nullptr, &size, &muted), 0);
        EXPECT_FLOAT_EQ(level, 1.0f) << uid;
        EXPECT_EQ(muted, 0u) << uid;
    }
    EXPECT_EQ(RoutingConfigStore::load(), RoutingConfig{});
    // The driver stores the new list and volumes a second later; the process must not exit before.
    QTest::qWait(1200);
}

// The user was told that the line reset failed and nothing changed: a reset the server answers only
// after its time-out must not run then. Needs the real driver, in a child of its own.
TEST_F(RoutingControllerResetTest, LineResetThatTimedOutBeforeItBeganNeverRuns) {
    if (!DriverTestProcess::driverBuilt()) {
        GTEST_SKIP() << "the driver bundle is not built";
    }
    if (DriverTestProcess::ranInChild("TANDREL_RESET_LINES_TEST_CHILD")) {
        return;
    }
    const std::vector<LineSpec> userLines{{1, 2, "Mic"}, {2, 8, "Eight"}, {5, 4, "OBS"}};
    std::vector<AudioDeviceInfo> lines;
    ASSERT_NO_FATAL_FAILURE(startWithQuietMutedLines(userLines, lines));

    // The server hangs until after the reset has given up.
    auto release = std::make_shared<std::promise<void>>();
    // Blocks the core audio call queue on a shared future, so the reset's call cannot start before
    // callTimeout has passed.
    CoreAudioCall::queue()->async([held = release->get_future().share()] { held.wait(); });
    std::optional<QString> backup;
    const auto error = QCoro::waitFor(resetCatching(controller, true, &backup));
    // Released only after the reset has returned, which lets the queued reset step run late.
    release->set_value();
    ASSERT_TRUE(error.has_value());
    // The error is the time-out carrying the reset's label, and the config and defaults stay as
    // they were.
    EXPECT_EQ(*error, CoreAudioCall::TimedOut("ラインの初期化").what());
    EXPECT_EQ(controller->config(), saved);
    EXPECT_TRUE(hasUIScale());

    // Whatever the reset left on the call queue has run once this has.
    CoreAudioCall::sync([] {});
    for (const auto& line : lines) {
        float level = 0;
        // Mute starts at 0, opposite to the expected 1.
        uint32_t muted = 0;
        uint32_t size = sizeof level;
        EXPECT_EQ(AudioObjectGetPropertyData(line.id, &volume, 0, nullptr, &size, &level), 0);
        size = sizeof muted;
        EXPECT_EQ(AudioObjectGetPropertyData(line.id, &mute, 0, nullptr, &size, &muted), 0);
        EXPECT_FLOAT_EQ(level, 0.25f) << line.uid;
        EXPECT_EQ(muted, 1u) << line.uid;
    }
    // The driver would apply a new list on its own queue, within a second.
    QTest::qWait(1500);
    EXPECT_EQ(LineConfigurator::read(), userLines);
}

} // namespace
