// The capture lab's model with fake sources: starting and stopping captures by toggle, by a mode change,
// by the system and by the model going away; the meters; and recordings, their file names and their
// failures.
#include <gtest/gtest.h>

#include <fstream>

#include <QTemporaryDir>
#include <qcoro/qcorotask.h>
#include <sndfile.h>

#include "CaptureLabTestSupport.h"
#include "Support/WriteLimit.h"
#include "TandrelApp/Diagnostics/CaptureAnalyzer.h"
#include "TandrelApp/Diagnostics/CaptureLabModel.h"
#include "TandrelApp/Engine/CaptureTestSupport.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using CaptureLabTestSupport::FakeSources;
using CaptureLabTestSupport::tonePlayer;
using CaptureTestSupport::waitFor;

// 2025-03-04T05:06:07Z
const auto kMarch4 = std::chrono::system_clock::from_time_t(1741064767);

// Each test gets a fresh model whose environment reads the fields below, so a test steers it by
// changing them. Members are initialised in declaration order, so `model`, declared last, is built
// only after every field its lambdas read has its value.
class CaptureLabModelTest : public ::testing::Test {
protected:
    std::shared_ptr<CaptureLabModel> makeModel() {
        // The lambdas capture `this`, so the model reads `musicFolder`, `now` and
        // `fileManagerAnswers` when it calls them, not when it is built. Setting `musicFolder` to
        // nullopt in a test therefore affects the next recording the model starts.
        return std::make_shared<CaptureLabModel>(CaptureLabModel::Environment{
            .makeSource = sources.maker(),
            .musicFolder = [this] { return musicFolder; },
            .now = [this] { return now; },
            .reveal =
                [this](const fs::path& path, std::function<void(bool)> done) {
                    // Records every path the model asks to show and answers at once with
                    // `fileManagerAnswers`. Tests can then check which recordings were revealed,
                    // and can make the file manager refuse.
                    revealed.push_back(path);
                    done(fileManagerAnswers);
                },
            .meterInterval = 1h, // the tests refresh by hand
        });
    }

    // Blocks until the toggle's task completes, while `QCoro::waitFor` keeps an event loop
    // running. Tests that must act while a start or stop is held call `model->toggle` themselves
    // and keep the task instead.
    void toggle(CaptureLabModel& model, const CaptureTarget& target) { QCoro::waitFor(model.toggle(target)); }

    // Declared before `musicFolder`, whose initialiser reads its path. It is removed with the
    // fixture, taking every recording a test made with it.
    QTemporaryDir temporary;
    FakeSources sources;
    // The model creates its own captures folder inside this one. Tests set it to nullopt, or point
    // it at a plain file, to make a recording fail to start.
    std::optional<fs::path> musicFolder = fs::path(temporary.path().toStdString()) / "Music";
    // A fixed clock, so recording names are predictable and two recordings started in one test
    // share a second.
    std::chrono::system_clock::time_point now = kMarch4;
    std::vector<fs::path> revealed;
    bool fileManagerAnswers = true;
    // Made last, after the fields its environment lambdas read.
    std::shared_ptr<CaptureLabModel> model = makeModel();
};

TEST_F(CaptureLabModelTest, ANewModelIsIdle) {
    EXPECT_EQ(model->mode(), CaptureMode::automatic);
    EXPECT_TRUE(model->apps().empty());
    EXPECT_TRUE(model->captures().empty());
    EXPECT_EQ(model->message(), std::nullopt);
    EXPECT_FALSE(model->isCapturing(CaptureTarget::systemAudio()));
    EXPECT_FALSE(model->isCapturing(tonePlayer));
}

