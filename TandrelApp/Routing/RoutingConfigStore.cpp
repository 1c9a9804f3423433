#include "TandrelApp/Routing/RoutingConfigStore.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStorageInfo>

#include <nlohmann/json.hpp>

#include "TandrelApp/Support/Log.h"

namespace {

// The file a load or save has already examined; a save to any other path first makes sure it does
// not replace an unreadable file.
QString& examinedPath() {
    static QString path;
    return path;
}

// An unreadable file that could not be moved aside: saving over it would lose it.
QString& unreadableKeptPath() {
    static QString path;
    return path;
}

QString timestamp(const QDateTime& at = QDateTime::currentDateTime()) {
    return at.toString(QStringLiteral("yyyyMMdd-HHmmss"));
}

QString folderOf(const QString& path) {
    return QFileInfo(path).absolutePath();
}

// What happened, in the program's words for the user, followed by the system's own reason.
std::string withReason(const std::string& what, int error) {
    return error == 0 ? what : what + ": " + std::strerror(error);
}

// Why routing.json could not be read: in English for the log, and in the user's words.
struct FileProblem {
    std::string forLog;
    std::string forUser;
};

[[noreturn]] void failWithErrno() {
    const int error = errno;
    throw FileProblem{std::strerror(error), withReason("routing.json を読み込めません", error)};
}

class FileDescriptor {
public:
    explicit FileDescriptor(int fd)
        : fd_(fd) {}
    ~FileDescriptor() {
        if (fd_ >= 0) {
            ::close(fd_);
        }
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    int get() const { return fd_; }

private:
    int fd_;
};

// The bytes of the regular file at `path`, a link to one included, and its permissions in `mode`.
// Anything else is refused before a byte is read: a FIFO would hold the start until someone writes to it,
// and a device such as /dev/zero never ends.
std::string readRegularFile(const QString& path, mode_t* mode = nullptr) {
    const QByteArray name = QFile::encodeName(path);
    const FileProblem notRegular{"not a regular file", "routing.json が通常のファイルではありません"};
    const std::string limit = std::to_string(RoutingConfigStore::maximumFileBytes / (1024 * 1024)) + " MB";
    const FileProblem tooLarge{"larger than " + limit, "routing.json が大きすぎます（上限 " + limit + "）"};
    struct stat info {};
    if (::stat(name.constData(), &info) != 0) {
        failWithErrno();
    }
    if (!S_ISREG(info.st_mode)) {
        throw notRegular;
    }
    // The path may have been replaced since: opening must not wait for a FIFO's writer, and what was
    // opened is checked again.
    const FileDescriptor file(::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (file.get() < 0) {
        failWithErrno();
    }
    if (::fstat(file.get(), &info) != 0) {
        failWithErrno();
    }
    if (!S_ISREG(info.st_mode)) {
        throw notRegular;
    }
    if (info.st_size > RoutingConfigStore::maximumFileBytes) {
        throw tooLarge;
    }
    if (mode != nullptr) {
        *mode = info.st_mode & 0777;
    }
    std::string bytes;
    bytes.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(file.get(), buffer, sizeof buffer);
        if (count == 0) {
            return bytes;
        }
        if (count < 0) {
            if (errno == EINTR) {
                continue;
            }
            failWithErrno();
        }
        // The file may be growing while it is read.
        if (bytes.size() + static_cast<std::size_t>(count) >
            static_cast<std::size_t>(RoutingConfigStore::maximumFileBytes)) {
            throw tooLarge;
        }
        bytes.append(buffer, static_cast<std::size_t>(count));
    }
}

// Refuses nesting deeper than the configuration's own before the parser sees it: the parser keeps a
// value and a frame for every level it opens, so a file of nothing but "[" would cost gigabytes.
// Brackets inside strings do not count.
void refuseDeepNesting(const std::string& bytes) {
    int depth = 0;
    bool inString = false;
    bool escaped = false;
    for (const char byte : bytes) {
        if (inString) {
            if (escaped) {
                escaped = false;
            } else if (byte == '\\') {
                escaped = true;
            } else if (byte == '"') {
                inString = false;
            }
            continue;
        }
        if (byte == '"') {
            inString = true;
        } else if (byte == '[' || byte == '{') {
            if (++depth > RoutingConfigStore::maximumNesting) {
                throw std::runtime_error("nested deeper than " +
                                         std::to_string(RoutingConfigStore::maximumNesting) + " levels");
            }
        } else if (byte == ']' || byte == '}') {
            --depth;
        }
    }
}

bool withinBounds(const RoutingConfig& config) {
    return config.sources.size() <= RoutingConfigStore::maximumSources &&
           config.connections.size() <= RoutingConfigStore::maximumConnections;
}

// Hands the memory of a parsed document back to the system once the document is gone: the allocator
// would otherwise keep the many small blocks of a large one for the rest of the run.
struct ReleaseFreedMemory {
    ReleaseFreedMemory() = default;
    ReleaseFreedMemory(const ReleaseFreedMemory&) = delete;
    ReleaseFreedMemory& operator=(const ReleaseFreedMemory&) = delete;
    ~ReleaseFreedMemory() { ::malloc_trim(0); }
};

// Reads and decodes the file; throws with the reason when it cannot.
RoutingConfig read(const QString& path) {
    std::string bytes;
    try {
        bytes = readRegularFile(path);
    } catch (const FileProblem& problem) {
        throw std::runtime_error(problem.forLog);
    }
    refuseDeepNesting(bytes);
    const ReleaseFreedMemory release;
    RoutingConfig config = heldToControls(nlohmann::json::parse(bytes).get<RoutingConfig>());
    if (!withinBounds(config)) {
        throw std::runtime_error(std::to_string(config.sources.size()) + " sources and " +
                                 std::to_string(config.connections.size()) + " connections, more than the " +
                                 std::to_string(RoutingConfigStore::maximumSources) + " and " +
                                 std::to_string(RoutingConfigStore::maximumConnections) +
                                 " a configuration holds");
    }
    return config;
}

// Renames the entry itself (a link, not what it points at) and never reads it: QFile::rename copies
// the contents where renaming fails, and they may be endless. An existing `to` is never replaced.
bool renameWithoutReplacing(const QString& from, const QString& to) {
    const QByteArray source = QFile::encodeName(from);
    const QByteArray target = QFile::encodeName(to);
    if (::renameat2(AT_FDCWD, source.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) == 0) {
        return true;
    }
    // A file system that cannot promise not to replace: the name is checked just before instead.
    struct stat info {};
    if (errno == EINVAL && ::lstat(target.constData(), &info) != 0 && errno == ENOENT) {
        return ::rename(source.constData(), target.constData()) == 0;
    }
    return false;
}

// The unreadable file's new path; none when it could not be moved.
std::optional<QString> moveAside(const QString& path, const std::string& reason) {
    QString folder = folderOf(path);
    QString base = QStringLiteral("routing.unreadable-") + timestamp();
    QString target = folder + QStringLiteral("/") + base + QStringLiteral(".json");
    for (int suffix = 2; QFileInfo::exists(target) && suffix < 100; ++suffix) {
        target = folder + QStringLiteral("/") + base + QStringLiteral("-%1.json").arg(suffix);
    }
    if (renameWithoutReplacing(path, target)) {
        Log::app("Controller")
            ->warn("routing.json could not be read ({}); moved it to {} and started from the "
                   "default configuration",
                   reason, QFileInfo(target).fileName().toStdString());
        return target;
    }
    const std::string why = std::strerror(errno);
    Log::app("Controller")
        ->error("routing.json could not be read ({}) and could not be moved aside: {}", reason, why);
    return std::nullopt;
}

// Loads the file at `path`; a file that exists but does not decode is moved aside.
RoutingConfigStore::Loaded loadFrom(const QString& path) {
    examinedPath() = path;
    unreadableKeptPath().clear();
    if (!QFile::exists(path)) {
        return {};
    }
    try {
        return {read(path), std::nullopt};
    } catch (const std::exception& error) {
        auto movedTo = moveAside(path, error.what());
        if (!movedTo) {
            unreadableKeptPath() = path;
        }
        return {RoutingConfig{}, std::move(movedTo)};
    }
}

// Why the folder of routing.json cannot be made, in the user's words.
std::string folderProblem(const QString& folder) {
    const QFileInfo info(folder);
    if (info.exists() && !info.isDir()) {
        return "「" + folder.toStdString() + "」がフォルダではなくファイルになっています";
    }
    return "フォルダ「" + folder.toStdString() + "」を作成できません";
}

// Why the load would refuse what a save is about to write, in the user's words; nothing when it would
// read it.
std::optional<std::string> unreadableProblem(const RoutingConfig& config, const std::string& text) {
    if (!withinBounds(config)) {
        return "音源 " + std::to_string(config.sources.size()) + " 個・接続 " +
               std::to_string(config.connections.size()) + " 本は、保存できる上限（音源 " +
               std::to_string(RoutingConfigStore::maximumSources) + " 個・接続 " +
               std::to_string(RoutingConfigStore::maximumConnections) + " 本）を超えています";
    }
    if (static_cast<qint64>(text.size()) > RoutingConfigStore::maximumFileBytes) {
        const QLocale japanese(QLocale::Japanese);
        return "設定が " + japanese.toString(static_cast<qint64>(text.size())).toStdString() +
               " バイトになり、読み込める上限の " +
               japanese.toString(RoutingConfigStore::maximumFileBytes).toStdString() +
               " バイトを超えています";
    }
    return std::nullopt;
}

// Why writing `bytes` into `folder` failed: `reason`, unless the disk is full. That is named as such: the
// system's own text for it is often only "Unknown error".
std::string writeProblem(const QString& folder, qint64 bytes, const std::string& reason) {
    QStorageInfo storage(folder);
    const qint64 block = std::max<qint64>(storage.blockSize(), 1);
    const qint64 needed = (bytes + block - 1) / block * block;
    if (storage.isValid() && storage.bytesAvailable() < needed) {
        return "ディスクの空き容量が足りません（空き " + std::to_string(storage.bytesAvailable() / 1024) +
               " KB、必要 " + std::to_string((needed + 1023) / 1024) + " KB）";
    }
    return reason;
}

// Writes `bytes` with the permissions `mode` to the file `path`, which must not exist yet, and onto the
// disk. A file that could not be written whole is removed. Returns why it failed, for the user.
std::optional<std::string> writeNewFile(const QString& path, const std::string& bytes, mode_t mode) {
    const QByteArray name = QFile::encodeName(path);
    const std::string shown = "「" + QFileInfo(path).fileName().toStdString() + "」";
    int error = 0;
    {
        const FileDescriptor file(::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode));
        if (file.get() < 0) {
            return errno == EEXIST ? "同じ名前のファイル" + shown + "がすでにあります"
                                   : withReason(shown + "を作成できません", errno);
        }
        for (std::size_t done = 0; done < bytes.size() && error == 0;) {
            const ssize_t count = ::write(file.get(), bytes.data() + done, bytes.size() - done);
            if (count >= 0) {
                done += static_cast<std::size_t>(count);
            } else if (errno != EINTR) {
                error = errno;
            }
        }
        if (error == 0 && ::fsync(file.get()) != 0) {
            error = errno;
        }
    }
    if (error == 0) {
        return std::nullopt;
    }
    ::unlink(name.constData());
    return writeProblem(folderOf(path), static_cast<qint64>(bytes.size()),
                        withReason(shown + "を書き込めません", error));
}

} // namespace

