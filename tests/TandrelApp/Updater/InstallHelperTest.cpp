#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include "TandrelApp/Updater/Package/FileDescriptor.h"
#include "TandrelApp/Updater/Package/PackageTrust.h"
#include "TandrelApp/Updater/Package/PayloadPlacement.h"
#include "TandrelApp/Updater/Package/SafeFiles.h"
#include "UpdaterTestSupport.h"

// The installer helper run as the elevator runs it, with a payload laid out on disk: what it may and may
// not do to the folder it installs into.
namespace {

bool runningAsRoot() {
    return ::geteuid() == 0;
}

// Whether the case `name` is left out because it needs root and the tests do not run as root; says so.
bool leftOutWithoutRoot(bool needsRoot, const char* name, const char* why) {
    if (needsRoot && !runningAsRoot()) {
        std::cout << "[ SKIPPED  ] " << name << ": needs root " << why << "\n";
        return true;
    }
    return false;
}

void write(const QString& path, const QByteArray& contents) {
    QDir().mkpath(QFileInfo(path).path());
    QFile file(path);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.write(contents);
}

void chmod(const QString& path, mode_t mode) {
    ASSERT_EQ(::chmod(QFile::encodeName(path), mode), 0) << path.toStdString();
}

SafeFiles::OpenFolder openFolder(const QString& path) {
    return SafeFiles::openTrustedFolder(path.toStdString(), ::geteuid());
}

mode_t modeOf(const QString& path) {
    struct stat status {};
    return ::lstat(QFile::encodeName(path), &status) == 0 ? status.st_mode & 07777 : 0;
}

class InstallHelperTest : public ::testing::Test {
protected:
    // Packs and signs the payload laid out in `payload` and has the helper install it.
    CommandResult install(const QString& payload, const QStringList& tarArguments = {}) {
        return signing.runHelper(tools, signing.packageOf(payload, "TEAMA", "2.0", tarArguments), "2.0");
    }

    // A payload of the files `paths`, each holding "new", staged for placement.
    std::vector<PayloadPlacement::Item> staged(const std::vector<std::string>& paths) {
        const QString folder = signing.newFolder();
        write(folder + "/0", "new");
        std::vector<PayloadPlacement::Item> items;
        for (const std::string& path : paths) {
            items.push_back(
                {{UpdateArchive::Entry::Type::file, path, 0644, 3, {}}, (folder + "/0").toStdString()});
        }
        return items;
    }

