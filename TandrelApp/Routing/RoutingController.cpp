/*
 * Holds the live routing configuration and turns each edit into a new value: an edit copies the
 * configuration, changes the copy and hands it to setConfig, which emits configChanged and, on a
 * real change, schedules a debounced save when persisting and requests a reconcile pass. Reconcile
 * requests merge into one loop task that holds the controller weakly and runs passes until none is
 * pending. The device list is fetched on the call queue, split into lines, outputs and inputs, and
 * compared by signature to tell when the set really changed. Teardown disconnects the routes and
 * stops line inputs, input-device sources and destinations in that order. The split and join
 * helpers convert between a stereo connection on a pair and single-channel connections on its two
 * channels through the route-mask table.
 */
#include "TandrelApp/Routing/RoutingController.h"

#include <algorithm>
#include <cassert>
#include <utility>

#include "TandrelApp/Engine/AudioAppMonitor.h"
#include "TandrelApp/Engine/AudioDeviceCatalog.h"
#include "TandrelApp/Engine/CaptureModel.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/InputDeviceSource.h"
#include "TandrelApp/Engine/OutputDestination.h"
#include "TandrelApp/Routing/RoutingConfigStore.h"
#include "TandrelApp/Routing/RoutingControllerDetail.h"

using namespace RoutingControllerDetail;

namespace {

// The object id counts: a device removed and added back between two checks keeps its UID but is a new
// object, and everything opened on the old id (IO, listeners, volume) is dead.
std::string signature(const AudioDeviceInfo& device) {
    // Example: UID "X" with object id 40, no inputs and two outputs gives "X#40#0/2"; if it comes
    // back as object 41, the string differs, so deviceSetChanged reports a change although the UID
    // and channels are the same.
    return device.uid + "#" + std::to_string(device.id) + "#" + std::to_string(device.inputChannels) + "/" +
           std::to_string(device.outputChannels);
}

// Whether a device takes part in the comparison of device sets. Other devices without channels are
// left out on both sides; lines always count, so one that comes or goes without channels is noticed.
bool counts(const AudioDeviceInfo& device) {
    return isLine(device.uid) || device.inputChannels > 0 || device.outputChannels > 0;
}

// A connection is found by its cell in the matrix (endpoint, device, pair and width); id, mode,
// mask and gain play no part.
bool matches(const Connection& connection, const Endpoint& from, const std::string& to, std::int64_t pair,
             std::int64_t width) {
    return connection.from == from && connection.toDeviceUID == to && connection.pair == pair &&
           connection.width == width;
}

// Only the cell and a random id are set; every other field keeps the Connection defaults
// (automatic mode, source channel 0, mono mix, no route mask, 0 dB, unmuted), which callers
// adjust.
Connection newConnection(const Endpoint& from, const std::string& to, std::int64_t pair, std::int64_t width) {
    Connection connection;
    connection.id = UUID::random();
    connection.from = from;
    connection.toDeviceUID = to;
    connection.pair = pair;
    connection.width = width;
    return connection;
}

void removeAll(std::vector<Connection>& connections, const UUID& id) {
    std::erase_if(connections, [&id](const Connection& connection) { return connection.id == id; });
}

// The even channel that opens the pair holding `channel`: 5 gives 4, and 4 gives 4.
std::int64_t pairStart(std::int64_t channel) {
    return channel - channel % 2;
}

} // namespace

// Only input-device and capture sources have a stop to await; for any other producer the task ends
// at once.
QCoro::Task<> RoutingControllerDetail::stopRunning(std::shared_ptr<AudioProducer> producer) {
    if (auto input = std::dynamic_pointer_cast<InputDeviceSource>(producer)) {
        auto stopping = input->stop();
        co_await std::move(stopping);
    } else if (auto capture = std::dynamic_pointer_cast<AudioCaptureSource>(producer)) {
        auto stopping = capture->stop();
        co_await std::move(stopping);
    }
}