// `changes` counts `capturesChanged`, which is expected once for the start and once for the stop.
TEST_F(CaptureLabModelTest, ToggleStartsACaptureAndToggleAgainStopsIt) {
    int changes = 0;
    QObject::connect(model.get(), &CaptureLabModel::capturesChanged, [&changes] { changes += 1; });
    toggle(*model, tonePlayer);
    ASSERT_TRUE(model->isCapturing(tonePlayer));
    EXPECT_FALSE(model->isCapturing(CaptureTarget::application("org.example.toneplayer", "Other name")));
    ASSERT_EQ(sources.made.size(), 1u);
    EXPECT_EQ(sources.made[0].backend, backend(CaptureMode::automatic, tonePlayer));
    EXPECT_EQ(sources.made[0].target, tonePlayer);
    auto capture = model->capture(tonePlayer);
    ASSERT_NE(capture, nullptr);
    EXPECT_EQ(capture->source(), sources.last());
    EXPECT_EQ(capture->analyzer()->producer(), sources.last())
        << "the analyzer listens to the capture's source";
    EXPECT_TRUE(capture->analyzer()->probeFrequencies().empty());
    EXPECT_EQ(changes, 1);

    // The analyzer is attached: what the source plays reaches its levels.
    sources.last()->play({0.25f, 0.5f}, 2400);
    // The analyzer consumes on another thread, so poll until it has analysed the one whole
    // 2400-frame block that was played.
    ASSERT_TRUE(waitFor([&] { return capture->analyzer()->totalFramesConsumed() == 2400; }));

    toggle(*model, tonePlayer);
    EXPECT_FALSE(model->isCapturing(tonePlayer));
    EXPECT_EQ(sources.last()->stops, 1);
    EXPECT_FALSE(sources.last()->running);
    EXPECT_EQ(changes, 2);
    // Audio played after the stop must not reach the analyzer. `processEvents` lets any queued
    // work run first, so the unchanged count means the analyzer was really detached.
    sources.last()->play({0.25f, 0.5f}, 2400);
    QCoreApplication::processEvents();
    EXPECT_EQ(capture->analyzer()->totalFramesConsumed(), 2400u) << "the analyzer let go of the source";
}

// With `holdStart` the fake source's start stays pending. The target must not count as captured
// until that start succeeds, and a second toggle meanwhile returns at once without making another
// source.
TEST_F(CaptureLabModelTest, AStartCountsOnlyOnceItHasSucceededAndASecondToggleMeanwhileIsIgnored) {
    sources.prepare = [](auto& source) {
        source.holdStart = true;
    };
    auto first = model->toggle(CaptureTarget::systemAudio());
    auto second = model->toggle(CaptureTarget::systemAudio());
    ASSERT_EQ(sources.made.size(), 1u) << "one source per target, however often the switch is flipped";
    // Wait until the start has actually been called, so the check that it does not count yet is
    // meaningful.
    ASSERT_TRUE(waitFor([&] { return sources.last()->starts == 1; }));
    EXPECT_FALSE(model->isCapturing(CaptureTarget::systemAudio()));
    EXPECT_TRUE(second.isReady());

    sources.last()->holdStart = false;
    QCoro::waitFor(std::move(first));
    EXPECT_TRUE(model->isCapturing(CaptureTarget::systemAudio()));
    EXPECT_EQ(sources.made.size(), 1u);
}

// A failed start puts "display name: reason" into the message. Each later failure overwrites the
// message rather than appending to it.
TEST_F(CaptureLabModelTest, AStartThatFailsLeavesTheTargetIdleAndSaysWhy) {
    sources.prepare = [](auto& source) {
        source.failStartWith = "アプリが見つかりません";
    };
    toggle(*model, tonePlayer);
    EXPECT_FALSE(model->isCapturing(tonePlayer));
    EXPECT_EQ(model->message(), "Tone Player: アプリが見つかりません");

    sources.prepare = [](auto& source) {
        source.failStartWith = "権限がありません";
    };
    toggle(*model, CaptureTarget::systemAudio());
    EXPECT_EQ(model->message(), "System Audio: 権限がありません") << "the newer failure replaces the older";

    // With `prepare` cleared, later sources start normally.
    sources.prepare = nullptr;
    toggle(*model, tonePlayer);
    EXPECT_TRUE(model->isCapturing(tonePlayer)) << "a failed start does not block the next one";
}

// `holdStop` keeps the capture in its stopping state long enough to read the error the system
// gave. The error belongs to the row, so the model's message stays empty.
TEST_F(CaptureLabModelTest, ACaptureTheSystemStopsShowsItsErrorUntilItIsRemoved) {
    toggle(*model, tonePlayer);
    auto capture = model->capture(tonePlayer);
    auto source = sources.last();
    source->holdStop = true;
    source->stopBySystem(std::make_exception_ptr(AppError("ディスプレイが切断されました")));

    ASSERT_TRUE(waitFor([&] { return capture->error().has_value(); }));
    EXPECT_EQ(capture->error(), "ディスプレイが切断されました");
    EXPECT_TRUE(capture->isStopping());
    EXPECT_TRUE(model->isCapturing(tonePlayer)) << "the row stays while its source stops";
    EXPECT_EQ(model->message(), std::nullopt) << "shown in the row, not in an alert";

    source->holdStop = false;
    ASSERT_TRUE(waitFor([&] { return !model->isCapturing(tonePlayer); }));
    EXPECT_EQ(source->stops, 1);

    // A stop without an error shows none.
    toggle(*model, tonePlayer);
    capture = model->capture(tonePlayer);
    sources.last()->holdStop = true;
    // A null exception pointer stands for a stop without an error.
    sources.last()->stopBySystem(nullptr);
    ASSERT_TRUE(waitFor([&] { return capture->isStopping(); }));
    EXPECT_EQ(capture->error(), std::nullopt);
    sources.last()->holdStop = false;
    ASSERT_TRUE(waitFor([&] { return !model->isCapturing(tonePlayer); }));
}

