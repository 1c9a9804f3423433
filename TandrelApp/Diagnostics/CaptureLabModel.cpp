/*
 * Runs the capture lab's captures on the GUI thread. start makes a source through the environment,
 * awaits its start and, if the model and mode are still unchanged, wraps it with an analyzer in an
 * ActiveCapture keyed by target. Every stop goes through one coroutine, stop, which marks the
 * capture stopping, stops its analyzer, awaits the source and then removes the entry. The
 * coroutines are static and reach the model only through a weak pointer, locking it afresh after
 * each await and dropping it before the next, so a closed window ends them rather than being kept
 * alive. A meter timer copies analyzer and source figures into each capture, and recordings are
 * started, ended and named here.
 */
#include "TandrelApp/Diagnostics/CaptureLabModel.h"
#include "TandrelApp/Support/AppError.h"

#include <algorithm>
#include <ctime>
#include <system_error>
#include <utility>

#include <QCoreApplication>
#include <QStandardPaths>

#include "Platform/System/Desktop/FileManager.h"
#include "TandrelApp/Diagnostics/CaptureAnalyzer.h"
#include "TandrelApp/Diagnostics/CaptureTestRunner.h"
#include "TandrelApp/Support/SpawnOnMain.h"

namespace fs = std::filesystem;

namespace {

std::optional<fs::path> systemMusicFolder() {
    const QString folder = QStandardPaths::writableLocation(QStandardPaths::MusicLocation);
    // An empty location means the system names no music folder.
    if (folder.isEmpty()) {
        return std::nullopt;
    }
    return fs::path(folder.toStdString());
}

void revealInFileManager(const fs::path& file, std::function<void(bool shown)> done) {
    FileManager::reveal(QString::fromStdString(file.string()),
                        [done = std::move(done)](FileManager::Outcome outcome) {
                            // Every outcome other than notShown counts as shown.
                            done(outcome != FileManager::Outcome::notShown);
                        });
}

// Only fields left empty are replaced, so a test can supply just the pieces it fakes.
CaptureLabModel::Environment withDefaults(CaptureLabModel::Environment environment) {
    if (!environment.makeSource) {
        environment.makeSource = [](CaptureBackend backend, const CaptureTarget& target) {
            return CaptureTestRunner::makeSource(backend, target);
        };
    }
    if (!environment.musicFolder) {
        environment.musicFolder = &systemMusicFolder;
    }
    if (!environment.now) {
        environment.now = [] {
            return std::chrono::system_clock::now();
        };
    }
    if (!environment.reveal) {
        environment.reveal = &revealInFileManager;
    }
    return environment;
}

bool pathIsTaken(const fs::path& path) {
    std::error_code error;
    // A dangling link counts: opening it for writing would write through it. A path that cannot be
    // looked at (a name too long, say) is free here; opening it then fails with the reason.
    const fs::file_type type = fs::symlink_status(path, error).type();
    return type != fs::file_type::not_found && type != fs::file_type::none;
}

// Ends a source whose capture nobody holds any more.
QCoro::Task<> stopOrphan(std::shared_ptr<AudioCaptureSource> source) {
    // The coroutine's parameter holds the source until its stop has completed.
    auto stopping = source->stop();
    co_await std::move(stopping);
}

} // namespace

// ---- ActiveCapture

CaptureLabActiveCapture::CaptureLabActiveCapture(std::shared_ptr<AudioCaptureSource> source,
                                                 std::shared_ptr<CaptureAnalyzer> analyzer)
    : source_(std::move(source))
    , analyzer_(std::move(analyzer)) {}

CaptureLabActiveCapture::~CaptureLabActiveCapture() = default;

// ---- The model

CaptureLabModel::CaptureLabModel()
    : CaptureLabModel(Environment{}) {}

CaptureLabModel::CaptureLabModel(Environment environment)
    : environment_(withDefaults(std::move(environment))) {
    meterTimer_.setTimerType(Qt::PreciseTimer);
    // The default interval, 1000/15 in integer milliseconds, is 66 ms.
    meterTimer_.setInterval(environment_.meterInterval);
    connect(&meterTimer_, &QTimer::timeout, this, &CaptureLabModel::refreshMeters);
    meterTimer_.start();
}

