/*
 * Downloads an accepted release, checks it and hands it to a privileged installer tool, publishing
 * each step as the phase. install starts at most one run, as a coroutine on the main thread. run
 * makes a locked work folder and downloads the archive into it. It then unpacks and verifies the
 * package on a background queue, runs the elevated installer there too, and removes the folder.
 * Each run carries a generation number and a shared Run record; cancel marks the run and raises
 * the generation, so a run still inside a tool can no longer move the phase. Failures end in
 * finishWithFailure, which stays silent for cancellations.
 */
#include "TandrelApp/Updater/UpdateInstaller.h"
#include "TandrelApp/Support/AppError.h"

#include <cerrno>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/System/Desktop/Alerts.h"
#include "Platform/System/Desktop/ApplicationActivation.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Support/Log.h"
#include "TandrelApp/Support/QueueAwait.h"
#include "TandrelApp/Support/SpawnOnMain.h"
#include "TandrelApp/Support/TandrelVersion.h"
#include "TandrelApp/Support/UUID.h"
#include "TandrelApp/Updater/Package/FileDescriptor.h"
#include "TandrelApp/Updater/Package/PackageTrust.h"
#include "TandrelApp/Updater/Package/SafeFiles.h"
#include "TandrelApp/Updater/UpdateNetwork.h"

#ifndef TANDREL_TEAM_ID
#define TANDREL_TEAM_ID ""
#endif

namespace {

// The run was cancelled; it ends without a word.
struct RunCancelled {};

// An empty path would make QDir name the current directory, so a run that never got a folder
// removes nothing.
void removeFolder(const QString& folder) {
    if (!folder.isEmpty()) {
        QDir(folder).removeRecursively();
    }
}

} // namespace

// Shared between install, cancel and the run coroutine, so it outlives whichever of them ends
// first.
struct UpdateInstaller::Run {
    // Compared with generation_ by setPhase; only the newest run's phase changes are published.
    std::uint64_t generation = 0;
    bool cancelled = false;
    // Set when run returns, or by the dry run itself; until then install refuses to start another
    // run unless this one was cancelled.
    bool ended = false;
    QString folder;
    // Held on the work folder while the run lasts: a folder nobody holds was left by a run that was
    // stopped, and the next run removes it.
    FileDescriptor folderLock;
    // A QPointer, so it reads null once the reply object is gone; download also clears it after
    // the transfer ends.
    QPointer<QNetworkReply> reply;
};

// The dry run is chosen only by a command-line flag.
UpdateInstaller::Environment UpdateInstaller::Environment::standard() {
    return {
        .tools = UpdateTools::standard(),
        .teamIdentifier = &UpdateInstaller::ownTeamIdentifier,
        .dryRun = QCoreApplication::arguments().contains(QStringLiteral("--update-dry-run")),
        .temporaryDirectory = QDir::tempPath(),
        .currentVersion = TandrelVersion::shortVersion(),
        .currentBuild = TandrelVersion::build(),
        .limits = {},
    };
}

UpdateInstaller& UpdateInstaller::shared() {
    // Allocated once and never deleted, so the instance lives until the process ends.
    static auto* instance = new UpdateInstaller(Environment::standard());
    return *instance;
}

UpdateInstaller::UpdateInstaller(Environment environment, QObject* parent)
    : QObject(parent)
    , environment_(std::move(environment)) {}

UpdateInstaller::~UpdateInstaller() {
    // Stops a transfer still in flight so no reply handler runs against a destroyed installer.
    if (current_ && current_->reply) {
        current_->reply->abort();
    }
}

std::optional<std::string> UpdateInstaller::ownTeamIdentifier() {
    const std::string team = TANDREL_TEAM_ID;
    return team.empty() ? std::nullopt : std::optional(team);
}