// Each alternative of the variant converts to the common producer pointer.
std::shared_ptr<AudioProducer> RoutingController::RunningSource::producer() const {
    return std::visit([](const auto& running) -> std::shared_ptr<AudioProducer> { return running; }, value);
}

std::shared_ptr<RoutingController> RoutingController::create(RoutingConfig config, bool persists,
                                                             bool autoDiscovers, Timings timings) {
    return make<RoutingController>(std::move(config), persists, autoDiscovers, timings);
}

RoutingController::RoutingController(RoutingConfig config, bool persists, bool autoDiscovers, Timings timings)
    : config_(std::move(config))
    , log_(Log::app("Controller"))
    , persists_(persists)
    , autoDiscovers_(autoDiscovers)
    , timings_(timings) {
    assertMainThread();
    // Single-shot and restarted by every scheduleSave, so the delay always counts from the latest
    // change.
    saveTimer_.setSingleShot(true);
    saveTimer_.setInterval(timings_.saveDelay);
    // The timer dies with the controller, so a save never outlives it.
    connect(&saveTimer_, &QTimer::timeout, this, &RoutingController::saveConfig);
    playingDebounce_.setSingleShot(true);
}

RoutingController::~RoutingController() {
    // Each token collected by observeWorkspace is handed back to the shared workspace before the
    // controller goes.
    for (Workspace::ObserverToken token : workspaceObservers_) {
        Workspace::shared().removeObserver(token);
    }
    // Its tasks wake from their sleeps, find it gone and return.
    tasks_->windDown();
}

// Runs once the controller is owned, so that tasks and observers can hold it weakly.
void RoutingController::start() {
    observeWorkspace();
    installMeterProvider();
    // Auto-added apps with no running instance are pruned before the running apps are added, so an
    // app that quit since the last run loses its automatic entry while one still running keeps it.
    if (autoDiscovers_) {
        addDefaultSources();
        pruneAutoAddedApps([](const std::string& bundleID) {
            return Workspace::shared().runningApplications(bundleID).empty();
        });
        addRunningApps();
        startAppMonitor();
        startDropoutLog();
    }
    // The device list is fetched by this first pass, since pendingDeviceRefresh starts true.
    scheduleReconcile();
}

void RoutingController::setConfig(RoutingConfig value) {
    assertMainThread();
    // The old value is kept for the comparison; configChanged is emitted even when both are equal,
    // while saving and reconciling follow only a real change.
    RoutingConfig previous = std::exchange(config_, std::move(value));
    emit configChanged();
    configDidChange(previous);
}

void RoutingController::configDidChange(const RoutingConfig& previous) {
    if (config_ == previous) {
        return;
    }
    if (persists_) {
        scheduleSave();
    }
    if (config_.captureMode != previous.captureMode) {
        pendingCaptureRestart_ = true;
    }
    // A latency change also rebuilds, since the buffer sizes of capture sources, line inputs and
    // destinations come from the preset.
    if (config_.latency != previous.latency) {
        pendingRebuild_ = true;
        pendingCaptureRestart_ = true;
    }
    scheduleReconcile();
}

// A burst of changes writes once, after the last change has been quiet for the save delay.
void RoutingController::scheduleSave() {
    saveTimer_.start();
}

std::optional<std::string> RoutingController::saveConfig() {
    std::optional<std::string> failure = RoutingConfigStore::save(config_);
    // Only the first of a run of failures emits saveFailed; a successful save clears saveFailing_,
    // so the next failure after it is announced again. Example: fail, fail, succeed, fail emits
    // twice.
    const bool announce = failure && !saveFailing_;
    saveFailing_ = failure.has_value();
    if (announce) {
        emit saveFailed(QString::fromStdString(*failure));
    }
    return failure;
}

void RoutingController::cancelPendingSave() {
    assertMainThread();
    // Drops only the debounced save that has not fired yet; nothing is written.
    saveTimer_.stop();
}

