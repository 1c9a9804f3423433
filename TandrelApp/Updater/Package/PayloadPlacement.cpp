#include "TandrelApp/Updater/Package/PayloadPlacement.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TandrelApp/Updater/Package/FileDescriptor.h"
#include "TandrelApp/Updater/Package/PlacementJournal.h"
#include "TandrelApp/Updater/Package/SafeFiles.h"

namespace PayloadPlacement {

namespace {

using Type = UpdateArchive::Entry::Type;
using Parts = std::vector<std::string>;
using PlacementJournal::Phase;

[[noreturn]] void fail(const std::string& path, const std::string& reason) {
    throw Failure(path + ": " + reason);
}

std::string join(const Parts& parts, std::size_t count) {
    std::string path;
    for (std::size_t i = 0; i < count; ++i) {
        path += (i == 0 ? "" : "/") + parts[i];
    }
    return path;
}

std::string temporaryName() {
    static constexpr char hex[] = "0123456789abcdef";
    std::string name = ".tandrel-";
    for (const char byte : SafeFiles::randomBytes(8)) {
        name += hex[static_cast<unsigned char>(byte) >> 4];
        name += hex[static_cast<unsigned char>(byte) & 0xF];
    }
    return name;
}

// The target folder, held open by the caller, walked one folder at a time without ever following a
// symlink. The folders on the way to the last one asked for stay open, so that asking in the order of the
// names opens each folder once.
class Target {
public:
    explicit Target(int root)
        : root_(root) {}