void UpdateInstaller::install(const UpdateRelease& release) {
    // A second install is ignored while the phase reports busy or the current run is neither ended
    // nor cancelled; a cancelled run still finishing a tool does not block a new one.
    const bool runPending = current_ && !current_->ended && !current_->cancelled;
    if (phase_.isBusy() || runPending) {
        return;
    }
    current_ = std::make_shared<Run>();
    current_->generation = ++generation_;
    // The QPointer skips the run if the installer is gone; capturing the Run keeps it alive for
    // the coroutine.
    spawnOnMain([self = QPointer(this), release, state = current_]() -> QCoro::Task<> {
        if (self) {
            co_await self->run(release, state);
        }
    });
}

void UpdateInstaller::cancel() {
    if (current_) {
        current_->cancelled = true;
        // Aborting makes the awaited download finish at once, where it sees the cancel flag.
        if (current_->reply) {
            current_->reply->abort();
        }
    }
    // The cancelled run may still be inside a tool: from now on it leaves the phase alone.
    ++generation_;
    // Published directly, not through setPhase, because the new generation no longer matches any
    // run.
    publish(Phase::idle());
}

void UpdateInstaller::setPhase(std::uint64_t generation, Phase phase) {
    if (generation == generation_) {
        publish(std::move(phase));
    }
}

void UpdateInstaller::publish(Phase phase) {
    phase_ = std::move(phase);
    emit phaseChanged();
}

QCoro::Task<> UpdateInstaller::run(UpdateRelease release, std::shared_ptr<Run> state) {
    QPointer self(this);
    const std::uint64_t generation = state->generation;
    std::exception_ptr failure;
    try {
        // The folder is made and locked before the sweep below starts, so the sweep cannot take it
        // for an abandoned one.
        const QString folder = makeWorkFolder(environment_.temporaryDirectory, state->folderLock);
        DispatchQueue::global()->async(
            [parent = environment_.temporaryDirectory] { removeAbandonedWorkFolders(parent); });
        state->folder = folder;
        lastWorkFolder_ = folder;
        setPhase(generation, Phase::downloading(0));

        auto downloading = download(QString::fromStdString(release.url), folder, state);
        const QString image = co_await std::move(downloading);
        // The installer may have been destroyed while the download was awaited; nothing of it may
        // be touched then.
        if (!self) {
            co_return;
        }
        if (state->cancelled) {
            throw RunCancelled{};
        }
        setPhase(generation, Phase::verifying());

        // The background step gets copies, so it reads no member of this object off the main
        // thread; the team identifier is read here on the main thread.
        const Environment environment = environment_;
        const auto team = environment_.teamIdentifier ? environment_.teamIdentifier() : std::nullopt;
        auto checking = awaitOnQueue(
            DispatchQueue::global(), [environment, team, image, folder, version = release.version] {
                return verify(environment, team, extractPackage(environment, image, folder), version);
            });
        const Checked checked = co_await std::move(checking);
        const QString& package = checked.package;
        if (!self) {
            co_return;
        }
        if (state->cancelled) {
            throw RunCancelled{};
        }
        auto log = Log::app("Update");
        log->info("Update package verified: {}", QFileInfo(package).fileName().toStdString());

        // A dry run stops once the package is verified, leaves the phase idle and removes the
        // folder, without starting the installer.
        if (environment_.dryRun) {
            log->info("Dry run: would install {}", package.toStdString());
            setPhase(generation, Phase::idle());
            removeFolder(folder);
            state->ended = true;
            co_return;
        }

        setPhase(generation, Phase::waitingForPassword());
        if (quitTimeSave_) {
            quitTimeSave_();
        }
        // Called on the worker thread, so the phase change is posted back to the main queue and
        // skipped if the installer is gone.
        auto onAuthorized = [self, generation] {
            DispatchQueue::main()->async([self, generation] {
                if (self) {
                    self->setPhase(generation, Phase::installing());
                }
            });
        };
        auto installing = awaitOnQueue(
            DispatchQueue::global(), [tools = environment.tools, checked, version = release.version,
                                      onAuthorized] { runInstaller(tools, checked, version, onAuthorized); });
        co_await std::move(installing);
        if (!self) {
            co_return;
        }
        setPhase(generation, Phase::idle());
        removeFolder(folder);
    } catch (...) {
        failure = std::current_exception();
    }
    // A failure is reported only while the installer still exists; ended is set either way so a
    // new install can start.
    if (failure && self) {
        finishWithFailure(release, failure, *state);
    }
    state->ended = true;
}