CaptureLabModel::~CaptureLabModel() {
    meterTimer_.stop();
    for (auto& [target, capture] : captures_) {
        // A capture already stopping has its stop task, which holds the source until it is done.
        if (capture->stopping_) {
            continue;
        }
        capture->stopping_ = true;
        // The analyzer stops synchronously, so its final drain and file close finish before the
        // model is gone.
        capture->analyzer_->stop();
        // The source's stop is spawned only when an application object exists to run the task.
        if (QCoreApplication::instance() != nullptr) {
            spawnOnMain([source = capture->source_] { return stopOrphan(source); });
        }
    }
}

void CaptureLabModel::setMode(CaptureMode mode) {
    if (mode == mode_) {
        return;
    }
    mode_ = mode;
    // Bumping the generation makes every start still being awaited discard its source once it
    // completes.
    generation_ += 1;
    emit modeChanged();
    // The captures of the old mode, taken now: one that starts in the new mode before this task runs
    // is not the task's to stop.
    std::vector<std::shared_ptr<ActiveCapture>> present;
    for (const auto& [target, capture] : captures_) {
        present.push_back(capture);
    }
    std::weak_ptr<CaptureLabModel> weak = weak_from_this();
    // The task holds the model weakly, so it does not keep a closing window's model alive.
    spawnOnMain([weak, present = std::move(present)] { return stopEach(weak, present); });
}

void CaptureLabModel::setApps(std::vector<CaptureTargetProvider::AppInfo> apps) {
    apps_ = std::move(apps);
    emit appsChanged();
}

std::shared_ptr<CaptureLabModel::ActiveCapture> CaptureLabModel::capture(const CaptureTarget& target) const {
    const auto found = captures_.find(target);
    return found == captures_.end() ? nullptr : found->second;
}

void CaptureLabModel::setMessage(std::optional<std::string> message) {
    message_ = std::move(message);
    emit messageChanged();
}

QCoro::Task<> CaptureLabModel::toggle(CaptureTarget target) {
    return toggleTarget(weak_from_this(), std::move(target));
}

QCoro::Task<> CaptureLabModel::stopAll() {
    return stopCaptures(weak_from_this());
}

QCoro::Task<> CaptureLabModel::toggleTarget(std::weak_ptr<CaptureLabModel> weak, CaptureTarget target) {
    auto self = weak.lock();
    // A pending start is ignored. A capture already stopping stays in captures_ until its source
    // stops, and stop returns at once for it, so no second source can start meanwhile.
    if (!self || self->starting_.contains(target)) {
        co_return;
    }
    if (auto running = self->capture(target)) {
        // The strong reference is dropped before the await, so the model can be destroyed while
        // the stop or start runs.
        self.reset();
        co_await stop(weak, running);
    } else {
        self.reset();
        co_await start(weak, target);
    }
}

QCoro::Task<> CaptureLabModel::stopCaptures(std::weak_ptr<CaptureLabModel> weak) {
    std::vector<std::shared_ptr<ActiveCapture>> present;
    // When the model is gone, nothing is collected and stopEach does nothing.
    if (auto self = weak.lock()) {
        for (const auto& [target, capture] : self->captures_) {
            present.push_back(capture);
        }
    }
    co_await stopEach(weak, std::move(present));
}

QCoro::Task<> CaptureLabModel::stopEach(std::weak_ptr<CaptureLabModel> weak,
                                        std::vector<std::shared_ptr<ActiveCapture>> captures) {
    for (auto& capture : captures) {
        // Each stop is awaited before the next begins.
        co_await stop(weak, capture);
    }
}