    UpdateSigning& signing = UpdateSigning::shared();
    QTemporaryDir target;
    UpdateTools tools = signing.tools(target.path());
};

// The archive's own top ("./") and the folders the target already has are never re-moded; a folder the
// payload brings is made.
TEST_F(InstallHelperTest, FoldersThatAlreadyExistKeepTheirModes) {
    chmod(target.path(), 0755);
    write(target.path() + "/opt/keep", "mine");
    chmod(target.path() + "/opt", 0711);
    const QString payload = signing.newFolder();
    write(payload + "/opt/corvane/VERSION", "2.0\n");
    chmod(payload + "/opt", 0700);
    chmod(payload, 0700);

    const CommandResult result = install(payload);
    ASSERT_EQ(result.status, 0) << result.output;
    EXPECT_EQ(modeOf(target.path()), 0755u);
    EXPECT_EQ(modeOf(target.path() + "/opt"), 0711u);
    EXPECT_EQ(modeOf(target.path() + "/opt/corvane"), 0755u);
    EXPECT_EQ(modeOf(target.path() + "/opt/corvane/VERSION"), 0644u);
    EXPECT_FALSE(QFile::exists(target.path() + "/CorvaneRelease.json"));
}

// Long names, as GNU tar, POSIX ustar and pax archives each write them, and symlinks inside the payload.
TEST_F(InstallHelperTest, LongNamesOfEveryTarFormatAreInstalled) {
    const QString deep = "opt/corvane/" + QString(60, 'a') + "/" + QString(60, 'b') + "/" + QString(40, 'c');
    for (const char* format : {"gnu", "ustar", "pax"}) {
        SCOPED_TRACE(format);
        QTemporaryDir folder;
        tools = signing.tools(folder.path());
        const QString payload = signing.newFolder();
        write(payload + "/" + deep, format);
        QFile::link(QString(40, 'c'), payload + "/" + QFileInfo(deep).path() + "/current");
        const CommandResult result = install(payload, {QStringLiteral("--format=") + format});
        ASSERT_EQ(result.status, 0) << result.output;
        QFile installed(folder.path() + "/" + deep);
        ASSERT_TRUE(installed.open(QIODevice::ReadOnly));
        EXPECT_EQ(installed.readAll(), QByteArray(format));
        EXPECT_EQ(QFileInfo(folder.path() + "/" + QFileInfo(deep).path() + "/current").symLinkTarget(),
                  installed.fileName());
    }
}

// A symlink that was planted in a folder of the target is never followed: not on the way to a file (the
// install fails and nothing changes), and not as the file itself (the link is replaced, what it pointed at
// stays as it was).
TEST_F(InstallHelperTest, APlantedSymlinkIsNeverFollowed) {
    QTemporaryDir outside;
    write(outside.path() + "/victim", "theirs");
    QDir().mkpath(target.path() + "/home/user");
    QFile::link(outside.path(), target.path() + "/home/user/link");
    QFile::link(outside.path() + "/victim", target.path() + "/home/user/file");
    const auto before = snapshot(target.path());

    // Only the file is named below the link; the archive has no folder entry for the link's name.
    const QString through = signing.newFolder();
    write(through + "/home/user/elsewhere/evil", "ours");
    const CommandResult refused =
        install(through, {"--transform", "s,^\\./home/user/elsewhere/evil,./home/user/link/evil,"});
    EXPECT_NE(refused.status, 0);
    EXPECT_NE(refused.output.find("すでにあるシンボリックリンクはたどりません"), std::string::npos)
        << refused.output;
    EXPECT_EQ(snapshot(target.path()), before);

    const QString over = signing.newFolder();
    write(over + "/home/user/file", "ours");
    const CommandResult replaced = install(over);
    ASSERT_EQ(replaced.status, 0) << replaced.output;
    EXPECT_FALSE(QFileInfo(target.path() + "/home/user/file").isSymLink());
    EXPECT_EQ(snapshot(outside.path()).at("victim").endsWith(" theirs"), true);
    EXPECT_EQ(QDir(outside.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries), QStringList{"victim"});
}

// Entries that are not plain files, folders or symlinks inside the payload, and names that reach out of
// it, are refused before anything reaches the target.
TEST_F(InstallHelperTest, SpecialEntriesAreRefusedBeforeTheTargetIsTouched) {
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const QString& payload)> layOut;
        QStringList tarArguments;
        const char* reason;
    };
    const auto file = [](const QString& payload, const char* name) {
        write(payload + "/opt/corvane/" + name, "x");
        return payload + "/opt/corvane/" + name;
    };
    const Case cases[] = {
        {"a setuid file", true, [&](const QString& p) { chmod(file(p, "tool"), 04755); }, {}, "setuid"},
        {"a setgid folder",
         true,
         [&](const QString& p) { chmod(QFileInfo(file(p, "x")).path(), 02755); },
         {},
         "setgid"},
        {"a device node",
         true,
         [](const QString& p) { ::mknod(QFile::encodeName(p + "/null"), S_IFCHR | 0666, makedev(1, 3)); },
         {},
         "デバイスファイル"},
        {"a pipe",
         false,
         [](const QString& p) { ::mkfifo(QFile::encodeName(p + "/fifo"), 0644); },
         {},
         "名前付きパイプ"},
        {"a hard link",
         false,
         [&](const QString& p) {
             ::link(QFile::encodeName(file(p, "a")), QFile::encodeName(p + "/opt/corvane/b"));
         },
         {},
         "ハードリンク"},
        {"a symlink out of the payload",
         false,
         [](const QString& p) { QFile::link("/etc/passwd", p + "/passwd"); },
         {},
         "指さないシンボリックリンク"},
        {"a name with ..",
         false,
         [&](const QString& p) { file(p, "x"); },
         {"-P", "--transform", "s,^\\./opt,../escape,"},
         "「..」"},
        {"an absolute name",
         false,
         [&](const QString& p) { file(p, "x"); },
         {"-P", "--transform", "s,^\\./opt,/escape,"},
         "絶対パス"},
    };
    const auto before = snapshot(target.path());
    for (const auto& special : cases) {
        SCOPED_TRACE(special.name);
        if (leftOutWithoutRoot(special.needsRoot, special.name, "to be made and to be dangerous")) {
            continue;
        }
        const QString payload = signing.newFolder();
        special.layOut(payload);
        const CommandResult result = install(payload, special.tarArguments);
        EXPECT_EQ(result.status, 66) << result.output;
        EXPECT_NE(result.output.find(special.reason), std::string::npos) << result.output;
        EXPECT_EQ(snapshot(target.path()), before);
    }
}