// The second toggle meets a stop already under way: it is ready at once, it calls stop no second
// time, and it does not start a new source.
TEST_F(CaptureLabModelTest, AToggleWhileTheCaptureStopsDoesNotStopItTwice) {
    toggle(*model, tonePlayer);
    sources.last()->holdStop = true;
    auto stopping = model->toggle(tonePlayer);
    auto again = model->toggle(tonePlayer);
    EXPECT_TRUE(again.isReady());
    sources.last()->holdStop = false;
    QCoro::waitFor(std::move(stopping));
    EXPECT_EQ(sources.last()->stops, 1);
    EXPECT_EQ(sources.made.size(), 1u);
}

TEST_F(CaptureLabModelTest, ChangingTheModeStopsEveryCaptureAndLaterOnesUseTheNewMode) {
    toggle(*model, tonePlayer);
    toggle(*model, CaptureTarget::systemAudio());
    int modeChanges = 0;
    QObject::connect(model.get(), &CaptureLabModel::modeChanged, [&modeChanges] { modeChanges += 1; });

    // Setting the mode that is already set must neither signal nor stop anything.
    model->setMode(CaptureMode::automatic);
    QCoreApplication::processEvents();
    EXPECT_EQ(model->captures().size(), 2u) << "the mode already set stops nothing";
    EXPECT_EQ(modeChanges, 0);

    // A start under way when the mode changes does not survive it either.
    sources.prepare = [](auto& source) {
        source.holdStart = true;
    };
    const auto notes = CaptureTarget::application("org.example.notes", "Notes");
    auto starting = model->toggle(notes);
    model->setMode(CaptureMode::screenCaptureKit);
    EXPECT_EQ(model->mode(), CaptureMode::screenCaptureKit);
    EXPECT_EQ(modeChanges, 1);
    ASSERT_TRUE(waitFor([&] { return model->captures().empty(); }));
    sources.last()->holdStart = false;
    QCoro::waitFor(std::move(starting));
    EXPECT_FALSE(model->isCapturing(notes));
    for (const auto& made : sources.made) {
        EXPECT_EQ(made.source->stops, 1) << made.target.displayName();
    }

    // Later toggles use the new mode's backend. Captures stopped by the mode change are not
    // brought back.
    sources.prepare = nullptr;
    toggle(*model, tonePlayer);
    EXPECT_EQ(sources.last()->backend(), CaptureBackend::screenCaptureKit);
    EXPECT_EQ(model->captures().size(), 1u) << "stopped captures are not restarted";
}

// The capture for `notes` is started right after the mode change, before the old mode's stops are
// processed. The sweep of old captures must leave it running.
TEST_F(CaptureLabModelTest, ACaptureStartedInTheNewModeOutlivesTheStopOfTheOldOnes) {
    toggle(*model, tonePlayer);
    model->setMode(CaptureMode::screenCaptureKit);
    // Started before the main thread gets round to stopping the old mode's captures.
    const auto notes = CaptureTarget::application("org.example.notes", "Notes");
    toggle(*model, notes);
    ASSERT_TRUE(waitFor([&] { return !model->isCapturing(tonePlayer); }));
    QCoreApplication::processEvents();
    EXPECT_TRUE(model->isCapturing(notes));
    EXPECT_EQ(sources.last()->backend(), CaptureBackend::screenCaptureKit);
    EXPECT_EQ(sources.last()->stops, 0);
}

