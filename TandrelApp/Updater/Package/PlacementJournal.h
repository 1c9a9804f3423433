// The record of a placement under way, kept by the installer helper in its state folder (only root can
// enter it), so that a run stopped by a crash, a power loss or a kill can be completed or undone by the
// next run: the folders it makes, and for every file the temporary name it is written under beside its
// destination and, once written, the file's identity, by which the next run tells whether it was swapped
// in. It is written whole and synced before each change of phase and read back only by the next run, which
// trusts it only as a file of the helper's own, readable by nobody else. Qt-free.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "TandrelApp/Updater/Package/SafeFiles.h"

namespace PlacementJournal {

enum class Phase {
    // Folders and temporaries are being made; nothing of the target has been replaced yet. Undone.
    preparing,
    // Every temporary is written and synced; the swaps are under way. Completed.
    swapping,
    // A swap failed and the run was taking the swaps back. Undone.
    undoing,
};

struct File {
    // Relative to the target, "/"-separated.
    std::string path;
    // A name in the destination's folder.
    std::string temporary;
    // A file or symlink was there before and is swapped out.
    bool replaces = false;
    // The new file's device and inode; 0 until it has been written.
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    bool operator==(const File&) const = default;
};

struct Record {
    Phase phase = Phase::preparing;
    std::string target;
    // Relative to the target, parents before what they hold.
    std::vector<std::string> folders;
    std::vector<File> files;
    bool operator==(const Record&) const = default;
};

// The journal's name in the folder it is kept in, and the name a new one is written under beside it.
inline constexpr const char* journalName = "journal";
inline constexpr const char* freshName = "journal.new";

// Replaces the journal in `folder` by `record` in one step: written beside it, synced, renamed over it
// (`beforeReplacing` runs just before), the folder synced. Throws SafeFiles::Failure.
void write(const SafeFiles::OpenFolder& folder, const Record& record,
           const std::function<void()>& beforeReplacing = {});

// The journal in `folder`; nothing when there is none. Throws SafeFiles::Failure when it cannot be read, is
// not a journal, or is not a plain file of the helper's own user that only that user can read and write.
std::optional<Record> read(const SafeFiles::OpenFolder& folder);

// Deletes the journal in `folder` and a new one that a stopped run left beside it, and syncs the folder;
// false with errno set when one could not be deleted. A sync that fails is not counted: the journal is
// removed only once nothing it records is left to do, so one that a power loss brings back leaves its
// next run nothing to do either.
bool remove(const SafeFiles::OpenFolder& folder) noexcept;

} // namespace PlacementJournal