// An install that fails at any point leaves the target as it was: a damaged payload, a conflict found
// late, a step that fails while the files are swapped in.
TEST_F(InstallHelperTest, AFailedInstallLeavesTheTargetAsItWas) {
    write(target.path() + "/opt/corvane/VERSION", "1.0\n");
    QDir().mkpath(target.path() + "/zz/thing");
    const auto before = snapshot(target.path());
    const auto payload = [this] {
        const QString folder = signing.newFolder();
        write(folder + "/opt/corvane/VERSION", "2.0\n");
        write(folder + "/opt/corvane/lib/new", "2.0\n");
        return folder;
    };

    const QString damaged = payload();
    write(damaged + "/CorvaneRelease.json", R"({"version":"2.0"})");
    QByteArray packed = signing.tarGz(damaged);
    packed.chop(40);
    const CommandResult truncated = signing.runHelper(tools, signing.sign(packed, "TEAMA"), "2.0");
    EXPECT_NE(truncated.status, 0);
    EXPECT_EQ(snapshot(target.path()), before);

    const QString conflicting = payload();
    write(conflicting + "/zz/thing", "a file where a folder is");
    const CommandResult conflict = install(conflicting);
    EXPECT_NE(conflict.status, 0);
    EXPECT_NE(conflict.output.find("zz/thing"), std::string::npos) << conflict.output;
    EXPECT_EQ(snapshot(target.path()), before);

    // Every swap done before the failing one is taken back.
    const QString staged = signing.newFolder();
    write(staged + "/0", "2.0\n");
    using UpdateArchive::Entry;
    const std::vector<PayloadPlacement::Item> items{
        {{Entry::Type::folder, "opt/corvane/lib", 0755, 0, {}}, {}},
        {{Entry::Type::file, "opt/corvane/lib/new", 0644, 4, {}}, (staged + "/0").toStdString()},
        {{Entry::Type::file, "opt/corvane/VERSION", 0644, 4, {}}, (staged + "/0").toStdString()},
        {{Entry::Type::symlink, "opt/corvane/current", 0777, 0, "VERSION"}, {}},
    };
    int swaps = 0;
    QTemporaryDir state;
    EXPECT_THROW(PayloadPlacement::place(items, AT_FDCWD, openFolder(target.path()), openFolder(state.path()),
                                         [&swaps](PayloadPlacement::Step step) {
                                             if (step == PayloadPlacement::Step::swap && ++swaps == 3) {
                                                 throw std::runtime_error("the disk went away");
                                             }
                                         }),
                 PayloadPlacement::Failure);
    EXPECT_EQ(swaps, 3);
    EXPECT_EQ(snapshot(target.path()), before);
    EXPECT_TRUE(QDir(state.path()).isEmpty());
}

// A payload that cannot be written, as on a full disk, is a failure that says so, never taken for a package
// that is not ours.
TEST_F(InstallHelperTest, APayloadThatCannotBeWrittenIsAFailureNotABadSignature) {
    const QByteArray packed = signing.package({{"opt/corvane/VERSION", "2.0\n"}}, "TEAMA");
    QFile authority(signing.authority());
    ASSERT_TRUE(authority.open(QIODevice::ReadOnly));
    const FileDescriptor full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    try {
        PackageTrust::verify(std::string_view(packed.constData(), std::size_t(packed.size())),
                             authority.readAll().toStdString(), full.get());
        ADD_FAILURE() << "written to a full disk";
    } catch (const PackageTrust::Refused& refusal) {
        ADD_FAILURE() << "taken for a package that is not ours: " << refusal.what();
    } catch (const SafeFiles::Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find(std::strerror(ENOSPC)), std::string::npos)
            << failure.what();
    }
}

// A copy of the helper beside the installed one (same settings, same state) built with the tests' seams,
// started with `package`, its digest and the seam setting `seam`=`value`.
std::unique_ptr<QProcess> startInterruptible(const UpdateTools& tools, const QString& package,
                                             const std::string& digest, const QString& seam,
                                             const QString& value) {
    const QString helper = QFileInfo(QString::fromStdString(tools.installer)).path() + "/interruptible";
    if (!QFile::exists(helper)) {
        QFile::copy(QStringLiteral(TANDREL_INTERRUPTIBLE_HELPER), helper);
    }
    auto run = std::make_unique<QProcess>();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(seam, value);
    run->setProcessEnvironment(environment);
    run->start(helper, {"-pkg", package, "-sha256", QString::fromStdString(digest), "-version", "2.0"});
    run->waitForStarted();
    return run;
}