QCoro::Task<> CaptureLabModel::start(std::weak_ptr<CaptureLabModel> weak, CaptureTarget target) {
    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    // Taken before the await, so a mode change during the start shows up afterwards as a different
    // generation.
    const uint64_t generation = self->generation_;
    std::shared_ptr<AudioCaptureSource> source =
        self->environment_.makeSource(backend(self->mode_, target), target);
    // Marks the start as pending; toggleTarget checks this to refuse a second start of the same
    // target.
    self->starting_.insert(target);
    self.reset();

    // The exception is held and handled only after the model is locked again, since the message
    // needs the model.
    std::exception_ptr failure;
    try {
        auto starting = source->start();
        co_await std::move(starting);
    } catch (...) {
        failure = std::current_exception();
    }

    self = weak.lock();
    if (self) {
        // Cleared on failure too, so the target can be tried again.
        self->starting_.erase(target);
    }
    if (failure) {
        if (self) {
            self->setMessage(target.displayName() + ": " + describeError(failure));
        }
        co_return;
    }
    // The window went, or the mode changed, while the source started: nobody is to hear it.
    if (!self || generation != self->generation_ || !self->addCapture(target, source)) {
        self.reset();
        // A source the analyzer refused (addCapture returned false) is stopped here as well.
        co_await stopOrphan(source);
    }
}

bool CaptureLabModel::addCapture(const CaptureTarget& target, std::shared_ptr<AudioCaptureSource> source) {
    std::shared_ptr<CaptureAnalyzer> analyzer;
    try {
        // No probe frequencies: the lab only meters and records. Construction throws for a source
        // without channels or with a rate below 20 Hz or not finite.
        analyzer = std::make_shared<CaptureAnalyzer>(source, std::vector<double>{});
    } catch (const std::exception& e) {
        setMessage(target.displayName() + ": " + e.what());
        return false;
    }
    auto capture = std::make_shared<ActiveCapture>(source, analyzer);
    std::weak_ptr<CaptureLabModel> weakModel = weak_from_this();
    // The stop handler holds both weakly, so it keeps neither the model nor the capture alive.
    std::weak_ptr<ActiveCapture> weakCapture = capture;
    // Called on any thread; everything it does happens in a main-thread task.
    source->setOnStop([weakModel, weakCapture](std::exception_ptr error) {
        spawnOnMain([weakModel, weakCapture, error] { return sourceStopped(weakModel, weakCapture, error); });
    });
    // The handler is set before the ring is attached and the capture is published, so a stop from
    // then on is seen.
    analyzer->start();
    captures_[target] = std::move(capture);
    emit capturesChanged();
    return true;
}

QCoro::Task<> CaptureLabModel::sourceStopped(std::weak_ptr<CaptureLabModel> weak,
                                             std::weak_ptr<ActiveCapture> weakCapture,
                                             std::exception_ptr error) {
    auto capture = weakCapture.lock();
    // A stop that arrives after the model or the capture is gone has nothing to report.
    if (weak.expired() || !capture) {
        co_return;
    }
    // A null error means the source ended without failure, which clears any earlier error.
    capture->error_ = error ? std::optional(describeError(error)) : std::nullopt;
    emit capture->changed();
    // Goes through the same stop as the user's; when a stop is already under way it returns at
    // once.
    co_await stop(weak, capture);
}

QCoro::Task<> CaptureLabModel::stop(std::weak_ptr<CaptureLabModel> weak,
                                    std::shared_ptr<ActiveCapture> capture) {
    // stopping_ turns every later call for the same capture into a no-op, so a user stop, a mode
    // change and the source's own end can overlap.
    if (capture->stopping_) {
        co_return;
    }
    capture->stopping_ = true;
    // The analyzer stops first, so its last blocks reach the file; a refusal during that final
    // drain is picked up just after.
    capture->analyzer_->stop();
    if (auto self = weak.lock()) {
        self->takeRecordingFailure(*capture);
    }
    emit capture->changed();

    auto stopping = capture->source_->stop();
    co_await std::move(stopping);

    auto self = weak.lock();
    if (!self) {
        co_return;
    }
    // The entry is found by the source's target and erased only while it is still this capture.
    const auto found = self->captures_.find(capture->source_->target());
    if (found != self->captures_.end() && found->second == capture) {
        self->captures_.erase(found);
        emit self->capturesChanged();
    }
}

// ---- Meters

