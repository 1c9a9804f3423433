// Sources and monitors added by hand and automatically, playing applications and exclusions, and the
// workspace's launch and termination events.
#include <algorithm>
#include <functional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <QCollator>
#include <QLocale>
#include <QString>

#include "Platform/System/SystemInfo.h"
#include "TandrelApp/Engine/CaptureModel.h"
#include "TandrelApp/Engine/CaptureTargetProvider.h"
#include "TandrelApp/Routing/RoutingConfigStore.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Routing/RoutingControllerDetail.h"

using namespace RoutingControllerDetail;

namespace {

constexpr OperatingSystemVersion appMonitorMinimum{14, 2, 0};
// Never added as a running application: it is always running and plays nothing worth a row.
constexpr std::string_view fileManagerBundleID = "com.apple.finder";

// Runs `work` as a task of its own on the GUI thread, after the current event.
QCoro::Task<> runAsTask(std::function<void()> work) {
    // The body never suspends, so work runs to completion in one step once the task is resumed,
    // and anything it throws ends up in the returned task rather than with the caller that built
    // it.
    work();
    co_return;
}

// The order a file manager gives names: locale-aware, case ignored, numbers by value. An unset (C) locale
// would compare code points, so English rules stand in for it.
QCollator nameCollator() {
    // A default-constructed QLocale is the application's default locale, which is the system
    // locale unless a default was set.
    const QLocale system;
    QCollator collator(system.language() == QLocale::C ? QLocale(QLocale::English, QLocale::UnitedStates)
                                                       : system);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    // Numeric mode compares runs of digits by value, so "Track 2" sorts before "Track 10"; with
    // plain comparison the '1' would put "Track 10" first.
    collator.setNumericMode(true);
    return collator;
}

// Sorts `items` stably by the name `nameOf` gives each.
template <class T, class NameOf>
void sortByName(std::vector<T>& items, NameOf nameOf) {
    // Each name is computed once per item and kept beside it, so a costly nameOf such as appName
    // is called n times, not once per comparison.
    const QCollator collator = nameCollator();
    std::vector<std::pair<QString, T>> keyed;
    keyed.reserve(items.size());
    for (auto& item : items) {
        keyed.emplace_back(QString::fromStdString(nameOf(item)), std::move(item));
    }
    // Stable, so items whose names compare equal, for example two applications both shown as
    // "Music", keep the order they came in.
    std::ranges::stable_sort(
        keyed, [&collator](const auto& a, const auto& b) { return collator.compare(a.first, b.first) < 0; });
    // The elements left in items were moved from, so the vector is emptied and refilled from the
    // sorted pairs in their new order.
    items.clear();
    for (auto& [key, item] : keyed) {
        items.push_back(std::move(item));
    }
}

// The pointer points into source and stays valid only while that source lives unchanged; it is
// null for every kind but an application.
const std::string* bundleIDOf(const SourceConfig& source) {
    const auto* app = std::get_if<SourceKind::Application>(&source.kind.value);
    return app == nullptr ? nullptr : &app->bundleID;
}

bool isApplication(const SourceConfig& source, const std::string& bundleID) {
    const std::string* id = bundleIDOf(source);
    return id != nullptr && *id == bundleID;
}

// A fresh random id per call, so two sources of the same kind never share an id; fields not set
// here keep SourceConfig's defaults.
SourceConfig newSource(SourceKind kind, std::string name, bool isAutoAdded) {
    SourceConfig source;
    source.id = UUID::random();
    source.kind = std::move(kind);
    source.name = std::move(name);
    source.isAutoAdded = isAutoAdded;
    return source;
}

} // namespace

// ---- By hand