// That copy raising the signals `raised` on itself before its `step`-th change of the target; its status,
// or -1 when it did not end.
int runInterruptible(const UpdateTools& tools, const QString& package, const std::string& digest, int step,
                     const QString& raised) {
    const auto run = startInterruptible(tools, package, digest, "TANDREL_INSTALL_SIGNAL_AT",
                                        QString::number(step) + ":" + raised);
    if (!run->waitForFinished(30000)) {
        run->kill();
        run->waitForFinished();
        return -1;
    }
    return run->exitStatus() == QProcess::CrashExit ? 128 + SIGKILL : run->exitCode();
}

// What a stopped run may leave: temporaries in the target, the helper's work folder and journal.
QStringList temporariesIn(const QString& target) {
    QStringList found;
    QDirIterator entries(target, {".tandrel-*"}, QDir::AllEntries | QDir::Hidden | QDir::System,
                         QDirIterator::Subdirectories);
    while (entries.hasNext()) {
        found << entries.next();
    }
    return found;
}

QStringList leftovers(const QString& target, const UpdateTools& tools) {
    QStringList found = temporariesIn(target);
    const QString state = QFileInfo(QString::fromStdString(tools.installer)).path() + "/state";
    for (const char* name : {"work", "journal", "journal.new"}) {
        if (QFileInfo::exists(state + "/" + name)) {
            found << state + "/" + QString::fromLatin1(name);
        }
    }
    return found;
}

// A failure once every file is in place is no clean install: an old copy that cannot be deleted, a folder
// that cannot be synced (the install may not be on the disk) or a journal that cannot be removed is
// reported, and the journal stays for the next run, which finishes the tidying up.
TEST_F(InstallHelperTest, AFailureAfterTheSwapsIsReportedAndTheNextRunTidiesUp) {
    using PayloadPlacement::Step;
    const auto items = staged({"opt/corvane/VERSION", "opt/corvane/lib/new"});
    for (const auto& [name, failing] : {std::pair{"an old copy's removal", Step::removeReplaced},
                                        std::pair{"a folder's sync", Step::syncFolder},
                                        std::pair{"the journal's removal", Step::journal}}) {
        SCOPED_TRACE(name);
        QDir(target.path() + "/opt").removeRecursively();
        write(target.path() + "/opt/corvane/VERSION", "old");
        QTemporaryDir state;
        std::size_t swaps = 0;
        const auto failAfterTheSwaps = [&swaps, &items, failing = failing](Step step) {
            swaps += step == Step::swap;
            if (swaps == items.size() && step == failing) {
                throw std::runtime_error("the disk went away");
            }
        };
        try {
            PayloadPlacement::place(items, AT_FDCWD, openFolder(target.path()), openFolder(state.path()),
                                    failAfterTheSwaps);
            ADD_FAILURE() << "reported as a clean install";
        } catch (const PayloadPlacement::Unfinished& unfinished) {
            EXPECT_TRUE(unfinished.installed) << unfinished.what();
        }
        EXPECT_TRUE(QFile::exists(state.path() + "/journal"));

        const auto recovery = PayloadPlacement::recover(openFolder(target.path()), openFolder(state.path()));
        EXPECT_EQ(recovery.outcome, PayloadPlacement::Recovery::Outcome::completed);
        EXPECT_TRUE(QDir(state.path()).isEmpty());
        EXPECT_EQ(temporariesIn(target.path()), QStringList());
        EXPECT_TRUE(snapshot(target.path()).at("opt/corvane/VERSION").endsWith(" new"));
    }
}

