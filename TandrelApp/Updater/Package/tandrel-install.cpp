// tandrel-install, Corvane's installer helper. The elevator runs it as root:
//   tandrel-install -pkg PACKAGE -sha256 DIGEST -version VERSION
// It trusts only files that only root can change, and works only in folders it reaches from "/" without a
// symlink through folders that only root can change, holding them open. It runs in a session of its own, deaf
// to the signals of the terminal it may have come from, and never beside another run of itself. It first
// completes or undoes a placement that an earlier run was stopped in, from that run's journal, and clears
// what that run left. Then it reads the package once, checks that it is the package the application checked
// (its digest), that it is signed for our team under the authority installed beside this program, and that it
// holds the release asked for and a newer one than the program installed; then it unpacks the payload into a
// folder only root can enter, refusing anything that is not a plain file, a folder or a symlink inside the
// payload, and puts it in place all or nothing. Anything it refuses or fails at is written to standard
// error and ends it with its own exit status; the target is then as it was, unless the message says that
// the next run tidies up what is left (as after a failure once every file was in place).
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include <csignal>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "TandrelApp/Updater/Package/FileDescriptor.h"
#include "TandrelApp/Updater/Package/InstallHelper.h"
#include "TandrelApp/Updater/Package/PackageTrust.h"
#include "TandrelApp/Updater/Package/PayloadPlacement.h"
#include "TandrelApp/Updater/Package/ReleaseManifest.h"
#include "TandrelApp/Updater/Package/SafeFiles.h"
#include "TandrelApp/Updater/Package/UpdateArchive.h"

#ifndef TANDREL_HELPER_VERSION
#define TANDREL_HELPER_VERSION "0"
#endif
#ifndef TANDREL_HELPER_BUILD
#define TANDREL_HELPER_BUILD "0"
#endif

