// Runs one of the application's headless self-tests the way CI does and judges its figures, not only its
// exit status. Each run gets an audio-server home of its own (the built driver bundle in its PlugIns
// folder, the given hardware profile), fresh XDG folders and no display; the JSON report is read back and
// checked against the conditions on the command line. A run that fails while the machine itself was held
// up (a virtual machine whose processor its host took away for milliseconds, which costs any real-time
// program its deadlines) is not judged: it is run again, up to three runs in all (--runs sets another
// number). When every run was held up so and the last failed on an underrun count, the test is not judged
// (status 77); any other failure of the last run fails it. A run that fails on a machine that was not held
// up, or that ends by a signal or without a report, fails the test at once. A test meant to fail a check
// (its output is judged) takes --runs 1.
//
//   SelfTestCheck --program <executable> [--driver <bundle>] [--profile <json>] [--exit <status>]
//                 [--runs <count>] [--expect <pointer>=<json>] [--within <pointer>=<low>:<high>]
//                 [--above <pointer>=<number>] [--below <pointer>=<number>] [--size <pointer>=<count>]
//                 [--has <pointer>] [--lacks <pointer>] -- <self-test arguments>
//
// Pointers are JSON pointers into the report ("/probe/1000"). The bounds of --within are sums of terms,
// each a number, a pointer to a number of the same report, or a number times such a pointer
// ("0.5*/routeTargetMs" to "/routeTargetMs+0.0416667*/bufferFramesActual+1"), so one figure can be judged
// against others. --size counts the members of an object or the elements of a list. Every failed
// condition prints a line "FAILED <pointer> ..."; the exit status is 0 only when the program ended with
// the expected status and every condition held.
#include <pthread.h>
#include <sched.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

struct Condition {
    enum class Kind { expect, within, above, below, size, has, lacks };
    Kind kind;
    std::string pointer;
    std::string operand;
};

struct Options {
    std::string program;
    std::optional<fs::path> driver;
    std::optional<fs::path> profile;
    int exitStatus = 0;
    // Runs in all when the machine holds them up.
    int runs = 3;
    std::vector<Condition> conditions;
    std::vector<std::string> arguments;
};

[[noreturn]] void usage(const std::string& problem) {
    std::cerr << "SelfTestCheck: " << problem << "\n";
    std::exit(2);
}

Condition condition(Condition::Kind kind, const std::string& text, bool withOperand) {
    if (!withOperand) {
        return {kind, text, {}};
    }
    const auto equals = text.find('=');
    if (equals == std::string::npos) {
        usage("a condition needs <pointer>=<value>: " + text);
    }
    return {kind, text.substr(0, equals), text.substr(equals + 1)};
}

const std::map<std::string, Condition::Kind> conditionKinds{
    {"--expect", Condition::Kind::expect}, {"--within", Condition::Kind::within},
    {"--above", Condition::Kind::above},   {"--below", Condition::Kind::below},
    {"--size", Condition::Kind::size},     {"--has", Condition::Kind::has},
    {"--lacks", Condition::Kind::lacks},
};

Options parse(int argc, char** argv) {
    Options options;
    int i = 1;
    auto next = [&](const char* what) -> std::string {
        if (i + 1 >= argc) {
            usage(std::string(what) + " needs a value");
        }
        return argv[++i];
    };
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            options.arguments.assign(argv + i + 1, argv + argc);
            break;
        } else if (arg == "--program") {
            options.program = next("--program");
        } else if (arg == "--driver") {
            options.driver = next("--driver");
        } else if (arg == "--profile") {
            options.profile = next("--profile");
        } else if (arg == "--exit") {
            options.exitStatus = std::stoi(next("--exit"));
        } else if (arg == "--runs") {
            options.runs = std::stoi(next("--runs"));
            if (options.runs < 1) {
                usage("--runs needs at least 1");
            }
        } else if (auto kind = conditionKinds.find(arg); kind != conditionKinds.end()) {
            const bool withOperand =
                kind->second != Condition::Kind::has && kind->second != Condition::Kind::lacks;
            options.conditions.push_back(condition(kind->second, next(arg.c_str()), withOperand));
        } else {
            usage("unknown option " + arg);
        }
    }
    if (options.program.empty() || options.arguments.empty()) {
        usage("--program and the self-test arguments after -- are required");
    }
    return options;
}

// The home of one run: the audio server's state, the driver, the profile and the XDG folders.
fs::path prepareHome(const Options& options) {
    std::string pattern = (fs::temp_directory_path() / "tandrel-selftest-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
        usage("cannot make a temporary home");
    }
    const fs::path home = pattern;
    if (options.driver) {
        fs::create_directories(home / "PlugIns");
        fs::copy(*options.driver, home / "PlugIns" / options.driver->filename(), fs::copy_options::recursive);
    }
    if (options.profile) {
        fs::copy_file(*options.profile, home / "profile.json");
    }
    for (const char* folder : {"data", "config", "state", "cache", "music"}) {
        fs::create_directories(home / folder);
    }
    return home;
}

