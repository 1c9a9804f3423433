/*
 * Runs a simulated audio server, one at a time, shared through `shared()`. `start` loads a
 * hardware profile, builds the system object and the profile's simulated devices with their
 * streams, loads plug-ins, publishes the server and then launches the profile's applications.
 * Client property and IO calls look objects up under `modelMutex_`; property calls hold them
 * through an `ObjectCall` so `shutDown` can wait for them before it releases the plug-ins. Changes
 * collected under `modelMutex_` are announced afterwards to listeners kept under `listenerMutex_`,
 * on each listener's queue. Test hooks change devices and processes, and install refusals, hidden
 * properties, canned answers and holds that block sets or starts until released.
 */
#include "Platform/AudioServer/AudioServer.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <fstream>

#include <spdlog/spdlog.h>

#include "Platform/AudioServer/PlugInDevice.h"
#include "Platform/AudioServer/PlugInHost.h"
#include "Platform/AudioServer/ProcessObject.h"
#include "Platform/AudioServer/SimulatedDevice.h"
#include "Platform/AudioServer/SystemObject.h"

namespace {

// Guards `sharedServer`, the server `shared()` returns; `start` replaces it and `stop` clears it
// only while it is still the server it shut down.
std::mutex sharedMutex;
std::shared_ptr<AudioServer> sharedServer;

// Each of selector, scope and element agrees when the two are equal or either one is that field's
// wildcard. For example, a listener with the wildcard selector on the output scope matches any
// output-scope change with the same element, but an input-scope change only if that change carries
// the scope wildcard.
bool matches(const AudioObjectPropertyAddress& wanted, const AudioObjectPropertyAddress& changed) {
    auto same = [](uint32_t a, uint32_t b, uint32_t wildcard) {
        return a == b || a == wildcard || b == wildcard;
    };
    return same(wanted.mSelector, changed.mSelector, kAudioObjectPropertySelectorWildcard) &&
           same(wanted.mScope, changed.mScope, kAudioObjectPropertyScopeWildcard) &&
           same(wanted.mElement, changed.mElement, kAudioObjectPropertyElementWildcard);
}

// The server variable is used as it is, with nothing appended. Otherwise the directory is
// XDG_STATE_HOME, else HOME/.local/state, else the temp directory, always followed by
// "tandrel-audio-server"; an empty variable counts as unset. With only HOME set to /h, the result
// is /h/.local/state/tandrel-audio-server.
std::filesystem::path defaultHome() {
    if (const char* home = std::getenv("TANDREL_AUDIO_SERVER_HOME"); home != nullptr && *home != '\0') {
        return home;
    }
    std::filesystem::path state;
    if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && *xdg != '\0') {
        state = xdg;
    } else if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') {
        state = std::filesystem::path(home) / ".local" / "state";
    } else {
        state = std::filesystem::temp_directory_path();
    }
    return state / "tandrel-audio-server";
}

// JSON given in the options wins over the file. A profile.json that cannot be opened, including
// one in a home that could not be created, falls back to the built-in profile. One that opens but
// does not parse raises HardwareProfileError naming its path, and parsed JSON goes to fromJSON
// together with that path.
HardwareProfile loadProfile(const std::optional<nlohmann::json>& given, const std::filesystem::path& home) {
    if (given) {
        return HardwareProfile::fromJSON(*given);
    }
    auto path = home / "profile.json";
    std::ifstream file(path);
    if (!file) {
        return HardwareProfile::fromJSON(HardwareProfile::builtInJSON());
    }
    nlohmann::json json;
    try {
        json = nlohmann::json::parse(file);
    } catch (const nlohmann::json::exception& e) {
        throw HardwareProfileError(path.string() + " is not valid JSON: " + e.what());
    }
    return HardwareProfile::fromJSON(json, path.string());
}

// The IO of a device, simulated or a plug-in's; null for any other object.
std::shared_ptr<DeviceIO> ioOf(const std::shared_ptr<AudioObject>& object) {
    // dynamic_pointer_cast of a null pointer is null, so ioOf(nullptr) also gives null; deviceIO
    // relies on this for unknown ids.
    if (auto device = std::dynamic_pointer_cast<SimulatedDevice>(object)) {
        return device->io();
    }
    if (auto device = std::dynamic_pointer_cast<PlugInDevice>(object)) {
        return device->io();
    }
    return nullptr;
}

} // namespace

// One registration. Its token comes from `nextToken_`, and `active` is checked by deliveries
// already queued, so removing the listener or shutting down keeps queued callbacks from running,
// though not one already running.
struct AudioServer::Listener {
    AudioObjectPropertyListenerToken token;
    AudioObjectID objectID;
    AudioObjectPropertyAddress address;
    std::shared_ptr<DispatchQueue> queue;
    AudioObjectPropertyListener callback;
    // Atomic because it is cleared under `listenerMutex_` but read on the listener's queue without
    // any lock.
    std::atomic<bool> active{true};
};