// Destroying the model must stop the capture that runs. The held start must also be stopped when
// it completes, since no model is left to own its source.
TEST_F(CaptureLabModelTest, TheModelGoingAwayStopsItsCapturesAndAnyStartStillUnderWay) {
    toggle(*model, tonePlayer);
    auto running = sources.last();
    sources.prepare = [](auto& source) {
        source.holdStart = true;
    };
    auto starting = model->toggle(CaptureTarget::systemAudio());
    auto pending = sources.last();

    model.reset();
    ASSERT_TRUE(waitFor([&] { return running->stops == 1; }));
    EXPECT_FALSE(running->running);

    pending->holdStart = false;
    QCoro::waitFor(std::move(starting));
    EXPECT_EQ(pending->stops, 1) << "a source that started for a model no longer there is not left running";
    EXPECT_FALSE(pending->running);
}

// Before any refresh the meters show zeros and "-". Each `refreshMeters` emits `changed` and
// copies the source statistics. Peaks appear only after whole 2400-frame blocks are analysed: 1000
// frames give nothing, and 1000 + 1400 = 2400 give one block.
TEST_F(CaptureLabModelTest, MetersShowNothingUntilTheFirstRefreshAfterABlock) {
    toggle(*model, CaptureTarget::systemAudio());
    auto capture = model->capture(CaptureTarget::systemAudio());
    auto source = sources.last();
    EXPECT_EQ(capture->peak(), (std::vector<float>{0.0f, 0.0f}));
    EXPECT_EQ(capture->statistics().sourceFormat, "-");
    EXPECT_EQ(capture->statistics().callbacks, 0u);
    EXPECT_EQ(capture->dropped(), 0u);

    source->setStatistics({.callbacks = 12,
                           .framesReceived = 6144,
                           .lastCallbackFrames = 512,
                           .sourceFormat = "48000 Hz, 2 ch, Float32 interleaved",
                           .tappedProcesses = 3});
    source->play({0.5f, 0.125f}, 1000);
    int changes = 0;
    QObject::connect(capture.get(), &CaptureLabActiveCapture::changed, [&changes] { changes += 1; });
    model->refreshMeters();
    EXPECT_EQ(changes, 1) << "every refresh publishes";
    EXPECT_EQ(capture->peak(), (std::vector<float>{0.0f, 0.0f})) << "half a block is not analysed yet";
    EXPECT_EQ(capture->statistics().callbacks, 12u);
    EXPECT_EQ(capture->statistics().sourceFormat, "48000 Hz, 2 ch, Float32 interleaved");
    EXPECT_EQ(capture->statistics().tappedProcesses, 3);

    source->play({0.5f, 0.125f}, 1400);
    ASSERT_TRUE(waitFor([&] { return capture->analyzer()->totalFramesConsumed() == 2400; }));
    model->refreshMeters();
    EXPECT_EQ(capture->peak(), (std::vector<float>{0.5f, 0.125f}));

    // A block larger than the analyzer's ring is cut to what fits; the rest counts as dropped.
    source->play({0.1f, 0.1f}, capture->analyzer()->ringCapacity() + 5000);
    model->refreshMeters();
    EXPECT_EQ(capture->dropped(), 5000u);
}

// Every slash becomes a hyphen, one for one, as in "a//b/" → "a--b-". Sub-second time is dropped.
// Only the timestamp's colons are replaced. ".." is allowed as a name because the time suffix
// keeps it from being a path component.
TEST_F(CaptureLabModelTest, RecordingFileNamesFollowTheTargetAndTheTimeInUTC) {
    EXPECT_EQ(CaptureLabModel::recordingBaseName("System Audio", kMarch4),
              "System Audio 2025-03-04T05-06-07Z");
    EXPECT_EQ(CaptureLabModel::recordingBaseName("AC/DC Player", kMarch4 + 999ms),
              "AC-DC Player 2025-03-04T05-06-07Z")
        << "a slash cannot be part of a file name; the time is cut to the second";
    EXPECT_EQ(CaptureLabModel::recordingBaseName("a//b/", kMarch4), "a--b- 2025-03-04T05-06-07Z");
    EXPECT_EQ(CaptureLabModel::recordingBaseName("Notes: 仕事", kMarch4), "Notes: 仕事 2025-03-04T05-06-07Z")
        << "only the time's colons are replaced; a name keeps its own";
    EXPECT_EQ(CaptureLabModel::recordingBaseName("..", kMarch4), ".. 2025-03-04T05-06-07Z");
}