void RoutingController::addSource(const SourceKind& kind, const std::string& name) {
    assertMainThread();
    // Kinds are equal when both are the whole system, or the same application or the same device.
    const bool present =
        std::ranges::find(config_.sources, kind, &SourceConfig::kind) != config_.sources.end();
    // A kind already present passes the limit check even when the list is full, because adding it
    // again only changes flags and adds no row.
    if (!present && sourceRoom() == 0) {
        // Nothing changes, not even the dismissed list: the user is told why and may make room.
        setMessage("「" + name + "」を追加できません。音源は " +
                   std::to_string(RoutingConfigStore::maximumSources) +
                   " 個までです。使っていない音源を削除してから追加してください。");
        return;
    }
    // Leaving the dismissed list lets automatic adding and includeApp pick the application up
    // again later.
    if (const auto* app = std::get_if<SourceKind::Application>(&kind.value)) {
        RoutingConfig next = config_;
        next.autoAdd.dismissedApps.erase(app->bundleID);
        setConfig(std::move(next));
    } else if (std::holds_alternative<SourceKind::SystemAudio>(kind.value)) {
        RoutingConfig next = config_;
        next.autoAdd.systemAudio = true;
        setConfig(std::move(next));
    }

    // Copied only after the flag changes above went through setConfig; a copy taken earlier would
    // overwrite them when stored.
    RoutingConfig next = config_;
    auto existing = std::ranges::find(next.sources, kind, &SourceConfig::kind);
    if (existing != next.sources.end()) {
        // An automatically added source so becomes the user's own and is never pruned.
        existing->isAutoAdded = false;
        setConfig(std::move(next));
        return;
    }
    SourceConfig added = newSource(kind, name, false);
    // The system source goes first, the same place addDefaultSources puts it, so it keeps the top
    // row however it was added.
    if (std::holds_alternative<SourceKind::SystemAudio>(kind.value)) {
        next.sources.insert(next.sources.begin(), std::move(added));
    } else {
        next.sources.push_back(std::move(added));
    }
    setConfig(std::move(next));
}

// Unknown ids change nothing. The order is flags first, then the source, then its connections,
// each step copying config_ as the previous setConfig left it.
void RoutingController::removeSource(const UUID& id) {
    assertMainThread();
    const auto removed = source(id);
    if (!removed) {
        return;
    }
    // Removing an application marks it dismissed so that running-app and playing-app adding skip
    // it; removing the system source clears its flag so addDefaultSources does not bring it back.
    if (const std::string* bundleID = bundleIDOf(*removed)) {
        RoutingConfig next = config_;
        next.autoAdd.dismissedApps.insert(*bundleID);
        setConfig(std::move(next));
    } else if (std::holds_alternative<SourceKind::SystemAudio>(removed->kind.value)) {
        RoutingConfig next = config_;
        next.autoAdd.systemAudio = false;
        setConfig(std::move(next));
    }

    RoutingConfig next = config_;
    std::erase_if(next.sources, [&id](const SourceConfig& source) { return source.id == id; });
    setConfig(std::move(next));

    next = config_;
    // Connections leaving the removed source would point at an id that no longer exists.
    std::erase_if(next.connections,
                  [&id](const Connection& connection) { return startsFrom(connection, id); });
    setConfig(std::move(next));
}

// Undismissing first means a device that was removed can be added back by hand; the UID is
// appended only if absent, so repeated calls never list a device twice.
void RoutingController::addMonitor(const std::string& uid) {
    assertMainThread();
    RoutingConfig next = config_;
    next.autoAdd.dismissedMonitors.erase(uid);
    setConfig(std::move(next));

    if (std::ranges::find(config_.monitorDeviceUIDs, uid) == config_.monitorDeviceUIDs.end()) {
        next = config_;
        next.monitorDeviceUIDs.push_back(uid);
        setConfig(std::move(next));
    }
}

void RoutingController::removeMonitor(const std::string& uid) {
    assertMainThread();
    RoutingConfig next = config_;
    // Dismissing keeps addConnectedMonitors from listing the device again while it stays
    // connected.
    next.autoAdd.dismissedMonitors.insert(uid);
    setConfig(std::move(next));

    next = config_;
    std::erase(next.monitorDeviceUIDs, uid);
    setConfig(std::move(next));

    // The device's volumes and layout stay, for when it is added again.
    next = config_;
    std::erase_if(next.connections,
                  [&uid](const Connection& connection) { return connection.toDeviceUID == uid; });
    setConfig(std::move(next));
}

// ---- Switches and exclusions

void RoutingController::setAutoAddsApps(bool on) {
    // No scan follows: applications reach this switch only through playing reports handled by
    // appsStillPlaying.
    assertMainThread();
    RoutingConfig next = config_;
    next.autoAdd.apps = on;
    setConfig(std::move(next));
}