// A client's property call, from the moment it is handed its object until it returns. Once the stop has
// begun no object is handed out, and the stop waits for the calls that hold one before it lets go of the
// plug-ins: what such a call sets in a driver is then among what the driver stores as it is released.
class AudioServer::ObjectCall {
public:
    // The lookup and the count happen under the same lock that `shutDown` takes to clear
    // `running_`. A call is therefore either counted before the stop waits, or it sees `running_`
    // false and gets no object.
    ObjectCall(AudioServer& server, AudioObjectID id)
        : server_(server) {
        std::lock_guard lock(server_.modelMutex_);
        auto found = server_.objects_.find(id);
        if (server_.running_ && found != server_.objects_.end()) {
            object_ = found->second;
            ++server_.callsUnderWay_;
        }
    }
    // Only calls that were handed an object were counted, so only they decrement; the last one
    // wakes `shutDown`'s wait.
    ~ObjectCall() {
        if (!object_) {
            return;
        }
        std::lock_guard lock(server_.modelMutex_);
        if (--server_.callsUnderWay_ == 0) {
            server_.callsEnded_.notify_all();
        }
    }
    ObjectCall(const ObjectCall&) = delete;
    ObjectCall& operator=(const ObjectCall&) = delete;

    // False for an unknown id or a server that is stopping; callers turn that into
    // kAudioHardwareBadObjectError.
    explicit operator bool() const { return object_ != nullptr; }
    // The raw pointer stays valid for the life of this ObjectCall, since `object_` holds a
    // shared_ptr to the object.
    AudioObject* operator->() const { return object_.get(); }

private:
    AudioServer& server_;
    std::shared_ptr<AudioObject> object_;
};

// ---- Lifecycle ----

std::shared_ptr<AudioServer> AudioServer::start(Options options) {
    // value_or evaluates its argument first, so defaultHome() reads the environment even when a
    // home is given.
    auto home = options.home.value_or(defaultHome());
    std::error_code error;
    // A failure only warns. Reading then finds no profile.json and falls back to the built-in
    // profile, unless JSON was given.
    std::filesystem::create_directories(home, error);
    if (error) {
        spdlog::warn("Audio server: cannot create the state directory {}: {}", home.string(),
                     error.message());
    }
    auto profile = loadProfile(options.profile, home);
    // Copied before the profile is moved into the constructor; the launch happens only after the
    // server is shared.
    auto applications = profile.applications;
    // Without explicit places, plug-ins are looked for in the home's PlugIns directory.
    auto plugInPlaces = options.plugIns.value_or(std::vector<std::filesystem::path>{home / "PlugIns"});
    std::shared_ptr<AudioServer> server(new AudioServer(std::move(profile), std::move(home)));
    // The previous server ends while it is still the shared one, as in `stop`, and before this one loads
    // its plug-ins: what a driver stores as the old server lets go of it is in the file the new one reads.
    if (auto previous = shared()) {
        previous->shutDown();
    }
    // Before the server is shared, so clients never see it without its plug-ins' devices.
    server->plugInHosts_ = PlugInHost::loadAll(*server, plugInPlaces);
    {
        std::lock_guard lock(sharedMutex);
        sharedServer = server;
    }
    // After the previous server has left the workspace, so a profile's fixed pids are free again.
    server->launchApplications(applications);
    return server;
}

// The `::` qualification reaches the anonymous-namespace helper rather than this member, which
// would otherwise call itself.
std::filesystem::path AudioServer::defaultHome() {
    return ::defaultHome();
}

std::shared_ptr<AudioServer> AudioServer::shared() {
    std::lock_guard lock(sharedMutex);
    return sharedServer;
}

void AudioServer::stop() {
    // Shut down while still shared: a client stopping its IO meanwhile reaches this server and waits for
    // its device's end, rather than hearing there is no server while the device still calls its block.
    auto current = shared();
    if (!current) {
        return;
    }
    current->shutDown();
    std::lock_guard lock(sharedMutex);
    // A `start` that ran between shutDown and this line has already installed its own server,
    // which must stay shared.
    if (sharedServer == current) {
        sharedServer = nullptr;
    }
}

// No lock is taken because the server is not shared yet. A duplicate uid in the profile throws out
// of the constructor. Each default is the device whose uid the profile names, or Unknown if none
// matches. An empty uid picks the first device in profile order with streams in that direction.
// With device A (input only) then B (output) and no uids, the input is A and both outputs are B.
AudioServer::AudioServer(HardwareProfile profile, std::filesystem::path home)
    : home_(std::move(home)) {
    objects_[kAudioObjectSystemObject] = std::make_shared<SystemObject>(*this);
    for (auto& record : profile.devices) {
        addDeviceLocked(std::move(record));
    }
    auto pick = [this](const std::string& uid, bool input) {
        if (!uid.empty()) {
            return deviceForUIDLocked(uid);
        }
        for (AudioObjectID id : deviceOrder_) {
            // static_pointer_cast holds here because only profile devices are in deviceOrder_ yet;
            // plug-ins are loaded after construction.
            if (std::static_pointer_cast<SimulatedDevice>(objects_.at(id))->hasStreamsLocked(input)) {
                return id;
            }
        }
        return AudioObjectID{kAudioObjectUnknown};
    };
    defaultInput_ = pick(profile.defaultInputUID, true);
    defaultOutput_ = pick(profile.defaultOutputUID, false);
    // An empty system-output uid follows whatever default output was chosen, including Unknown.
    defaultSystemOutput_ =
        profile.defaultSystemOutputUID.empty() ? defaultOutput_ : pick(profile.defaultSystemOutputUID, false);
}

// A server dropped without `stop` still ends its devices, plug-ins and applications here.
AudioServer::~AudioServer() {
    shutDown();
}