// The program's status: its exit code, or 128 + the signal that ended it.
int runProgram(const Options& options, const fs::path& home, const fs::path& report) {
    std::vector<std::string> args{options.program};
    args.insert(args.end(), options.arguments.begin(), options.arguments.end());
    args.insert(args.end(), {"--report", report.string()});

    const std::vector<std::string> replaced{"TANDREL_AUDIO_SERVER_HOME",
                                            "XDG_DATA_HOME",
                                            "XDG_CONFIG_HOME",
                                            "XDG_STATE_HOME",
                                            "XDG_CACHE_HOME",
                                            "XDG_MUSIC_DIR",
                                            "DISPLAY",
                                            "WAYLAND_DISPLAY",
                                            "QT_QPA_PLATFORM"};
    std::vector<std::string> env{
        "TANDREL_AUDIO_SERVER_HOME=" + home.string(),    "XDG_DATA_HOME=" + (home / "data").string(),
        "XDG_CONFIG_HOME=" + (home / "config").string(), "XDG_STATE_HOME=" + (home / "state").string(),
        "XDG_CACHE_HOME=" + (home / "cache").string(),   "XDG_MUSIC_DIR=" + (home / "music").string()};
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const std::string name = entry.substr(0, entry.find('='));
        if (std::find(replaced.begin(), replaced.end(), name) == replaced.end()) {
            env.push_back(entry);
        }
    }
    std::vector<char*> argv, envp;
    for (auto& a : args) {
        argv.push_back(a.data());
    }
    argv.push_back(nullptr);
    for (auto& e : env) {
        envp.push_back(e.data());
    }
    envp.push_back(nullptr);

    pid_t pid = 0;
    if (posix_spawn(&pid, options.program.c_str(), nullptr, nullptr, argv.data(), envp.data()) != 0) {
        std::cerr << "SelfTestCheck: cannot start " << options.program << ": " << std::strerror(errno)
                  << "\n";
        return -1;
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::string shown(const json& value) {
    return value.dump();
}

// A bound of --within: the sum of its terms, or nothing when a pointer names no number.
std::optional<double> bound(const std::string& text, const json& report) {
    double total = 0;
    size_t start = 0;
    while (start <= text.size()) {
        const size_t plus = text.find('+', start);
        const std::string term =
            text.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
        const size_t star = term.find('*');
        const std::string factorText =
            star == std::string::npos ? (term.starts_with('/') ? "" : term) : term.substr(0, star);
        const std::string pointer =
            star == std::string::npos ? (term.starts_with('/') ? term : "") : term.substr(star + 1);
        double value = factorText.empty() ? 1.0 : std::stod(factorText);
        if (!pointer.empty()) {
            const json::json_pointer at(pointer);
            if (!report.contains(at) || !report.at(at).is_number()) {
                return std::nullopt;
            }
            value *= report.at(at).get<double>();
        }
        total += value;
        if (plus == std::string::npos) {
            break;
        }
        start = plus + 1;
    }
    return total;
}

// Whether the condition holds; prints a line either way.
bool holds(const Condition& condition, const json& report) {
    const json::json_pointer pointer(condition.pointer);
    const bool present = report.contains(pointer);
    const json value = present ? report.at(pointer) : json();
    auto number = [](const std::string& text) {
        return std::stod(text);
    };
    bool ok = false;
    std::string wanted;
    switch (condition.kind) {
    case Condition::Kind::expect:
        ok = present && value == json::parse(condition.operand);
        wanted = "== " + condition.operand;
        break;
    case Condition::Kind::within: {
        const auto colon = condition.operand.find(':');
        const auto low = bound(condition.operand.substr(0, colon), report);
        const auto high = bound(condition.operand.substr(colon + 1), report);
        ok = low && high && value.is_number() && value.get<double>() >= *low && value.get<double>() <= *high;
        auto text = [](const std::optional<double>& b) {
            return b ? json(*b).dump() : std::string("(absent)");
        };
        wanted = "within [" + condition.operand.substr(0, colon) + ", " +
                 condition.operand.substr(colon + 1) + "] = [" + text(low) + ", " + text(high) + "]";
        break;
    }
    case Condition::Kind::above:
        ok = value.is_number() && value.get<double>() > number(condition.operand);
        wanted = "> " + condition.operand;
        break;
    case Condition::Kind::below:
        ok = value.is_number() && value.get<double>() < number(condition.operand);
        wanted = "< " + condition.operand;
        break;
    case Condition::Kind::size:
        ok = (value.is_object() || value.is_array()) && value.size() == std::stoul(condition.operand);
        wanted = condition.operand + " members";
        break;
    case Condition::Kind::has:
        ok = present;
        wanted = "present";
        break;
    case Condition::Kind::lacks:
        ok = !present;
        wanted = "absent";
        break;
    }
    std::cout << (ok ? "ok     " : "FAILED ") << condition.pointer << " = "
              << (present ? shown(value) : "(absent)") << ", wanted " << wanted << "\n";
    return ok;
}

// The longest the machine held a run up: a thread at real-time priority (where the system grants it) wakes
// every millisecond and keeps the most it woke late. Other work in the machine cannot delay such a thread
// for long; a host that takes the machine's processor away can.
class HoldUpWatch {
public:
    HoldUpWatch()
        : thread_([this] { watch(); }) {}
    ~HoldUpWatch() {
        stop_.store(true);
        thread_.join();
    }
    HoldUpWatch(const HoldUpWatch&) = delete;
    HoldUpWatch& operator=(const HoldUpWatch&) = delete;

    double longestMs() const { return double(longestNs_.load()) / 1e6; }

private:
    static int64_t nanoseconds(const timespec& time) {
        return int64_t(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    }

    void watch() {
        sched_param realTime{};
        realTime.sched_priority = 1;
        pthread_setschedparam(pthread_self(), SCHED_FIFO, &realTime);
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        int64_t due = nanoseconds(now);
        while (!stop_.load()) {
            due += 1'000'000;
            const timespec wake{time_t(due / 1'000'000'000), long(due % 1'000'000'000)};
            clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &wake, nullptr);
            clock_gettime(CLOCK_MONOTONIC, &now);
            const int64_t late = nanoseconds(now) - due;
            longestNs_.store(std::max(longestNs_.load(), late));
            due = std::max(due, nanoseconds(now) - 1'000'000); // no burst of wake-ups after a hold-up
        }
    }

    std::atomic<bool> stop_{false};
    std::atomic<int64_t> longestNs_{0};
    std::thread thread_;
};

// A hold-up this long takes a real-time thread past its deadline: what goes wrong in such a run may be the
// machine's doing.
constexpr double kHeldUpMs = 3.0;
// The status of a test none of whose runs could be judged; ctest counts it as skipped.
constexpr int kNotJudged = 77;

struct Run {
    bool passed = false;
    // Failed, but the machine held the run up and the program still ended as a self-test does: with a
    // report and its own status, not by a signal or a time-out.
    bool excusable = false;
    // A failed condition is an underrun count: the program itself says it missed deadlines.
    bool underran = false;
    double heldUpMs = 0;
};

// One run of the self-test, judged.
Run judgedRun(const Options& options) {
    const fs::path home = prepareHome(options);
    const fs::path reportPath = home / "report.json";

    Run run;
    const auto started = std::chrono::steady_clock::now();
    int status = 0;
    {
        const HoldUpWatch watch;
        status = runProgram(options, home, reportPath);
        run.heldUpMs = watch.longestMs();
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();

    std::string flags;
    for (const auto& a : options.arguments) {
        flags += " " + a;
    }
    std::printf("SelfTestCheck:%s: exit status %d after %.1f s (wall time), the machine held up for at most "
                "%.1f ms\n",
                flags.c_str(), status, seconds, run.heldUpMs);
    std::fflush(stdout);

    bool passed = status == options.exitStatus;
    if (!passed) {
        std::cout << "FAILED exit status " << status << ", wanted " << options.exitStatus << "\n";
    }
    bool reportRead = false;
    json report;
    std::ifstream file(reportPath);
    if (!file) {
        std::cout << "FAILED no report was written\n";
        passed = false;
    } else {
        try {
            report = json::parse(file);
            reportRead = true;
            std::cout << report.dump(2) << "\n";
        } catch (const json::exception& e) {
            std::cout << "FAILED the report is not JSON: " << e.what() << "\n";
            passed = false;
        }
    }
    for (const auto& condition : options.conditions) {
        const bool held = holds(condition, report);
        run.underran = run.underran || (!held && condition.pointer.find("underrun") != std::string::npos);
        passed = held && passed;
    }
    std::error_code ignored;
    fs::remove_all(home, ignored);
    run.passed = passed;
    // A self-test whose own checks fail ends with status 1.
    run.excusable =
        !passed && run.heldUpMs >= kHeldUpMs && reportRead && (status == options.exitStatus || status == 1);
    return run;
}

} // namespace

int main(int argc, char** argv) {
    const Options options = parse(argc, argv);
    for (int attempt = 1;; ++attempt) {
        const Run run = judgedRun(options);
        if (run.passed || !run.excusable) {
            std::cout << (run.passed ? "PASSED" : "FAILED") << std::endl;
            return run.passed ? 0 : 1;
        }
        if (attempt >= options.runs) {
            // Only missed deadlines are the machine's to answer for: any other failure that lasts is the
            // program's.
            if (!run.underran) {
                std::cout << "FAILED" << std::endl;
                return 1;
            }
            std::cout << "NOT JUDGED: the machine itself held up each of " << options.runs
                      << " runs by more than " << kHeldUpMs << " ms, and the last missed deadlines"
                      << std::endl;
            return kNotJudged;
        }
        std::cout << "SelfTestCheck: the machine itself held this run up for " << run.heldUpMs
                  << " ms, so it is not judged; run " << attempt + 1 << " of at most " << options.runs << ":"
                  << std::endl;
    }
}
