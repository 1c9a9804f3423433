/*
 * Builds a process tap for one application's processes, or for every process but this program's,
 * places it in a private aggregate device whose sub-device is the default system output, and
 * installs an IO block that writes each captured buffer into the fan-out. start and stop queue
 * setUp and teardown on the serial control queue, which runs them in the order asked. The tap,
 * aggregate, IO proc and tap description are touched only there and in the destructor. For an
 * application target, a listener on the system's process list re-runs the process match on that
 * queue and pushes any changed list into the running tap. statistics combines the fan-out counters
 * with the format summary and process count, which are published under infoLock_.
 */
#include "TandrelApp/Engine/ProcessTapSource.h"

#include <algorithm>
#include <filesystem>
#include <set>

#include <QString>

#include "Platform/AudioServer/AggregateDevice.h"
#include "Platform/AudioServer/PropertyList/PLOwner.h"
#include "Platform/System/HostClock.h"
#include "Platform/System/ProcessPath.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Engine/AudioAppMonitor.h"
#include "TandrelApp/Engine/AudioDeviceCatalog.h"
#include "TandrelApp/Engine/AudioFormatSummary.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/CoreAudioProcess.h"
#include "TandrelApp/Engine/CoreAudioProperty.h"
#include "TandrelApp/Support/Log.h"
#include "TandrelApp/Support/QueueAwait.h"
#include "TandrelApp/Support/UUID.h"

namespace {

constexpr AudioObjectPropertyAddress kProcessListAddress{kAudioHardwarePropertyProcessObjectList,
                                                         kAudioObjectPropertyScopeGlobal,
                                                         kAudioObjectPropertyElementMain};

// The values are released once the dictionary is made, so each entry must pass a newly created ref
// whose ownership moves here. The keys are plain C strings and are not released.
PLRef dictionary(std::vector<std::pair<const char*, PLRef>> entries) {
    std::vector<const char*> keys;
    std::vector<PLRef> values;
    for (auto& [key, value] : entries) {
        keys.push_back(key);
        values.push_back(value);
    }
    PLRef made = PLDictionaryCreate(keys.data(), values.data(), keys.size());
    for (PLRef value : values) {
        PLRelease(value);
    }
    return made;
}

// Follows the same ownership rule as dictionary: the one element passed in is released after the
// array is made.
PLRef arrayOfOne(PLRef value) {
    PLRef made = PLArrayCreate(&value, 1);
    PLRelease(value);
    return made;
}

// Returns a new ref owned by the caller. Every use here hands it straight to dictionary, which
// releases it.
PLRef text(const std::string& value) {
    return PLStringCreate(value.c_str());
}

// The executable path of a process with invalid UTF-8 repaired; absent when it cannot be read.
std::optional<std::string> executablePath(int32_t pid) {
    ProcessPathFunction lookup = ProcessPath::function();
    std::optional<std::string> path = lookup != nullptr ? lookup(pid) : std::nullopt;
    if (!path) {
        return std::nullopt;
    }
    // Keeps only what comes before the first NUL and never more than 4095 bytes, so the lookup's
    // buffer padding does not reach the prefix test.
    path->resize(std::min<size_t>(path->find('\0'), 4095));
    return QString::fromUtf8(path->data(), qsizetype(path->size())).toStdString();
}

} // namespace

// The fan-out has two channels for the tap's stereo mix. The serial control queue is created with
// CoreAudioCall's queue as its target.
ProcessTapSource::ProcessTapSource(CaptureTarget target)
    : target_(std::move(target))
    , fanout_(std::make_unique<AudioFanout>(2))
    , log_(Log::app("ProcessTap"))
    , controlQueue_(DispatchQueue::serial("qorvix.tandrel.tap.control", DispatchQoS::standard,
                                          CoreAudioCall::queue())) {}

// Runs on the releasing thread rather than the control queue. The process-list listener holds only
// a weak reference, so a notice queued after this point finds no source and does nothing.
ProcessTapSource::~ProcessTapSource() {
    teardown();
}

CaptureStatistics ProcessTapSource::statistics() const {
    // The lock covers only formatSummary_ and tappedProcessCount_. tappedProcesses stays absent
    // for a whole-system target, because only application targets ever set the count.
    std::lock_guard lock(infoLock_);
    CaptureStatistics s;
    s.callbacks = TDFanoutWriteCount(fanout_->raw());
    s.framesReceived = TDFanoutFramesWritten(fanout_->raw());
    s.lastCallbackFrames = TDFanoutLastWriteFrames(fanout_->raw());
    s.sourceFormat = formatSummary_;
    s.tappedProcesses = tappedProcessCount_;
    return s;
}