// Listeners are deactivated first so queued deliveries are dropped. Under the model lock, clients
// are cut off, held starts are woken, device ends are recorded and in-flight calls are awaited.
// Plug-ins, applications and device IO are ended after the lock is released, in that order.
void AudioServer::shutDown() {
    {
        std::lock_guard lock(listenerMutex_);
        for (auto& l : listeners_) {
            l->active = false;
        }
        listeners_.clear();
    }
    std::map<AudioObjectID, std::shared_ptr<AudioObject>> dropped;
    std::vector<int32_t> applications;
    {
        std::unique_lock lock(modelMutex_);
        running_ = false;
        // Held starts wait until their hold is lifted or `running_` is false; once woken, they
        // find no object in deviceIO.
        startHoldReleased_.notify_all();
        for (const auto& [id, o] : objects_) {
            if (auto io = ioOf(o)) {
                // Each device's end is recorded so that a client whose stop or destroy no longer
                // finds the device still waits for its IO to end.
                departLocked(id, io);
            }
        }
        // A call handed its object before may be setting something in a plug-in, which stores its state
        // as it is released below. The wait frees the lock, which those calls take as they end.
        callsEnded_.wait(lock, [this] { return callsUnderWay_ == 0; });
        // Swapping the registry out moves its objects' release and IO shutdown past the lock.
        dropped.swap(objects_);
        deviceOrder_.clear();
        processOrder_.clear();
        tapOrder_.clear();
        aggregateTaps_.clear();
        applications.swap(applications_);
    }
    for (const auto& host : plugInHosts_) {
        host->shutDown();
    }
    for (int32_t pid : applications) {
        // Runs after the previous server's plug-ins end, which is what lets a new server reuse a
        // profile's fixed pids.
        Workspace::shared().terminate(pid);
    }
    for (const auto& [id, o] : dropped) {
        if (auto io = ioOf(o)) {
            // IO shutdown waits for a running cycle, so it happens outside the model lock.
            io->shutDown();
        }
    }
}

// ---- Client interface ----

std::shared_ptr<AudioObject> AudioServer::object(AudioObjectID id) const {
    // Once `running_` is false, this returns null even for ids still in the registry.
    std::lock_guard lock(modelMutex_);
    auto found = objects_.find(id);
    return running_ && found != objects_.end() ? found->second : nullptr;
}

// A hidden property refuses every operation as an unknown property and wins over any refusal.
// Otherwise a refusal applies only when its operations mask includes `op`; one registered for
// `set` alone leaves gets untouched.
std::optional<AudioServer::Refusal>
AudioServer::refusal(AudioObjectID id, AudioObjectPropertySelector selector, Operation op) const {
    std::lock_guard lock(modelMutex_);
    if (hidden_.contains({id, selector})) {
        return Refusal{kAudioHardwareUnknownPropertyError, all};
    }
    auto found = refusals_.find({id, selector});
    if (found == refusals_.end() || (found->second.operations & op) == 0) {
        return std::nullopt;
    }
    return found->second;
}

bool AudioServer::hasProperty(AudioObjectID id, const AudioObjectPropertyAddress& address) {
    const ObjectCall o(*this, id);
    // Hidden properties are reported absent even when the object has them.
    return o && !hasPropertyHidden(id, address.mSelector) && o->hasProperty(address);
}

PLOwner AudioServer::answer(AudioObjectID id, AudioObjectPropertySelector selector) const {
    std::lock_guard lock(modelMutex_);
    auto found = answers_.find({id, selector});
    return found != answers_.end() ? found->second : PLOwner();
}

bool AudioServer::hasPropertyHidden(AudioObjectID id, AudioObjectPropertySelector selector) const {
    std::lock_guard lock(modelMutex_);
    return hidden_.contains({id, selector});
}

OSStatus AudioServer::isPropertySettable(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                         bool* outSettable) {
    const ObjectCall o(*this, id);
    // The hidden check runs only for existing objects, so an unknown id still reports a bad
    // object.
    if (o && hasPropertyHidden(id, address.mSelector)) {
        return kAudioHardwareUnknownPropertyError;
    }
    return o ? o->isPropertySettable(address, outSettable) : kAudioHardwareBadObjectError;
}

OSStatus AudioServer::getPropertyDataSize(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                          uint32_t qualifierSize, const void* qualifier,
                                          uint32_t* outDataSize) {
    const ObjectCall o(*this, id);
    if (!o) {
        return kAudioHardwareBadObjectError;
    }
    // A refusal whose status is NoError accepts the call but gives a size of 0. Refusals are
    // checked before answers, so a refusal wins.
    if (auto r = refusal(id, address.mSelector, getSize)) {
        if (r->status != kAudioHardwareNoError || outDataSize == nullptr) {
            return r->status;
        }
        *outDataSize = 0;
        return kAudioHardwareNoError;
    }
    // An answered property reports the size of one reference, whatever the object itself would
    // report.
    if (answer(id, address.mSelector) && outDataSize != nullptr) {
        *outDataSize = sizeof(PLRef);
        return kAudioHardwareNoError;
    }
    return o->getPropertyDataSize(address, qualifierSize, qualifier, outDataSize);
}