void RoutingController::setAutoAddsRunningApps(bool on) {
    assertMainThread();
    RoutingConfig next = config_;
    next.autoAdd.runningApps = on;
    setConfig(std::move(next));
    // Turning the switch on adds what already runs at once; turning it off removes nothing that
    // was added.
    if (on) {
        addRunningApps();
    }
}

void RoutingController::setAutoAddsMonitors(bool on) {
    assertMainThread();
    RoutingConfig next = config_;
    next.autoAdd.monitors = on;
    setConfig(std::move(next));
    if (on) {
        addConnectedMonitors();
    }
}

std::vector<std::string> RoutingController::excludedApps() const {
    // The set's order is discarded; entries are sorted by display name, and stable sorting keeps
    // bundle-ID order among equal names.
    std::vector<std::string> excluded(config_.autoAdd.dismissedApps.begin(),
                                      config_.autoAdd.dismissedApps.end());
    sortByName(excluded, [](const std::string& bundleID) { return appName(bundleID); });
    return excluded;
}

// A single configuration change: the application is dismissed and every one of its sources,
// automatic or by hand, goes with the connections leaving them. The ids are gathered before the
// erase, which would lose them.
void RoutingController::excludeApp(const std::string& bundleID) {
    assertMainThread();
    RoutingConfig next = config_;
    next.autoAdd.dismissedApps.insert(bundleID);
    std::vector<UUID> removed;
    for (const auto& source : next.sources) {
        if (isApplication(source, bundleID)) {
            removed.push_back(source.id);
        }
    }
    std::erase_if(next.sources,
                  [&bundleID](const SourceConfig& source) { return isApplication(source, bundleID); });
    std::erase_if(next.connections, [&removed](const Connection& connection) {
        return std::ranges::any_of(removed,
                                   [&connection](const UUID& id) { return startsFrom(connection, id); });
    });
    setConfig(std::move(next));
}

void RoutingController::includeApp(const std::string& bundleID) {
    assertMainThread();
    RoutingConfig next = config_;
    next.autoAdd.dismissedApps.erase(bundleID);
    setConfig(std::move(next));
    // addRunningApps itself returns early when discovery or running-app adding is off, so then
    // only the exclusion is lifted.
    addRunningApps();
}

// ---- Playing applications

void RoutingController::appsPlayingAudio(std::vector<AudioAppMonitor::App> apps) {
    assertMainThread();
    // The newest report's ids are recorded at once, before the debounce decides whether the report
    // takes effect.
    latestPlayingIDs_.clear();
    for (const auto& app : apps) {
        latestPlayingIDs_.insert(app.bundleID);
    }
    // Each report replaces the pending one, so only a report that stands unchanged takes effect. The
    // timer dies with the controller, and with it any pending report.
    playingDebounce_.stop();
    // Without the disconnect, every earlier report's handler would still be attached and run on
    // the timeout.
    disconnect(&playingDebounce_, &QTimer::timeout, this, nullptr);
    connect(&playingDebounce_, &QTimer::timeout, this, [this, report = std::move(apps)] {
        std::vector<AudioAppMonitor::App> standing;
        for (const auto& app : report) {
            if (latestPlayingIDs_.contains(app.bundleID)) {
                standing.push_back(app);
            }
        }
        appsStillPlaying(std::move(standing));
    });
    // Restarting the timer on each report means it fires only after playingDebounce passes with no
    // newer report; with a 500 ms debounce and reports at 0 and 200 ms, only the second is
    // handled, at about 700 ms.
    playingDebounce_.start(timings_.playingDebounce);
}

