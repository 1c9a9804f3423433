// The reconcile pass and the life cycle of the configured sources: what turns the configuration into
// running sources, output destinations, line inputs and routes with their levels.
#include <algorithm>
#include <set>
#include <unordered_set>
#include <utility>

#include <qcoro/qcorotimer.h>

#include "TandrelApp/Engine/AudioAppMonitor.h"
#include "TandrelApp/Engine/CaptureError.h"
#include "TandrelApp/Engine/CaptureModel.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/InputDeviceSource.h"
#include "TandrelApp/Engine/LineConfigurator.h"
#include "TandrelApp/Engine/OutputDestination.h"
#include "TandrelApp/Engine/ProcessTapSource.h"
#include "TandrelApp/Engine/SCKAudioSource.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Routing/RoutingControllerDetail.h"
#include "TandrelApp/Routing/Volume.h"
#include "TandrelApp/Support/AppError.h"

using namespace RoutingControllerDetail;

namespace {

// Sample rate handed to every ScreenCaptureKit source this file creates; process taps get a buffer
// size instead and no rate.
constexpr double screenCaptureRate = 48000;
// Added on top of the latency margin for routes fed by a ScreenCaptureKit capture, e.g. the normal
// preset gives 2.0 + 20.0 = 22 ms.
constexpr double screenCaptureExtraMilliseconds = 20.0;

// The base safety margin of every route for a latency.
double safetyFor(LatencyPreset latency) {
    // Every preset returns its own margin; the low preset keeps the least headroom and the safe
    // preset the most.
    switch (latency) {
    case LatencyPreset::low:
        return 1.0;
    case LatencyPreset::normal:
        return 2.0;
    case LatencyPreset::safe:
        return 10.0;
    }
    // Reached only for a value outside the named presets, which then gets the same margin as
    // normal.
    return 2.0;
}

// Becomes the detail of a capture source's running status; input device sources get their own
// detail text in commitStartedSource.
std::string runningDetail(CaptureBackend backend) {
    return backend == CaptureBackend::processTap ? "Process Tap" : "ScreenCaptureKit";
}

// The keys of a per-source map whose source is no longer configured, copied so the map can change.
template <typename Map>
std::vector<UUID> unconfigured(const Map& perSource, const std::unordered_set<UUID>& configured) {
    // Collected into a vector first, so the caller can erase entries of the same map while walking
    // the result.
    std::vector<UUID> ids;
    for (const auto& entry : perSource) {
        if (!configured.contains(entry.first)) {
            ids.push_back(entry.first);
        }
    }
    return ids;
}

} // namespace

// ---- The loop's pass

QCoro::Task<> RoutingController::reconcile() {
    // A hung audio server call ends the pass as unresponsive and is only logged; any other
    // exception ends it with a user-visible message. Either way the rest of the pass is skipped
    // until the next one.
    try {
        auto steps = reconcileSteps();
        co_await std::move(steps);
    } catch (const CoreAudioCall::TimedOut& timedOut) {
        log_->error("{}", timedOut.what());
        audioSystemUnresponsive();
        co_return;
    } catch (const std::exception& error) {
        setMessage(error.what());
        co_return;
    }
    // Reached only when a whole pass finished without throwing, so a pass that itself timed out
    // never marks the system responsive again.
    if (!audioSystemResponsive_) {
        audioSystemResponsive_ = true;
        emit audioSystemResponsiveChanged();
        log_->info("Audio system is responsive again");
    }
}

// Replaces any earlier message and notifies listeners; there is one message slot, so the newest
// error wins.
void RoutingController::setMessage(std::string text) {
    message_ = std::move(text);
    emit messageChanged();
}

// Empties the message slot and notifies even when no message was set.
void RoutingController::clearMessage() {
    assertMainThread();
    message_.reset();
    emit messageChanged();
}