OSStatus AudioServer::getPropertyData(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                      uint32_t qualifierSize, const void* qualifier, uint32_t* ioDataSize,
                                      void* outData) {
    const ObjectCall o(*this, id);
    if (!o) {
        return kAudioHardwareBadObjectError;
    }
    // A NoError refusal returns success without data. If the object's own size is exactly one
    // reference and the caller's buffer fits one, a null reference is written; otherwise the size
    // returned is 0.
    if (auto r = refusal(id, address.mSelector, get)) {
        if (r->status != kAudioHardwareNoError) {
            return r->status;
        }
        // An answer without a value: what a server gives for a reference it could not make.
        uint32_t size = 0;
        // Asks the object directly, bypassing this server's refusals and answers.
        if (o->getPropertyDataSize(address, qualifierSize, qualifier, &size) == kAudioHardwareNoError &&
            size == sizeof(PLRef) && ioDataSize != nullptr && *ioDataSize >= sizeof(PLRef) &&
            outData != nullptr) {
            PLRef none = nullptr;
            std::memcpy(outData, &none, sizeof none);
            *ioDataSize = sizeof(PLRef);
        } else if (ioDataSize != nullptr) {
            *ioDataSize = 0;
        }
        return kAudioHardwareNoError;
    }
    if (const PLOwner answered = answer(id, address.mSelector)) {
        // An answer needs room for one reference; a short or missing buffer gets a size error, not
        // a truncated value.
        if (ioDataSize == nullptr || *ioDataSize < sizeof(PLRef) || outData == nullptr) {
            return kAudioHardwareBadPropertySizeError;
        }
        // Handed out through PLRetain, while the stored PLOwner keeps its own hold on the value.
        const PLRef copy = PLRetain(answered.get());
        std::memcpy(outData, &copy, sizeof copy);
        *ioDataSize = sizeof(PLRef);
        return kAudioHardwareNoError;
    }
    return o->getPropertyData(address, qualifierSize, qualifier, ioDataSize, outData);
}

OSStatus AudioServer::setPropertyData(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                      uint32_t qualifierSize, const void* qualifier, uint32_t dataSize,
                                      const void* data) {
    const ObjectCall o(*this, id);
    if (!o) {
        return kAudioHardwareBadObjectError;
    }
    // Any refusal, including one with NoError, returns its status without reaching the object, so
    // the set is swallowed.
    if (auto r = refusal(id, address.mSelector, set)) {
        return r->status;
    }
    {
        std::unique_lock lock(modelMutex_);
        // A held set counts itself in `setsHeld_`, so heldPropertySets can tell it is waiting,
        // until `hold` releases this object.
        if (setHolds_.contains(id)) {
            ++setsHeld_;
            setHoldReleased_.wait(lock, [&] { return !setHolds_.contains(id); });
            --setsHeld_;
        }
    }
    return o->setPropertyData(address, qualifierSize, qualifier, dataSize, data);
}

OSStatus AudioServer::addPropertyListener(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                          std::shared_ptr<DispatchQueue> queue,
                                          AudioObjectPropertyListener callback,
                                          AudioObjectPropertyListenerToken* outToken) {
    // Arguments are checked before the object, and the object must exist only at registration;
    // removing it later does not remove the listener.
    if (!queue || !callback || outToken == nullptr) {
        return kAudio_ParamError;
    }
    if (!object(id)) {
        return kAudioHardwareBadObjectError;
    }
    auto listener = std::make_shared<Listener>();
    listener->objectID = id;
    listener->address = address;
    listener->queue = std::move(queue);
    listener->callback = std::move(callback);
    std::lock_guard lock(listenerMutex_);
    // Tokens come from one counter under `listenerMutex_`, so each registration on this server
    // gets its own.
    listener->token = nextToken_++;
    listeners_.push_back(listener);
    *outToken = listener->token;
    return kAudioHardwareNoError;
}

OSStatus AudioServer::removePropertyListener(AudioObjectID id, const AudioObjectPropertyAddress& address,
                                             AudioObjectPropertyListenerToken token) {
    std::lock_guard lock(listenerMutex_);
    // The address must match field for field, wildcards included literally; `matches` is not used
    // here.
    auto found = std::find_if(listeners_.begin(), listeners_.end(), [&](const auto& l) {
        return l->token == token && l->objectID == id && l->address.mSelector == address.mSelector &&
               l->address.mScope == address.mScope && l->address.mElement == address.mElement;
    });
    if (found == listeners_.end()) {
        return kAudioHardwareIllegalOperationError;
    }
    (*found)->active = false;
    listeners_.erase(found);
    return kAudioHardwareNoError;
}

std::size_t AudioServer::listenerCount() const {
    std::lock_guard lock(listenerMutex_);
    return listeners_.size();
}

// Matching happens under `listenerMutex_` and delivery outside it. Each listener gets one
// asynchronous callback carrying its matching addresses in change order. A listener on the system
// object whose address is all wildcards, given Devices and OwnedObjects changes, gets one callback
// with a count of 2.
void AudioServer::announce(const PropertyChanges& changes) {
    if (changes.empty()) {
        return;
    }
    std::vector<std::pair<std::shared_ptr<Listener>, std::vector<AudioObjectPropertyAddress>>> deliveries;
    {
        std::lock_guard lock(listenerMutex_);
        for (const auto& l : listeners_) {
            std::vector<AudioObjectPropertyAddress> addresses;
            for (const auto& c : changes) {
                if (c.objectID == l->objectID && matches(l->address, c.address)) {
                    addresses.push_back(c.address);
                }
            }
            if (!addresses.empty()) {
                deliveries.emplace_back(l, std::move(addresses));
            }
        }
    }
    for (auto& [listener, addresses] : deliveries) {
        // The listener and addresses are captured by value, so they outlive this call until the
        // queue runs the block.
        listener->queue->async([listener, addresses] {
            if (listener->active.load()) {
                listener->callback(static_cast<uint32_t>(addresses.size()), addresses.data());
            }
        });
    }
}

