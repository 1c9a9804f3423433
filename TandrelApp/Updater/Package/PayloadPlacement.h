// Puts a staged payload into the target folder, as root, all or nothing, even when the helper is stopped
// half-way by a kill, a crash or a power loss. A symlink that already exists in the target is never
// followed (every folder on the way is opened without following one), a folder that already exists is
// never changed (mode, owner and time stay), and a folder is never replaced by a file or the other way
// round. Nothing is placed in a folder that anyone but root can write, nor below one that anyone but root
// can rename things in, so nobody else can get in the way of a placement or of its recovery. Each file is
// first written beside its destination under a temporary name, then all are swapped in; a failure at any
// step undoes every swap and removes what was made, so the target is as it was. A journal records the
// plan before the target is touched and is synced at each change of phase: the next run completes the
// swaps when every file had been written and synced, and undoes the rest otherwise, or when an entry
// cannot be completed. What could not be finished or undone, down to an old copy that could not be
// deleted, stays in the journal for the next run, and the caller is told so.
// New files and folders belong to the helper (root) and lose group and others' write permission. The
// folders are walked in the order of their names and kept open, so the work grows with the entries, not
// with their depth. Everything is done through the folders the caller holds open, so nothing renamed above
// them moves where placement writes. The installer helper calls it. Qt-free.
#pragma once

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "TandrelApp/Updater/Package/SafeFiles.h"
#include "TandrelApp/Updater/Package/UpdateArchive.h"

namespace PayloadPlacement {

// The payload could not be put in place; the text says where and why. The target is as it was and nothing
// of the attempt is left.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Placement or recovery stopped with work left that the journal records, and that the next run puts
// right; the text says what and ends by saying so.
class Unfinished : public Failure {
public:
    Unfinished(const std::string& what, bool installed)
        : Failure(what + "。残りは次のインストールで片付けます")
        , installed(installed) {}
    // Every file is in place; what is left is tidying up.
    bool installed;
};

struct Item {
    UpdateArchive::Entry entry;
    // Files: where the staged contents are read from, a name in the staging folder handed to place() (or a
    // path).
    std::string staged;
};

// The changes placement makes to the target and to its journal.
// `journal` comes before a journal is written beside the one in force or the journal is removed,
// `replaceJournal` before the one written replaces it.
enum class Step { journal, replaceJournal, makeFolder, writeFile, syncFolder, swap, removeReplaced, undo };
// Runs before each change; what it throws is handled like any other failure. The helper's tests stop it
// there.
using StepHook = std::function<void(Step)>;

// Places `items`, staged in the open folder `staging` (AT_FDCWD for paths), below the open folder `target`,
// recording the placement in the journal in `state` (a folder only root can change) until it is complete.
// Throws Failure, or Unfinished.
void place(const std::vector<Item>& items, int staging, const SafeFiles::OpenFolder& target,
           const SafeFiles::OpenFolder& state, const StepHook& beforeStep = {});

// The journal could not be read or is not to be trusted: it is left as it is, for an administrator to look
// at, and nothing is done.
class RefusedJournal : public Failure {
public:
    using Failure::Failure;
};

struct Recovery {
    enum class Outcome { nothingToDo, completed, undone };
    Outcome outcome = Outcome::nothingToDo;
    // Files that were changed by someone else since and were left as they are.
    std::vector<std::string> leftAlone;
    // Why a placement whose files were all ready was undone rather than completed; empty otherwise.
    std::string notCompleted;
};

// Completes or undoes the placement that the journal in `state` records, left by a run that was stopped,
// and removes the journal, and a new one that run was writing. Only a journal of `target` that names
// nothing but files and folders inside it is acted on. Throws RefusedJournal for any other journal, and
// Unfinished when something could not be put right; the journal then stays for the next try.
Recovery recover(const SafeFiles::OpenFolder& target, const SafeFiles::OpenFolder& state,
                 const StepHook& beforeStep = {});

} // namespace PayloadPlacement