void ProcessTapSource::setOnStop(StopHandler handler) {
    std::lock_guard lock(onStopMutex_);
    onStop_ = std::move(handler);
}

// Starts and stops go onto the control queue as they are asked, never through another thread first:
// the queue then runs them in the order asked, so the last one decides and a stop tears down every start
// asked before it.
QCoro::Task<void> ProcessTapSource::start() {
    // The captured self keeps the source alive until the queued setUp has run, even if the owner
    // releases it while the start is awaited.
    auto self = shared_from_this();
    // A named local: g++ 12 destroys temporaries of a co_await expression twice.
    auto starting = awaitOnQueue(controlQueue_, [self] { self->setUp(); });
    co_await std::move(starting);
}

QCoro::Task<void> ProcessTapSource::stop() {
    // Holds the source alive for the queued teardown, in the same way start does.
    auto self = shared_from_this();
    auto stopping = awaitOnQueue(controlQueue_, [self] { self->teardown(); });
    co_await std::move(stopping);
}

void ProcessTapSource::setUp() {
    // A second start replaces the running capture: left running, its tap and aggregate device would stay
    // in the server and its callback would write into the fan-out after this source is gone.
    teardown();
    log_->info("Tap setup begin: {}", target_.displayName());
    if (target_.app() != nullptr) {
        // Only the processes that match now are tapped. Ones that appear later reach the tap
        // through the process-list listener.
        tapDescription_ = CATapDescription::stereoMixdownOfProcesses(matchingProcessObjects());
    } else {
        std::vector<AudioObjectID> own;
        // If this program's pid has no audio object, the exclusion list stays empty and the global
        // tap excludes nothing.
        if (auto id = CoreAudioProcess::objectIDForPID(Workspace::ownPid())) {
            own.push_back(*id);
        }
        tapDescription_ = CATapDescription::stereoGlobalTapButExcludeProcesses(own);
    }
    tapDescription_->setName("Corvane: " + target_.displayName());
    tapDescription_->setPrivate(true);
    tapDescription_->setMuteBehavior(CATapMuteBehavior::unmuted);

    try {
        OSStatus status = AudioHardwareCreateProcessTap(&*tapDescription_, &tapID_);
        if (status != kAudioHardwareNoError) {
            // Reset so that the teardown in the catch below does not try to destroy a tap that was
            // never made.
            tapID_ = kAudioObjectUnknown;
            throw CoreAudioError::osStatus("AudioHardwareCreateProcessTap", status);
        }

        tapFormat_ =
            CoreAudioProperty::read<AudioStreamBasicDescription>(tapID_, kAudioTapPropertyFormat, {});
        // Published relaxed for sampleRate(), which readers on other threads call without a lock.
        sampleRate_.store(tapFormat_.mSampleRate, std::memory_order_relaxed);

        const auto output = CoreAudioProperty::read<AudioObjectID>(
            kAudioObjectSystemObject, kAudioHardwarePropertyDefaultSystemOutputDevice, kAudioObjectUnknown);
        const std::string outputUID = CoreAudioProperty::readString(output, kAudioDevicePropertyDeviceUID);

        // PLOwner releases the dictionary at the end of the scope. The fresh random UID makes each
        // start's aggregate device a new one. The tap list names the tap by its description's
        // uuid, with drift compensation against the output device.
        const PLOwner description = PLOwner::adopt(dictionary({
            {kAudioAggregateDeviceNameKey, text("Corvane Tap (" + target_.displayName() + ")")},
            {kAudioAggregateDeviceUIDKey, text("qorvix.tandrel.tap." + UUID::random().uuidString())},
            {kAudioAggregateDeviceMainSubDeviceKey, text(outputUID)},
            {kAudioAggregateDeviceIsPrivateKey, PLBooleanCreate(true)},
            {kAudioAggregateDeviceIsStackedKey, PLBooleanCreate(false)},
            {kAudioAggregateDeviceTapAutoStartKey, PLBooleanCreate(true)},
            {kAudioAggregateDeviceSubDeviceListKey,
             arrayOfOne(dictionary({{kAudioSubDeviceUIDKey, text(outputUID)}}))},
            {kAudioAggregateDeviceTapListKey,
             arrayOfOne(dictionary({{kAudioSubTapDriftCompensationKey, PLBooleanCreate(true)},
                                    {kAudioSubTapUIDKey, text(tapDescription_->uuid())}}))},
        }));
        status = AudioHardwareCreateAggregateDevice(description.get(), &aggregateID_);
        if (status != kAudioHardwareNoError) {
            // Reset for the same reason as tapID_: teardown must not destroy an aggregate that was
            // never created.
            aggregateID_ = kAudioObjectUnknown;
            throw CoreAudioError::osStatus("AudioHardwareCreateAggregateDevice", status);
        }

        // The block holds the fan-out and the format, never the source: teardown removes it first.
        AudioFanout* fanout = fanout_.get();
        const AudioStreamBasicDescription captured = tapFormat_;
        status = AudioDeviceCreateIOProcIDWithBlock(
            &ioProcID_, aggregateID_, nullptr,
            [fanout, captured](const AudioTimeStamp*, const AudioBufferList* input, const AudioTimeStamp*,
                               AudioBufferList*,
                               const AudioTimeStamp*) { fanout->write(input, captured, HostClockNow()); });
        // A null proc is treated as a failure even when the status reports success. In that case
        // the thrown error carries that success status.
        if (status != kAudioHardwareNoError || ioProcID_ == nullptr) {
            ioProcID_ = nullptr;
            throw CoreAudioError::osStatus("AudioDeviceCreateIOProcIDWithBlock", status);
        }
        // Applied before AudioDeviceStart. If it throws, the catch below tears down as it does for
        // any other step.
        if (bufferFrames_) {
            AudioDeviceCatalog::setBufferFrameSize(aggregateID_, *bufferFrames_);
        }
        status = AudioDeviceStart(aggregateID_, ioProcID_);
        // The aggregate and IO proc exist at this point, so the catch stops and destroys both
        // before destroying the tap.
        if (status != kAudioHardwareNoError) {
            throw CoreAudioError::osStatus("AudioDeviceStart", status);
        }
    } catch (...) {
        // Destroys whatever the steps above created and then rethrows, so a failed start leaves no
        // tap, aggregate or callback in the server.
        teardown();
        throw;
    }

    // Only an application target can gain or lose processes. A global tap needs no listener.
    if (target_.app() != nullptr) {
        startWatchingProcesses();
        // The list was read before the listener was there: a process that came or went in between
        // would otherwise wait for some unrelated change of the list.
        updateTappedProcesses();
    }
    // The summary is built outside the lock, so statistics readers wait only for the two
    // assignments.
    std::string summaryText = summary(tapFormat_);
    {
        std::lock_guard lock(infoLock_);
        formatSummary_ = summaryText;
        if (target_.app() != nullptr) {
            tappedProcessCount_ = static_cast<int>(tapDescription_->processes().size());
        }
    }
    log_->info("Tap started: {}, {}", target_.displayName(), summaryText);
}