void RoutingController::scheduleReconcile() {
    assertMainThread();
    // The flag is set even while a loop runs: the loop checks it after each pass, so a change made
    // during a pass gets a pass of its own.
    needsReconcile_ = true;
    if (reconcileRunning_ || tasks_->windingDown()) {
        return;
    }
    // Set before the post, so every request until the loop ends joins this one.
    reconcileRunning_ = true;
    std::weak_ptr<RoutingController> weak = weak_from_this();
    tasks_->spawn([weak] { return runReconcileLoop(weak); });
}

// Holds the controller only for the length of one pass, so a pass never keeps a dropped controller alive
// beyond it.
QCoro::Task<> RoutingController::runReconcileLoop(std::weak_ptr<RoutingController> weak) {
    while (true) {
        std::shared_ptr<RoutingController> self = weak.lock();
        if (!self) {
            co_return;
        }
        if (!self->needsReconcile_ || self->tasks_->windingDown()) {
            // Clearing this lets the next scheduleReconcile spawn a new loop.
            self->reconcileRunning_ = false;
            co_return;
        }
        // Cleared before the pass, so a request arriving while it runs sets it again and causes
        // one more round.
        self->needsReconcile_ = false;
        // A pass reports its own failures; should one escape anyway, later requests must still run.
        try {
            co_await self->reconcile();
        } catch (const std::exception& e) {
            self->log_->error("Reconcile pass failed: {}", e.what());
        } catch (...) {
            self->log_->error("Reconcile pass failed");
        }
    }
}

void RoutingController::setSourceStatus(const UUID& id, SourceStatus status) {
    // Replaces any earlier status and always emits, even when the status is unchanged.
    sourceStatus_[id] = std::move(status);
    emit sourceStatusChanged();
}

void RoutingController::clearSourceStatus(const UUID& id) {
    // Emits only when there was a status to remove.
    if (sourceStatus_.erase(id) > 0) {
        emit sourceStatusChanged();
    }
}

void RoutingController::injectSource(std::shared_ptr<AudioProducer> producer, const UUID& id) {
    assertMainThread();
    // Overwrites any entry under the same id without stopping it; stopInBackground leaves injected
    // producers alone in any case.
    sources_[id] = RunningSource{std::move(producer)};
    setSourceStatus(id, SourceStatus::running("injected"));
    scheduleReconcile();
}

// ---- Device list

QCoro::Task<std::vector<AudioDeviceInfo>> RoutingController::fetchDevices() {
    // The listing runs on the call queue with the call time-out, and devices whose UID starts with
    // ownAggregatePrefix never reach the lists.
    auto listing = CoreAudioCall::run(std::string("デバイス一覧の取得"), timings_.callTimeout, [] {
        auto devices = AudioDeviceCatalog::all();
        std::erase_if(devices, [](const AudioDeviceInfo& device) {
            return device.uid.starts_with(ownAggregatePrefix);
        });
        return devices;
    });
    co_return co_await std::move(listing);
}

QCoro::Task<> RoutingController::applyDevices(std::vector<AudioDeviceInfo> devices) {
    assertMainThread();
    std::vector<AudioDeviceInfo> lines;
    std::vector<AudioDeviceInfo> outputs;
    std::vector<AudioDeviceInfo> inputs;
    for (const auto& device : devices) {
        // A line goes only into lines_, whatever its channels; any other device can land in both
        // outputs and inputs, or in neither when it has no channels.
        if (isLine(device.uid)) {
            lines.push_back(device);
            continue;
        }
        if (device.outputChannels > 0) {
            outputs.push_back(device);
        }
        if (device.inputChannels > 0) {
            inputs.push_back(device);
        }
    }
    // Stable, so lines with equal UIDs keep the server's order.
    std::ranges::stable_sort(lines, [](const AudioDeviceInfo& a, const AudioDeviceInfo& b) {
        return AudioDeviceCatalog::compareNaturally(a.uid, b.uid) < 0;
    });
    lines_ = std::move(lines);
    emit linesChanged();
    outputDevices_ = std::move(outputs);
    emit outputDevicesChanged();
    inputDevices_ = std::move(inputs);
    emit inputDevicesChanged();
    devicesLoaded_ = true;
    emit devicesLoadedChanged();
    addConnectedMonitors();

    std::weak_ptr<RoutingController> weak = weak_from_this();
    auto installing = installSystemListener();
    co_await std::move(installing);
    // The controller may have been dropped while the listener was installed; the sample rates are
    // then not watched.
    if (weak.expired()) {
        co_return;
    }
    // The full list, lines included, goes on to watchSampleRates.
    auto watching = watchSampleRates(std::move(devices));
    co_await std::move(watching);
}