namespace {

using namespace InstallHelper;

// Ends the helper with `status` after saying why.
struct Stop {
    Exit status;
    std::string reason;
};

[[noreturn]] void stop(Exit status, std::string reason) {
    throw Stop{status, std::move(reason)};
}

struct Arguments {
    std::string package;
    std::string digest;
    std::string version;
};

Arguments parse(int argc, char** argv) {
    Arguments arguments;
    for (int i = 1; i < argc; i += 2) {
        const std::string name = argv[i];
        std::string* value = name == "-pkg"       ? &arguments.package
                             : name == "-sha256"  ? &arguments.digest
                             : name == "-version" ? &arguments.version
                                                  : nullptr;
        if (value == nullptr || i + 1 >= argc || !value->empty() || argv[i + 1][0] == '\0') {
            stop(usage, "使い方: tandrel-install -pkg PACKAGE -sha256 DIGEST -version VERSION");
        }
        *value = argv[i + 1];
    }
    if (arguments.package.empty() || arguments.digest.empty() || arguments.version.empty()) {
        stop(usage, "使い方: tandrel-install -pkg PACKAGE -sha256 DIGEST -version VERSION");
    }
    return arguments;
}

// Where the helper keeps its lock, the journal of a placement under way and its work folder, unless its
// settings name another folder.
constexpr const char* standardStateFolder = "/var/lib/tandrel-install";

// What this installation of the helper trusts, from the files beside it (fixed when it was installed).
struct Settings {
    std::string team;
    std::string target;
    std::string state = standardStateFolder;
    std::string authority;
};

std::string ownFolder() {
    char path[4096];
    const ssize_t length = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (length <= 0) {
        stop(notConfigured, "この補助プログラムの場所がわかりません");
    }
    const std::string self(path, std::size_t(length));
    return self.substr(0, self.rfind('/'));
}

// The contents of a file the helper trusts: only root (or whoever runs the helper, when that is not
// root) may be able to change it or any folder above it. Checked after the read: nobody else can make a
// file or a folder root's own, or take away what others may do with it, in between.
std::string readTrusted(const std::string& path, std::uint64_t limit) {
    std::string contents;
    try {
        contents = SafeFiles::readRegularFile(path, limit);
    } catch (const SafeFiles::Failure& failure) {
        stop(notConfigured, std::string("アップデートの設定がインストールされていません: ") + failure.what());
    }
    if (const auto changeable = SafeFiles::othersCanChange(path, ::geteuid())) {
        stop(notConfigured, "アップデートの設定を管理者のほかにも書き換えられます（" + *changeable + "）");
    }
    return contents;
}

Settings readSettings() {
    const std::string folder = ownFolder();
    Settings settings;
    const auto json =
        nlohmann::json::parse(readTrusted(folder + "/" + std::string(settingsName), 65536), nullptr, false);
    if (json.is_object() && json.value("team", nlohmann::json()).is_string() &&
        json.value("target", nlohmann::json()).is_string()) {
        settings.team = json["team"].get<std::string>();
        settings.target = json["target"].get<std::string>();
    }
    if (json.is_object() && json.contains("state")) {
        settings.state = json["state"].is_string() ? json["state"].get<std::string>() : std::string();
    }
    settings.authority = readTrusted(folder + "/" + std::string(authorityName), 1 << 20);
    if (settings.team.empty() || settings.target.empty() || settings.target.front() != '/') {
        stop(notConfigured, "アップデートを受け付ける開発元（チーム）とインストール先が設定されていません");
    }
    if (settings.state.empty() || settings.state.front() != '/') {
        stop(notConfigured, "補助プログラムの作業場所が設定されていません");
    }
    return settings;
}

// The folder the payload goes into, as the settings name it: reached from "/" without a symlink, through
// folders only root can change, and held open from here on.
SafeFiles::OpenFolder openTarget(const Settings& settings) {
    try {
        return SafeFiles::openTrustedFolder(settings.target, ::geteuid());
    } catch (const SafeFiles::Failure& failure) {
        stop(notConfigured,
             std::string("アップデートのインストール先を使えません（") + failure.what() + "）");
    }
}

// The helper's own folder, which only root can enter, reached and held as the target is: the lock that keeps
// two runs apart, the journal of a placement under way, and the work folder.
class StateFolder {
public:
    explicit StateFolder(const std::string& path)
        : folder_(open(path)) {
        struct stat status {};
        if (::fstat(folder_.fd(), &status) != 0 || status.st_uid != ::geteuid() ||
            (status.st_mode & 077) != 0) {
            stop(notConfigured, path + ": 補助プログラムの作業場所を管理者のほかにも使えます");
        }
        lock_.reset(::openat(folder_.fd(), "lock", O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!lock_) {
            stop(failed, folder_ / "lock" + ": " + std::strerror(errno));
        }
        // Released by the system however this run ends.
        if (::flock(lock_.get(), LOCK_EX | LOCK_NB) != 0) {
            stop(failed, errno == EWOULDBLOCK ? "ほかのアップデートのインストールがまだ終わっていません"
                                              : folder_ / "lock" + ": " + std::strerror(errno));
        }
    }

    const SafeFiles::OpenFolder& folder() const { return folder_; }

    static constexpr const char* workName = "work";

private:
    static SafeFiles::OpenFolder open(const std::string& path) {
        try {
            return SafeFiles::openTrustedFolder(path, ::geteuid(), /*make=*/true);
        } catch (const SafeFiles::Failure& failure) {
            stop(notConfigured,
                 std::string("補助プログラムの作業場所を使えません（") + failure.what() + "）");
        }
    }

    SafeFiles::OpenFolder folder_;
    FileDescriptor lock_;
};

// Said when a run leaves something for the next one to tidy up.
constexpr const char* leftForNextRun = "残りは次のインストールで片付けます";

// The work folder in the state folder, removed with everything in it when the helper ends.
class WorkFolder {
public:
    explicit WorkFolder(const StateFolder& state)
        : state_(state.folder()) {
        // What a stopped run left there is of no use to anyone: placement never reads it back.
        if (!SafeFiles::removeTree(state_.fd(), StateFolder::workName)) {
            stop(failed, state_ / StateFolder::workName + ": 前回の作業フォルダを片付けられません。" +
                             leftForNextRun);
        }
        if (::mkdirat(state_.fd(), StateFolder::workName, 0700) != 0) {
            stop(failed,
                 "作業フォルダを作れません: " + state_ / StateFolder::workName + ": " + std::strerror(errno));
        }
        folder_ = {openFolder(state_.fd(), StateFolder::workName, state_ / StateFolder::workName),
                   state_ / StateFolder::workName};
    }
    ~WorkFolder() { remove(); }
    WorkFolder(const WorkFolder&) = delete;
    WorkFolder& operator=(const WorkFolder&) = delete;

    // Removes the folder and all in it; what cannot be removed, which the next run removes, or nothing.
    std::optional<std::string> remove() noexcept {
        folder_.descriptor.reset();
        if (SafeFiles::removeTree(state_.fd(), StateFolder::workName)) {
            return std::nullopt;
        }
        return state_ / StateFolder::workName + ": 作業フォルダを片付けられません。" + leftForNextRun;
    }