void ProcessTapSource::teardown() {
    // Logs only when a tap exists, so the teardown that starts every setUp stays quiet for an idle
    // source.
    if (tapID_ != kAudioObjectUnknown) {
        log_->info("Tap teardown: {}", target_.displayName());
    }
    stopWatchingProcesses();
    // Each handle is cleared before its object is destroyed, so a second teardown, such as the one
    // at the start of every setUp, finds nothing and does nothing. Watching stops first so no
    // update works on a half-destroyed tap. IO stops before its proc is destroyed, and the
    // aggregate goes before the tap it lists.
    const AudioObjectID aggregate = std::exchange(aggregateID_, kAudioObjectUnknown);
    AudioDeviceIOProcID proc = std::exchange(ioProcID_, nullptr);
    const AudioObjectID tap = std::exchange(tapID_, kAudioObjectUnknown);
    tapDescription_.reset();
    if (aggregate != kAudioObjectUnknown) {
        if (proc != nullptr) {
            AudioDeviceStop(aggregate, proc);
            AudioDeviceDestroyIOProcID(aggregate, proc);
        }
        AudioHardwareDestroyAggregateDevice(aggregate);
    }
    if (tap != kAudioObjectUnknown) {
        AudioHardwareDestroyProcessTap(tap);
    }
}

// A process matches through any one of three tests: its bundle ID equals the app's or continues it
// after a dot, its responsible process is one of the app's running pids, or its executable lies
// inside the app bundle.
std::vector<AudioObjectID> ProcessTapSource::matchingProcessObjects() {
    const auto* app = target_.app();
    if (app == nullptr) {
        return {};
    }
    std::optional<std::string> bundlePrefix = appBundlePath();
    // The trailing slash prevents a prefix match on a sibling name. "/Applications/X.app" becomes
    // "/Applications/X.app/", which then matches "/Applications/X.app/Contents/MacOS/x" but not
    // "/Applications/X.app2/x".
    if (bundlePrefix && !bundlePrefix->ends_with('/')) {
        *bundlePrefix += '/';
    }
    std::set<int> appPids;
    for (const auto& running : Workspace::shared().runningApplications(app->bundleID)) {
        appPids.insert(running.pid);
    }
    ResponsibilityFunction responsible = AudioAppMonitor::responsibilityFunction();
    std::vector<AudioObjectID> matching;
    for (const auto& process : CoreAudioProcess::all()) {
        bool matches = process.bundleID == app->bundleID || process.bundleID.starts_with(app->bundleID + ".");
        if (!matches && responsible != nullptr) {
            const int r = responsible(process.pid);
            // Results below 1 count as no answer. A process responsible for itself is left to the
            // other two tests.
            matches = r >= 1 && r != process.pid && appPids.count(r) != 0;
        }
        if (!matches && bundlePrefix) {
            auto path = executablePath(process.pid);
            matches = path && path->starts_with(*bundlePrefix);
        }
        if (matches) {
            matching.push_back(process.objectID);
        }
    }
    return matching;
}