// ---- Device IO ----

std::shared_ptr<DeviceIO> AudioServer::deviceIO(AudioObjectID id, OSStatus* status) const {
    // The status is bad object when there is no object or the server is stopping, and bad device
    // when the object is not a device. `status` must not be null.
    auto o = object(id);
    auto io = ioOf(o);
    *status = !o ? kAudioHardwareBadObjectError : !io ? kAudioHardwareBadDeviceError : kAudioHardwareNoError;
    return io;
}

// An end is forgotten only once it has been seen under the model lock, so a client that no longer finds
// it is still ordered after it (by that lock), as one that waits on it is.
void AudioServer::departLocked(AudioObjectID id, const std::shared_ptr<DeviceIO>& io) {
    // Entries whose end flag reads true are pruned first, so the map keeps only ends still
    // pending; a new end for the same id replaces the old one.
    std::erase_if(departed_, [](const auto& entry) { return entry.second->load(); });
    departed_[id] = io->endFlag();
}

// A removed device's IO ends after it has left the registry. A client that stops its proc because the
// device is gone frees what the block uses once the stop returns, so the stop returns after that end,
// and is ordered after it even when the device itself is gone by then.
void AudioServer::waitForDeparted(AudioObjectID id) const {
    // The flag is copied under the lock, but the wait happens outside it, so the ending IO is
    // never blocked on the model lock.
    DeviceIO::EndFlag ended;
    {
        std::lock_guard lock(modelMutex_);
        if (auto found = departed_.find(id); found != departed_.end()) {
            ended = found->second;
        }
    }
    if (ended) {
        DeviceIO::waitUntilEnded(*ended);
    }
}

OSStatus AudioServer::createIOProc(AudioObjectID device, std::shared_ptr<DispatchQueue> queue,
                                   AudioDeviceIOBlock block, AudioDeviceIOProcID* outID) {
    if (outID == nullptr || !block) {
        return kAudio_ParamError;
    }
    *outID = nullptr;
    OSStatus status;
    auto io = deviceIO(device, &status);
    return io ? io->createProc(std::move(queue), std::move(block), outID) : status;
}

OSStatus AudioServer::destroyIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    OSStatus status;
    auto io = deviceIO(device, &status);
    if (!io) {
        // A missing device may be one just removed; returning only after its IO ends keeps the
        // client from freeing what a last cycle still uses.
        waitForDeparted(device);
        return status;
    }
    return io->destroyProc(procID);
}

OSStatus AudioServer::startIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    {
        // The hold and the start refusal are checked before the device lookup, so a refused start
        // returns its status even for an unknown id.
        std::unique_lock lock(modelMutex_);
        if (startHolds_.contains(device)) {
            ++startsHeld_;
            startHoldReleased_.wait(lock, [&] { return !startHolds_.contains(device) || !running_; });
            --startsHeld_;
        }
        if (auto refusal = startRefusals_.find(device); refusal != startRefusals_.end()) {
            return refusal->second;
        }
    }
    OSStatus status;
    auto io = deviceIO(device, &status);
    return io ? io->startProc(procID) : status;
}

OSStatus AudioServer::stopIOProc(AudioObjectID device, AudioDeviceIOProcID procID) {
    OSStatus status;
    auto io = deviceIO(device, &status);
    if (!io) {
        // As in destroyIOProc, the error for a gone device is returned only after that device's IO
        // has ended.
        waitForDeparted(device);
        return status;
    }
    return io->stopProc(procID);
}

// ---- Lookups for the objects (model lock held) ----

AudioObjectID AudioServer::processForPIDLocked(int32_t pid) const {
    // Linear, first match. addProcess rejects a pid already present, so at most one matches.
    for (AudioObjectID id : processOrder_) {
        if (std::static_pointer_cast<ProcessObject>(objects_.at(id))->specLocked().pid == pid) {
            return id;
        }
    }
    return kAudioObjectUnknown;
}

// Simulated devices are searched first, then plug-in devices in deviceOrder_; Unknown if neither
// has the uid.
AudioObjectID AudioServer::deviceForUIDLocked(const std::string& uid) const {
    if (auto device = deviceLocked(uid)) {
        return device->objectID();
    }
    for (AudioObjectID id : deviceOrder_) {
        auto device = std::dynamic_pointer_cast<PlugInDevice>(objects_.at(id));
        if (device && device->uid() == uid) {
            return id;
        }
    }
    return kAudioObjectUnknown;
}

AudioObjectID AudioServer::plugInForBundleIDLocked(const std::string& bundleID) const {
    auto found = plugInsByBundleID_.find(bundleID);
    return found != plugInsByBundleID_.end() ? found->second : AudioObjectID{kAudioObjectUnknown};
}

std::vector<AudioObjectID> AudioServer::plugInListLocked() const {
    std::vector<AudioObjectID> ids;
    for (const auto& [bundle, id] : plugInsByBundleID_) {
        ids.push_back(id);
    }
    return ids;
}