    // The folder made of the first `count` of `parts`, open until the next call; nothing when one of them
    // does not exist.
    std::optional<int> folder(const Parts& parts, std::size_t count) {
        std::size_t common = 0;
        while (common < count && common < names_.size() && names_[common] == parts[common]) {
            ++common;
        }
        if (common < count) {
            names_.resize(common);
            open_.resize(common);
        }
        for (std::size_t i = names_.size(); i < count; ++i) {
            const int current = i == 0 ? root_ : open_.back().get();
            const int next =
                ::openat(current, parts[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
            if (next >= 0) {
                names_.push_back(parts[i]);
                open_.emplace_back(next);
                continue;
            }
            const int error = errno;
            if (error == ENOENT) {
                return std::nullopt;
            }
            struct stat status {};
            if (::fstatat(current, parts[i].c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode)) {
                fail(join(parts, i + 1), "すでにあるシンボリックリンクはたどりません");
            }
            fail(join(parts, i + 1),
                 error == ENOTDIR || error == ELOOP ? "フォルダではありません" : std::strerror(error));
        }
        return count == 0 ? root_ : open_[count - 1].get();
    }

    int existingFolder(const Parts& parts, std::size_t count) {
        const auto found = folder(parts, count);
        if (!found) {
            fail(join(parts, count), "フォルダがなくなりました");
        }
        return *found;
    }

private:
    int root_;
    Parts names_;
    std::vector<FileDescriptor> open_;
};

struct FolderStep {
    Parts parts;
    unsigned mode = 0;
    bool made = false;

    const std::string& leaf() const { return parts.back(); }
    std::size_t depth() const { return parts.size() - 1; }
};

struct FileStep {
    // None when the step was read back from a journal.
    const Item* item = nullptr;
    Parts parts;
    unsigned mode = 0;
    // A file or symlink is already there and is swapped out.
    bool replaces = false;
    std::string temporary;
    // The new file, once written.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;

    const std::string& leaf() const { return parts.back(); }
    std::size_t depth() const { return parts.size() - 1; }
    std::string path() const { return join(parts, parts.size()); }
};

// What a name in the target is, seen from a file step.
enum class Found { absent, ours, other, folder };

// A file's temporary was removed by someone else, and its place holds something else.
class Gone : public Failure {
public:
    explicit Gone(const std::string& path)
        : Failure(path + ": 書いたファイルがなくなりました")
        , path(path) {}
    std::string path;
};

// Runs `work`, adding what it throws to `problems`.
void attempt(std::vector<std::string>& problems, const std::function<void()>& work) noexcept {
    try {
        work();
    } catch (const std::exception& failure) {
        problems.emplace_back(failure.what());
    } catch (...) {
        problems.emplace_back("?");
    }
}

// The first of `problems`, and how many more there are.
std::string summary(const std::vector<std::string>& problems) {
    return problems.front() +
           (problems.size() > 1 ? "（ほか " + std::to_string(problems.size() - 1) + " 件）" : "");
}

class Placement {
public:
    Placement(const SafeFiles::OpenFolder& target, const SafeFiles::OpenFolder& state, const StepHook& hook,
              int staging = AT_FDCWD)
        : target_(target.fd())
        , state_(state)
        , hook_(hook)
        , staging_(staging) {
        record_.target = target.path;
    }

    void plan(const std::vector<Item>& items) {
        std::vector<std::pair<Parts, const Item*>> sorted;
        sorted.reserve(items.size());
        for (const Item& item : items) {
            sorted.emplace_back(UpdateArchive::components(item.entry.path), &item);
        }
        // In the order of the names, a folder comes before what it holds and what a folder holds comes
        // together.
        std::sort(sorted.begin(), sorted.end(),
                  [](const auto& a, const auto& b) { return a.first < b.first; });
        Parts known;
        for (auto& [parts, item] : sorted) {
            plan(*item, std::move(parts), known);
        }
        collectFoldersToSync();
    }

    // The steps a journal records, to be completed or undone.
    void restore(const PlacementJournal::Record& record) {
        record_ = record;
        for (const std::string& folder : record.folders) {
            folders_.push_back({UpdateArchive::components(folder), 0, true});
        }
        for (const PlacementJournal::File& file : record.files) {
            files_.push_back({nullptr, UpdateArchive::components(file.path), 0, file.replaces, file.temporary,
                              file.device, file.inode});
        }
        collectFoldersToSync();
    }

    void apply() {
        try {
            for (FolderStep& folder : folders_) {
                makeFolder(folder);
            }
            for (FileStep& file : files_) {
                write(file);
            }
            syncFolders();
            record(Phase::swapping);
            for (FileStep& file : files_) {
                swapIn(file);
            }
        } catch (const std::exception& failure) {
            abandon(failure.what());
        }
        // Every file is in place. Whatever cannot be tidied up now stays in the journal for the next run,
        // and the caller hears of it: a folder that could not be synced may not hold the install at all.
        if (const auto problems = tidy(); !problems.empty()) {
            throw Unfinished("置き換えたファイルを片付けられません: " + summary(problems), true);
        }
        if (const auto problem = removeJournal()) {
            throw Unfinished(*problem, true);
        }
    }

    // The first journal entry, written before the target is changed.
    void begin() {
        try {
            record(Phase::preparing);
        } catch (const std::exception& failure) {
            // Nothing has changed yet: a journal that got written after all would only have the next run
            // undo an install that never began.
            if (const auto problem = removeJournal()) {
                throw Unfinished(std::string(failure.what()) + "（" + *problem + "）", false);
            }
            throw;
        }
    }

    Recovery recover() {
        Recovery recovery;
        if (record_.phase == Phase::swapping) {
            try {
                complete(recovery);
                recovery.outcome = Recovery::Outcome::completed;
            } catch (const std::exception& failure) {
                // An entry that cannot be put in place, as where a folder now stands at a new file's name,
                // would stop every later run here: the whole install is taken back instead, unless an old
                // copy is gone already, when only going forward is left.
                recovery.notCompleted = failure.what();
                if (!canTakeBackAll()) {
                    throw Unfinished(recovery.notCompleted +
                                         "（置き換えた古いファイルがもうないため、元にも戻せません）",
                                     false);
                }
                try {
                    record(Phase::undoing);
                } catch (const std::exception& unrecorded) {
                    throw Unfinished(recovery.notCompleted +
                                         "（元に戻すことを記録できません: " + unrecorded.what() + "）",
                                     false);
                }
            }
        }
        std::vector<std::string> problems;
        if (recovery.outcome == Recovery::Outcome::completed) {
            problems = tidy();
        } else {
            recovery.outcome = Recovery::Outcome::undone;
            problems = takeBackAll();
        }
        if (!problems.empty()) {
            throw Unfinished(summary(problems), false);
        }
        if (const auto problem = removeJournal()) {
            throw Unfinished(*problem, false);
        }
        return recovery;
    }

private:
    void step(Step kind) {
        if (hook_) {
            hook_(kind);
        }
    }

    void record(Phase phase) {
        record_.phase = phase;
        record_.folders.clear();
        record_.files.clear();
        for (const FolderStep& folder : folders_) {
            record_.folders.push_back(join(folder.parts, folder.parts.size()));
        }
        for (const FileStep& file : files_) {
            record_.files.push_back({file.path(), file.temporary, file.replaces, file.device, file.inode});
        }
        step(Step::journal);
        // Once the new journal is being renamed into place it may be the one in force, failure or not.
        const auto replacing = [this, phase] {
            step(Step::replaceJournal);
            swappingRecorded_ = swappingRecorded_ || phase == Phase::swapping;
        };
        try {
            PlacementJournal::write(state_, record_, replacing);
        } catch (const SafeFiles::Failure& failure) {
            throw Failure(failure.what());
        }
    }

    // Removes the journal, once nothing it records is left to do; why it could not, or nothing.
    std::optional<std::string> removeJournal() noexcept {
        std::vector<std::string> problems;
        attempt(problems, [this] {
            step(Step::journal);
            if (!PlacementJournal::remove(state_)) {
                throw Failure(state_ / PlacementJournal::journalName + ": インストールの記録を消せません（" +
                              std::strerror(errno) + "）");
            }
        });
        return problems.empty() ? std::nullopt : std::optional(problems.front());
    }

    // Takes back everything after a failure during placement. Throws Failure when the target is as it was
    // and nothing is left, Unfinished otherwise.
    [[noreturn]] void abandon(const std::string& reason) {
        if (swappingRecorded_) {
            try {
                record(Phase::undoing);
            } catch (const std::exception& failure) {
                // The journal in force may still say that every file was ready, and the next run then
                // completes them: taking any back now would leave that run a mixture of old and new.
                throw Unfinished(reason + "（元に戻すことを記録できないため、途中のまま残しました: " +
                                     failure.what() + "）",
                                 false);
            }
        }
        if (const auto problems = takeBackAll(); !problems.empty()) {
            throw Unfinished(reason + "（元に戻せなかったところがあります: " + summary(problems) + "）",
                             false);
        }
        if (const auto problem = removeJournal()) {
            throw Unfinished(reason + "（元に戻しましたが、" + *problem + "）", false);
        }
        throw Failure(reason);
    }

    // Completes the swaps a stopped run had begun, leaving alone the files someone else has changed since.
    void complete(Recovery& recovery) {
        for (FileStep& file : files_) {
            try {
                swapIn(file);
            } catch (const Gone& gone) {
                recovery.leftAlone.push_back(gone.path);
            }
        }
    }

    // Whether every swap can still be taken back: a file in place that replaced another needs the old copy.
    bool canTakeBackAll() noexcept {
        try {
            return std::all_of(files_.begin(), files_.end(), [this](const FileStep& file) {
                const auto parent = target_.folder(file.parts, file.depth());
                return !parent || !file.replaces || find(*parent, file.leaf(), file) != Found::ours ||
                       find(*parent, file.temporary, file) == Found::other;
            });
        } catch (const std::exception&) {
            return false;
        }
    }

    // Deletes the old copies that the swaps left under the temporary names: only once the swaps are on the
    // disk, and for good before the journal that names them goes. What could not be done.
    std::vector<std::string> tidy() noexcept {
        std::vector<std::string> problems;
        attempt(problems, [this] { syncFolders(); });
        if (!problems.empty()) {
            return problems;
        }
        for (FileStep& file : files_) {
            attempt(problems, [&] { removeReplaced(file); });
        }
        if (problems.empty()) {
            attempt(problems, [this] { syncFolders(); });
        }
        return problems;
    }

    // `parts`, after `known` (the folders of the step before, which exist or are planned already).
    void plan(const Item& item, Parts parts, Parts& known) {
        const bool isFolder = item.entry.type == Type::folder;
        std::size_t common = 0;
        while (common < known.size() && common + 1 < parts.size() && known[common] == parts[common]) {
            ++common;
        }
        passThrough(parts);
        for (std::size_t depth = common + 1; depth < parts.size(); ++depth) {
            if (!target_.folder(parts, depth)) {
                requireOnlyRoot(parts, depth - 1, /*placedIn=*/true);
                folders_.push_back(
                    {Parts(parts.begin(), parts.begin() + std::ptrdiff_t(depth)), 0755 | 0700});
            }
        }
        known.assign(parts.begin(), parts.end() - (isFolder ? 0 : 1));

        FileStep file{&item, std::move(parts), 0, false, {}, 0, 0};
        const auto parent = target_.folder(file.parts, file.depth());
        struct stat status {};
        bool exists = false;
        if (parent) {
            exists = ::fstatat(*parent, file.leaf().c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0;
            if (!exists && errno != ENOENT) {
                fail(file.path(), std::strerror(errno));
            }
        }
        if (!isFolder || !exists) {
            requireOnlyRoot(file.parts, file.depth(), /*placedIn=*/true);
        }
        if (exists && S_ISLNK(status.st_mode) && isFolder) {
            fail(file.path(), "すでにあるシンボリックリンクはたどりません");
        }
        if (isFolder) {
            if (exists && !S_ISDIR(status.st_mode)) {
                fail(file.path(), "フォルダの場所にフォルダでないものがあります");
            }
            if (!exists) {
                folders_.push_back({std::move(file.parts), (item.entry.mode & 0755) | 0700});
            }
            return;
        }
        if (exists && S_ISDIR(status.st_mode)) {
            fail(file.path(), "フォルダをファイルで置き換えることはしません");
        }
        if (exists && !S_ISREG(status.st_mode) && !S_ISLNK(status.st_mode)) {
            fail(file.path(), "特殊なファイルは置き換えません");
        }
        file.mode = item.entry.mode & 0755;
        file.replaces = exists;
        file.temporary = temporaryName();
        files_.push_back(std::move(file));
    }

    // Checks the folders on the way to the entry `parts`, each once for a run of entries that share it.
    void passThrough(const Parts& parts) {
        const std::size_t depth = parts.size() - 1;
        std::size_t checked = 0;
        while (checked < passed_.size() && checked < depth && passed_[checked] == parts[checked]) {
            ++checked;
        }
        for (std::size_t count = checked + 1; count <= depth; ++count) {
            requireOnlyRoot(parts, count, /*placedIn=*/false);
        }
        passed_.assign(parts.begin(), parts.begin() + std::ptrdiff_t(depth));
    }

    // Refuses the existing folder made of the first `count` of `parts` when anyone but root could get in the
    // way of what placement does there: a folder that a file or a new folder goes in must be root's alone,
    // and one that is only passed through must not let others rename what it holds (a sticky one, as /tmp
    // is, does not). A folder still to be made is the helper's own.
    void requireOnlyRoot(const Parts& parts, std::size_t count, bool placedIn) {
        const auto folder = target_.folder(parts, count);
        if (!folder) {
            return;
        }
        const std::string shown = count == 0 ? record_.target : join(parts, count);
        struct stat status {};
        if (::fstat(*folder, &status) != 0) {
            fail(shown, std::strerror(errno));
        }
        if (SafeFiles::othersMayChange(status, ::geteuid(), /*stickyAside=*/!placedIn)) {
            fail(shown, placedIn ? "管理者のほかにも書き込めるフォルダには何も置きません"
                                 : "管理者のほかにも書き換えられます");
        }
    }

    // The folders whose entries placement changes: where the files go and where new folders are made.
    void collectFoldersToSync() {
        for (const FileStep& file : files_) {
            toSync_.emplace_back(file.parts.begin(), file.parts.end() - 1);
        }
        for (const FolderStep& folder : folders_) {
            toSync_.emplace_back(folder.parts.begin(), folder.parts.end() - 1);
        }
        std::sort(toSync_.begin(), toSync_.end());
        toSync_.erase(std::unique(toSync_.begin(), toSync_.end()), toSync_.end());
    }

    void syncFolders() {
        for (const Parts& parts : toSync_) {
            if (const auto folder = target_.folder(parts, parts.size())) {
                step(Step::syncFolder);
                if (::fsync(*folder) != 0) {
                    fail(join(parts, parts.size()), std::string("ディスクに書き込めたか確かめられません（") +
                                                        std::strerror(errno) + "）");
                }
            }
        }
    }

    void makeFolder(FolderStep& folder) {
        const int parent = target_.existingFolder(folder.parts, folder.depth());
        step(Step::makeFolder);
        if (::mkdirat(parent, folder.leaf().c_str(), 0700) != 0) {
            fail(join(folder.parts, folder.parts.size()), std::strerror(errno));
        }
        folder.made = true;
        const FileDescriptor made(
            ::openat(parent, folder.leaf().c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made || ::fchmod(made.get(), folder.mode) != 0) {
            fail(join(folder.parts, folder.parts.size()), std::strerror(errno));
        }
    }

    static void identify(FileStep& file, const struct stat& status) {
        file.device = std::uint64_t(status.st_dev);
        file.inode = std::uint64_t(status.st_ino);
    }

    void write(FileStep& file) {
        const int parent = target_.existingFolder(file.parts, file.depth());
        const UpdateArchive::Entry& entry = file.item->entry;
        struct stat status {};
        step(Step::writeFile);
        if (entry.type == Type::symlink) {
            if (::symlinkat(entry.linkTarget.c_str(), parent, file.temporary.c_str()) != 0 ||
                ::fstatat(parent, file.temporary.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                fail(file.path(), std::strerror(errno));
            }
            identify(file, status);
            return;
        }
        const FileDescriptor out(::openat(parent, file.temporary.c_str(),
                                          O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out || ::fstat(out.get(), &status) != 0) {
            fail(file.path(), std::strerror(errno));
        }
        identify(file, status);
        const FileDescriptor in(
            ::openat(staging_, file.item->staged.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
        if (!in) {
            fail(file.item->staged, std::strerror(errno));
        }
        char buffer[65536];
        ssize_t count = 0;
        while ((count = readSome(in.get(), buffer, sizeof buffer)) > 0) {
            if (!writeAll(out.get(), std::string_view(buffer, std::size_t(count)))) {
                fail(file.path(), std::strerror(errno));
            }
        }
        if (count < 0) {
            fail(file.item->staged, std::strerror(errno));
        }
        if (::fchmod(out.get(), file.mode) != 0 || ::fsync(out.get()) != 0) {
            fail(file.path(), std::strerror(errno));
        }
    }

    static Found find(int folder, const std::string& name, const FileStep& file) {
        struct stat status {};
        if (::fstatat(folder, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) {
                return Found::absent;
            }
            fail(file.path(), std::strerror(errno));
        }
        if (file.inode != 0 && std::uint64_t(status.st_dev) == file.device &&
            std::uint64_t(status.st_ino) == file.inode) {
            return Found::ours;
        }
        return S_ISDIR(status.st_mode) ? Found::folder : Found::other;
    }

    void rename(int folder, const std::string& from, const std::string& to, unsigned flags,
                const FileStep& file) {
        if (::renameat2(folder, from.c_str(), folder, to.c_str(), flags) != 0) {
            fail(file.path(), std::strerror(errno));
        }
    }

    void unlink(int folder, const std::string& name, const FileStep& file) {
        if (::unlinkat(folder, name.c_str(), 0) != 0 && errno != ENOENT) {
            fail(file.path(), std::strerror(errno));
        }
    }

    // Puts the new file in its place, the one there before then under the temporary name; nothing when it
    // is in place already.
    void swapIn(const FileStep& file) {
        const int parent = target_.existingFolder(file.parts, file.depth());
        const Found leaf = find(parent, file.leaf(), file);
        if (leaf == Found::ours) {
            return;
        }
        if (find(parent, file.temporary, file) != Found::ours) {
            throw Gone(file.path());
        }
        if (leaf == Found::folder) {
            fail(file.path(), "フォルダをファイルで置き換えることはしません");
        }
        step(Step::swap);
        rename(parent, file.temporary, file.leaf(),
               leaf == Found::absent ? RENAME_NOREPLACE : RENAME_EXCHANGE, file);
    }

    // Deletes what the new file replaced, which has the temporary name once it is swapped in.
    void removeReplaced(const FileStep& file) {
        const auto parent = target_.folder(file.parts, file.depth());
        if (parent && find(*parent, file.leaf(), file) == Found::ours &&
            find(*parent, file.temporary, file) == Found::other) {
            step(Step::removeReplaced);
            unlink(*parent, file.temporary, file);
        }
    }

    // Puts back what the file replaced and deletes what was written for it.
    void takeBack(const FileStep& file) {
        const auto parent = target_.folder(file.parts, file.depth());
        if (!parent) {
            return;
        }
        Found temporary = find(*parent, file.temporary, file);
        if (find(*parent, file.leaf(), file) == Found::ours) {
            step(Step::undo);
            if (!file.replaces) {
                unlink(*parent, file.leaf(), file);
            } else if (temporary == Found::absent) {
                fail(file.path(), "置き換えたファイルがなくなっています");
            } else {
                rename(*parent, file.temporary, file.leaf(), RENAME_EXCHANGE, file);
                temporary = Found::ours;
            }
        }
        // A temporary of unknown identity was made before the journal could say which file it is, and its
        // name is ours alone.
        if (temporary == Found::ours || (temporary == Found::other && file.inode == 0)) {
            step(Step::undo);
            unlink(*parent, file.temporary, file);
        }
    }

    void removeFolder(const FolderStep& folder) {
        const auto parent = target_.folder(folder.parts, folder.depth());
        if (!parent) {
            return;
        }
        step(Step::undo);
        // A folder that someone filled meanwhile is theirs now and stays.
        if (::unlinkat(*parent, folder.leaf().c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
            errno != ENOTEMPTY && errno != EEXIST) {
            fail(join(folder.parts, folder.parts.size()), std::strerror(errno));
        }
    }

    // Takes back every step, newest first; what could not be taken back.
    std::vector<std::string> takeBackAll() noexcept {
        std::vector<std::string> problems;
        for (auto file = files_.rbegin(); file != files_.rend(); ++file) {
            attempt(problems, [&] { takeBack(*file); });
        }
        for (auto folder = folders_.rbegin(); folder != folders_.rend(); ++folder) {
            if (folder->made) {
                attempt(problems, [&] { removeFolder(*folder); });
            }
        }
        attempt(problems, [&] { syncFolders(); });
        return problems;
    }

    Target target_;
    const SafeFiles::OpenFolder& state_;
    const StepHook& hook_;
    int staging_;
    PlacementJournal::Record record_;
    // The journal in force may say that every file is ready to be swapped in.
    bool swappingRecorded_ = false;
    // Parents before what they hold.
    std::vector<FolderStep> folders_;
    // In the order of their names.
    std::vector<FileStep> files_;
    std::vector<Parts> toSync_;
    // The folders on the way to the entry planned last, checked.
    Parts passed_;
};

} // namespace

void place(const std::vector<Item>& items, int staging, const SafeFiles::OpenFolder& target,
           const SafeFiles::OpenFolder& state, const StepHook& beforeStep) {
    Placement placement(target, state, beforeStep, staging);
    placement.plan(items);
    placement.begin();
    placement.apply();
}

Recovery recover(const SafeFiles::OpenFolder& target, const SafeFiles::OpenFolder& state,
                 const StepHook& beforeStep) {
    std::optional<PlacementJournal::Record> record;
    try {
        record = PlacementJournal::read(state);
    } catch (const SafeFiles::Failure& failure) {
        throw RefusedJournal(failure.what());
    }
    if (!record) {
        // A run stopped while it wrote its first journal had not changed anything yet.
        if (!PlacementJournal::remove(state)) {
            throw Unfinished(state / PlacementJournal::freshName + ": インストールの記録を消せません（" +
                                 std::strerror(errno) + "）",
                             false);
        }
        return {};
    }
    if (record->target != target.path) {
        throw RefusedJournal(state / PlacementJournal::journalName +
                             ": インストールの記録が別のインストール先（" + record->target + "）のものです");
    }
    if (record->phase == Phase::swapping &&
        std::any_of(record->files.begin(), record->files.end(),
                    [](const PlacementJournal::File& file) { return file.inode == 0; })) {
        throw RefusedJournal(state / PlacementJournal::journalName + ": インストールの記録が壊れています");
    }
    Placement placement(target, state, beforeStep);
    placement.restore(*record);
    return placement.recover();
}

} // namespace PayloadPlacement