// The controller stays alive for the whole pass (the loop holds it), so `this` is safe across awaits;
// everything else is re-read after each one.
QCoro::Task<> RoutingController::reconcileSteps() {
    // Each flag is cleared before its await, so a request that arrives while the await is pending
    // sets the flag again and is handled by the next pass. A rebuild also forces a full device
    // refresh, because teardown drops what the last fetch applied.
    if (pendingRebuild_) {
        pendingRebuild_ = false;
        pendingDeviceRefresh_ = true;
        auto tearing = teardownDevices();
        co_await std::move(tearing);
    }
    // Retires every capture source and resets starts in flight to idle, so the start loop below
    // launches them again with the current capture mode and latency.
    if (pendingCaptureRestart_) {
        pendingCaptureRestart_ = false;
        stopCaptureSources();
    }
    // A full refresh also covers a pending check, since it fetches the device list anyway.
    if (pendingDeviceRefresh_) {
        pendingDeviceRefresh_ = false;
        pendingDeviceCheck_ = false;
        auto fetching = fetchDevices();
        auto devices = co_await std::move(fetching);
        auto applying = applyDevices(std::move(devices));
        co_await std::move(applying);
    } else if (pendingDeviceCheck_) {
        pendingDeviceCheck_ = false;
        auto fetching = fetchDevices();
        auto devices = co_await std::move(fetching);
        if (deviceSetChanged(devices)) {
            log_->info("Audio devices changed; rebuilding");
            auto tearing = teardownDevices();
            co_await std::move(tearing);
            auto applying = applyDevices(std::move(devices));
            co_await std::move(applying);
        } else {
            refreshDeviceNames(devices);
        }
    }

    // Done before starting and routing, so the steps below see only sources that are still
    // configured.
    forgetRemovedSources();

    // Sources to start, or to keep in standby.
    for (const SourceConfig& configured : std::vector(config_.sources)) {
        if (sources_.contains(configured.id)) {
            continue;
        }
        // A Starting status means a start task is already out; it is left alone here, whether or
        // not the source should still capture.
        const auto status = sourceStatus_.find(configured.id);
        const bool isStarting = status != sourceStatus_.end() &&
                                std::holds_alternative<SourceStatus::Starting>(status->second.value);
        if (!shouldCapture(configured)) {
            if (!isStarting) {
                setSourceStatus(configured.id, SourceStatus::standby());
            }
            continue;
        }
        // Waiting and Failed hold a source back from a new start until retrySources clears them or
        // something else replaces the status.
        const bool isHeld = status != sourceStatus_.end() &&
                            (std::holds_alternative<SourceStatus::Waiting>(status->second.value) ||
                             std::holds_alternative<SourceStatus::Failed>(status->second.value));
        if (isStarting || isHeld) {
            continue;
        }
        setSourceStatus(configured.id, SourceStatus::starting());
        // Each start takes a fresh number from one counter shared by all sources, e.g. with
        // lastStartAttempt_ at 4 this start is attempt 5; a later supersedeStart stores 6, so
        // attempt 5 then finds itself no longer current.
        const std::uint64_t attempt = startAttempts_[configured.id] = ++lastStartAttempt_;
        std::weak_ptr<RoutingController> weak = weak_from_this();
        // The task gets a weak pointer and its own copy of the configuration, so it neither keeps
        // the controller alive nor depends on config_ staying the same while it waits.
        tasks_->spawn([weak, configured, attempt] { return startSource(weak, configured, attempt); });
    }

    // Connections that can be routed, and the devices they need.
    std::vector<Connection> valid;
    // An ordered set, so a device used by several connections is opened once and destinations are
    // opened in sorted UID order.
    std::set<std::string> used;
    for (const auto& connection : config_.connections) {
        if (isValid(connection)) {
            valid.push_back(connection);
            used.insert(connection.toDeviceUID);
        }
    }
    // Removes each live route whose connection left the configuration or is no longer valid;
    // routes of valid connections stay connected and are only updated by syncRoute.
    disconnectRoutes([&valid](const Connection& connection) {
        return std::ranges::find(valid, connection) == valid.end();
    });

    // Destinations no longer needed.
    std::vector<std::string> unused;
    // Gathered first and then extracted one by one, because stopping a destination awaits and the
    // map must not be walked across that await.
    for (const auto& [uid, destination] : destinations_) {
        if (!used.contains(uid)) {
            unused.push_back(uid);
        }
    }
    for (const std::string& uid : unused) {
        auto entry = destinations_.extract(uid);
        // An earlier await in this loop may already have let the UID leave the map; extract then
        // returns an empty handle.
        if (entry.empty()) {
            continue;
        }
        std::shared_ptr<OutputDestination> destination = std::move(entry.mapped());
        // The routes playing into the destination are removed before it stops, so none is left
        // pointing at a stopped output.
        forgetRoutesInvolving(destination.get());
        auto stopping = stopDestination(std::move(destination));
        co_await std::move(stopping);
    }

    // Destinations newly needed.
    for (const std::string& uid : used) {
        if (!destinations_.contains(uid)) {
            // On an unknown device or a failed start nothing is stored, so syncRoute skips
            // connections to it and the next pass tries to open it again.
            auto opening = openDestination(uid);
            co_await std::move(opening);
        }
    }

    // Line inputs come before the routes: a line endpoint's producer is its input.
    auto lineInputs = syncLineInputs();
    co_await std::move(lineInputs);

    // Only valid connections are routed; syncRoute itself skips any whose producer or destination
    // is not running yet.
    for (const Connection& connection : valid) {
        syncRoute(connection);
    }

    // Runs after the routes so line devices get their per-channel volumes in the same pass their
    // routes appear.
    auto lineGains = syncLineGains();
    co_await std::move(lineGains);

    // Reapplied to every destination because this pass may just have learned whether a line
    // handles its own volume, which decides each destination's channel gains.
    applyDestinationGains();
}