bool RoutingController::deviceSetChanged(const std::vector<AudioDeviceInfo>& devices) const {
    // Devices without channels are left out on both sides: a line published without channels would
    // otherwise differ from every fresh list and rebuild on each check.
    std::set<std::string> current;
    for (const auto* list : {&lines_, &outputDevices_, &inputDevices_}) {
        for (const auto& device : *list) {
            if (counts(device)) {
                current.insert(signature(device));
            }
        }
    }
    std::set<std::string> fresh;
    for (const auto& device : devices) {
        if (counts(device)) {
            fresh.insert(signature(device));
        }
    }
    // Sets ignore order and duplicates: the same devices in another order compare equal, while a
    // new object id or channel count of any counted device makes them differ.
    return current != fresh;
}

void RoutingController::refreshDeviceNames(const std::vector<AudioDeviceInfo>& devices) {
    assertMainThread();
    // The first device of a UID wins.
    std::map<std::string, const AudioDeviceInfo*> byUID;
    for (const auto& device : devices) {
        byUID.try_emplace(device.uid, &device);
    }
    // Works on a copy and replaces a whole element, channels included, when its name or object id
    // differs; elements whose UID is missing from the fresh list stay as they are, so nothing is
    // added or removed.
    const auto renamed = [&byUID](std::vector<AudioDeviceInfo> list) {
        for (auto& element : list) {
            auto fresh = byUID.find(element.uid);
            if (fresh != byUID.end() &&
                (fresh->second->name != element.name || fresh->second->id != element.id)) {
                element = *fresh->second;
            }
        }
        return list;
    };
    auto lines = renamed(lines_);
    auto outputs = renamed(outputDevices_);
    auto inputs = renamed(inputDevices_);

    bool lineRenamed = false;
    // renamed keeps length and order, so both lists line up index by index; only line renames are
    // logged.
    for (std::size_t index = 0; index < std::min(lines_.size(), lines.size()); ++index) {
        if (lines_[index].name != lines[index].name) {
            log_->info("Device renamed: {} → {}", lines_[index].name, lines[index].name);
            lineRenamed = true;
        }
    }
    // Each list is replaced and signalled only when something in it changed.
    if (lines != lines_) {
        lines_ = std::move(lines);
        emit linesChanged();
    }
    if (outputs != outputDevices_) {
        outputDevices_ = std::move(outputs);
        emit outputDevicesChanged();
    }
    if (inputs != inputDevices_) {
        inputDevices_ = std::move(inputs);
        emit inputDevicesChanged();
    }
    // Other clients only see the driver's new line names after the server announces a list change.
    if (lineRenamed) {
        announceDeviceListChange();
    }
}