const std::optional<std::string>& ProcessTapSource::appBundlePath() {
    // The nested optional caches the lookup itself: the outer optional is set after the first
    // call, and the inner one stays absent when no path was found, so a failed lookup is not
    // repeated for each process.
    if (appBundlePath_) {
        return *appBundlePath_;
    }
    std::optional<std::string> path;
    if (const auto* app = target_.app()) {
        auto running = Workspace::shared().runningApplications(app->bundleID);
        // Prefers the bundle path of a running instance and falls back to where the application is
        // installed.
        if (!running.empty() && running.front().bundlePath) {
            path = running.front().bundlePath;
        } else {
            path = Workspace::shared().urlForApplication(app->bundleID);
        }
    }
    if (path) {
        std::error_code error;
        // Resolves symlinks so the prefix compares like the executable paths. If resolution fails,
        // the path found is kept unresolved.
        auto resolved = std::filesystem::weakly_canonical(*path, error);
        if (!error) {
            path = resolved.string();
        }
    }
    appBundlePath_ = std::move(path);
    return *appBundlePath_;
}

void ProcessTapSource::startWatchingProcesses() {
    // The weak reference keeps the registration from holding the source alive. Notices arrive on
    // the control queue, in line with setUp and teardown.
    std::weak_ptr<ProcessTapSource> weak = weak_from_this();
    AudioObjectPropertyListenerToken token = 0;
    OSStatus status = AudioObjectAddPropertyListener(
        kAudioObjectSystemObject, &kProcessListAddress, controlQueue_,
        [weak](uint32_t, const AudioObjectPropertyAddress*) {
            if (auto self = weak.lock()) {
                self->updateTappedProcesses();
            }
        },
        &token);
    // When registration fails, no token is stored and setUp goes on without watching. Later
    // changes to the process list then go unnoticed.
    if (status == kAudioHardwareNoError) {
        processListListener_ = token;
    }
}

void ProcessTapSource::stopWatchingProcesses() {
    if (auto token = std::exchange(processListListener_, std::nullopt)) {
        AudioObjectRemovePropertyListener(kAudioObjectSystemObject, &kProcessListAddress, *token);
    }
}

void ProcessTapSource::updateTappedProcesses() {
    // Covers a notice queued just before a teardown, which finds no tap to update.
    if (!tapDescription_ || tapID_ == kAudioObjectUnknown) {
        return;
    }
    std::vector<AudioObjectID> processes = matchingProcessObjects();
    const auto& current = tapDescription_->processes();
    // Compared as sets, so order and duplicates do not count: [5, 7] against [7, 5, 5] is treated
    // as no change and makes no server call.
    if (std::set(processes.begin(), processes.end()) == std::set(current.begin(), current.end())) {
        return;
    }
    std::vector<AudioObjectID> previous = current;
    tapDescription_->setProcesses(processes);
    AudioObjectPropertyAddress address{kAudioTapPropertyDescription, kAudioObjectPropertyScopeGlobal,
                                       kAudioObjectPropertyElementMain};
    // The property's data is a pointer to the description, so the size passed is that of a
    // pointer.
    const CATapDescription* reference = &*tapDescription_;
    OSStatus status = AudioObjectSetPropertyData(tapID_, &address, 0, nullptr, sizeof reference, &reference);
    if (status != kAudioHardwareNoError) {
        log_->error("Failed to update tap processes: {}", status);
        // The tap still has the old processes; so must the description, or the next notice would find
        // nothing to change and the new processes would never be captured.
        tapDescription_->setProcesses(std::move(previous));
        return;
    }
    {
        std::lock_guard lock(infoLock_);
        // The count changes only after the server has accepted the new list.
        tappedProcessCount_ = static_cast<int>(processes.size());
    }
    log_->info("Tap processes updated: {}", processes.size());
}