void RoutingController::forgetRemovedSources() {
    // The set of configured ids is built once and shared by all three clean-ups below.
    std::unordered_set<UUID> configured;
    for (const SourceConfig& source : config_.sources) {
        configured.insert(source.id);
    }
    for (const UUID& id : unconfigured(sources_, configured)) {
        retireSource(id);
    }
    // Whatever else was kept for a source (a status other than running, the number of a start still on
    // its way) goes with it too: automatically added applications come and go for good, and a start that
    // ends after its source left then counts as superseded, so it writes no status back.
    for (const UUID& id : unconfigured(sourceStatus_, configured)) {
        clearSourceStatus(id);
    }
    std::erase_if(startAttempts_,
                  [&configured](const auto& entry) { return !configured.contains(entry.first); });
}

// Opens the output for one device UID and stores it only once it has started; an unknown UID is
// skipped silently.
QCoro::Task<> RoutingController::openDestination(const std::string& uid) {
    const auto info = device(uid);
    if (!info) {
        co_return;
    }
    const std::uint32_t frames = bufferFrames();
    // The same label names the call in a timeout and prefixes the failure message.
    const std::string label = info->name + " の開始";
    try {
        auto destination = std::make_shared<OutputDestination>(*info);
        auto starting = CoreAudioCall::run(label, timings_.callTimeout,
                                           [destination, frames] { destination->start(frames); });
        co_await std::move(starting);
        // Its levels go in with it: the routes connected later in this pass play through it at once,
        // even when the pass ends before its last step.
        applyDestinationGains(uid, *destination);
        destinations_[uid] = std::move(destination);
    } catch (const CoreAudioCall::TimedOut&) {
        // Rethrown with the label so reconcile can log which device start hung before it declares
        // the audio system unresponsive.
        throw CoreAudioCall::TimedOut(label);
    } catch (const std::exception& error) {
        // A failure other than a timeout is shown as a message and the pass goes on without this
        // destination.
        setMessage(info->name + " を開けません: " + error.what());
    }
}

// Line inputs follow lines_: those whose line vanished are stopped, and each line with input
// channels that has no input yet gets one started.
QCoro::Task<> RoutingController::syncLineInputs() {
    std::vector<std::string> vanished;
    for (const auto& [uid, input] : lineInputs_) {
        // A line is matched by UID, so a line that comes back under the same UID keeps its running
        // input.
        if (std::ranges::find(lines_, uid, &AudioDeviceInfo::uid) == lines_.end()) {
            vanished.push_back(uid);
        }
    }
    // Stopped in the background, so the pass does not wait for the input to finish stopping.
    for (const std::string& uid : vanished) {
        auto entry = lineInputs_.extract(uid);
        std::shared_ptr<InputDeviceSource> input = std::move(entry.mapped());
        // Taken out of the mix before they are forgotten, so no dead route keeps playing.
        forgetRoutesInvolving(input.get());
        stopInBackground(RunningSource{input});
    }

    // Walks a copy, since lines_ may be replaced while a start is awaited.
    for (const AudioDeviceInfo& line : std::vector(lines_)) {
        // A line with no input channels has nothing to capture, so it never gets an input and
        // cannot be a producer.
        if (lineInputs_.contains(line.uid) || line.inputChannels == 0) {
            continue;
        }
        const std::uint32_t frames = bufferFrames();
        auto input = std::make_shared<InputDeviceSource>(line, frames);
        try {
            auto starting = input->start(frames, timings_.callTimeout);
            co_await std::move(starting);
            // Stored only after a successful start; a failed start is logged and, with nothing
            // stored, tried again on the next pass.
            lineInputs_[line.uid] = std::move(input);
        } catch (const CoreAudioCall::TimedOut&) {
            // A hung server ends the pass like any other call of it. The start still runs once the
            // server answers: the stop asked for now makes it start nothing.
            stopInBackground(RunningSource{std::move(input)});
            throw;
        } catch (const std::exception& error) {
            log_->error("Line input {}: {}", line.name, error.what());
        }
    }
}