QCoro::Task<> RoutingController::teardownDevices() {
    assertMainThread();
    // Every live route is disconnected from the engine before any device is stopped.
    for (auto& [id, live] : routes_) {
        engine_.disconnect(live.route);
    }
    routes_.clear();

    // Destinations and line inputs are moved out of their maps before the first await, so the maps
    // are already empty for anything that runs while the teardown waits.
    std::vector<std::shared_ptr<OutputDestination>> takenDestinations;
    for (auto& [uid, destination] : destinations_) {
        takenDestinations.push_back(std::move(destination));
    }
    destinations_.clear();
    std::vector<std::shared_ptr<InputDeviceSource>> takenLineInputs;
    for (auto& [uid, input] : lineInputs_) {
        takenLineInputs.push_back(std::move(input));
    }
    lineInputs_.clear();
    // The next pass probes the lines and sends their gains again.
    lineGainSupport_.clear();
    lineGainsSent_.clear();

    // Each stop is a call of the queue with its time-out. Once one has timed out the server hangs: the
    // other inputs stop in the background when it answers again, and the time-out ends the teardown once
    // the input-device sources are forgotten too.
    std::weak_ptr<RoutingController> weak = weak_from_this();
    std::exception_ptr timedOut;
    for (auto& input : takenLineInputs) {
        // Example: of three line inputs, when the first stop times out, the second and third go to
        // stopInBackground and are not awaited.
        if (timedOut) {
            stopInBackground(RunningSource{std::move(input)});
            continue;
        }
        try {
            auto stopping = input->stop(timings_.callTimeout);
            co_await std::move(stopping);
        } catch (const CoreAudioCall::TimedOut&) {
            timedOut = std::current_exception();
        }
        // The controller may be gone after the await; none of its members may be touched then.
        if (weak.expired()) {
            co_return;
        }
    }

    std::vector<std::pair<UUID, RunningSource>> inputSources;
    // Input-device sources are taken out of sources_ even after a time-out, marked idle and
    // stopped in the background.
    std::erase_if(sources_, [&inputSources](const auto& entry) {
        if (!std::holds_alternative<std::shared_ptr<InputDeviceSource>>(entry.second.value)) {
            return false;
        }
        inputSources.emplace_back(entry.first, entry.second);
        return true;
    });
    for (auto& [id, source] : inputSources) {
        setSourceStatus(id, SourceStatus::idle());
        stopInBackground(std::move(source));
    }
    // The time-out is rethrown only now, after those sources are forgotten; the destinations are
    // then not stopped by this call.
    if (timedOut) {
        std::rethrow_exception(timedOut);
    }

    for (auto& destination : takenDestinations) {
        // Destinations stop one at a time through the call queue; std::exchange leaves null
        // behind, so the taken list no longer holds a reference.
        auto stopping = stopDestination(std::exchange(destination, nullptr));
        co_await std::move(stopping);
        if (weak.expired()) {
            co_return;
        }
    }

    // Every source still marked waiting goes back to idle once the devices are down.
    setStatuses<SourceStatus::Waiting>(SourceStatus::idle());
}

QCoro::Task<> RoutingController::stopDestination(std::shared_ptr<OutputDestination> destination) {
    std::string label = destination->device().name + " の停止";
    // The last reference is dropped on the call queue, where the destination stops its device callback
    // and destroys its IO procedure in place; one that never started has nothing to stop.
    auto stopping = CoreAudioCall::run(std::move(label), timings_.callTimeout,
                                       [held = std::move(destination)]() mutable { held.reset(); });
    co_await std::move(stopping);
}

void RoutingController::stopInBackground(RunningSource source) {
    // An injected producer belongs to whoever injected it.
    if (std::holds_alternative<std::shared_ptr<AudioProducer>>(source.value)) {
        return;
    }
    auto producer = source.producer();
    // The producer is captured by value, so the stop task keeps it alive after the source entry is
    // gone.
    tasks_->spawn([producer] { return stopRunning(producer); });
}

// ---- Lookups

std::optional<std::uint32_t> RoutingController::sourceChannelCount(const Endpoint& endpoint) const {
    // A configured source has a count only while its producer is running; a line takes its output
    // channels from lines_, and an unlisted line has none.
    if (const auto* source = std::get_if<Endpoint::Source>(&endpoint.value)) {
        auto running = sources_.find(source->id);
        if (running == sources_.end()) {
            return std::nullopt;
        }
        auto producer = running->second.producer();
        return producer ? std::optional(producer->channelCount()) : std::nullopt;
    }
    const auto& uid = std::get<Endpoint::Line>(endpoint.value).uid;
    auto line = std::ranges::find(lines_, uid, &AudioDeviceInfo::uid);
    return line == lines_.end() ? std::nullopt : std::optional(line->outputChannels);
}

