// The controller's private state as the routing controller tests reach it (a friend of the controller).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "TandrelApp/Engine/CaptureModel.h"
#include "TandrelApp/Engine/InputDeviceSource.h"
#include "TandrelApp/Engine/OutputDestination.h"
#include "TandrelApp/Routing/RoutingController.h"

// Static helpers only, with no state of their own; each call reads, writes or invokes one private
// member of the given controller, so a test can set up or inspect a controller's state without
// going through its public paths.
struct RoutingControllerTestAccess {
    static void publishDevices(RoutingController& controller, std::vector<AudioDeviceInfo> lines,
                               std::vector<AudioDeviceInfo> outputs, std::vector<AudioDeviceInfo> inputs) {
        // Only assigns the three device lists, replacing whatever was there; unlike fetchDevices
        // and applyDevices, it sets no pending flag and builds no running object.
        controller.lines_ = std::move(lines);
        controller.outputDevices_ = std::move(outputs);
        controller.inputDevices_ = std::move(inputs);
    }
    static bool isValid(const RoutingController& c, const Connection& connection) {
        return c.isValid(connection);
    }
    // The system's report that the capture source `source` of `id` stopped; without one, the report is
    // about whatever captures for `id` now.
    static void sourceStopped(RoutingController& c, const UUID& id, std::exception_ptr error) {
        c.sourceStopped(id, c.runningCapture(id), std::move(error));
    }
    static void sourceStopped(RoutingController& c, const UUID& id,
                              const std::shared_ptr<AudioProducer>& source, std::exception_ptr error) {
        // The cast gives null when the producer is not an AudioCaptureSource, so such a producer
        // reaches sourceStopped as a null source.
        c.sourceStopped(id, std::dynamic_pointer_cast<AudioCaptureSource>(source), std::move(error));
    }
    // These four read the flags exactly as the controller left them, so a test can check whether
    // work was deferred or a reconcile pass is still in progress.
    static bool pendingRebuild(const RoutingController& c) { return c.pendingRebuild_; }
    static bool pendingCaptureRestart(const RoutingController& c) { return c.pendingCaptureRestart_; }
    static bool pendingDeviceRefresh(const RoutingController& c) { return c.pendingDeviceRefresh_; }
    static bool reconcileRunning(const RoutingController& c) { return c.reconcileRunning_; }

    // Device list.
    static QCoro::Task<std::vector<AudioDeviceInfo>> fetchDevices(RoutingController& c) {
        return c.fetchDevices();
    }
    static QCoro::Task<> applyDevices(RoutingController& c, std::vector<AudioDeviceInfo> devices) {
        return c.applyDevices(std::move(devices));
    }
    // Compares the given list with the lists the controller already holds, for example the lists
    // set through publishDevices.
    static bool deviceSetChanged(const RoutingController& c, const std::vector<AudioDeviceInfo>& devices) {
        return c.deviceSetChanged(devices);
    }
    static void refreshDeviceNames(RoutingController& c, const std::vector<AudioDeviceInfo>& devices) {
        c.refreshDeviceNames(devices);
    }
    static QCoro::Task<> teardownDevices(RoutingController& c) { return c.teardownDevices(); }
    static QCoro::Task<> syncLineInputs(RoutingController& c) { return c.syncLineInputs(); }

    // Running objects, entered the way the reconcile pass enters them.
    static void addDestination(RoutingController& c, std::shared_ptr<OutputDestination> destination) {
        // Keyed by the destination's own id, so a second destination with the same id replaces the
        // first; the pointer must be non-null because id() is called on it.
        c.destinations_[destination->id()] = std::move(destination);
    }
    static void addLineInput(RoutingController& c, std::shared_ptr<InputDeviceSource> input) {
        // Keyed by the device uid, the same key that lineInput and the line gain caches use.
        c.lineInputs_[input->device().uid] = std::move(input);
    }
    static void addInputSource(RoutingController& c, const UUID& id,
                               std::shared_ptr<InputDeviceSource> input) {
        // Replaces any source already stored under id.
        c.sources_[id] = RoutingController::RunningSource{std::move(input)};
    }
    static void addRoute(RoutingController& c, const UUID& connectionID,
                         std::shared_ptr<AudioProducer> producer,
                         std::shared_ptr<OutputDestination> destination, ChannelMapping mapping) {
        // The key holds raw addresses taken before producer and destination are moved into
        // connect, because both pointers are empty after the move.
        RoutingController::RouteKey key{producer.get(), destination.get(), mapping};
        // The route is connected at unity gain, 1.0.
        auto route = c.engine_.connect(std::move(producer), std::move(destination), mapping, 1.0f);
        c.routes_[connectionID] = RoutingController::LiveRoute{std::move(key), std::move(route)};
    }
    static void setStatus(RoutingController& c, const UUID& id, RoutingController::SourceStatus status) {
        // Goes through setSourceStatus rather than writing the status map directly, so the status
        // is set by the same call the controller itself uses.
        c.setSourceStatus(id, std::move(status));
    }
    static void cacheLineGains(RoutingController& c, const std::string& uid) {
        // Records that the line supports gain and that unity gains of 1.0 were already sent on two
        // channels.
        c.lineGainSupport_[uid] = true;
        c.lineGainsSent_[uid] = {1.0f, 1.0f};
    }
    static std::size_t routes(const RoutingController& c) { return c.routes_.size(); }
    static std::size_t destinations(const RoutingController& c) { return c.destinations_.size(); }
    static std::size_t lineInputs(const RoutingController& c) { return c.lineInputs_.size(); }
    static std::size_t sources(const RoutingController& c) { return c.sources_.size(); }
    static std::size_t lineGainCaches(const RoutingController& c) {
        // Sum of both map sizes, so one uid cached by cacheLineGains counts as 2.
        return c.lineGainSupport_.size() + c.lineGainsSent_.size();
    }
    static const RoutingEngine& engine(const RoutingController& c) { return c.engine_; }