void UpdateInstaller::finishWithFailure(const UpdateRelease& release, const std::exception_ptr& failure,
                                        const Run& state) {
    // Three outcomes: a cancelled run ends silently; a dismissed password prompt is logged and
    // returns to idle; anything else becomes the failed phase and an alert.
    bool cancelledRun = state.cancelled;
    bool cancelledPrompt = false;
    try {
        std::rethrow_exception(failure);
    } catch (const RunCancelled&) {
        cancelledRun = true;
    } catch (const InstallError& error) {
        cancelledPrompt = error.isCancelledPrompt();
    } catch (...) {
    }
    if (cancelledRun) {
        setPhase(state.generation, Phase::idle());
        removeFolder(state.folder);
        return;
    }
    const std::string description = describeError(failure);
    Log::app("Update")->error("Update failed: {}", description);
    removeFolder(state.folder);
    if (cancelledPrompt) {
        setPhase(state.generation, Phase::idle());
        return;
    }
    setPhase(state.generation, Phase::failed(description));
    showFailureAlert(release, description);
}

namespace {

// Work folders are this prefix plus a 36-character UUID string, which the sweep checks by exact
// length.
constexpr std::string_view workFolderPrefix = "CorvaneUpdate-";

// Holds `folder` for this run; false when another run holds it.
bool lockFolder(FileDescriptor& lock, int parent, const char* name) {
    // O_NOFOLLOW keeps a symbolic link from standing in for the folder; the lock lasts as long as
    // the descriptor stays open in `lock`.
    lock.reset(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // The non-blocking lock fails at once when another run holds the folder; a folder that cannot
    // be opened also yields false.
    return lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) == 0;
}

} // namespace