std::uint32_t RoutingController::channelCountOrStereo(const Endpoint& endpoint) const {
    // Example: a source not yet running counts as two channels when its mapping or mask is worked
    // out.
    return sourceChannelCount(endpoint).value_or(2);
}

std::optional<SourceConfig> RoutingController::source(const UUID& id) const {
    // A copy, so later edits of the configuration do not reach it.
    auto found = std::ranges::find(config_.sources, id, &SourceConfig::id);
    return found == config_.sources.end() ? std::nullopt : std::optional(*found);
}

std::optional<AudioDeviceInfo> RoutingController::device(const std::string& uid) const {
    // Lines are searched before output devices; a device that only has inputs is not found.
    for (const auto* list : {&lines_, &outputDevices_}) {
        auto found = std::ranges::find(*list, uid, &AudioDeviceInfo::uid);
        if (found != list->end()) {
            return *found;
        }
    }
    return std::nullopt;
}

bool RoutingController::isSplit(const std::string& deviceUID, std::int64_t pair) const {
    auto entry = config_.splitPairs.find(deviceUID);
    return entry != config_.splitPairs.end() && entry->second.contains(pair);
}

int RoutingController::visiblePairs(const AudioDeviceInfo& device) const {
    return visiblePairs(config_, device);
}

// Example: a line with 6 output channels has capacity 3 and shows 3 by default, any other device
// shows 1; a stored 10 is clamped to 3, a stored 0 to 1.
int RoutingController::visiblePairs(const RoutingConfig& config, const AudioDeviceInfo& device) {
    const int pairs = pairCapacity(device);
    std::int64_t value = isLine(device.uid) ? std::min(pairs, 4) : 1;
    if (auto stored = config.visiblePairs.find(device.uid); stored != config.visiblePairs.end()) {
        value = stored->second;
    }
    return static_cast<int>(std::clamp<std::int64_t>(value, 1, pairs));
}

int RoutingController::pairCapacity(const AudioDeviceInfo& device) {
    // (outputs + 1) / 2 gives an odd last channel a pair of its own: 5 outputs give 3, and a
    // device without outputs still gets 1.
    return std::max(1, static_cast<int>((static_cast<std::int64_t>(device.outputChannels) + 1) / 2));
}

void RoutingController::setVisiblePairs(int count, const AudioDeviceInfo& device) {
    assertMainThread();
    RoutingConfig next = config_;
    // Clamped before it is stored, so the configuration never holds a count the device cannot
    // show.
    next.visiblePairs[device.uid] = std::clamp(count, 1, pairCapacity(device));
    setConfig(std::move(next));
}

// ---- Editing

void RoutingController::toggleConnection(const Endpoint& from, const std::string& to, std::int64_t pair,
                                         std::int64_t width) {
    assertMainThread();
    RoutingConfig next = config_;
    auto& connections = next.connections;
    auto found = std::ranges::find_if(connections, [&](const Connection& connection) {
        return matches(connection, from, to, pair, width);
    });
    if (found != connections.end()) {
        // The id is copied: erase_if moves later elements over the found one, which would change
        // an id read through the reference while the erase runs.
        removeAll(connections, UUID(found->id));
    } else if (refuseConnections(1)) {
        return;
    } else {
        Connection connection = newConnection(from, to, pair, width);
        if (width == 1) {
            // A single channel takes the source channel of the same parity; a mono source has only one.
            connection.monoMix = false;
            // Example: pair 3, the odd channel, gives source channel 1 and pair 2 gives 0; a
            // source known to have one channel always gives 0, and an unknown count keeps the
            // parity.
            connection.sourceChannel = pair % 2;
            if (auto channels = sourceChannelCount(from); channels && *channels < 2) {
                connection.sourceChannel = 0;
            }
        }
        connections.push_back(std::move(connection));
    }
    setConfig(std::move(next));
}