namespace RoutingConfigStore {

QString url() {
    QString support = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (support.isEmpty()) {
        return {};
    }
    return support + QStringLiteral("/TandrelApp/routing.json");
}

Loaded loadNotingProblems() {
    QString path = url();
    if (path.isEmpty()) {
        return {};
    }
    return loadFrom(path);
}

RoutingConfig load() {
    return loadNotingProblems().config;
}

std::optional<std::string> save(const RoutingConfig& config) {
    auto failed = [](std::string description) -> std::optional<std::string> {
        Log::console("failed to save routing config: " + description);
        return description;
    };
    QString path = url();
    if (path.isEmpty()) {
        return failed("アプリケーションのデータを置くフォルダがありません");
    }
    if (!QDir().mkpath(folderOf(path))) {
        return failed(folderProblem(folderOf(path)));
    }
    if (examinedPath() != path || unreadableKeptPath() == path) {
        loadFrom(path);
    }
    if (unreadableKeptPath() == path) {
        return failed("読み込めなかった routing.json を移動できないため、上書きせずに残しています");
    }
    // Saved through a link to a device or a FIFO, the text would be written into it, or, by root, the
    // node replaced by a plain file.
    if (struct stat info{};
        ::stat(QFile::encodeName(path).constData(), &info) == 0 && !S_ISREG(info.st_mode)) {
        return failed("routing.json が通常のファイルではないため、書き込みません");
    }

    std::string text;
    try {
        nlohmann::json document = config;
        // Invalid UTF-8 in a name is replaced rather than failing every later save.
        text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return failed(error.what());
    }
    // The next start would set such a file aside: the previous one stays instead.
    if (auto problem = unreadableProblem(config, text)) {
        return failed(*problem);
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return failed(withReason("routing.json を書き込み用に開けません", errno));
    }
    const auto size = static_cast<qint64>(text.size());
    auto cannotWrite = [&](const QString& reason) {
        return failed(
            writeProblem(folderOf(path), size, "routing.json を書き込めません: " + reason.toStdString()));
    };
    // The space is measured once the temporary file is gone: a commit after cancelWriting() only
    // discards it.
    auto abandon = [&] {
        const QString reason = file.errorString();
        file.cancelWriting();
        file.commit();
        return cannotWrite(reason);
    };
    if (file.write(text.data(), size) != size) {
        return abandon();
    }
    // The bytes still buffered are written here; commit() would replace the file even when they do not
    // fit on the disk, leaving it cut short.
    if (!file.flush()) {
        return abandon();
    }
    if (!file.commit()) {
        return cannotWrite(file.errorString());
    }
    return std::nullopt;
}

Backup backup(const QDateTime& at) {
    QString path = url();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return {};
    }
    auto failed = [](std::string reason) -> Backup {
        Log::console("failed to back up routing config: " + reason);
        return {std::nullopt, std::move(reason)};
    };
    // Only what a load would read is copied: a FIFO would hold the reset until someone writes into it.
    std::string bytes;
    mode_t mode = 0600;
    try {
        bytes = readRegularFile(path, &mode);
    } catch (const FileProblem& problem) {
        return failed(problem.forUser);
    }
    QString target =
        folderOf(path) + QStringLiteral("/routing.backup-") + timestamp(at) + QStringLiteral(".json");
    // The reset replaces routing.json next: the copy is on the disk before that, or a power cut could
    // leave the new file without it.
    if (auto failure = writeNewFile(target, bytes, mode)) {
        return failed(std::move(*failure));
    }
    return {std::move(target), std::nullopt};
}

} // namespace RoutingConfigStore