    // A new file in the work folder, open for reading and writing.
    FileDescriptor newFile(const std::string& name) const {
        FileDescriptor file(
            ::openat(folder_.fd(), name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            stop(failed, folder_ / name + ": " + std::strerror(errno));
        }
        return file;
    }

    // A new folder in the work folder, held open.
    SafeFiles::OpenFolder newFolder(const std::string& name) const {
        if (::mkdirat(folder_.fd(), name.c_str(), 0700) != 0) {
            stop(failed, folder_ / name + ": " + std::strerror(errno));
        }
        return {openFolder(folder_.fd(), name.c_str(), folder_ / name), folder_ / name};
    }

private:
    static FileDescriptor openFolder(int parent, const char* name, const std::string& shown) {
        FileDescriptor folder(::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!folder) {
            stop(failed, "作業フォルダを開けません: " + shown + ": " + std::strerror(errno));
        }
        return folder;
    }

    const SafeFiles::OpenFolder& state_;
    SafeFiles::OpenFolder folder_;
};

#ifdef TANDREL_INSTALL_TEST_SEAM
// Tests stop the helper at a chosen change of the target: TANDREL_INSTALL_SIGNAL_AT="N:S,S..." raises the
// signals S in turn before the N-th change (counted from 1, recovery included).
PayloadPlacement::StepHook testSeam() {
    const char* setting = std::getenv("TANDREL_INSTALL_SIGNAL_AT");
    if (setting == nullptr) {
        return {};
    }
    char* rest = nullptr;
    const long at = std::strtol(setting, &rest, 10);
    std::vector<int> signals;
    while (rest != nullptr && (*rest == ':' || *rest == ',')) {
        signals.push_back(int(std::strtol(rest + 1, &rest, 10)));
    }
    return [at, signals, count = 0L](PayloadPlacement::Step) mutable {
        if (++count == at) {
            for (const int signal : signals) {
                ::raise(signal);
            }
        }
    };
}

// Tests move folders about while the helper holds them: TANDREL_INSTALL_PAUSE_AFTER_CHECKS stops it (SIGSTOP)
// once its folders are checked and open, until it is continued.
void pauseForTests() {
    if (std::getenv("TANDREL_INSTALL_PAUSE_AFTER_CHECKS") != nullptr) {
        ::raise(SIGSTOP);
    }
}
#else
PayloadPlacement::StepHook testSeam() {
    return {};
}

void pauseForTests() {}
#endif

// Completes or undoes what a stopped run left in the target.
void recover(const SafeFiles::OpenFolder& target, const StateFolder& state,
             const PayloadPlacement::StepHook& hook) {
    try {
        const auto recovery = PayloadPlacement::recover(target, state.folder(), hook);
        using Outcome = PayloadPlacement::Recovery::Outcome;
        if (!recovery.notCompleted.empty()) {
            std::cerr << "前回中断したインストールを完了できないため、元に戻しました（"
                      << recovery.notCompleted << "）" << std::endl;
        } else if (recovery.outcome != Outcome::nothingToDo) {
            std::cerr << (recovery.outcome == Outcome::completed ? "前回中断したインストールを完了しました"
                                                                 : "前回中断したインストールを元に戻しました")
                      << std::endl;
        }
        for (const std::string& path : recovery.leftAlone) {
            std::cerr << path << ": ほかから変更されていたため、そのままにしました" << std::endl;
        }
    } catch (const PayloadPlacement::RefusedJournal& refusal) {
        stop(failed, std::string("前回のインストールの記録を使えないため、何も変えずに残しました"
                                 "（管理者が確かめてください）: ") +
                         refusal.what());
    } catch (const PayloadPlacement::Failure& failure) {
        stop(failed, std::string("前回中断したインストールを片付けられません: ") + failure.what());
    }
}

// Unpacks the payload's files into the folder `staging`, one staged file per entry, before anything reaches
// the target.
std::vector<PayloadPlacement::Item> stage(const SafeFiles::OpenFolder& staging, int payload,
                                          const Arguments& arguments) {
    if (::lseek(payload, 0, SEEK_SET) != 0) {
        stop(failed, std::string("パッケージの中身を読めません: ") + std::strerror(errno));
    }
    std::vector<PayloadPlacement::Item> items;
    const auto manifest = UpdateArchive::readPayload(
        payload, UpdateArchive::payloadLimits,
        [&](const UpdateArchive::Entry& entry, UpdateArchive::Contents& contents) {
            PayloadPlacement::Item item{entry, {}};
            if (entry.type == UpdateArchive::Entry::Type::file) {
                item.staged = std::to_string(items.size());
                const FileDescriptor out(::openat(staging.fd(), item.staged.c_str(),
                                                  O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                                  0600));
                char buffer[65536];
                std::size_t count = 0;
                while (out && (count = contents.read(buffer, sizeof buffer)) > 0) {
                    if (!writeAll(out.get(), std::string_view(buffer, count))) {
                        break;
                    }
                }
                if (!out || count > 0) {
                    stop(failed, staging / item.staged + ": " + std::strerror(errno));
                }
            }
            items.push_back(std::move(item));
        });
    const std::int64_t build = std::strtoll(TANDREL_HELPER_BUILD, nullptr, 10);
    if (auto problem =
            ReleaseManifest::bindingProblem(manifest, arguments.version, TANDREL_HELPER_VERSION, build)) {
        stop(refused, *problem);
    }
    return items;
}

// Checks the package and puts its payload in place, working in `work`.
void installPackage(const Arguments& arguments, const Settings& settings, const SafeFiles::OpenFolder& target,
                    const StateFolder& state, const WorkFolder& work,
                    const PayloadPlacement::StepHook& hook) {
    std::string package;
    try {
        package = SafeFiles::readRegularFile(arguments.package, UpdateArchive::packageBytes);
    } catch (const SafeFiles::Failure& failure) {
        stop(failed, std::string("パッケージを読めません: ") + failure.what());
    }
    if (SafeFiles::sha256Hex(package) != arguments.digest) {
        stop(refused, "パッケージが、アプリの確かめたものと違います");
    }
    const FileDescriptor payload = work.newFile("payload");
    try {
        const auto signer = PackageTrust::verify(package, settings.authority, payload.get());
        package.clear();
        package.shrink_to_fit();
        if (signer.team != settings.team) {
            stop(refused, "署名者がこのアプリの開発元と一致しません");
        }
    } catch (const PackageTrust::Refused& refusal) {
        stop(refused, std::string("パッケージの署名を確かめられません: ") + refusal.what());
    } catch (const SafeFiles::Failure& failure) {
        stop(failed, failure.what());
    }
    try {
        const SafeFiles::OpenFolder staging = work.newFolder("staging");
        PayloadPlacement::place(stage(staging, payload.get(), arguments), staging.fd(), target,
                                state.folder(), hook);
    } catch (const UpdateArchive::Refused& refusal) {
        stop(refused, std::string("パッケージの中身をインストールできません: ") + refusal.what());
    } catch (const PayloadPlacement::Unfinished& unfinished) {
        stop(failed, (unfinished.installed ? "インストールしましたが、" : "インストールできません: ") +
                         std::string(unfinished.what()));
    } catch (const PayloadPlacement::Failure& failure) {
        stop(failed, std::string("インストールできません: ") + failure.what());
    }
}

int install(int argc, char** argv) {
    const Arguments arguments = parse(argc, argv);
    const Settings settings = readSettings();
    const SafeFiles::OpenFolder target = openTarget(settings);
    const StateFolder state(settings.state);
    pauseForTests();
    const PayloadPlacement::StepHook hook = testSeam();
    recover(target, state, hook);
    WorkFolder work(state);
    try {
        installPackage(arguments, settings, target, state, work, hook);
    } catch (Stop& stopped) {
        if (const auto left = work.remove()) {
            stopped.reason += "\n" + *left;
        }
        throw;
    }
    // The staged copies are the last thing this run made; a run that cannot remove them says so.
    if (const auto left = work.remove()) {
        stop(failed, "インストールしましたが、" + *left);
    }
    return installed;
}

// Nothing from the terminal or the session the helper was started from may stop it half-way: it ignores
// their signals and leads a session of its own. A process group leader cannot start one, so it then goes
// on in a child that can, and passes the child's status on. SIGCHLD is taken back from whatever the
// starter left it at: ignored, the child would leave no status to wait for.
void leaveTheTerminal() {
    for (const int signal : {SIGINT, SIGHUP, SIGQUIT, SIGTSTP, SIGTTIN, SIGTTOU, SIGPIPE}) {
        std::signal(signal, SIG_IGN);
    }
    std::signal(SIGCHLD, SIG_DFL);
    if (::getsid(0) == ::getpid() || ::setsid() >= 0) {
        return;
    }
    const pid_t child = ::fork();
    if (child < 0) {
        return;
    }
    if (child == 0) {
        ::setsid();
        return;
    }
    int status = 0;
    pid_t waited = -1;
    while ((waited = ::waitpid(child, &status, 0)) < 0 && errno == EINTR) {
    }
    std::_Exit(waited == child && WIFEXITED(status) ? WEXITSTATUS(status) : failed);
}

} // namespace

int main(int argc, char** argv) {
    ::umask(022);
    leaveTheTerminal();
    try {
        return install(argc, argv);
    } catch (const Stop& stopped) {
        std::cerr << stopped.reason << std::endl;
        return stopped.status;
    } catch (const std::exception& failure) {
        std::cerr << failure.what() << std::endl;
        return failed;
    }
}