void RoutingController::appsStillPlaying(std::vector<AudioAppMonitor::App> apps) {
    assertMainThread();
    // The playing set and the reconcile are updated even with both adding switches off, because
    // shouldCapture reads appsPlayingNow_ in every case.
    appsPlayingNow_.clear();
    for (const auto& app : apps) {
        appsPlayingNow_.insert(app.bundleID);
    }
    scheduleReconcile();
    if (!config_.autoAdd.apps && !config_.autoAdd.runningApps) {
        return;
    }

    // Sorting first means automatically added rows appear in name order, and when room runs short
    // the names earliest in that order win.
    sortByName(apps, [](const AudioAppMonitor::App& app) { return app.name; });
    bool woke = false;
    for (const auto& app : apps) {
        // The search runs on config_ anew for each app, since an earlier pass of the loop may have
        // stored a changed configuration.
        auto existing = std::ranges::find_if(config_.sources, [&app](const SourceConfig& source) {
            return isApplication(source, app.bundleID);
        });
        if (existing != config_.sources.end()) {
            // A source that waited for its application may start now that it plays.
            const UUID id = existing->id;
            auto status = sourceStatus_.find(id);
            if (status != sourceStatus_.end() &&
                std::holds_alternative<SourceStatus::Waiting>(status->second.value)) {
                setSourceStatus(id, SourceStatus::idle());
                woke = true;
            }
            continue;
        }
        // automaticRoom(1) is asked per application, so once the list is full the remaining apps
        // are skipped and the limit warning is logged only once.
        if (config_.autoAdd.dismissedApps.contains(app.bundleID) || automaticRoom(1) == 0) {
            continue;
        }
        log_->info("Auto-adding app: {}", app.bundleID);
        RoutingConfig next = config_;
        next.sources.push_back(newSource(SourceKind::application(app.bundleID), app.name, true));
        setConfig(std::move(next));
    }
    // A second reconcile, so sources that went from waiting to idle are started in the same pass.
    if (woke) {
        scheduleReconcile();
    }
}

// Non-application sources are always captured; an application source only while its app plays or
// while a connection leaves it.
bool RoutingController::shouldCapture(const SourceConfig& source) const {
    const std::string* bundleID = bundleIDOf(source);
    if (bundleID == nullptr || appsPlayingNow_.contains(*bundleID)) {
        return true;
    }
    return std::ranges::any_of(config_.connections, [&source](const Connection& connection) {
        return startsFrom(connection, source.id);
    });
}

// ---- Automatic adding

void RoutingController::addDefaultSources() {
    // At most one system source is created, at the front, and not marked as added automatically,
    // so pruning never takes it.
    if (!config_.autoAdd.systemAudio) {
        return;
    }
    const bool present = std::ranges::any_of(config_.sources, [](const SourceConfig& source) {
        return std::holds_alternative<SourceKind::SystemAudio>(source.kind.value);
    });
    if (present || automaticRoom(1) == 0) {
        return;
    }
    RoutingConfig next = config_;
    next.sources.insert(next.sources.begin(), newSource(SourceKind::systemAudio(), "システム全体", false));
    setConfig(std::move(next));
}

// The predicate is evaluated twice, by none_of and then by erase_if, so isGone may be called twice
// for a source; the first pass avoids a setConfig when nothing would change.
void RoutingController::pruneAutoAddedApps(const std::function<bool(const std::string&)>& isGone) {
    // Whatever the user touched (level, mute, a connection) stays; per-channel settings do not count.
    const auto prunable = [this, &isGone](const SourceConfig& source) {
        if (!source.isAutoAdded) {
            return false;
        }
        const std::string* bundleID = bundleIDOf(source);
        // The level test is exact: a source whose volume was moved and set back to 0 dB counts as
        // untouched.
        if (bundleID == nullptr || source.volumeDB != 0.0f || source.isMuted) {
            return false;
        }
        const bool connected =
            std::ranges::any_of(config_.connections, [&source](const Connection& connection) {
                return startsFrom(connection, source.id);
            });
        return !connected && isGone(*bundleID);
    };
    if (std::ranges::none_of(config_.sources, prunable)) {
        return;
    }
    RoutingConfig next = config_;
    std::erase_if(next.sources, prunable);
    setConfig(std::move(next));
}