// Creates or updates the single live route of one connection, keyed by connection id, from its
// producer to its destination.
void RoutingController::syncRoute(const Connection& connection) {
    const auto producer = this->producer(connection.from);
    if (!producer) {
        return;
    }
    const auto destinationEntry = destinations_.find(connection.toDeviceUID);
    if (destinationEntry == destinations_.end()) {
        return;
    }
    const std::shared_ptr<OutputDestination> destination = destinationEntry->second;

    // Entries aimed past the destination's channels are dropped, e.g. with a 2-channel destination
    // every entry whose destination index is 2 or more is removed.
    ChannelMapping mapping = connection.channelMapping(producer->channelCount());
    const auto channels = static_cast<std::int64_t>(TDDestinationChannels(destination->raw()));
    std::erase_if(mapping.entries,
                  [channels](const ChannelMapping::Entry& entry) { return entry.destination >= channels; });
    // The key holds raw producer and destination pointers plus the trimmed mapping, so a restarted
    // source, reopened device or changed mapping all make it differ.
    RouteKey key{producer.get(), destination.get(), mapping};

    // A changed key means the old route feeds the wrong objects or channels, so it is disconnected
    // and a new one is made below.
    if (auto live = routes_.find(connection.id); live != routes_.end() && !(live->second.key == key)) {
        engine_.disconnect(live->second.route);
        routes_.erase(live);
    }
    auto live = routes_.find(connection.id);
    if (live == routes_.end()) {
        try {
            // Connected at unity gain; the real gain, mute and channel gains are set just below on
            // new and existing routes alike.
            auto route = engine_.connect(producer, destination, mapping, 1.0f);
            live = routes_.emplace(connection.id, LiveRoute{std::move(key), std::move(route)}).first;
        } catch (const std::exception& error) {
            // A failed connect leaves no entry in routes_, so the next pass tries it again.
            setMessage(error.what());
            return;
        }
    }
    const auto& route = live->second.route;

    // Only an application, system or input device source has configured volume and channel gains;
    // a line endpoint yields none.
    const std::optional<SourceConfig> configured = [&]() -> std::optional<SourceConfig> {
        if (const auto* source = std::get_if<Endpoint::Source>(&connection.from.value)) {
            return this->source(source->id);
        }
        return std::nullopt;
    }();
    // The connection gain times the source gain, with a muted source giving zero, e.g. linear
    // gains of 0.5 and 0.5 give 0.25.
    float gain = Volume::linearGain(connection.gainDB);
    if (configured) {
        gain *= configured->isMuted ? 0.0f : Volume::linearGain(configured->volumeDB);
    }
    // Kept on the route object as well as in the engine, so both hold the same gain.
    route->gain = gain;
    TDRouteSetGain(route->raw(), gain);
    // The connection's own mute is kept apart from the gain, so unmuting restores the gain set
    // above.
    route->isMuted = connection.isMuted;
    TDRouteSetMuted(route->raw(), connection.isMuted);
    // Sets a gain for every producer channel, taking it from the source configuration or unity for
    // a line input.
    for (std::uint32_t channel = 0; channel < producer->channelCount(); ++channel) {
        TDRouteSetSourceChannelGain(route->raw(), channel,
                                    configured ? configured->channelGain(channel) : 1.0f);
    }
    // Only a capture source reports a backend; input devices and line inputs get the base margin
    // alone.
    const auto capture = std::dynamic_pointer_cast<AudioCaptureSource>(producer);
    const bool viaScreenCapture = capture && capture->backend() == CaptureBackend::screenCaptureKit;
    route->setSafetyMilliseconds(safetyFor(config_.latency) +
                                 (viaScreenCapture ? screenCaptureExtraMilliseconds : 0.0));
}

