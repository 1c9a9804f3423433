#include "TandrelApp/Routing/RoutingConfigStore.h"

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// Reads and decodes the file; throws with the reason when it cannot.
RoutingConfig read(QFile& file) {
    if (!file.open(QIODevice::ReadOnly)) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError) {
        throw std::runtime_error(file.errorString().toStdString());
    }
    return heldToControls(nlohmann::json::parse(bytes.begin(), bytes.end()).get<RoutingConfig>());
}

// The unreadable file's new path; none when it could not be moved.
std::optional<QString> moveAside(const QString& path, const std::string& reason) {
    QString folder = folderOf(path);
    QString base = QStringLiteral("routing.unreadable-") + timestamp();
    QString target = folder + QStringLiteral("/") + base + QStringLiteral(".json");
    for (int suffix = 2; QFileInfo::exists(target) && suffix < 100; ++suffix) {
        target = folder + QStringLiteral("/") + base + QStringLiteral("-%1.json").arg(suffix);
    }
    QFile file(path);
    if (file.rename(target)) {
        Log::app("Controller")
            ->warn("routing.json could not be read ({}); moved it to {} and started from the "
                   "default configuration",
                   reason, QFileInfo(target).fileName().toStdString());
        return target;
    }
    Log::app("Controller")
        ->error("routing.json could not be read ({}) and could not be moved aside: {}", reason,
                file.errorString().toStdString());
    return std::nullopt;
}

// Loads the file at `path`; a file that exists but does not decode is moved aside.
RoutingConfigStore::Loaded loadFrom(const QString& path) {
    examinedPath() = path;
    unreadableKeptPath().clear();
    QFile file(path);
    if (!file.exists()) {
        return {};
    }
    try {
        return {read(file), std::nullopt};
    } catch (const std::exception& error) {
        file.close();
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

// Why writing `bytes` into `folder` failed. A full disk is named as such: the system's own text for
// it is often only "Unknown error".
std::string writeProblem(const QString& folder, qint64 bytes, const QString& systemReason) {
    QStorageInfo storage(folder);
    const qint64 block = std::max<qint64>(storage.blockSize(), 1);
    const qint64 needed = (bytes + block - 1) / block * block;
    if (storage.isValid() && storage.bytesAvailable() < needed) {
        return "ディスクの空き容量が足りません（空き " + std::to_string(storage.bytesAvailable() / 1024) +
               " KB、必要 " + std::to_string((needed + 1023) / 1024) + " KB）";
    }
    return systemReason.toStdString();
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

    std::string text;
    try {
        nlohmann::json document = config;
        // Invalid UTF-8 in a name is replaced rather than failing every later save.
        text = document.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
    } catch (const std::exception& error) {
        return failed(error.what());
    }

    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        return failed(file.errorString().toStdString());
    }
    const auto size = static_cast<qint64>(text.size());
    // The space is measured once the temporary file is gone: a commit after cancelWriting() only
    // discards it.
    auto abandon = [&] {
        const QString reason = file.errorString();
        file.cancelWriting();
        file.commit();
        return failed(writeProblem(folderOf(path), size, reason));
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
        return failed(writeProblem(folderOf(path), size, file.errorString()));
    }
    return std::nullopt;
}

Backup backup(const QDateTime& at) {
    QString path = url();
    if (path.isEmpty() || !QFileInfo::exists(path)) {
        return {};
    }
    QString target =
        folderOf(path) + QStringLiteral("/routing.backup-") + timestamp(at) + QStringLiteral(".json");
    QFile file(path);
    if (!file.copy(target)) {
        std::string reason =
            QFileInfo::exists(target)
                ? "同じ名前のファイル「" + QFileInfo(target).fileName().toStdString() + "」がすでにあります"
                : writeProblem(folderOf(path), file.size(), file.errorString());
        Log::console("failed to back up routing config: " + reason);
        return {std::nullopt, std::move(reason)};
    }
    // The reset replaces routing.json next: the copy must be on the disk before that, or a power cut
    // could leave the new file without it.
    QFile copy(target);
    if (!copy.open(QIODevice::ReadOnly) || ::fsync(copy.handle()) != 0) {
        std::string reason = "「" + QFileInfo(target).fileName().toStdString() + "」を書き込めません（" +
                             std::strerror(errno) + "）";
        copy.close();
        QFile::remove(target);
        Log::console("failed to back up routing config: " + reason);
        return {std::nullopt, std::move(reason)};
    }
    return {std::move(target), std::nullopt};
}

} // namespace RoutingConfigStore