void RoutingController::toggleRoute(const Endpoint& from, const std::string& to, std::int64_t pair,
                                    std::int64_t width, std::int64_t bit) {
    assertMainThread();
    RoutingConfig next = config_;
    auto& connections = next.connections;
    auto found = std::ranges::find_if(connections, [&](const Connection& connection) {
        return matches(connection, from, to, pair, width);
    });
    if (found != connections.end()) {
        // Without a stored mask the mode's mapping gives one, worked out for the source's channels
        // or, when unknown, for two.
        const std::int64_t mask = found->routeMaskFor(channelCountOrStereo(from));
        // Example: mask 1 and bit 1 clear the only route, so the connection goes; mask 9 (straight
        // stereo) with bit 2 gives 11, with bit 8 gives 1.
        if (mask == bit) {
            removeAll(connections, UUID(found->id));
        } else {
            // The mask is relative to the pair start, so the channel moves there; the id stays, so the
            // pass rebuilds the same route.
            found->sourceChannel = pairStart(found->sourceChannel);
            found->routeMask = mask ^ bit;
        }
    } else if (refuseConnections(1)) {
        return;
    } else {
        Connection connection = newConnection(from, to, pair, width);
        // A new connection starts with only the clicked route, its source channel staying 0.
        connection.routeMask = bit;
        connections.push_back(std::move(connection));
    }
    setConfig(std::move(next));
}

void RoutingController::setSplit(bool split, const std::string& deviceUID, std::int64_t pair) {
    assertMainThread();
    // Asking for the state the pair already has changes and emits nothing.
    if (isSplit(deviceUID, pair) == split) {
        return;
    }
    RoutingConfig next = config_;
    if (split) {
        splitPair(next.connections, deviceUID, pair);
        // The limit is checked only when splitting added connections; a refusal drops the whole
        // edit, split flag included.
        if (next.connections.size() > config_.connections.size() &&
            refuseConnections(next.connections.size() - config_.connections.size())) {
            return;
        }
        next.splitPairs[deviceUID].insert(pair);
    } else {
        joinPair(next.connections, deviceUID, pair);
        // The device's entry goes with its last split pair, so no empty set is stored.
        if (auto entry = next.splitPairs.find(deviceUID); entry != next.splitPairs.end()) {
            entry->second.erase(pair);
            if (entry->second.empty()) {
                next.splitPairs.erase(entry);
            }
        }
    }
    setConfig(std::move(next));
}

bool RoutingController::refuseConnections(std::size_t added) {
    const std::size_t maximum = RoutingConfigStore::maximumConnections;
    // Example: with 43 999 connections, adding 1 is allowed and adding 2 is refused.
    if (config_.connections.size() + added <= maximum) {
        return false;
    }
    setMessage("接続を追加できません。接続は " + std::to_string(maximum) +
               " 本までです。使っていない接続を外してから接続してください。");
    return true;
}

// Replaces each stereo connection on the pair by one single-channel connection per destination channel
// it reaches, carrying the same sound.
void RoutingController::splitPair(std::vector<Connection>& connections, const std::string& deviceUID,
                                  std::int64_t pair) const {
    // Walks backwards from the old end: an erase only shifts entries already visited, and the
    // singles appended at the end are never reached.
    for (std::size_t index = connections.size(); index-- > 0;) {
        const Connection& candidate = connections[index];
        if (candidate.toDeviceUID != deviceUID || candidate.pair != pair || candidate.width != 2) {
            continue;
        }
        // Copied before the erase, which invalidates the reference.
        const Connection removed = candidate;
        connections.erase(connections.begin() + static_cast<std::ptrdiff_t>(index));
        const ChannelMapping mapping = removed.channelMapping(channelCountOrStereo(removed.from));

        std::set<std::int64_t> destinations;
        for (const auto& entry : mapping.entries) {
            destinations.insert(entry.destination);
        }
        // Example: a stereo connection on pair 2 with mask 5 (sources 0 and 1 both onto channel 2)
        // gives one single on channel 2 with source channel 0 and mask 5; mask 9 gives two plain
        // singles, channel 2 from source 0 and channel 3 from source 1.
        for (std::int64_t destination : destinations) {
            std::vector<std::int64_t> sources;
            for (const auto& entry : mapping.entries) {
                if (entry.destination == destination) {
                    sources.push_back(entry.source);
                }
            }
            // Each single keeps the removed connection's endpoint, mode, gain and mute, with a
            // fresh id.
            Connection single = removed;
            single.id = UUID::random();
            single.width = 1;
            single.pair = destination;
            if (sources.size() == 1) {
                single.sourceChannel = sources.front();
                single.monoMix = false;
                single.routeMask.reset();
            } else {
                const std::int64_t base = pairStart(*std::ranges::min_element(sources));
                const auto has = [&sources](std::int64_t channel) {
                    return std::ranges::find(sources, channel) != sources.end();
                };
                single.sourceChannel = base;
                // A single has only destination offset 0, so of the table only bits 1 and 4, the
                // pair's two source channels onto this channel, apply.
                single.routeMask = (has(base) ? 1 : 0) | (has(base + 1) ? 4 : 0);
            }
            connections.push_back(std::move(single));
        }
    }
}