// Checks once per line whether it accepts per-channel gains, then sends the configured volumes to
// those that do.
QCoro::Task<> RoutingController::syncLineGains() {
    for (const AudioDeviceInfo& line : std::vector(lines_)) {
        if (lineGainSupport_.contains(line.uid)) {
            continue;
        }
        const AudioObjectID id = line.id;
        auto probing = CoreAudioCall::run(std::string("ラインの機能の確認"), timings_.callTimeout, [id] {
            const AudioObjectPropertyAddress address{kTandrelPropertyLineChannelGains,
                                                     kAudioObjectPropertyScopeGlobal,
                                                     kAudioObjectPropertyElementMain};
            return AudioObjectHasProperty(id, &address);
        });
        // A negative answer is cached too, so a line without the property is not asked again on
        // later passes.
        lineGainSupport_[line.uid] = co_await std::move(probing);
    }

    // Walks a copy, since lines_ may be replaced during the awaits below.
    for (const AudioDeviceInfo& line : std::vector(lines_)) {
        if (auto support = lineGainSupport_.find(line.uid);
            support == lineGainSupport_.end() || !support->second) {
            continue;
        }
        const DeviceVolume volume = config_.volume(line.uid);
        std::vector<float> gains;
        // One gain per output channel of the line, taken from the configured volume of that
        // device.
        for (std::uint32_t channel = 0; channel < line.outputChannels; ++channel) {
            gains.push_back(volume.gain(channel));
        }
        // Skipped when this exact list was the last one written, so an unchanged volume costs no
        // audio server call.
        if (auto sent = lineGainsSent_.find(line.uid);
            sent != lineGainsSent_.end() && sent->second == gains) {
            continue;
        }
        const AudioObjectID id = line.id;
        auto writing = CoreAudioCall::run(std::string("ラインの音量の設定"), timings_.callTimeout,
                                          [id, gains] { return LineChannelGains::write(id, gains); });
        // Recorded only when the write reports success, so a failed write is attempted again on
        // the next pass.
        if (co_await std::move(writing)) {
            lineGainsSent_[line.uid] = std::move(gains);
        }
    }
}

// Applies the configured volumes to every open destination.
void RoutingController::applyDestinationGains() {
    for (const auto& [uid, destination] : destinations_) {
        applyDestinationGains(uid, *destination);
    }
}

// Sets each channel of one destination from the configured volume of its device.
void RoutingController::applyDestinationGains(const std::string& uid, const OutputDestination& destination) {
    auto support = lineGainSupport_.find(uid);
    // A line that was found to accept channel gains applies the volume itself, so its destination
    // stays at unity and the volume is not applied twice.
    const bool lineApplies = support != lineGainSupport_.end() && support->second;
    const DeviceVolume volume = config_.volume(uid);
    const std::uint32_t channels = TDDestinationChannels(destination.raw());
    for (std::uint32_t channel = 0; channel < channels; ++channel) {
        TDDestinationSetChannelGain(destination.raw(), channel, lineApplies ? 1.0f : volume.gain(channel));
    }
}

// Buffer size follows the configured latency preset; sources, inputs and destinations all take it
// from here.
std::uint32_t RoutingController::bufferFrames() const {
    return ::bufferFrames(config_.latency);
}

// ---- Rules of the pass

bool RoutingController::isValid(const Connection& connection) const {
    // A connection needs a known destination and an output pair inside its output channels, e.g. a
    // device with 4 output channels accepts pairs 0 to 3.
    const auto destination = device(connection.toDeviceUID);
    if (!destination || connection.pair < 0 ||
        connection.pair >= static_cast<std::int64_t>(destination->outputChannels)) {
        return false;
    }
    const bool toMonitor = std::ranges::find(config_.monitorDeviceUIDs, connection.toDeviceUID) !=
                           config_.monitorDeviceUIDs.end();
    // A line endpoint must still be present and may only go to a monitor device that is not itself
    // a line.
    if (const auto* line = std::get_if<Endpoint::Line>(&connection.from.value)) {
        if (std::ranges::find(lines_, line->uid, &AudioDeviceInfo::uid) == lines_.end()) {
            return false;
        }
        // A line never feeds a line.
        return !isLine(connection.toDeviceUID) && toMonitor;
    }
    // Any endpoint that is not a line is a source, which must still be configured and may go to a
    // line or to a monitor.
    const auto& id = std::get<Endpoint::Source>(connection.from.value).id;
    if (!source(id)) {
        return false;
    }
    return isLine(connection.toDeviceUID) || toMonitor;
}