// Any selector other than the input and output defaults reads the system output.
AudioObjectID AudioServer::defaultDeviceLocked(AudioObjectPropertySelector which) const {
    switch (which) {
    case kAudioHardwarePropertyDefaultInputDevice:
        return defaultInput_;
    case kAudioHardwarePropertyDefaultOutputDevice:
        return defaultOutput_;
    default:
        return defaultSystemOutput_;
    }
}

// Only a simulated device with streams in the needed direction is accepted; plug-in devices get a
// bad device error. Any selector other than input and output writes the system output, which is
// checked for output streams. A change is queued for the caller to announce only when the slot
// actually changes.
OSStatus AudioServer::setDefaultDeviceLocked(AudioObjectPropertySelector which, AudioObjectID device,
                                             PropertyChanges& changes) {
    bool input = which == kAudioHardwarePropertyDefaultInputDevice;
    auto found = objects_.find(device);
    auto simulated =
        found != objects_.end() ? std::dynamic_pointer_cast<SimulatedDevice>(found->second) : nullptr;
    if (!simulated || !simulated->hasStreamsLocked(input)) {
        return kAudioHardwareBadDeviceError;
    }
    AudioObjectID& slot =
        input ? defaultInput_
              : (which == kAudioHardwarePropertyDefaultOutputDevice ? defaultOutput_ : defaultSystemOutput_);
    if (slot != device) {
        slot = device;
        changes.push_back({kAudioObjectSystemObject, globalScopeAddress(which)});
    }
    return kAudioHardwareNoError;
}

// Searches simulated devices only, so test hooks keyed by uid never reach plug-in devices.
std::shared_ptr<SimulatedDevice> AudioServer::deviceLocked(const std::string& uid) const {
    for (AudioObjectID id : deviceOrder_) {
        auto device = std::dynamic_pointer_cast<SimulatedDevice>(objects_.at(id));
        if (device && device->specLocked().uid == uid) {
            return device;
        }
    }
    return nullptr;
}

std::shared_ptr<ProcessObject> AudioServer::processLocked(int32_t pid) const {
    AudioObjectID id = processForPIDLocked(pid);
    return id != kAudioObjectUnknown ? std::static_pointer_cast<ProcessObject>(objects_.at(id)) : nullptr;
}

// ---- Test hooks ----

AudioObjectID AudioServer::addDeviceLocked(DeviceSpec record) {
    record.validate();
    if (deviceLocked(record.uid)) {
        throw HardwareProfileError("the uid \"" + record.uid + "\" is taken");
    }
    auto inputs = record.inputStreams;
    auto outputs = record.outputStreams;
    auto device = std::make_shared<SimulatedDevice>(*this, nextObjectIDLocked(), std::move(record));
    auto newID = [this] {
        return nextObjectIDLocked();
    };
    device->setStreamsLocked(true, inputs, newID);
    device->setStreamsLocked(false, outputs, newID);
    objects_[device->objectID()] = device;
    for (const auto& s : device->streamsLocked()) {
        objects_[s->objectID()] = s;
    }
    deviceOrder_.push_back(device->objectID());
    return device->objectID();
}

// Devices and OwnedObjects are always announced, plus each default this device fills. Adding an
// output device to a server with none fills both the default output and the system output,
// announcing four changes.
AudioObjectID AudioServer::addDevice(DeviceSpec record) {
    AudioObjectID id;
    PropertyChanges changes{{kAudioObjectSystemObject, globalScopeAddress(kAudioHardwarePropertyDevices)},
                            {kAudioObjectSystemObject, globalScopeAddress(kAudioObjectPropertyOwnedObjects)}};
    {
        std::lock_guard lock(modelMutex_);
        id = addDeviceLocked(std::move(record));
        // A device plugged in while there is none of its kind becomes the default, as it would on the
        // real system.
        const auto device = std::static_pointer_cast<SimulatedDevice>(objects_.at(id));
        const auto fill = [&](AudioObjectID& slot, bool input, AudioObjectPropertySelector selector) {
            if (slot == kAudioObjectUnknown && device->hasStreamsLocked(input)) {
                slot = id;
                changes.push_back({kAudioObjectSystemObject, globalScopeAddress(selector)});
            }
        };
        fill(defaultInput_, true, kAudioHardwarePropertyDefaultInputDevice);
        fill(defaultOutput_, false, kAudioHardwarePropertyDefaultOutputDevice);
        fill(defaultSystemOutput_, false, kAudioHardwarePropertyDefaultSystemOutputDevice);
    }
    announce(changes);
    return id;
}

// Each slot that held the removed device moves to the first remaining simulated device with
// streams that way, or Unknown if there is none; the change is announced either way. This must run
// after the device leaves deviceOrder_ and the registry, or it could pick the removed device, or
// `at` would throw on its erased id.
void AudioServer::replaceDefaultsAfterRemovalLocked(AudioObjectID removed, PropertyChanges& changes) {
    auto replace = [&](AudioObjectID& slot, bool input, AudioObjectPropertySelector selector) {
        if (slot != removed) {
            return;
        }
        slot = kAudioObjectUnknown;
        for (AudioObjectID id : deviceOrder_) {
            auto d = std::dynamic_pointer_cast<SimulatedDevice>(objects_.at(id));
            if (d && d->hasStreamsLocked(input)) {
                slot = id;
                break;
            }
        }
        changes.push_back({kAudioObjectSystemObject, globalScopeAddress(selector)});
    };
    replace(defaultInput_, true, kAudioHardwarePropertyDefaultInputDevice);
    replace(defaultOutput_, false, kAudioHardwarePropertyDefaultOutputDevice);
    replace(defaultSystemOutput_, false, kAudioHardwarePropertyDefaultSystemOutputDevice);
}