// Merges the single-channel connections on the pair's two channels into one stereo connection per
// endpoint, expressed as a route mask over the pair.
void RoutingController::joinPair(std::vector<Connection>& connections, const std::string& deviceUID,
                                 std::int64_t pair) const {
    std::vector<Connection> taken;
    // Every single-channel connection on either channel of the pair is taken out, whether or not
    // it ends up in a joined connection.
    std::erase_if(connections, [&](const Connection& connection) {
        const bool onPair = connection.toDeviceUID == deviceUID && connection.width == 1 &&
                            (connection.pair == pair || connection.pair == pair + 1);
        if (onPair) {
            taken.push_back(connection);
        }
        return onPair;
    });

    // Groups keep the order in which their endpoints first appear, and each group's first member
    // lends the joined connection its settings.
    std::vector<std::vector<Connection>> groups;
    for (auto& connection : taken) {
        auto group = std::ranges::find_if(
            groups, [&connection](const auto& members) { return members.front().from == connection.from; });
        if (group == groups.end()) {
            groups.push_back({std::move(connection)});
        } else {
            group->push_back(std::move(connection));
        }
    }

    for (const auto& group : groups) {
        const std::uint32_t channels = channelCountOrStereo(group.front().from);
        std::vector<ChannelMapping::Entry> entries;
        for (const auto& connection : group) {
            const auto mapping = connection.channelMapping(channels);
            entries.insert(entries.end(), mapping.entries.begin(), mapping.entries.end());
        }
        // A group whose mappings give no entries yields no stereo connection, and its singles are
        // not put back.
        if (entries.empty()) {
            continue;
        }
        // Offsets count from the pair start of the lowest source channel; an entry whose offsets
        // fall outside the table sets no bit.
        const std::int64_t base =
            pairStart(std::ranges::min_element(entries, {}, &ChannelMapping::Entry::source)->source);
        std::int64_t mask = 0;
        for (const auto& entry : entries) {
            auto row = std::ranges::find_if(Connection::routeBits, [&](const Connection::RouteBit& bit) {
                return bit.sourceOffset == entry.source - base &&
                       bit.destinationOffset == entry.destination - pair;
            });
            if (row != Connection::routeBits.end()) {
                mask |= row->bit;
            }
        }

        Connection joined = group.front();
        joined.id = UUID::random();
        joined.width = 2;
        joined.pair = pair;
        joined.sourceChannel = base;
        joined.monoMix = true;
        // Example: singles on pair 4, channel 4 from source 0 and channel 5 from source 1, give
        // bits 1 and 8, mask 9, kept as plain stereo without a mask (automatic for a mono source);
        // channel 4 from source 1 and channel 5 from source 0 give bits 4 and 2, stored as mask 6.
        constexpr std::int64_t straightStereo = 9;
        if (mask == straightStereo) {
            joined.routeMask.reset();
            joined.mode = channels == 1 ? MappingMode::automatic : MappingMode::stereo;
        } else {
            joined.routeMask = mask;
            joined.mode = MappingMode::automatic;
        }
        connections.push_back(std::move(joined));
    }
}