// Returns null for a source that is not running or a line without a started input, which makes
// syncRoute skip the connection.
std::shared_ptr<AudioProducer> RoutingController::producer(const Endpoint& endpoint) const {
    if (const auto* source = std::get_if<Endpoint::Source>(&endpoint.value)) {
        auto running = sources_.find(source->id);
        return running == sources_.end() ? nullptr : running->second.producer();
    }
    auto input = lineInputs_.find(std::get<Endpoint::Line>(endpoint.value).uid);
    return input == lineInputs_.end() ? nullptr : input->second;
}

// A route stays only while its connection still exists in the configuration and the predicate does
// not match it; any other route is disconnected in the engine and dropped.
void RoutingController::disconnectRoutes(const std::function<bool(const Connection&)>& matches) {
    std::erase_if(routes_, [&](const auto& live) {
        auto connection = std::ranges::find(config_.connections, live.first, &Connection::id);
        if (connection != config_.connections.end() && !matches(*connection)) {
            return false;
        }
        engine_.disconnect(live.second.route);
        return true;
    });
}

void RoutingController::disconnectSourceRoutes(const UUID& sourceID) {
    // Drops the routes starting from one source, along with any route whose connection is already
    // gone.
    disconnectRoutes([&sourceID](const Connection& connection) { return startsFrom(connection, sourceID); });
}

// Clears the engine's routes for the object, then every routes_ entry whose producer or
// destination is that object, so both stay in step.
void RoutingController::forgetRoutesInvolving(const void* object) {
    engine_.disconnectAll(object);
    std::erase_if(routes_, [object](const auto& live) {
        const auto& route = live.second.route;
        return route->producer().get() == object || route->destination().get() == object;
    });
}

// Input device sources are left running; only capture sources are retired and set back to idle.
void RoutingController::stopCaptureSources() {
    std::vector<UUID> captures;
    for (const auto& [id, running] : sources_) {
        if (std::holds_alternative<std::shared_ptr<AudioCaptureSource>>(running.value)) {
            captures.push_back(id);
        }
    }
    for (const UUID& id : captures) {
        retireSource(id);
        setSourceStatus(id, SourceStatus::idle());
    }
    // Starts still in flight become idle, so commitStartedSource later finds them no longer
    // starting and stops what they produce, while the next pass starts them anew.
    setStatuses<SourceStatus::Starting>(SourceStatus::idle());
}

// ---- Source life cycle