bool AudioServer::removeDevice(const std::string& uid) {
    PropertyChanges changes;
    std::shared_ptr<SimulatedDevice> device;
    {
        std::lock_guard lock(modelMutex_);
        device = deviceLocked(uid);
        if (!device) {
            return false;
        }
        for (const auto& s : device->streamsLocked()) {
            objects_.erase(s->objectID());
        }
        objects_.erase(device->objectID());
        // The end is recorded before IO shutdown, so a client whose stop finds no device waits for
        // this end.
        departLocked(device->objectID(), device->io());
        std::erase(deviceOrder_, device->objectID());
        changes.push_back({device->objectID(), globalScopeAddress(kAudioDevicePropertyDeviceIsAlive)});
        changes.push_back({kAudioObjectSystemObject, globalScopeAddress(kAudioHardwarePropertyDevices)});
        changes.push_back({kAudioObjectSystemObject, globalScopeAddress(kAudioObjectPropertyOwnedObjects)});
        replaceDefaultsAfterRemovalLocked(device->objectID(), changes);
    }
    device->io()->shutDown(); // outside the model lock: it waits for a running cycle
    announce(changes);
    return true;
}

bool AudioServer::renameDevice(const std::string& uid, const std::string& name) {
    AudioObjectID id;
    {
        std::lock_guard lock(modelMutex_);
        auto device = deviceLocked(uid);
        if (!device) {
            return false;
        }
        device->renameLocked(name);
        id = device->objectID();
    }
    announce({{id, globalScopeAddress(kAudioObjectPropertyName)}});
    return true;
}

bool AudioServer::setNominalSampleRate(const std::string& uid, double rate) {
    if (!HardwareLimits::runnableRate(rate)) {
        return false;
    }
    PropertyChanges changes;
    {
        std::lock_guard lock(modelMutex_);
        auto device = deviceLocked(uid);
        if (!device) {
            return false;
        }
        // The device decides which changes follow from the new rate; they are announced once the
        // lock is released.
        device->setNominalSampleRateLocked(rate, changes);
    }
    announce(changes);
    return true;
}

bool AudioServer::setStreamLayout(const std::string& uid, AudioObjectPropertyScope scope,
                                  std::vector<uint32_t> channels) {
    if (scope != kAudioObjectPropertyScopeInput && scope != kAudioObjectPropertyScopeOutput) {
        return false;
    }
    PropertyChanges changes;
    {
        std::lock_guard lock(modelMutex_);
        auto device = deviceLocked(uid);
        if (!device) {
            return false;
        }
        bool input = scope == kAudioObjectPropertyScopeInput;
        // Held to what a profile could give the device: channels in every stream, and not too many.
        DeviceSpec check = device->specLocked();
        (input ? check.inputStreams : check.outputStreams) = channels;
        try {
            check.validate();
        } catch (const HardwareProfileError&) {
            return false;
        }
        // Streams returned by setStreamsLocked are unregistered, then every current stream is
        // registered; re-inserting one that was kept only rewrites its entry.
        for (const auto& s :
             device->setStreamsLocked(input, channels, [this] { return nextObjectIDLocked(); })) {
            objects_.erase(s->objectID());
        }
        for (const auto& s : device->streamsLocked()) {
            objects_[s->objectID()] = s;
        }
        AudioObjectID id = device->objectID();
        // Changes are announced on the changed scope and on the global scope, since the global
        // stream list and owned objects change too.
        changes.push_back(
            {id, {kAudioDevicePropertyStreamConfiguration, scope, kAudioObjectPropertyElementMain}});
        changes.push_back({id, {kAudioDevicePropertyStreams, scope, kAudioObjectPropertyElementMain}});
        changes.push_back({id, globalScopeAddress(kAudioDevicePropertyStreams)});
        changes.push_back({id, globalScopeAddress(kAudioObjectPropertyOwnedObjects)});
    }
    announce(changes);
    return true;
}

AudioObjectID AudioServer::deviceID(const std::string& uid) const {
    std::lock_guard lock(modelMutex_);
    return deviceForUIDLocked(uid);
}

AudioObjectID AudioServer::addProcess(ProcessSpec record) {
    AudioObjectID id;
    {
        std::lock_guard lock(modelMutex_);
        // A pid already present returns Unknown without announcing.
        if (processLocked(record.pid)) {
            return kAudioObjectUnknown;
        }
        id = nextObjectIDLocked();
        objects_[id] = std::make_shared<ProcessObject>(*this, id, std::move(record));
        processOrder_.push_back(id);
        // Adding or removing a process can change which processes the taps capture.
        refreshTapMixesLocked();
    }
    announce({{kAudioObjectSystemObject, globalScopeAddress(kAudioHardwarePropertyProcessObjectList)}});
    return id;
}