// `isTaken` is injected, so no disk is touched. The base name is used if it is free; otherwise
// numbering starts at " 2" and counts up to the first free number. A taken " 2" does not matter
// while the bare name is free.
TEST_F(CaptureLabModelTest, ATakenFileNameGetsTheNextFreeNumber) {
    const fs::path folder = "/music/Corvane Captures";
    std::set<fs::path> taken;
    auto isTaken = [&taken](const fs::path& path) {
        return taken.contains(path);
    };
    const std::string base = "System Audio 2025-03-04T05-06-07Z";
    EXPECT_EQ(CaptureLabModel::uniqueRecordingPath(folder, base, isTaken), folder / (base + ".wav"));
    taken = {folder / (base + ".wav")};
    EXPECT_EQ(CaptureLabModel::uniqueRecordingPath(folder, base, isTaken), folder / (base + " 2.wav"));
    taken = {folder / (base + ".wav"), folder / (base + " 2.wav"), folder / (base + " 3.wav")};
    EXPECT_EQ(CaptureLabModel::uniqueRecordingPath(folder, base, isTaken), folder / (base + " 4.wav"));
    taken = {folder / (base + " 2.wav")};
    EXPECT_EQ(CaptureLabModel::uniqueRecordingPath(folder, base, isTaken), folder / (base + ".wav"));
}

// Two targets whose display names clean to the same text, recording in the same clock second, must
// not share a file. The second one gets " 2".
TEST_F(CaptureLabModelTest, RecordingsOfTheSameSecondAndNameGoToFilesOfTheirOwn) {
    const auto app = CaptureTarget::application("org.example.a", "Player/Pro");
    const auto twin = CaptureTarget::application("org.example.b", "Player/Pro");
    toggle(*model, app);
    toggle(*model, twin);
    auto first = model->capture(app);
    auto second = model->capture(twin);

    model->toggleRecording(*first);
    model->toggleRecording(*second);
    const fs::path folder = *musicFolder / "Corvane Captures";
    EXPECT_EQ(first->recordingPath(), folder / "Player-Pro 2025-03-04T05-06-07Z.wav");
    EXPECT_EQ(second->recordingPath(), folder / "Player-Pro 2025-03-04T05-06-07Z 2.wav");
    EXPECT_EQ(model->message(), std::nullopt);

    sources.made[0].source->play({0.5f, 0.5f}, 4800);
    sources.made[1].source->play({0.25f, 0.25f}, 2400);
    ASSERT_TRUE(waitFor([&] {
        return first->analyzer()->totalFramesConsumed() == 4800 &&
               second->analyzer()->totalFramesConsumed() == 2400;
    }));

    // The path is saved first, because stopping the recording clears `recordingPath`.
    const fs::path firstFile = *first->recordingPath();
    model->toggleRecording(*first);
    EXPECT_EQ(first->recordingPath(), std::nullopt);
    EXPECT_EQ(revealed, std::vector<fs::path>{firstFile})
        << "a finished recording is shown in the file manager";

    // Stopping the capture closes its recording without showing it.
    toggle(*model, twin);
    EXPECT_EQ(revealed.size(), 1u);

    // Each file's header must count exactly the frames its analyzer consumed, 4800 and 2400, in
    // 24-bit WAV.
    for (const auto& [file, frames] :
         {std::pair{firstFile, 4800}, std::pair{folder / "Player-Pro 2025-03-04T05-06-07Z 2.wav", 2400}}) {
        SF_INFO info{};
        SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
        ASSERT_NE(sound, nullptr) << file;
        sf_close(sound);
        EXPECT_EQ(info.frames, frames) << file;
        EXPECT_EQ(info.format, SF_FORMAT_WAV | SF_FORMAT_PCM_24);
    }

    // A new recording in that same second takes the next number; the existing files stay as they are.
    model->toggleRecording(*first);
    EXPECT_EQ(first->recordingPath(), folder / "Player-Pro 2025-03-04T05-06-07Z 3.wav");

    // Where no file manager shows it, the window says where the recording is.
    EXPECT_EQ(model->message(), std::nullopt);
    // When the file manager reports failure, the recording's location is given in the message
    // instead.
    fileManagerAnswers = false;
    model->toggleRecording(*first);
    EXPECT_EQ(model->message(), "ファイルマネージャで表示できませんでした。録音は次の場所にあります:\n" +
                                    (folder / "Player-Pro 2025-03-04T05-06-07Z 3.wav").string());
}