void RoutingController::addRunningApps() {
    if (!autoDiscovers_ || !config_.autoAdd.runningApps) {
        return;
    }
    // Every application source counts here, including ones added by hand, so a running app already
    // listed is never added a second time.
    std::set<std::string> configured;
    for (const auto& source : config_.sources) {
        if (const std::string* bundleID = bundleIDOf(source)) {
            configured.insert(*bundleID);
        }
    }
    std::vector<CaptureTargetProvider::AppInfo> selected;
    for (auto& app : CaptureTargetProvider::runningApplications()) {
        if (app.bundleID == fileManagerBundleID || configured.contains(app.bundleID) ||
            config_.autoAdd.dismissedApps.contains(app.bundleID)) {
            continue;
        }
        selected.push_back(std::move(app));
    }
    // automaticRoom never returns more than it was asked, so resize only cuts the list; with room
    // 3 and 5 candidates the first 3 in runningApplications order stay.
    selected.resize(automaticRoom(selected.size()));
    if (selected.empty()) {
        return;
    }
    std::string ids;
    for (const auto& app : selected) {
        ids += (ids.empty() ? "" : ", ") + app.bundleID;
    }
    log_->info("Adding running apps: {}", ids);
    RoutingConfig next = config_;
    for (auto& app : selected) {
        next.sources.push_back(newSource(SourceKind::application(app.bundleID), std::move(app.name), true));
    }
    setConfig(std::move(next));
}

void RoutingController::startAppMonitor() {
    // Without process taps there is nothing to watch playing processes with.
    if (!SystemInfo::isAtLeast(appMonitorMinimum)) {
        return;
    }
    auto monitor = std::make_shared<AudioAppMonitor>();
    // The monitor's callback holds the controller weakly, so the monitor never keeps it alive;
    // reports after it is gone are dropped.
    std::weak_ptr<RoutingController> weak = weak_from_this();
    monitor->onActiveAppsChanged = [weak](std::vector<AudioAppMonitor::App> apps) {
        if (auto self = weak.lock()) {
            self->appsPlayingAudio(std::move(apps));
        }
    };
    appMonitor_ = monitor;
    // The monitor is shared by appMonitor_ and the spawned task, so starting it does not depend on
    // either one alone.
    tasks_->spawn([monitor, log = log_] { return runAppMonitor(monitor, log); });
}

// A monitor that fails to start stays in place without reports; the other ways of adding go on.
QCoro::Task<> RoutingController::runAppMonitor(std::shared_ptr<AudioAppMonitor> monitor,
                                               std::shared_ptr<spdlog::logger> log) {
    try {
        auto starting = monitor->start();
        co_await std::move(starting);
    } catch (const std::exception& error) {
        // Only std::exception is caught and logged here; the monitor's start is not retried.
        log->error("App monitor failed: {}", error.what());
    }
}

void RoutingController::addConnectedMonitors() {
    if (!autoDiscovers_ || !config_.autoAdd.monitors) {
        return;
    }
    std::vector<std::string> selected;
    // Every connected output that is neither listed nor dismissed is appended in outputDevices_
    // order; unlike sources, monitors have no limit here.
    for (const auto& device : outputDevices_) {
        const bool listed =
            std::ranges::find(config_.monitorDeviceUIDs, device.uid) != config_.monitorDeviceUIDs.end();
        if (!listed && !config_.autoAdd.dismissedMonitors.contains(device.uid)) {
            selected.push_back(device.uid);
        }
    }
    if (selected.empty()) {
        return;
    }
    RoutingConfig next = config_;
    next.monitorDeviceUIDs.insert(next.monitorDeviceUIDs.end(), selected.begin(), selected.end());
    setConfig(std::move(next));
}

std::size_t RoutingController::sourceRoom() const {
    // The min keeps the subtraction from wrapping when the configuration already holds more
    // sources than the maximum; then the room is 0.
    return RoutingConfigStore::maximumSources -
           std::min(config_.sources.size(), RoutingConfigStore::maximumSources);
}

// Returns min(wanted, room). The warning is logged once per shortage: a request that fits clears
// the flag, so the next shortage logs again. With room 2, wanted 1 gives 1 and clears the flag;
// room 0 gives 0 and logs only the first time.
std::size_t RoutingController::automaticRoom(std::size_t wanted) {
    const std::size_t room = sourceRoom();
    if (wanted <= room) {
        sourceBoundLogged_ = false;
        return wanted;
    }
    if (!sourceBoundLogged_) {
        sourceBoundLogged_ = true;
        log_->warn("Not adding sources automatically: the configuration holds at most {} sources",
                   RoutingConfigStore::maximumSources);
    }
    return room;
}

// ---- Workspace events