bool AudioServer::removeProcess(int32_t pid) {
    {
        std::lock_guard lock(modelMutex_);
        auto process = processLocked(pid);
        if (!process) {
            return false;
        }
        objects_.erase(process->objectID());
        std::erase(processOrder_, process->objectID());
        refreshTapMixesLocked();
    }
    announce({{kAudioObjectSystemObject, globalScopeAddress(kAudioHardwarePropertyProcessObjectList)}});
    return true;
}

bool AudioServer::setProcessRunningOutput(int32_t pid, bool running) {
    AudioObjectID id;
    {
        std::lock_guard lock(modelMutex_);
        auto process = processLocked(pid);
        if (!process) {
            return false;
        }
        // False means the running state was already as asked; the call still succeeds, but nothing
        // is refreshed or announced.
        if (!process->setRunningOutputLocked(running)) {
            return true;
        }
        id = process->objectID();
        refreshTapMixesLocked();
    }
    announce({{id, globalScopeAddress(kAudioProcessPropertyIsRunningOutput)}});
    return true;
}

bool AudioServer::recordOutput(const std::string& uid, uint32_t frames) {
    std::lock_guard lock(modelMutex_);
    auto device = deviceLocked(uid);
    if (!device) {
        return false;
    }
    // Runs under the model lock; recordedOutput instead reads the IO after releasing it.
    device->io()->recordOutput(frames);
    return true;
}

std::optional<RecordedOutput> AudioServer::recordedOutput(const std::string& uid, uint32_t frames) const {
    std::shared_ptr<DeviceIO> io;
    {
        std::lock_guard lock(modelMutex_);
        auto device = deviceLocked(uid);
        if (!device) {
            return std::nullopt;
        }
        io = device->io();
    }
    return io->recordedOutput(frames);
}

std::optional<uint64_t> AudioServer::skippedCycles(const std::string& uid) const {
    std::lock_guard lock(modelMutex_);
    auto device = deviceLocked(uid);
    if (!device) {
        return std::nullopt;
    }
    return device->io()->skippedCycles();
}

bool AudioServer::setInputSignal(const std::string& uid, InputSignal signal) {
    std::lock_guard lock(modelMutex_);
    auto device = deviceLocked(uid);
    if (!device) {
        return false;
    }
    DeviceSpec check = device->specLocked();
    check.inputSignal = signal;
    try {
        // Checked on a copy of the spec, so a signal the profile rules reject leaves the device as
        // it was.
        check.validate();
    } catch (const HardwareProfileError&) {
        return false;
    }
    device->setInputSignalLocked(std::move(signal));
    return true;
}

bool AudioServer::setClockDrift(const std::string& uid, double ppm) {
    std::lock_guard lock(modelMutex_);
    auto device = deviceLocked(uid);
    // The negated comparison also rejects NaN, for which `<=` is false.
    if (!device || !(std::abs(ppm) <= HardwareLimits::maximumClockDriftPpm)) {
        return false;
    }
    device->setClockDriftLocked(ppm);
    return true;
}

void AudioServer::refuseProperty(AudioObjectID object, AudioObjectPropertySelector selector, OSStatus status,
                                 uint32_t operations) {
    std::lock_guard lock(modelMutex_);
    // Replaces any earlier refusal for the same object and selector; `operations` is the mask
    // tested against each operation.
    refusals_[{object, selector}] = Refusal{status, operations};
}

void AudioServer::refuseDeviceStart(AudioObjectID device, OSStatus status) {
    std::lock_guard lock(modelMutex_);
    // NoError lifts the refusal instead of storing one.
    if (status == kAudioHardwareNoError) {
        startRefusals_.erase(device);
    } else {
        startRefusals_[device] = status;
    }
}

void AudioServer::hideProperty(AudioObjectID object, AudioObjectPropertySelector selector) {
    std::lock_guard lock(modelMutex_);
    // Stays until clearRefusals, and takes precedence over refusals and answers.
    hidden_.insert({object, selector});
}

void AudioServer::answerProperty(AudioObjectID object, AudioObjectPropertySelector selector, PLRef value) {
    std::lock_guard lock(modelMutex_);
    // The server keeps its own retained hold on the value, which gets and clearRefusals answer
    // from or drop.
    answers_[{object, selector}] = PLOwner::retain(value);
}

// Waiters are notified after the lock is released, on holding as well as releasing; each one
// rechecks its own predicate.
void AudioServer::hold(std::set<AudioObjectID>& holds, std::condition_variable& released,
                       AudioObjectID object, bool held) {
    {
        std::lock_guard lock(modelMutex_);
        if (held) {
            holds.insert(object);
        } else {
            holds.erase(object);
        }
    }
    released.notify_all();
}

void AudioServer::holdDeviceStarts(AudioObjectID device, bool held) {
    hold(startHolds_, startHoldReleased_, device, held);
}

// The number of starts currently blocked on a hold, not the number of devices held.
std::size_t AudioServer::heldDeviceStarts() const {
    std::lock_guard lock(modelMutex_);
    return startsHeld_;
}

void AudioServer::holdPropertySets(AudioObjectID object, bool held) {
    hold(setHolds_, setHoldReleased_, object, held);
}

std::size_t AudioServer::heldPropertySets() const {
    std::lock_guard lock(modelMutex_);
    return setsHeld_;
}

// Start refusals and holds are left in place; only property refusals, hidden properties and
// answers are cleared.
void AudioServer::clearRefusals() {
    std::lock_guard lock(modelMutex_);
    refusals_.clear();
    hidden_.clear();
    answers_.clear();
}