QCoro::Task<> RoutingController::startSource(std::weak_ptr<RoutingController> weak, SourceConfig source,
                                             std::uint64_t attempt) {
    // Runs as a task with only a weak pointer; every use of the controller goes through a lock
    // that is taken again after each await.
    auto self = weak.lock();
    // A capture restart may have replaced this start with a newer one before it began.
    if (!self || self->tasks_->windingDown() || !self->isCurrentStart(source.id, attempt)) {
        co_return;
    }
    const std::uint32_t frames = self->bufferFrames();
    std::exception_ptr failure;
    RunningSource running;

    if (const auto* input = std::get_if<SourceKind::InputDevice>(&source.kind.value)) {
        auto device = std::ranges::find(self->inputDevices_, input->uid, &AudioDeviceInfo::uid);
        if (device == self->inputDevices_.end()) {
            // Before the first device fetch a missing device is only idle, so the source is tried
            // again once devices are known; afterwards it waits for the device.
            self->setSourceStatus(source.id, self->devicesLoaded_
                                                 ? SourceStatus::waiting("デバイスが接続されていません")
                                                 : SourceStatus::idle());
            co_return;
        }
        auto started = std::make_shared<InputDeviceSource>(*device, frames);
        running.value = started;
        // Released before the start is awaited, so a slow start does not keep the controller
        // alive.
        self.reset();
        try {
            auto starting = started->start(frames);
            co_await std::move(starting);
        } catch (...) {
            failure = std::current_exception();
        }
    } else {
        const auto* app = std::get_if<SourceKind::Application>(&source.kind.value);
        // A process tap would start all the same and capture nothing until the application comes.
        if (app != nullptr && !applicationRuns(app->bundleID)) {
            self->setSourceStatus(source.id, SourceStatus::waiting(applicationNotRunningText));
            // A new pass is scheduled so the waiting status is handled by the loop again.
            self->scheduleReconcile();
            co_return;
        }
        const CaptureTarget target = app != nullptr ? CaptureTarget::application(app->bundleID, source.name)
                                                    : CaptureTarget::systemAudio();
        std::shared_ptr<AudioCaptureSource> capture;
        // The capture mode and the target decide between a process tap, which takes the buffer
        // size, and ScreenCaptureKit, which takes the fixed rate.
        if (backend(self->config_.captureMode, target) == CaptureBackend::processTap) {
            auto tap = std::make_shared<ProcessTapSource>(target);
            tap->setBufferFrames(frames);
            capture = tap;
        } else {
            capture = std::make_shared<SCKAudioSource>(target, screenCaptureRate);
        }
        running.value = capture;
        // Released before the await for the same reason as for input devices.
        self.reset();
        try {
            auto starting = capture->start();
            co_await std::move(starting);
        } catch (...) {
            failure = std::current_exception();
        }
    }

    // Taken again only after the start ended, successfully or not.
    self = weak.lock();
    if (!self) {
        // Nobody is left to hold it; a started source must not keep capturing.
        if (!failure) {
            // A source that started with no controller left is stopped here before the task ends.
            auto stopping = stopRunning(running.producer());
            co_await std::move(stopping);
        }
        co_return;
    }
    // Read before any status is written, since a later restart or removal may have changed the
    // stored attempt.
    const bool current = self->isCurrentStart(source.id, attempt);
    if (failure) {
        // A start that was superseded meanwhile leaves the status to the newer one; one whose source
        // has left writes none.
        if (!current) {
            co_return;
        }
        // An application that is not found is treated as not running yet and waits; any other
        // error marks the source failed with its description.
        bool notRunning = false;
        try {
            std::rethrow_exception(failure);
        } catch (const CaptureError& error) {
            notRunning = error.kind() == CaptureError::Kind::applicationNotFound;
        } catch (...) {
        }
        self->setSourceStatus(source.id, notRunning ? SourceStatus::waiting(applicationNotRunningText)
                                                    : SourceStatus::failed(describeError(failure)));
        // Scheduled so the next pass sees the new waiting or failed status.
        self->scheduleReconcile();
        co_return;
    }
    // A successful start goes through commitStartedSource even when superseded, which then stops
    // it.
    self->commitStartedSource(source, std::move(running), current);
}

// Returns null when the source is not running or runs as an input device.
std::shared_ptr<AudioCaptureSource> RoutingController::runningCapture(const UUID& id) const {
    auto running = sources_.find(id);
    if (running == sources_.end()) {
        return nullptr;
    }
    const auto* capture = std::get_if<std::shared_ptr<AudioCaptureSource>>(&running->second.value);
    return capture == nullptr ? nullptr : *capture;
}

// Only a source still marked Starting gets a new number; the stored number then matches no task in
// flight, so that start neither commits nor writes a status.
bool RoutingController::supersedeStart(const UUID& id) {
    auto status = sourceStatus_.find(id);
    if (status == sourceStatus_.end() ||
        !std::holds_alternative<SourceStatus::Starting>(status->second.value)) {
        return false;
    }
    startAttempts_[id] = ++lastStartAttempt_;
    return true;
}

// False when the source's entry was erased, so a start whose source left is never current.
bool RoutingController::isCurrentStart(const UUID& id, std::uint64_t attempt) const {
    auto latest = startAttempts_.find(id);
    return latest != startAttempts_.end() && latest->second == attempt;
}