    // What the reconcile pass built.
    static std::shared_ptr<OutputDestination> destination(const RoutingController& c,
                                                          const std::string& uid) {
        auto found = c.destinations_.find(uid);
        // The lookups below give null or nullopt for an absent key, so a test can check that
        // something was removed without a separate count.
        return found == c.destinations_.end() ? nullptr : found->second;
    }
    static std::shared_ptr<InputDeviceSource> lineInput(const RoutingController& c, const std::string& uid) {
        auto found = c.lineInputs_.find(uid);
        return found == c.lineInputs_.end() ? nullptr : found->second;
    }
    static std::shared_ptr<RoutingEngine::Route> route(const RoutingController& c, const UUID& connectionID) {
        auto found = c.routes_.find(connectionID);
        return found == c.routes_.end() ? nullptr : found->second.route;
    }
    static std::optional<bool> lineGainSupport(const RoutingController& c, const std::string& uid) {
        auto found = c.lineGainSupport_.find(uid);
        // The optional tells "never probed" (nullopt) apart from "probed and unsupported" (false).
        return found == c.lineGainSupport_.end() ? std::nullopt : std::optional(found->second);
    }
    static std::optional<std::vector<float>> lineGainsSent(const RoutingController& c,
                                                           const std::string& uid) {
        auto found = c.lineGainsSent_.find(uid);
        return found == c.lineGainsSent_.end() ? std::nullopt : std::optional(found->second);
    }

    // A source start as the reconcile pass makes it: the status becomes starting and the attempt is
    // counted; the start itself runs up to its first suspension when called.
    static std::uint64_t beginStart(RoutingController& c, const UUID& id) {
        c.setSourceStatus(id, RoutingController::SourceStatus::starting());
        // Pre-increments the shared counter and stores the new value for id, replacing any earlier
        // attempt; if lastStartAttempt_ is 4, id gets attempt 5 and 5 is returned to pass on to
        // startSource.
        return c.startAttempts_[id] = ++c.lastStartAttempt_;
    }
    static QCoro::Task<> startSource(RoutingController& c, SourceConfig source, std::uint64_t attempt) {
        // startSource is static and takes a weak pointer, so the controller must already be owned
        // by a shared_ptr for weak_from_this to give a usable pointer.
        return RoutingController::startSource(c.weak_from_this(), std::move(source), attempt);
    }
    static std::size_t startAttempts(const RoutingController& c) { return c.startAttempts_.size(); }
    static std::shared_ptr<AudioProducer> sourceProducer(const RoutingController& c, const UUID& id) {
        auto found = c.sources_.find(id);
        // Null both when id has no running source and when its entry's producer() gives none.
        return found == c.sources_.end() ? nullptr : found->second.producer();
    }

    // Sources and monitors, playing applications.
    static const std::set<std::string>& appsPlayingNow(const RoutingController& c) {
        // Returns a reference into the controller, usable only while the controller lives and
        // until the set next changes.
        return c.appsPlayingNow_;
    }
    static void pruneAutoAddedApps(RoutingController& c,
                                   const std::function<bool(const std::string&)>& isGone) {
        c.pruneAutoAddedApps(isGone);
    }
    // Meters, dropout log, reset of settings.
    static void startDropoutLog(RoutingController& c) { c.startDropoutLog(); }
    // Writes the flag directly, without the work that normally sets or clears it.
    static void setPendingDeviceRefresh(RoutingController& c, bool value) { c.pendingDeviceRefresh_ = value; }
    // Volumes and recovery.
    static void audioSystemUnresponsive(RoutingController& c) { c.audioSystemUnresponsive(); }
    static bool recoveryRunning(const RoutingController& c) { return c.recoveryRunning_; }
    // Listeners and hardware volume linking.
    static bool pendingDeviceCheck(const RoutingController& c) { return c.pendingDeviceCheck_; }
    // Counts registered device listeners, for checking that a listener was added or removed.
    static std::size_t deviceListeners(const RoutingController& c) { return c.deviceListeners_.size(); }
    static void announceDeviceListChange(RoutingController& c) { c.announceDeviceListChange(); }
    static void hardwareVolumeChanged(RoutingController& c, const AudioDeviceInfo& device) {
        c.hardwareVolumeChanged(device);
    }
    // Every task the controller started.
    static std::shared_ptr<TaskGroup> tasks(const RoutingController& c) { return c.tasks_; }
};