void CaptureLabModel::refreshMeters() {
    // Slots answering `changed` run inside the loop: walk a copy, which none of them can invalidate.
    const Captures present = captures_;
    for (const auto& [target, capture] : present) {
        // levels() waits on the analyzer's queue; only the peaks are kept.
        capture->peak_ = capture->analyzer_->levels().peak;
        capture->statistics_ = capture->source_->statistics();
        capture->dropped_ = capture->analyzer_->droppedFrames();
        takeRecordingFailure(*capture);
        emit capture->changed();
    }
}

// ---- Recording

void CaptureLabModel::toggleRecording(ActiveCapture& capture) {
    if (capture.stopping_) {
        return;
    }
    if (capture.recordingPath_) {
        // A recording the file has already ended is neither stopped again nor revealed; the reason
        // is already in message().
        if (takeRecordingFailure(capture)) {
            emit capture.changed();
            return;
        }
        capture.analyzer_->stopRecording();
        const fs::path finished = *std::exchange(capture.recordingPath_, std::nullopt);
        emit capture.changed();
        // The callback holds the model weakly, since the file manager answers later.
        environment_.reveal(finished, [self = weak_from_this(), finished](bool shown) {
            if (auto model = self.lock(); model && !shown) {
                model->setMessage(notRevealedPrefix + finished.string());
            }
        });
        return;
    }
    if (auto path = startRecording(capture)) {
        capture.recordingPath_ = std::move(path);
        emit capture.changed();
    }
}

bool CaptureLabModel::takeRecordingFailure(ActiveCapture& capture) {
    if (!capture.recordingPath_) {
        return false;
    }
    auto failure = capture.analyzer_->recordingFailure();
    // The analyzer keeps its failure until another recording starts. Clearing recordingPath_ below
    // is what stops each later meter refresh from posting the same message again.
    if (!failure) {
        return false;
    }
    capture.recordingPath_.reset();
    setMessage(recordingStoppedPrefix + *failure);
    return true;
}

std::optional<fs::path> CaptureLabModel::startRecording(ActiveCapture& capture) {
    const auto music = environment_.musicFolder();
    // An empty path is treated like no folder at all.
    if (!music || music->empty()) {
        setMessage(std::string(recordingFailedPrefix) + "音楽フォルダが見つかりません");
        return std::nullopt;
    }
    const fs::path folder = *music / capturesFolderName;
    std::error_code error;
    // Succeeds without error when the folder already exists.
    fs::create_directories(folder, error);
    if (error) {
        setMessage(std::string(recordingFailedPrefix) + "フォルダを作成できません（" + folder.string() +
                   "）: " + error.message());
        return std::nullopt;
    }
    // The name is checked against existing entries first; the writer then creates the file at that
    // path.
    const fs::path path = uniqueRecordingPath(
        folder, recordingBaseName(capture.source_->target().displayName(), environment_.now()), &pathIsTaken);
    try {
        capture.analyzer_->startRecording(path);
    } catch (const std::exception& e) {
        setMessage(std::string(recordingFailedPrefix) + e.what());
        return std::nullopt;
    }
    return path;
}

std::string CaptureLabModel::recordingBaseName(const std::string& displayName,
                                               std::chrono::system_clock::time_point time) {
    std::string name = displayName;
    std::replace(name.begin(), name.end(), '/', '-');
    const std::time_t seconds =
        std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm utc{};
    gmtime_r(&seconds, &utc);
    char stamp[32] = {};
    // Hyphens stand where ISO 8601 puts colons, so the stamp holds no colon; its 20 characters fit
    // the 32-byte buffer.
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H-%M-%SZ", &utc);
    return name + " " + stamp;
}

fs::path CaptureLabModel::uniqueRecordingPath(const fs::path& folder, const std::string& baseName,
                                              const std::function<bool(const fs::path&)>& isTaken) {
    fs::path path = folder / (baseName + ".wav");
    // Numbering starts at 2: with X.wav and X 2.wav both taken, the result is X 3.wav.
    for (int number = 2; isTaken(path); ++number) {
        path = folder / (baseName + " " + std::to_string(number) + ".wav");
    }
    return path;
}