// Takes a started source into sources_ only if it is still configured, still marked Starting and
// not superseded; otherwise it is stopped in the background.
void RoutingController::commitStartedSource(const SourceConfig& source, RunningSource running, bool current) {
    const bool configured = this->source(source.id).has_value();
    auto status = sourceStatus_.find(source.id);
    const bool stillStarting =
        status != sourceStatus_.end() && std::holds_alternative<SourceStatus::Starting>(status->second.value);
    // The status alone cannot tell this start from a newer one made after a capture restart; one that
    // was superseded must not enter a source set up with the old capture mode or latency.
    if (!configured || !stillStarting || !current) {
        stopInBackground(std::move(running));
        if (!configured) {
            // The status of a source that left is dropped, so no entry remains for it.
            clearSourceStatus(source.id);
        }
        // A new pass follows either way, so a superseded or held-back source is started again if
        // it should be.
        scheduleReconcile();
        return;
    }

    std::string detail = "入力デバイス";
    if (const auto* capture = std::get_if<std::shared_ptr<AudioCaptureSource>>(&running.value)) {
        detail = runningDetail((*capture)->backend());
        std::weak_ptr<RoutingController> weak = weak_from_this();
        const UUID id = source.id;
        // Weak: the source holds its own handler.
        std::weak_ptr<AudioCaptureSource> stopped = *capture;
        (*capture)->setOnStop([weak, tasks = std::weak_ptr(tasks_), id, stopped](std::exception_ptr error) {
            spawnIn(tasks,
                    [weak, id, stopped, error] { return reportSourceStopped(weak, id, stopped, error); });
        });
    }
    // Stored before its status is set running, and the following pass connects its routes.
    sources_[source.id] = std::move(running);
    setSourceStatus(source.id, SourceStatus::running(std::move(detail)));
    scheduleReconcile();
}

QCoro::Task<> RoutingController::reportSourceStopped(std::weak_ptr<RoutingController> weak, UUID id,
                                                     std::weak_ptr<AudioCaptureSource> source,
                                                     std::exception_ptr error) {
    // Nothing is done when the controller is gone; a source that no longer exists arrives here as
    // null.
    if (auto self = weak.lock()) {
        self->sourceStopped(id, source.lock(), std::move(error));
    }
    co_return;
}

void RoutingController::sourceStopped(const UUID& id, const std::shared_ptr<AudioCaptureSource>& source,
                                      std::exception_ptr error) {
    // Only the source running now is retired: a report from one already gone, or replaced by a restart
    // or a relaunch under the same id, would otherwise take down its successor.
    if (source == nullptr || runningCapture(id) != source) {
        return;
    }
    retireSource(id);
    // A stop without an error still marks the source failed with a generic text, so it is not
    // restarted until retried.
    setSourceStatus(id, SourceStatus::failed(error ? describeError(error) : std::string("停止しました")));
}

// Returns false when the source is not running; otherwise its routes are disconnected before it
// stops in the background.
bool RoutingController::retireSource(const UUID& id) {
    auto entry = sources_.extract(id);
    if (entry.empty()) {
        return false;
    }
    disconnectSourceRoutes(id);
    stopInBackground(std::move(entry.mapped()));
    return true;
}

// Only marks the work; the next pass tears down devices, refreshes them and restarts every capture
// source.
void RoutingController::requestRebuild() {
    assertMainThread();
    pendingRebuild_ = true;
    pendingCaptureRestart_ = true;
}

// Clearing Waiting and Failed lets the next pass start those sources again; running and standby
// sources are untouched.
void RoutingController::retrySources() {
    assertMainThread();
    std::vector<UUID> held;
    for (const auto& [id, status] : sourceStatus_) {
        if (std::holds_alternative<SourceStatus::Waiting>(status.value) ||
            std::holds_alternative<SourceStatus::Failed>(status.value)) {
            held.push_back(id);
        }
    }
    for (const UUID& id : held) {
        clearSourceStatus(id);
    }
    scheduleReconcile();
}

// Polls every 20 ms until no pass is running and no source is starting; it also ends once the
// controller is gone.
QCoro::Task<> RoutingController::waitForReconcile() {
    std::weak_ptr<RoutingController> weak = weak_from_this();
    while (true) {
        {
            // The strong pointer lives only inside this block, so the controller is never held
            // during the sleep.
            auto self = weak.lock();
            if (!self) {
                co_return;
            }
            const bool starting = std::ranges::any_of(self->sourceStatus_, [](const auto& entry) {
                return std::holds_alternative<SourceStatus::Starting>(entry.second.value);
            });
            if (!self->reconcileRunning_ && !starting) {
                co_return;
            }
        }
        auto sleeping = QCoro::sleepFor(std::chrono::milliseconds(20));
        co_await std::move(sleeping);
    }
}

// ---- Unresponsive audio system

void RoutingController::audioSystemUnresponsive() {
    audioSystemResponsive_ = false;
    emit audioSystemResponsiveChanged();
    pendingRebuild_ = true;
    if (!recoveryRunning_) {
        startRecovery();
    }
}