// Runs on a background queue. Each folder that passes every test is removed while this loop still
// holds its lock.
void UpdateInstaller::removeAbandonedWorkFolders(const QString& parent) {
    const FileDescriptor folder(
        ::open(QFile::encodeName(parent).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    // fdopendir is given a duplicate because closedir closes its descriptor, while `folder` must
    // stay open for fstatat and openat.
    DIR* listing = folder ? ::fdopendir(::dup(folder.get())) : nullptr;
    if (listing == nullptr) {
        return;
    }
    while (const dirent* entry = ::readdir(listing)) {
        const std::string_view name = entry->d_name;
        struct stat status {};
        FileDescriptor lock;
        // Only our own folders, by their name, and none that a run still holds.
        if (name.size() != workFolderPrefix.size() + 36 || name.rfind(workFolderPrefix, 0) != 0 ||
            ::fstatat(folder.get(), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISDIR(status.st_mode) || status.st_uid != ::geteuid() ||
            !lockFolder(lock, folder.get(), entry->d_name)) {
            continue;
        }
        removeFolder(parent + QLatin1Char('/') + QFile::decodeName(entry->d_name));
    }
    ::closedir(listing);
}

// Up to 16 names are tried; only a name that already exists leads to another try, and any other
// mkdir error ends at once.
QString UpdateInstaller::makeWorkFolder(const QString& parent, FileDescriptor& lock) {
    // As mkdtemp makes one: a name nobody can guess, a folder that did not exist before, ours alone.
    for (int attempt = 0; attempt < 16; ++attempt) {
        UUID::Bytes bytes{};
        // The random bytes fill the UUID's 16 bytes.
        const std::string random = SafeFiles::randomBytes(bytes.size());
        std::copy(random.begin(), random.end(), bytes.begin());
        // These two lines mark the bytes as a random (version 4) UUID with the standard variant
        // bits.
        bytes[6] = std::uint8_t((bytes[6] & 0x0F) | 0x40);
        bytes[8] = std::uint8_t((bytes[8] & 0x3F) | 0x80);
        const QString folder = parent + QLatin1Char('/') + QLatin1String(workFolderPrefix) +
                               QString::fromStdString(UUID(bytes).uuidString());
        if (::mkdir(QFile::encodeName(folder).constData(), 0700) == 0) {
            // The folder was just made by this run, so failing to lock it is treated as an error
            // instead of retried.
            if (!lockFolder(lock, AT_FDCWD, QFile::encodeName(folder).constData())) {
                throw UpdateToolError("作業フォルダを作成できません: " + folder.toStdString() + ": " +
                                      std::strerror(errno));
            }
            return folder;
        }
        if (errno != EEXIST) {
            throw UpdateToolError("作業フォルダを作成できません: " + folder.toStdString() + ": " +
                                  std::strerror(errno));
        }
    }
    throw UpdateToolError("作業フォルダを作成できません: " + parent.toStdString());
}

QCoro::Task<QString> UpdateInstaller::download(QString url, QString folder, std::shared_ptr<Run> state) {
    QPointer self(this);
    const std::uint64_t generation = state->generation;
    const Limits limits = environment_.limits;
    // The file name is the last path segment of the URL; a URL ending in a slash gives an empty
    // name and falls back to the default.
    QString name = QUrl(url).fileName();
    if (name.isEmpty()) {
        name = QStringLiteral("update.dmg");
    }
    // The archive keeps the server's name in a folder of its own, where nothing the installer writes
    // beside it can meet that name.
    const QString downloads = folder + QStringLiteral("/download");
    if (!QDir().mkdir(downloads)) {
        throw UpdateToolError("フォルダを作成できません: " + downloads.toStdString());
    }
    const QString destination = downloads + QLatin1Char('/') + name;

    QFile partial(destination + QStringLiteral(".part"));
    // NewOnly refuses an existing file, so a file already present at that path is never written
    // into.
    if (!partial.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
        throw InstallError::download(partial.errorString().toStdString());
    }
    // Why the transfer was cut off by us, and what has arrived; they outlive the reply and its handlers.
    std::optional<std::string> refusal;
    std::uint64_t received = 0;
    QNetworkAccessManager manager;
    QNetworkRequest request{QUrl(url)};
    // The archive always comes from the network and is not kept in the cache.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    // No bytes for this long: the transfer is given up.
    request.setTransferTimeout(int(limits.stall.count()));
    std::unique_ptr<QNetworkReply> reply(manager.get(request));
    // A bounded read buffer makes readyRead hand the bytes over in pieces, each checked by `take`
    // before it is written.
    reply->setReadBufferSize(256 * 1024);
    state->reply = reply.get();

    QNetworkReply* transfer = reply.get();
    // Only the first reason is kept; abort then ends the transfer, which wakes the awaiting
    // coroutine.
    const auto refuse = [&refusal, transfer](std::string reason) {
        if (!refusal) {
            refusal = std::move(reason);
            transfer->abort();
        }
    };
    const auto announced = [transfer]() -> std::optional<std::uint64_t> {
        const QVariant length = transfer->header(QNetworkRequest::ContentLengthHeader);
        return length.isValid() ? std::optional(length.toULongLong()) : std::nullopt;
    };
    // Checks run before writing. Example: with 1000 bytes announced, pieces of 600 and 500 give
    // 1100, which exceeds 1000, so the second piece is refused and never written.
    const auto take = [&](const QByteArray& bytes) {
        received += std::uint64_t(bytes.size());
        if (received > limits.download) {
            refuse("アップデートのファイルが大きすぎます（上限 " + std::to_string(limits.download) +
                   " バイト）");
        } else if (announced() && received > *announced()) {
            refuse("サーバーが知らせた大きさより多く届きました");
        } else if (!refusal && partial.write(bytes) != bytes.size()) {
            refuse(partial.errorString().toStdString());
        }
    };
    // Refuses as soon as the headers announce more than the limit, before any body arrives.
    connect(transfer, &QNetworkReply::metaDataChanged, transfer, [&] {
        if (announced() && *announced() > limits.download) {
            refuse("アップデートのファイルが大きすぎます（上限 " + std::to_string(limits.download) +
                   " バイト）");
        }
    });
    connect(transfer, &QNetworkReply::readyRead, transfer, [&, transfer] { take(transfer->readAll()); });
    connect(transfer, &QNetworkReply::downloadProgress, transfer,
            [self, generation](qint64 bytes, qint64 total) {
                // Unknown totals are skipped, as are updates after the phase has left downloading.
                // Example: 512 of 2048 bytes publishes 0.25.
                if (total < 1 || !self || self->phase_.kind != Phase::Kind::downloading) {
                    return;
                }
                self->setPhase(generation, Phase::downloading(double(bytes) / double(total)));
            });
    co_await qCoro(transfer).waitForFinished();
    state->reply = nullptr;
    if (state->cancelled) {
        throw RunCancelled{};
    }
    // Bytes that arrived after the last readyRead are taken here.
    if (!refusal && transfer->isOpen()) {
        take(transfer->readAll());
    }
    if (refusal) {
        throw InstallError::download(*refusal);
    }
    partial.close();

    // Order matters: no status plus an error is a network failure; any status other than 200 is
    // reported as the server's answer; an error after a 200 reply is reported last.
    const QVariant status = transfer->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    if (!status.isValid() && transfer->error() != QNetworkReply::NoError) {
        throw InstallError::download(UpdateNetwork::transferFailure(*transfer));
    }
    if (status.toInt() != 200) {
        throw InstallError::download("サーバーの応答 " + std::to_string(status.toInt()));
    }
    if (transfer->error() != QNetworkReply::NoError) {
        throw InstallError::download(UpdateNetwork::transferFailure(*transfer));
    }
    // The rename does not replace an existing file, so any file at the destination is removed
    // first.
    QFile::remove(destination);
    if (!partial.rename(destination)) {
        throw InstallError::download(partial.errorString().toStdString());
    }
    co_return destination;
}

QString UpdateInstaller::extractPackage(const Environment& environment, const QString& image,
                                        const QString& folder) {
    // The unpacked tree goes into its own folder, which is removed when this function returns or
    // throws.
    const QString mount = folder + QStringLiteral("/mount");
    if (!QDir().mkpath(mount)) {
        throw UpdateToolError("フォルダを作成できません: " + mount.toStdString());
    }
    // "Detach": whatever happens from here, nothing of the archive stays unpacked.
    struct Detach {
        QString mount;
        ~Detach() { QDir(mount).removeRecursively(); }
    } detach{mount};
    // Each entry is written as soon as it is known to be a plain file or folder, uncompressed, and within
    // the bounds; what is written is exactly what was checked.
    environment.tools.attach(image.toStdString(), mount.toStdString(), environment.limits.image);
    const QStringList entries = QDir(mount).entryList(
        QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Unsorted);
    // The folder is listed unsorted, so when several entries end in "pkg", any one of them may be
    // picked.
    const auto found = std::find_if(entries.begin(), entries.end(), [](const QString& entry) {
        return QFileInfo(entry).suffix() == QLatin1String("pkg");
    });
    if (found == entries.end()) {
        throw InstallError::noPackage();
    }
    const QString copy = folder + QStringLiteral("/CorvaneUpdate.pkg");
    try {
        // The copy is read within the download limit and written as a new file only its owner can
        // read and write.
        const std::string bytes = SafeFiles::readRegularFile(
            (mount + QLatin1Char('/') + *found).toStdString(), environment.limits.download);
        SafeFiles::writeNewFile(copy.toStdString(), bytes, 0600);
    } catch (const SafeFiles::Failure& failure) {
        throw UpdateToolError(std::string("インストーラをコピーできません: ") + failure.what());
    }
    return copy;
}

UpdateInstaller::Checked UpdateInstaller::verify(const Environment& environment,
                                                 const std::optional<std::string>& team,
                                                 const QString& package, const std::string& version) {
    // Without the program's own team identifier every package is refused instead of matching
    // against nothing.
    if (!team || team->empty()) {
        throw InstallError::untrusted("このアプリの署名を確認できません");
    }
    std::string bytes;
    PackageTrust::Signer signer;
    // The payload is written beside the package, then read back below to check its manifest.
    const std::string payload =
        (QFileInfo(package).absolutePath() + QStringLiteral("/payload.tar.gz")).toStdString();
    try {
        // The certificate authority file is read with a 1 MiB cap.
        const std::string authority =
            SafeFiles::readRegularFile(environment.tools.certificateAuthority, 1 << 20);
        bytes = SafeFiles::readRegularFile(package.toStdString(), environment.limits.download);
        signer = PackageTrust::verify(bytes, authority, payload);
    } catch (const std::runtime_error& refusal) {
        throw InstallError::untrusted(std::string("Gatekeeper: ") + refusal.what());
    }
    // A valid signature is not enough: its team must be this program's.
    if (signer.team != *team) {
        throw InstallError::untrusted("署名者がこのアプリの開発元と一致しません");
    }
    // The payload must be the release offered, newer than this program, and one the helper will accept.
    std::optional<ReleaseManifest::Manifest> manifest;
    try {
        const FileDescriptor file(::open(payload.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!file) {
            throw UpdateArchive::Refused(payload + ": " + std::strerror(errno));
        }
        // Only the manifest is needed here, so the per-entry callback does nothing.
        manifest = UpdateArchive::readPayload(file.get(), environment.limits.payload,
                                              [](const UpdateArchive::Entry&, UpdateArchive::Contents&) {});
    } catch (const UpdateArchive::Refused& refusal) {
        throw InstallError::untrusted(refusal.what());
    }
    if (auto problem = ReleaseManifest::bindingProblem(manifest, version, environment.currentVersion,
                                                       environment.currentBuild)) {
        throw InstallError::untrusted(*problem);
    }
    // The digest is taken from the same bytes that were verified and is passed on with the
    // installer's arguments.
    return {package, SafeFiles::sha256Hex(bytes)};
}

void UpdateInstaller::runInstaller(const UpdateTools& tools, const Checked& package,
                                   const std::string& version, const std::function<void()>& onAuthorized) {
    // Checked before the elevator starts: a helper that cannot run, or that others could have replaced,
    // fails here rather than passing for a dismissed prompt.
    UpdateTools elevated = tools;
    // Only the copy handed to the elevated arguments gets the checked installer.
    elevated.installer = UpdateToolDecisions::trustedInstaller(tools);
    const auto arguments =
        elevated.elevatedInstallArguments(package.package.toStdString(), package.digest, version);
    // Called before the elevator starts: the phase reads "installing" while the password is asked for.
    onAuthorized();
    // The elevator runs synchronously on the worker thread; any failure found in its result is
    // thrown to run's catch.
    if (auto failure =
            UpdateToolDecisions::installerFailure(UpdateToolRunner::runSync(tools.elevator, arguments))) {
        throw *failure;
    }
}

void UpdateInstaller::showFailureAlert(const UpdateRelease& release, const std::string& description) {
    // The program is brought to the front so the alert is seen.
    ApplicationActivation::activateIgnoringOtherApps();
    const AlertResponse response = Alerts::shared().run({
        .style = AlertSpec::Style::warning,
        .message = "アップデートできませんでした",
        .informativeText =
            description + "\n\nホームページからダウンロードして、インストーラを実行することもできます。",
        .buttons = {{.title = "ダウンロードページを開く"}, {.title = "閉じる", .cancels = true}},
        .checkbox = std::nullopt,
    });
    // The first button opens the release page, or the archive URL when the release has no page.
    if (response.button == 0) {
        Workspace::shared().openURL(release.page.value_or(release.url));
    }
}