void RoutingController::observeWorkspace() {
    // Both the controller and the task group are held weakly, so the observers keep neither alive;
    // the work runs in a task of the group, not inside the notification.
    std::weak_ptr<RoutingController> weak = weak_from_this();
    const std::weak_ptr<TaskGroup> tasks = tasks_;
    Workspace& workspace = Workspace::shared();
    // A launch may be the application a waiting source needs, whether or not anything is added.
    workspaceObservers_.push_back(workspace.addObserver(
        Workspace::Event::didLaunchApplication, [weak, tasks](const RunningApplication& application) {
            // A launch without a bundle identifier still triggers the running-app scan and the
            // source retry; only applicationLaunched ignores the empty name.
            const std::string launched = application.bundleIdentifier.value_or("");
            spawnIn(tasks, [weak, launched] {
                return runAsTask([weak, launched] {
                    if (auto self = weak.lock()) {
                        // The scan comes first, so a source added for the launched app exists
                        // before the launch handling and the retry look at the sources.
                        self->addRunningApps();
                        self->applicationLaunched(launched);
                        self->retrySources();
                    }
                });
            });
        }));
    // Only the terminated application's own automatically added sources go, even if another instance
    // of it still runs.
    workspaceObservers_.push_back(workspace.addObserver(
        Workspace::Event::didTerminateApplication, [weak, tasks](const RunningApplication& application) {
            // A termination without a bundle identifier does nothing at all.
            if (!application.bundleIdentifier) {
                return;
            }
            const std::string gone = *application.bundleIdentifier;
            spawnIn(tasks, [weak, gone] {
                return runAsTask([weak, gone] {
                    auto self = weak.lock();
                    if (!self) {
                        return;
                    }
                    // Pruning belongs to automatic discovery and is skipped when it is off; the
                    // waiting status below is set either way.
                    if (self->autoDiscovers_) {
                        self->pruneAutoAddedApps(
                            [&gone](const std::string& bundleID) { return bundleID == gone; });
                    }
                    self->applicationTerminated(gone);
                });
            });
        }));
}

void RoutingController::applicationLaunched(const std::string& launched) {
    if (launched.empty()) {
        return;
    }
    // The loop walks a copy of the sources, so calls inside it that change config_ cannot disturb
    // the iteration.
    for (const SourceConfig& source : std::vector(config_.sources)) {
        const std::string* bundleID = bundleIDOf(source);
        if (bundleID == nullptr || !isOfApplication(launched, *bundleID)) {
            continue;
        }
        const auto capture = runningCapture(source.id);
        const bool viaScreenCapture = capture && capture->backend() == CaptureBackend::screenCaptureKit;
        // A capture running through ScreenCaptureKit is retired, and a source with no capture has
        // its start superseded; only when that call returns true is the source set idle to start
        // over.
        if ((viaScreenCapture && retireSource(source.id)) || (!capture && supersedeStart(source.id))) {
            setSourceStatus(source.id, SourceStatus::idle());
        }
    }
}

void RoutingController::applicationTerminated(const std::string& terminated) {
    for (const SourceConfig& source : std::vector(config_.sources)) {
        const std::string* bundleID = bundleIDOf(source);
        // A source stays as it is while any instance of its application still runs.
        if (bundleID == nullptr || !isOfApplication(terminated, *bundleID) || applicationRuns(*bundleID)) {
            continue;
        }
        const bool held = runningCapture(source.id) ? retireSource(source.id) : supersedeStart(source.id);
        if (held) {
            setSourceStatus(source.id, SourceStatus::waiting(applicationNotRunningText));
        }
    }
}

std::string RoutingController::appName(const std::string& bundleID) {
    const Workspace& workspace = Workspace::shared();
    const auto running = workspace.runningApplications(bundleID);
    if (!running.empty() && running.front().localizedName) {
        return *running.front().localizedName;
    }
    // The installed application's display name is used with every ".app" removed, so "Notes.app"
    // becomes "Notes"; with neither a running nor an installed app, the bundle ID itself is the
    // name.
    if (const auto installed = workspace.urlForApplication(bundleID)) {
        std::string name = Workspace::displayName(*installed);
        constexpr std::string_view suffix = ".app";
        for (auto at = name.find(suffix); at != std::string::npos; at = name.find(suffix, at)) {
            name.erase(at, suffix.size());
        }
        return name;
    }
    return bundleID;
}