// The first journal written but not synced, as when the disk fails right then: nothing has changed, and
// nothing of the journal may stay, or the next run would undo an install that never began.
TEST_F(InstallHelperTest, AJournalThatCouldNotBeWrittenIsNotLeftBehind) {
    write(target.path() + "/opt/corvane/VERSION", "old");
    const auto before = snapshot(target.path());
    QTemporaryDir state;
    // A folder held only by its place (O_PATH) cannot be synced, so writing the journal fails at its last
    // step, once it is in place.
    const SafeFiles::OpenFolder unsyncable{
        FileDescriptor(::open(QFile::encodeName(state.path()), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        state.path().toStdString()};
    ASSERT_TRUE(unsyncable.descriptor);
    try {
        PayloadPlacement::place(staged({"opt/corvane/VERSION"}), AT_FDCWD, openFolder(target.path()),
                                unsyncable);
        ADD_FAILURE() << "installed without a journal on the disk";
    } catch (const PayloadPlacement::Unfinished& unfinished) {
        ADD_FAILURE() << "left work: " << unfinished.what();
    } catch (const PayloadPlacement::Failure& failure) {
        EXPECT_NE(std::string(failure.what()).find("インストールの記録を書けません"), std::string::npos)
            << failure.what();
    }
    EXPECT_EQ(snapshot(target.path()), before);
    EXPECT_TRUE(QDir(state.path()).isEmpty());
}

// Nobody but root can get in the way of an install. No file goes in a folder that others can write, even
// one with the sticky bit, nor below one in which others could rename what it holds: such a package is
// refused before anything changes, naming the folder. And when something does stand where a file of an
// interrupted install goes, the next run undoes that install rather than stopping at it for good.
TEST_F(InstallHelperTest, NobodyElseCanBlockAnInstall) {
    struct Case {
        const char* name;
        mode_t mode;
        const char* file;
        const char* reason;
    };
    const Case cases[] = {
        {"a sticky folder others can write", 01777, "shared/tool",
         "shared: 管理者のほかにも書き込めるフォルダには何も置きません"},
        {"below a folder others can write", 0777, "shared/sub/tool",
         "shared: 管理者のほかにも書き換えられます"},
    };
    for (const auto& open : cases) {
        SCOPED_TRACE(open.name);
        QTemporaryDir folder;
        tools = signing.tools(folder.path());
        write(folder.path() + "/opt/corvane/VERSION", "1.0\n");
        QDir().mkpath(folder.path() + "/shared/sub");
        chmod(folder.path() + "/shared", open.mode);
        const auto before = snapshot(folder.path());
        const QString payload = signing.newFolder();
        write(payload + "/opt/corvane/VERSION", "2.0\n");
        write(payload + "/" + open.file, "x");
        const CommandResult result = install(payload);
        EXPECT_EQ(result.status, 67) << result.output;
        EXPECT_NE(result.output.find(open.reason), std::string::npos) << result.output;
        EXPECT_EQ(snapshot(folder.path()), before);
    }

    // An install stopped dead at its second swap; then a folder appears at one of its new files' names.
    // With every old copy there, the next run takes the install back; with one gone already (deleted by
    // hand, say), it can only go forward, and keeps the journal until the way is clear.
    const auto items = staged({"opt/corvane/VERSION", "opt/corvane/lib/new", "opt/corvane/zz"});
    const QString blocking = target.path() + "/opt/corvane/zz";
    for (const bool oldCopyGone : {false, true}) {
        SCOPED_TRACE(oldCopyGone ? "an old copy gone" : "every old copy there");
        QDir(target.path() + "/opt").removeRecursively();
        write(target.path() + "/opt/corvane/VERSION", "old");
        const auto before = snapshot(target.path());
        QTemporaryDir state;
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int swaps = 0;
            try {
                PayloadPlacement::place(items, AT_FDCWD, openFolder(target.path()), openFolder(state.path()),
                                        [&swaps](PayloadPlacement::Step step) {
                                            if (step == PayloadPlacement::Step::swap && ++swaps == 2) {
                                                ::_exit(9);
                                            }
                                        });
            } catch (...) {
            }
            ::_exit(0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_EQ(WEXITSTATUS(status), 9) << "not stopped at its second swap";
        if (oldCopyGone) {
            for (const QString& temporary : temporariesIn(target.path())) {
                if (snapshot(temporary).at(".").endsWith(" old")) {
                    ASSERT_TRUE(QFile::remove(temporary));
                }
            }
        }
        ASSERT_TRUE(QDir().mkpath(blocking));

        if (!oldCopyGone) {
            const auto recovery =
                PayloadPlacement::recover(openFolder(target.path()), openFolder(state.path()));
            EXPECT_EQ(recovery.outcome, PayloadPlacement::Recovery::Outcome::undone);
            EXPECT_NE(recovery.notCompleted.find("フォルダをファイルで置き換えることはしません"),
                      std::string::npos)
                << recovery.notCompleted;
            EXPECT_TRUE(QDir(blocking).rmdir(blocking)) << "whoever made it keeps it";
            EXPECT_EQ(snapshot(target.path()), before);
        } else {
            EXPECT_THROW(PayloadPlacement::recover(openFolder(target.path()), openFolder(state.path())),
                         PayloadPlacement::Unfinished);
            EXPECT_TRUE(QFile::exists(state.path() + "/journal"));
            EXPECT_TRUE(QDir(blocking).rmdir(blocking));
            EXPECT_EQ(PayloadPlacement::recover(openFolder(target.path()), openFolder(state.path())).outcome,
                      PayloadPlacement::Recovery::Outcome::completed);
            EXPECT_TRUE(snapshot(target.path()).at("opt/corvane/zz").endsWith(" new"));
        }
        EXPECT_TRUE(QDir(state.path()).isEmpty());
        EXPECT_EQ(temporariesIn(target.path()), QStringList());
    }
}

class InterruptedInstallTest : public InstallHelperTest {
protected:
    // The target before: a file and a symlink the package replaces, a file it leaves alone.
    void layOutTarget() {
        QDir(root).removeRecursively();
        write(root + "/opt/corvane/VERSION", "1.0\n");
        write(root + "/opt/corvane/lib/a", "old a");
        write(root + "/opt/keep", "mine");
        QFile::link("VERSION", root + "/opt/corvane/current");
    }

    QByteArray package() {
        const QString payload = signing.newFolder();
        write(payload + "/opt/corvane/VERSION", "2.0\n");
        write(payload + "/opt/corvane/lib/a", "new a");
        write(payload + "/opt/corvane/lib/b", "new b");
        write(payload + "/opt/corvane/share/new/x", "x");
        write(payload + "/opt/corvane/share/new/y", "y");
        QFile::link("lib/b", payload + "/opt/corvane/current");
        return signing.packageOf(payload);
    }

    const QString root = target.path() + "/root";
    UpdateTools rootTools = signing.tools(root);
};

// The helper stopped dead before any one of its changes, as a kill, a crash or a power loss stops it: the
// next run, even one that then refuses its package, leaves the target exactly as it was or exactly as the
// package says, and nothing of the stopped run behind.
TEST_F(InterruptedInstallTest, TheNextRunCompletesOrUndoesIt) {
    layOutTarget();
    const auto before = snapshot(root);
    const QByteArray packed = package();
    const QString path = signing.newFolder() + "/CorvaneUpdate.pkg";
    write(path, packed);
    const std::string digest = SafeFiles::sha256Hex(std::string_view(packed.constData(), packed.size()));
    ASSERT_EQ(signing.runHelper(rootTools, packed, "2.0").status, 0);
    const auto after = snapshot(root);
    ASSERT_NE(after, before);

    int undone = 0;
    int completed = 0;
    for (int step = 1;; ++step) {
        SCOPED_TRACE("stopped before change " + std::to_string(step));
        ASSERT_LT(step, 200);
        layOutTarget();
        const int status = runInterruptible(rootTools, path, digest, step, "9");
        if (status == 0) {
            EXPECT_EQ(snapshot(root), after);
            break;
        }
        ASSERT_EQ(status, 128 + SIGKILL);
        // A wrong digest: the run recovers, then refuses the package.
        const CommandResult next =
            UpdateToolRunner::runSync(rootTools.installer, {"-pkg", path.toStdString(), "-sha256",
                                                            std::string(64, '0'), "-version", "2.0"});
        ASSERT_EQ(next.status, 66) << next.output;
        const auto now = snapshot(root);
        EXPECT_TRUE(now == before || now == after);
        undone += now == before;
        completed += now == after;
        EXPECT_EQ(leftovers(root, rootTools), QStringList());
    }
    EXPECT_GT(undone, 0);
    EXPECT_GT(completed, 0);

    // While one run holds the state folder, another one does nothing at all.
    layOutTarget();
    const QString lock = QFileInfo(QString::fromStdString(rootTools.installer)).path() + "/state/lock";
    const FileDescriptor held(::open(QFile::encodeName(lock), O_RDWR));
    ASSERT_EQ(::flock(held.get(), LOCK_EX), 0);
    const CommandResult overlapping = signing.runHelper(rootTools, packed, "2.0");
    EXPECT_EQ(overlapping.status, 67);
    EXPECT_NE(overlapping.output.find("まだ終わっていません"), std::string::npos) << overlapping.output;
    EXPECT_EQ(snapshot(root), before);
}

// Control-C, a closed terminal, a quit key or a stop key while the files are swapped in change nothing:
// the install goes on to its end.
TEST_F(InterruptedInstallTest, TheTerminalsSignalsDoNotStopIt) {
    layOutTarget();
    const QByteArray packed = package();
    const QString path = signing.newFolder() + "/CorvaneUpdate.pkg";
    write(path, packed);
    const std::string digest = SafeFiles::sha256Hex(std::string_view(packed.constData(), packed.size()));
    const QString raised = QStringLiteral("%1,%2,%3,%4").arg(SIGINT).arg(SIGHUP).arg(SIGQUIT).arg(SIGTSTP);
    // The changes: the journal written and put in force, two folders, six files, four folders synced, the
    // journal again, the swaps.
    EXPECT_EQ(runInterruptible(rootTools, path, digest, 19, raised), 0);
    EXPECT_EQ(QFile::symLinkTarget(root + "/opt/corvane/current"), root + "/opt/corvane/lib/b");
    EXPECT_EQ(leftovers(root, rootTools), QStringList());
}

// Started as the leader of a process group (as a shell starts a job), the helper goes on in a child of
// its own session; the child's status is what it reports, even when it was started with SIGCHLD ignored,
// which would leave nothing to wait for.
TEST_F(InstallHelperTest, AFailureIsReportedWhateverTheProcessGroupAndSignalsItStartsWith) {
    const std::string helper = tools.installer;
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::setpgid(0, 0);
        ::signal(SIGCHLD, SIG_IGN);
        ::execl(helper.c_str(), helper.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 64) << "no arguments: the usage status";
}

// Settings and an authority that someone besides root could have changed are not trusted: the helper
// says so and installs nothing.
TEST_F(InstallHelperTest, OnlySettingsAndAnAuthorityThatOnlyRootCanChangeAreTrusted) {
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const QString& helperFolder)> spoil;
    };
    const auto other = [](const QString& path) {
        ASSERT_EQ(::chown(QFile::encodeName(path), 65534, 65534), 0);
    };
    const Case cases[] = {
        {"settings the group can write", false,
         [](const QString& f) {
             chmod(f + "/tandrel-install.json", 0664);
         }},
        {"an authority others can write", false,
         [](const QString& f) {
             chmod(f + "/update-ca.pem", 0646);
         }},
        {"a folder others can write", false,
         [](const QString& f) {
             chmod(f, 0777);
         }},
        {"settings of another user", true,
         [&](const QString& f) {
             other(f + "/tandrel-install.json");
         }},
        {"an authority of another user", true,
         [&](const QString& f) {
             other(f + "/update-ca.pem");
         }},
    };
    const QByteArray packed = signing.package({{"opt/corvane/VERSION", "2.0\n"}}, "TEAMA");
    for (const auto& spoiled : cases) {
        SCOPED_TRACE(spoiled.name);
        if (leftOutWithoutRoot(spoiled.needsRoot, spoiled.name, "to give a file to another user")) {
            continue;
        }
        tools = signing.tools(target.path());
        spoiled.spoil(QFileInfo(QString::fromStdString(tools.installer)).path());
        const CommandResult result = signing.runHelper(tools, packed, "2.0");
        EXPECT_EQ(result.status, 65) << result.output;
        EXPECT_NE(result.output.find("管理者のほかにも書き換えられます"), std::string::npos) << result.output;
        EXPECT_TRUE(QDir(target.path()).isEmpty());
    }
}

// The target and the state folder are used only when they are reached from "/" without a symlink, through
// folders only root can change; anything else is refused before anything is written.
TEST_F(InstallHelperTest, OnlyFoldersReachedWithoutASymlinkThroughFoldersOnlyRootCanChangeAreUsed) {
    struct Case {
        const char* name;
        bool needsRoot;
        std::function<void(const QString& user)> layOut;
        const char* target;
        const char* state;
        const char* reason;
    };
    const Case cases[] = {
        {"a target below a folder others can write", false, [](const QString& u) { chmod(u, 0777); }, "apps",
         "", "管理者のほかにも書き換えられます"},
        {"a target below another user's folder", true,
         [](const QString& u) { ASSERT_EQ(::chown(QFile::encodeName(u), 65534, 65534), 0); }, "apps", "",
         "管理者のほかにも書き換えられます"},
        {"a target that is a symlink", false, [](const QString& u) { QFile::link(u + "/apps", u + "/link"); },
         "link", "", "シンボリックリンクです"},
        {"a state folder reached through a symlink", false,
         [](const QString& u) {
             QDir().mkpath(u + "/real");
             QFile::link(u + "/real", u + "/link");
         },
         "apps", "link/state", "シンボリックリンクです"},
    };
    const QByteArray packed = signing.package({{"opt/corvane/VERSION", "2.0\n"}}, "TEAMA");
    for (const auto& spoiled : cases) {
        SCOPED_TRACE(spoiled.name);
        if (leftOutWithoutRoot(spoiled.needsRoot, spoiled.name, "to give a folder to another user")) {
            continue;
        }
        QTemporaryDir user;
        QDir().mkpath(user.path() + "/apps");
        spoiled.layOut(user.path());
        tools = signing.tools(user.path() + "/" + spoiled.target,
                              *spoiled.state == '\0' ? QString() : user.path() + "/" + spoiled.state);
        const CommandResult result = signing.runHelper(tools, packed, "2.0");
        EXPECT_EQ(result.status, 65) << result.output;
        EXPECT_NE(result.output.find(spoiled.reason), std::string::npos) << result.output;
        EXPECT_TRUE(QDir(user.path() + "/apps").isEmpty());
        EXPECT_FALSE(QFileInfo::exists(user.path() + "/real/state"));
    }
}

// Whether the process `pid` is stopped by a signal.
bool isStopped(qint64 pid) {
    QFile status(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!status.open(QIODevice::ReadOnly)) {
        return false;
    }
    const QByteArray line = status.readAll();
    const qsizetype name = line.lastIndexOf(')');
    return name > 0 && line.mid(name + 2, 1) == "T";
}

// The target is held open from its check on: renaming it away and putting a symlink in its place while
// the helper runs does not move where the payload goes.
TEST_F(InstallHelperTest, ATargetMovedAfterItsCheckDoesNotMoveTheInstall) {
    QTemporaryDir user;
    QTemporaryDir elsewhere;
    const QString apps = user.path() + "/apps";
    QDir().mkpath(apps);
    tools = signing.tools(apps);
    const QByteArray packed = signing.package({{"opt/corvane/VERSION", "2.0\n"}}, "TEAMA");
    const QString path = signing.newFolder() + "/CorvaneUpdate.pkg";
    write(path, packed);
    const std::string digest = SafeFiles::sha256Hex(std::string_view(packed.constData(), packed.size()));

    const auto run = startInterruptible(tools, path, digest, "TANDREL_INSTALL_PAUSE_AFTER_CHECKS", "1");
    ASSERT_TRUE(QTest::qWaitFor([&] { return isStopped(run->processId()); }, 20000))
        << "the helper did not pause after its checks";
    ASSERT_TRUE(QDir().rename(apps, apps + ".moved"));
    ASSERT_TRUE(QFile::link(elsewhere.path(), apps));
    ::kill(pid_t(run->processId()), SIGCONT);
    ASSERT_TRUE(run->waitForFinished(30000));
    EXPECT_EQ(run->exitCode(), 0) << run->readAllStandardError().toStdString();
    EXPECT_TRUE(QFile::exists(apps + ".moved/opt/corvane/VERSION"));
    EXPECT_TRUE(QDir(elsewhere.path()).isEmpty());
}

// Recovery acts only on a journal of the helper's own that nobody else can read or write, and only when it
// speaks of the helper's own target; any other is reported and left for an administrator, and nothing is
// installed.
TEST_F(InstallHelperTest, RecoveryActsOnlyOnItsOwnJournalOfItsOwnTarget) {
    QTemporaryDir outside;
    struct Case {
        const char* name;
        QString folder;
        mode_t mode;
        const char* reason;
    };
    const Case cases[] = {
        {"a journal of another folder", outside.path(), 0600, "別のインストール先"},
        {"a journal others can read", target.path(), 0644,
         "管理者だけが読み書きできるファイルではありません"},
    };
    const QByteArray packed = signing.package({{"opt/corvane/VERSION", "2.0\n"}}, "TEAMA");
    for (const auto& crafted : cases) {
        SCOPED_TRACE(crafted.name);
        tools = signing.tools(target.path());
        const QString state = QFileInfo(QString::fromStdString(tools.installer)).path() + "/state";
        // What the journal would swap: a file someone planted for the one that is there.
        write(crafted.folder + "/victim", "root's");
        write(crafted.folder + "/.tandrel-0123456789abcdef", "theirs");
        struct stat planted {};
        ASSERT_EQ(::stat(QFile::encodeName(crafted.folder + "/.tandrel-0123456789abcdef"), &planted), 0);
        QDir().mkpath(state);
        chmod(state, 0700);
        const QString journal = state + "/journal";
        write(journal, QStringLiteral("tandrel-install journal 1\nphase swapping\ntarget %1\n"
                                      "file victim .tandrel-0123456789abcdef 1 %2 %3\nend\n")
                           .arg(crafted.folder)
                           .arg(quint64(planted.st_dev))
                           .arg(quint64(planted.st_ino))
                           .toUtf8());
        chmod(journal, crafted.mode);
        const auto before = snapshot(crafted.folder);
        const auto targetBefore = snapshot(target.path());

        const CommandResult result = signing.runHelper(tools, packed, "2.0");
        EXPECT_EQ(result.status, 67) << result.output;
        EXPECT_NE(result.output.find(crafted.reason), std::string::npos) << result.output;
        EXPECT_EQ(snapshot(crafted.folder), before);
        EXPECT_EQ(snapshot(target.path()), targetBefore);
        EXPECT_TRUE(QFile::exists(journal)) << "left for an administrator";
    }
}

} // namespace