// Each failed start leaves the capture running and without a recording: no music folder, a file
// where the captures folder's parent should be, and a file name too long to create.
TEST_F(CaptureLabModelTest, ARecordingThatCannotStartSaysWhyAndTheCaptureRunsOn) {
    toggle(*model, tonePlayer);
    auto capture = model->capture(tonePlayer);

    musicFolder = std::nullopt;
    model->toggleRecording(*capture);
    EXPECT_EQ(model->message(), "録音を開始できません: 音楽フォルダが見つかりません");
    EXPECT_EQ(capture->recordingPath(), std::nullopt);

    // The music folder's place is taken by a file.
    const fs::path blocked = fs::path(temporary.path().toStdString()) / "blocked";
    std::ofstream(blocked) << "not a folder";
    musicFolder = blocked;
    // The message is cleared before each attempt, so `starts_with` checks the new failure and not
    // the previous one.
    model->setMessage(std::nullopt);
    model->toggleRecording(*capture);
    ASSERT_TRUE(model->message().has_value());
    EXPECT_TRUE(model->message()->starts_with("録音を開始できません: フォルダを作成できません（" +
                                              (blocked / "Corvane Captures").string() + "）: "))
        << *model->message();
    EXPECT_EQ(capture->recordingPath(), std::nullopt);

    // The file itself cannot be made: a name longer than any file system allows.
    musicFolder = fs::path(temporary.path().toStdString()) / "Music";
    const auto longName = CaptureTarget::application("org.example.long", std::string(300, 'x'));
    toggle(*model, longName);
    model->setMessage(std::nullopt);
    model->toggleRecording(*model->capture(longName));
    ASSERT_TRUE(model->message().has_value());
    EXPECT_TRUE(model->message()->starts_with("録音を開始できません: 録音ファイルを作成できません"))
        << *model->message();
    EXPECT_EQ(model->capture(longName)->recordingPath(), std::nullopt);

    EXPECT_TRUE(model->isCapturing(tonePlayer));
    EXPECT_TRUE(model->isCapturing(longName));
    model->toggleRecording(*capture);
    EXPECT_TRUE(capture->recordingPath().has_value()) << "the next try works once the folder is there";
}

// The disk fills up during the second block: the row stops offering to stop a recording that has ended,
// the window says why, the capture runs on and the file holds the block that was written.
TEST_F(CaptureLabModelTest, ARecordingTheDiskRefusesEndsAndSaysWhy) {
    toggle(*model, tonePlayer);
    auto capture = model->capture(tonePlayer);
    model->toggleRecording(*capture);
    ASSERT_TRUE(capture->recordingPath().has_value());
    const fs::path file = *capture->recordingPath();
    {
        // 44 + 2400 × 2 × 3 = 14,444 bytes: the header plus exactly one stereo block at 3 bytes
        // per sample. Writing the second block therefore fails. The limit is lifted when the scope
        // ends, before the refresh.
        FileSizeLimit full(44 + 2400 * 2 * 3); // the header and one block of 24-bit stereo
        sources.last()->play({0.5f, 0.5f}, 4800);
        ASSERT_TRUE(waitFor([&] { return capture->analyzer()->totalFramesConsumed() == 4800; }, 30s));
    }
    // The ended recording is noticed at the refresh. That clears the row's path and sets the
    // message. An aborted recording is not revealed.
    model->refreshMeters();
    EXPECT_EQ(capture->recordingPath(), std::nullopt);
    ASSERT_TRUE(model->message().has_value());
    EXPECT_TRUE(model->message()->starts_with("録音を中止しました（それまでの音は保存されています）: "
                                              "録音ファイルに書き込めません（" +
                                              file.string() + "）: "))
        << *model->message();
    EXPECT_TRUE(revealed.empty());
    EXPECT_TRUE(model->isCapturing(tonePlayer));

    SF_INFO info{};
    SNDFILE* sound = sf_open(file.c_str(), SFM_READ, &info);
    ASSERT_NE(sound, nullptr) << sf_strerror(nullptr);
    sf_close(sound);
    // The file stays readable and holds just the first block's 2400 frames.
    EXPECT_EQ(info.frames, 2400);
}

// Asking to record a capture that is stopping is ignored. No recording starts, and not even the
// captures folder is created.
TEST_F(CaptureLabModelTest, ACaptureThatIsStoppingIsNotRecorded) {
    toggle(*model, tonePlayer);
    auto capture = model->capture(tonePlayer);
    sources.last()->holdStop = true;
    auto stopping = model->toggle(tonePlayer);
    model->toggleRecording(*capture);
    EXPECT_EQ(capture->recordingPath(), std::nullopt);
    EXPECT_FALSE(fs::exists(*musicFolder / "Corvane Captures")) << "no empty file is left behind";
    sources.last()->holdStop = false;
    QCoro::waitFor(std::move(stopping));
}

} // namespace
