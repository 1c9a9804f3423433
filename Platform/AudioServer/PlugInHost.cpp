/*
 * Loads driver bundles from disk, opens each driver's shared library and asks its factory for the
 * driver interface, then gives the driver a table of host callbacks. Each host mirrors the
 * driver's objects into the server's object map: driver ids are mapped to server ids on first
 * sight, and driver answers that hold id lists are rewritten. Callbacks from the driver only queue
 * work or touch storage. The plug-in's serial queue then syncs the device list, turns driver
 * notices into de-duplicated announcements, and runs requested configuration changes with the
 * device's IO paused. Each call into the driver is made without the model lock held.
 */
#include "Platform/AudioServer/PlugInHost.h"

#include <dlfcn.h>

#include <algorithm>
#include <fstream>
#include <set>

#include <nlohmann/json.hpp>
#include <spdlog/spdlog.h>

#include "Platform/AudioServer/AudioServer.h"
#include "Platform/AudioServer/PlugInDevice.h"

namespace {

// The driver's own id for its plug-in object. initialize maps it to the server's plug-in object,
// and translateAnswer gives it the system object as owner.
constexpr AudioObjectID kDriverPlugInObject = 1;

// Control selectors: describeDevice reads scope and element to find the device's main volume and
// mute, and deliverNotices watches the value selectors to echo a control's change onto its device.
constexpr AudioObjectPropertySelector kControlScope = TD_FOURCC('c', 's', 'c', 'p');
constexpr AudioObjectPropertySelector kControlElement = TD_FOURCC('c', 'e', 'l', 'm');
constexpr AudioObjectPropertySelector kControlScalarValue = TD_FOURCC('l', 'c', 's', 'v');
constexpr AudioObjectPropertySelector kControlDecibelValue = TD_FOURCC('l', 'c', 'd', 'v');
constexpr AudioObjectPropertySelector kControlBooleanValue = TD_FOURCC('b', 'c', 'v', 'l');
// Compared against each owned object's kAudioObjectPropertyClass answer to tell volume and mute
// controls from other objects.
constexpr AudioClassID kVolumeControlClass = TD_FOURCC('v', 'l', 'm', 'e');
constexpr AudioClassID kMuteControlClass = TD_FOURCC('m', 'u', 't', 'e');

// Every address built here uses the main element; the scope is global unless the caller names one.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

// Selectors whose answers are arrays of driver ids, which translateAnswer rewrites into server
// ids. Any selector missing from this list passes through untranslated, so clients would receive
// driver ids for it.
bool isIDList(AudioObjectPropertySelector s) {
    switch (s) {
    case kAudioHardwarePropertyDevices:
    case kAudioObjectPropertyOwnedObjects:
    case kAudioDevicePropertyStreams:
    case TD_FOURCC('c', 't', 'r', 'l'): // controls
    case TD_FOURCC('a', 'k', 'i', 'n'): // related devices
    case TD_FOURCC('b', 'o', 'x', '#'): // boxes
    case kAudioObjectPropertyOwner:
    case kAudioHardwarePropertyTranslateUIDToDevice:
    case TD_FOURCC('u', 'i', 'd', 'b'): // UID to box
        return true;
    default:
        return false;
    }
}

// Returns an empty string when the read fails or the value is not a string, so describeDevice
// rejects a device without a readable UID. The value obtained is released on both branches.
std::string readString(const PlugInHost& host, AudioObjectID local, AudioObjectPropertyAddress a) {
    PLRef value = nullptr;
    if (!host.readValue(local, a, &value)) {
        return {};
    }
    std::string text = PLGetType(value) == PLTypeString ? PLStringGetUTF8(value) : "";
    PLRelease(value);
    return text;
}

// A bundle is a directory ending in ".driver"; a plain file with that extension does not count.
bool isBundle(const std::filesystem::path& path) {
    return path.extension() == ".driver" && std::filesystem::is_directory(path);
}

} // namespace

// The host table handed to the driver. The driver may call it for as long as the process lives (it is
// never unloaded, and a later server re-initialises it with a new table), so it is never freed; once
// its server has stopped, notices and requests go nowhere while storage keeps working.
struct PlugInHost::HostTable {
    AudioServerPlugInHostInterface table; // first, so the driver's host reference points at the whole
    // Guards only owner, which shutDown and a failed initialize reset while driver threads may be
    // reading it.
    std::mutex mutex;
    // Weak, so the table never keeps a host alive. Once it is reset, notices are dropped and
    // configuration requests get kAudioHardwareNotRunningError.
    std::weak_ptr<PlugInHost> owner;
    // Storage callbacks use this directly without checking owner, so storage keeps working after
    // the host is gone.
    std::shared_ptr<PlugInStorage> storage;

    // A new table, kept for the life of the process with every other one handed out: a driver may call
    // the table of a server that has stopped, so none is freed, and each stays reachable here.
    static HostTable* handOut() {
        // Both statics are allocated with new and never deleted, so static destruction at exit
        // cannot pull them away from a driver thread still calling in.
        static auto* mutex = new std::mutex;
        static auto* tables = new std::vector<std::unique_ptr<HostTable>>;
        std::lock_guard lock(*mutex);
        return tables->emplace_back(std::make_unique<HostTable>()).get();
    }

    // Turns the host pointer the driver passes back into the HostTable it is embedded in. This
    // works only while table stays the struct's first member.
    static HostTable& of(AudioServerPlugInHostRef host) {
        return *reinterpret_cast<HostTable*>(const_cast<AudioServerPlugInHostInterface*>(host));
    }
    // The returned shared_ptr keeps the host alive for the length of the callback, even if
    // shutDown runs meanwhile; it is null after shutDown or a failed Initialize.
    std::shared_ptr<PlugInHost> currentOwner() {
        std::lock_guard lock(mutex);
        return owner.lock();
    }

    // A count of zero with null addresses is accepted. With no owner, the notice is dropped but
    // the call still reports success.
    static OSStatus propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID object, uint32_t count,
                                      const AudioObjectPropertyAddress* addresses) {
        if (count != 0 && addresses == nullptr) {
            return kAudio_ParamError;
        }
        // Nothing may leave a C callback as an exception.
        try {
            if (auto owner = of(host).currentOwner()) {
                owner->propertiesChanged(object, count, addresses);
            }
        } catch (const std::exception& e) {
            spdlog::error("Audio server: property-change notice of object {} failed: {}", object, e.what());
            return kAudioHardwareUnspecifiedError;
        }
        return kAudioHardwareNoError;
    }
    // The status is success whatever copy returns, so the driver must check *outData itself.
    static OSStatus copyFromStorage(AudioServerPlugInHostRef host, const char* key, PLRef* outData) {
        if (key == nullptr || outData == nullptr) {
            return kAudio_ParamError;
        }
        *outData = of(host).storage->copy(key);
        return kAudioHardwareNoError;
    }
    // The bool result of the storage write is mapped to a status.
    static OSStatus writeToStorage(AudioServerPlugInHostRef host, const char* key, PLRef data) {
        if (key == nullptr || data == nullptr) {
            return kAudio_ParamError;
        }
        return of(host).storage->write(key, data) ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
    }
    static OSStatus deleteFromStorage(AudioServerPlugInHostRef host, const char* key) {
        if (key == nullptr) {
            return kAudio_ParamError;
        }
        return of(host).storage->remove(key) ? kAudioHardwareNoError : kAudioHardwareUnspecifiedError;
    }
    // Reports kAudioHardwareNotRunningError once the host has stopped. Otherwise success only
    // means the change was queued, not that it was carried out.
    static OSStatus requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID device,
                                               uint64_t action, void* info) {
        auto owner = of(host).currentOwner();
        if (!owner) {
            return kAudioHardwareNotRunningError;
        }
        try {
            owner->requestConfigurationChange(device, action, info);
        } catch (const std::exception& e) {
            spdlog::error("Audio server: configuration change of device {} failed: {}", device, e.what());
            return kAudioHardwareUnspecifiedError;
        }
        return kAudioHardwareNoError;
    }
};

// What describeDevice reads from the driver outside the model lock, for syncDevices to publish
// under it. volume and mute stay unknown when no control sits on the output scope's main element.
struct PlugInHost::DeviceDescription {
    std::string uid;
    std::vector<AudioObjectID> owned;
    std::map<AudioObjectID, AudioClassID> classes;
    AudioObjectID volume = kAudioObjectUnknown;
    AudioObjectID mute = kAudioObjectUnknown;
    PlugInDeviceLayout layout;
};

// ---- Loading ----

std::vector<std::shared_ptr<PlugInHost>>
PlugInHost::loadAll(AudioServer& server, const std::vector<std::filesystem::path>& places) {
    // Places are taken in the given order, so for a repeated bundle id the first bundle found
    // wins.
    std::vector<std::filesystem::path> bundles;
    for (const auto& place : places) {
        // With the error_code overloads, an unreadable or missing place makes is_directory false
        // and leaves the iterator empty instead of throwing.
        std::error_code error;
        if (isBundle(place)) {
            bundles.push_back(place);
            continue;
        }
        if (!std::filesystem::is_directory(place, error)) {
            continue;
        }
        std::vector<std::filesystem::path> found;
        for (const auto& entry : std::filesystem::directory_iterator(place, error)) {
            if (isBundle(entry.path())) {
                found.push_back(entry.path());
            }
        }
        // Directory iteration order is unspecified; sorting makes the load order, and so which
        // duplicate wins, repeatable.
        std::sort(found.begin(), found.end());
        bundles.insert(bundles.end(), found.begin(), found.end());
    }
    std::vector<std::shared_ptr<PlugInHost>> hosts;
    std::set<std::string> bundleIDs;
    for (const auto& bundle : bundles) {
        auto host = load(server, bundle);
        if (!host) {
            continue;
        }
        // A host left out gives its reference back, so the kept one's release is the driver's last.
        if (!bundleIDs.insert(host->bundleID()).second) {
            spdlog::warn("Audio server: {} repeats the bundle id {}; left out", bundle.string(),
                         host->bundleID());
            host->shutDown();
            continue;
        }
        // A host whose Initialize fails still goes through shutDown, which gives back the driver
        // reference that load took.
        if (!host->initialize()) {
            host->shutDown();
            continue;
        }
        spdlog::info("Audio server: loaded plug-in {} from {}", host->bundleID(), bundle.string());
        hosts.push_back(std::move(host));
    }
    return hosts;
}

// Reads Contents/Info.json, finds the factory symbol, opens Contents/Linux/<executable> and
// obtains the driver interface. Each failure is logged and yields null.
std::shared_ptr<PlugInHost> PlugInHost::load(AudioServer& server, const std::filesystem::path& bundle) {
    // Returns nullptr, which converts to the empty shared_ptr the caller returns.
    const auto fail = [&](const std::string& why) {
        spdlog::error("Audio server: cannot load the plug-in {}: {}", bundle.string(), why);
        return nullptr;
    };
    nlohmann::json info;
    try {
        std::ifstream file(bundle / "Contents" / "Info.json");
        if (!file) {
            return fail("no Contents/Info.json");
        }
        // Invalid JSON throws and is reported through fail below.
        info = nlohmann::json::parse(file);
    } catch (const std::exception& e) {
        return fail(std::string("Info.json: ") + e.what());
    }
    const auto text = [&](const char* key) {
        auto found = info.find(key);
        return found != info.end() && found->is_string() ? found->get<std::string>() : std::string();
    };
    const std::string bundleID = text("CFBundleIdentifier");
    const std::string executable = text("CFBundleExecutable");
    // Requiring a plain file name keeps the library path inside Contents/Linux.
    if (bundleID.empty() || executable.empty() || executable.find('/') != std::string::npos) {
        return fail("Info.json lacks CFBundleIdentifier or a plain CFBundleExecutable");
    }
    // The factory registered for the plug-in type.
    std::string factoryName;
    try {
        // CFPlugInTypes maps the plug-in type's UUID string to a list of factory UUIDs, and only
        // the first one is looked up in CFPlugInFactories to get the exported symbol name. A
        // missing key or a non-string value throws, leaving factoryName empty.
        for (const auto& factoryID : info.at("CFPlugInTypes").at(kAudioServerPlugInTypeUUIDString)) {
            auto name = info.at("CFPlugInFactories").at(factoryID.get<std::string>());
            factoryName = name.get<std::string>();
            break;
        }
    } catch (const std::exception&) {
    }
    if (factoryName.empty()) {
        return fail("Info.json names no factory for the plug-in type");
    }

    const auto library = bundle / "Contents" / "Linux" / executable;
    // Never closed: the driver keeps threads and timers running for the life of the process.
    void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = dlerror();
        return fail(why != nullptr ? why : "dlopen failed");
    }
    auto factory = reinterpret_cast<AudioServerPlugInFactoryFunction>(dlsym(handle, factoryName.c_str()));
    if (factory == nullptr) {
        return fail("no exported " + factoryName);
    }
    AudioServerPlugInUUID type = kAudioServerPlugInTypeUUID_INIT;
    // The factory gets a null allocator and returns a pointer to an interface pointer. The
    // pointer, the interface and QueryInterface are each checked before use.
    auto* unknown = static_cast<AudioServerPlugInDriverRef>(factory(nullptr, &type));
    if (unknown == nullptr || *unknown == nullptr || (*unknown)->QueryInterface == nullptr) {
        return fail(factoryName + " returned no driver");
    }
    void* interface = nullptr;
    AudioServerPlugInUUID driverInterface = kAudioServerPlugInDriverInterfaceUUID_INIT;
    // The reference obtained here is the one shutDown gives back through Release, guarded by
    // released_.
    if ((*unknown)->QueryInterface(unknown, driverInterface, &interface) != TD_S_OK || interface == nullptr) {
        return fail("the driver does not offer the driver interface");
    }
    auto driver = static_cast<AudioServerPlugInDriverRef>(interface);

    // For bundle id "a.b", storage lives in <home>/PlugInStorage/a.b.json.
    auto storage = std::make_shared<PlugInStorage>(server.home() / "PlugInStorage" / (bundleID + ".json"));
    // Plain new because the constructor is private, which make_shared cannot reach.
    return std::shared_ptr<PlugInHost>(
        new PlugInHost(server.weak_from_this(), bundleID, driver, std::move(storage)));
}

// Each host gets its own serial queue named after its bundle id, so one driver's work never waits
// behind another's.
PlugInHost::PlugInHost(std::weak_ptr<AudioServer> server, std::string bundleID,
                       AudioServerPlugInDriverRef driver, std::shared_ptr<PlugInStorage> storage)
    : server_(std::move(server))
    , bundleID_(std::move(bundleID))
    , driver_(driver)
    , storage_(std::move(storage))
    , queue_(DispatchQueue::serial("qorvix.tandrel.audioserver.plugin." + bundleID_)) {}

PlugInHost::~PlugInHost() = default;

// Returns false when the server is gone or the driver's Initialize fails. The host table is filled
// and the owner set before Initialize, so driver calls made during it already reach this host.
bool PlugInHost::initialize() {
    auto server = server_.lock();
    if (!server) {
        return false;
    }
    hostTable_ = HostTable::handOut();
    // Aggregate initialisation is positional: this order must match the field order of
    // AudioServerPlugInHostInterface.
    hostTable_->table = {&HostTable::propertiesChanged, &HostTable::copyFromStorage,
                         &HostTable::writeToStorage, &HostTable::deleteFromStorage,
                         &HostTable::requestConfigurationChange};
    hostTable_->owner = weak_from_this();
    hostTable_->storage = storage_;
    if (OSStatus status = table().Initialize(driver_, &hostTable_->table); status != kAudioHardwareNoError) {
        spdlog::error("Audio server: the plug-in {} failed to initialise ({})", bundleID_, status);
        // After a failed Initialize, later calls from the driver through this table do nothing.
        // The table itself stays allocated.
        std::lock_guard lock(hostTable_->mutex);
        hostTable_->owner.reset();
        return false;
    }
    {
        // The plug-in object is owned by the system object and mapped from driver id 1, so
        // globalIDLocked(1) returns objectID_. plugInsByBundleID_ lets the server find it by
        // bundle id.
        std::lock_guard lock(server->modelMutex_);
        objectID_ = server->nextObjectIDLocked();
        globalIDs_[kDriverPlugInObject] = objectID_;
        server->objects_[objectID_] =
            std::make_shared<PlugInObject>(*server, objectID_, shared_from_this(), kDriverPlugInObject,
                                           kAudioPlugInClassID, kAudioObjectSystemObject);
        server->plugInsByBundleID_[bundleID_] = objectID_;
    }
    // Initialise announces nothing, so the devices are read now; on the queue, like every later sync.
    PropertyChanges ignored;
    // The changes gathered by this first sync are dropped rather than announced.
    queue_->sync([&] { syncDevices(ignored); });
    return true;
}

// stopped_ is set first so queued work and new callbacks bail out. The owner is then reset so the
// table stops forwarding. Devices are taken out under the model lock, but their IO is shut down
// outside it.
void PlugInHost::shutDown() {
    stopped_.store(true);
    if (hostTable_ != nullptr) {
        std::lock_guard lock(hostTable_->mutex);
        hostTable_->owner.reset();
    }
    std::map<AudioObjectID, std::shared_ptr<PlugInDevice>> devices;
    if (auto server = server_.lock()) {
        std::lock_guard lock(server->modelMutex_);
        devices.swap(devices_);
    } else {
        devices.swap(devices_); // the server is being destroyed: nothing else reaches the list now
    }
    for (const auto& [local, device] : devices) {
        device->io()->shutDown();
    }
    // A driver lets go of nothing at its last release, but stores what it was still about to: the
    // program ends with its server, so anything left waiting would be lost.
    if (!released_.exchange(true)) {
        table().Release(driver_);
    }
}

// ---- Ids ----

AudioObjectID PlugInHost::globalIDLocked(AudioObjectID local) {
    // Driver id 0 maps to 0 without creating an object.
    if (local == kAudioObjectUnknown) {
        return kAudioObjectUnknown;
    }
    if (auto found = globalIDs_.find(local); found != globalIDs_.end()) {
        return found->second;
    }
    auto server = server_.lock();
    // After a stop, an unseen driver id maps to unknown rather than getting a new object.
    if (!server || stopped_.load()) {
        return kAudioObjectUnknown;
    }
    const AudioObjectID id = server->nextObjectIDLocked();
    globalIDs_[local] = id;
    // For example, driver id 7 seen first in an answer gets the next server id, say 42, and
    // globalIDs_[7] = 42. The object has the generic class and the plug-in as owner, since no
    // class is read here.
    server->objects_[id] = std::make_shared<PlugInObject>(*server, id, shared_from_this(), local,
                                                          kAudioObjectClassID, objectID_);
    return id;
}

void PlugInHost::translateAnswer(AudioObjectID local, AudioObjectPropertySelector selector, void* data,
                                 uint32_t size) {
    // size is in bytes and any trailing partial id is left alone: 10 bytes rewrites two ids.
    if (!isIDList(selector) || data == nullptr) {
        return;
    }
    auto server = server_.lock();
    if (!server) {
        return;
    }
    std::lock_guard lock(server->modelMutex_);
    auto* ids = static_cast<AudioObjectID*>(data);
    for (uint32_t i = 0; i < size / sizeof(AudioObjectID); ++i) {
        // The plug-in object belongs to the system object in the server's tree.
        ids[i] = local == kDriverPlugInObject && selector == kAudioObjectPropertyOwner
                     ? AudioObjectID{kAudioObjectSystemObject}
                     : globalIDLocked(ids[i]);
    }
}

// First asks the size, then the data. If the driver writes fewer bytes than it announced, out is
// trimmed: 12 bytes announced and 8 written leaves two ids. A size of 0 gives an empty list and
// success without a second call.
bool PlugInHost::readIDs(AudioObjectID local, AudioObjectPropertyAddress a,
                         std::vector<AudioObjectID>& out) const {
    out.clear();
    uint32_t size = 0;
    if (table().GetPropertyDataSize(driver_, local, 0, &a, 0, nullptr, &size) != kAudioHardwareNoError) {
        return false;
    }
    out.resize(size / sizeof(AudioObjectID));
    if (!out.empty() && table().GetPropertyData(driver_, local, 0, &a, 0, nullptr, size, &size, out.data()) !=
                            kAudioHardwareNoError) {
        out.clear();
        return false;
    }
    out.resize(std::min<size_t>(out.size(), size / sizeof(AudioObjectID)));
    return true;
}

// ---- The device list ----

bool PlugInHost::describeDevice(AudioObjectID local, DeviceDescription& out) const {
    // A device is rejected without a UID or a readable layout. Because it is not recorded, the
    // next sync tries it again.
    out.uid = readString(*this, local, address(kAudioDevicePropertyDeviceUID));
    if (out.uid.empty() || !PlugInDevice::readLayout(*this, local, out.layout)) {
        return false;
    }
    // A failed owned-objects read leaves the list empty; the device is still accepted.
    readIDs(local, address(kAudioObjectPropertyOwnedObjects), out.owned);
    for (AudioObjectID object : out.owned) {
        // An object whose class cannot be read keeps the generic class and is never taken for a
        // control.
        AudioClassID cls = kAudioObjectClassID;
        readValue(object, address(kAudioObjectPropertyClass), &cls);
        out.classes[object] = cls;
        if (cls != kVolumeControlClass && cls != kMuteControlClass) {
            continue;
        }
        // The device's own volume and mute are the controls of the output scope's main element.
        AudioObjectPropertyScope scope = 0;
        AudioObjectPropertyElement element = 1;
        // Both reads must succeed and match. If several controls match, the last one in the owned
        // list wins.
        if (readValue(object, address(kControlScope), &scope) &&
            readValue(object, address(kControlElement), &element) &&
            scope == kAudioObjectPropertyScopeOutput && element == kAudioObjectPropertyElementMain) {
            (cls == kVolumeControlClass ? out.volume : out.mute) = object;
        }
    }
    return true;
}

// Reads the driver's device list and makes the server's match it: new devices (with their streams and
// controls) get objects and join the system's list, departed ones leave it and stop their IO.
void PlugInHost::syncDevices(PropertyChanges& changes) {
    // Reads the driver's list and describes new devices outside the model lock, then applies
    // removals and additions under it, then shuts down removed IO after releasing it. Calls into
    // the driver never happen with the lock held.
    auto server = server_.lock();
    if (!server || stopped_.load()) {
        return;
    }
    std::vector<AudioObjectID> locals;
    readIDs(kDriverPlugInObject, address(kAudioHardwarePropertyDevices), locals);
    std::set<AudioObjectID> known;
    {
        std::lock_guard lock(server->modelMutex_);
        for (const auto& [local, device] : devices_) {
            known.insert(local);
        }
    }
    std::vector<std::pair<AudioObjectID, DeviceDescription>> added;
    for (AudioObjectID local : locals) {
        DeviceDescription description;
        if (known.count(local) == 0 && describeDevice(local, description)) {
            added.emplace_back(local, std::move(description));
        }
    }

    std::vector<std::shared_ptr<PlugInDevice>> removed;
    {
        std::lock_guard lock(server->modelMutex_);
        // If the server stopped running while the driver was being read, nothing is applied and no
        // changes are added.
        if (!server->running_) {
            return;
        }
        for (auto it = devices_.begin(); it != devices_.end();) {
            if (std::find(locals.begin(), locals.end(), it->first) != locals.end()) {
                ++it;
                continue;
            }
            const AudioObjectID id = it->second->objectID();
            // Drops each mapping whose server object is the device, is directly owned by it, or is
            // already missing from the server's objects.
            for (auto g = globalIDs_.begin(); g != globalIDs_.end();) {
                auto object = server->objects_.find(g->second);
                const bool ownedByDevice =
                    g->second == id || object == server->objects_.end() || object->second->owner() == id;
                if (ownedByDevice) {
                    server->objects_.erase(g->second);
                    g = globalIDs_.erase(g);
                } else {
                    ++g;
                }
            }
            std::erase_if(controls_, [id](const auto& c) { return c.second.first == id; });
            std::erase(server->deviceOrder_, id);
            changes.push_back({id, address(kAudioDevicePropertyDeviceIsAlive)});
            // The removed device's IsAlive change and any default-device replacement are queued
            // before its IO departs.
            server->replaceDefaultsAfterRemovalLocked(id, changes);
            server->departLocked(id, it->second->io());
            removed.push_back(it->second);
            it = devices_.erase(it);
        }
        for (auto& [local, d] : added) {
            const AudioObjectID id = server->nextObjectIDLocked();
            globalIDs_[local] = id;
            auto device = std::make_shared<PlugInDevice>(*server, id, shared_from_this(), local, d.uid,
                                                         d.volume, d.mute, d.layout);
            server->objects_[id] = device;
            for (AudioObjectID object : d.owned) {
                // An owned object already mapped, for example through an earlier translated
                // answer, keeps its existing object, class and owner.
                if (globalIDs_.count(object) != 0) {
                    continue;
                }
                const AudioObjectID objectID = server->nextObjectIDLocked();
                globalIDs_[object] = objectID;
                server->objects_[objectID] = std::make_shared<PlugInObject>(
                    *server, objectID, shared_from_this(), object, d.classes[object], id);
            }
            if (d.volume != kAudioObjectUnknown) {
                // Keyed by driver id, so deliverNotices can find the device's server id and
                // whether the control is the mute.
                controls_[d.volume] = {id, false};
            }
            if (d.mute != kAudioObjectUnknown) {
                controls_[d.mute] = {id, true};
            }
            devices_[local] = device;
            server->deviceOrder_.push_back(id);
        }
    }
    for (const auto& device : removed) {
        device->io()->shutDown(); // waits for a running cycle: outside the model lock
    }
    // The system object's device and owned-object lists are announced only when something was
    // added or removed.
    if (!added.empty() || !removed.empty()) {
        changes.push_back({kAudioObjectSystemObject, address(kAudioHardwarePropertyDevices)});
        changes.push_back({kAudioObjectSystemObject, address(kAudioObjectPropertyOwnedObjects)});
    }
}

// ---- Notices ----

void PlugInHost::propertiesChanged(AudioObjectID local, uint32_t count,
                                   const AudioObjectPropertyAddress* addresses) {
    // Runs on a driver thread. The addresses are copied because the driver's array is only
    // borrowed for the call. Each call queues one delivery, and a later delivery may find the list
    // already emptied and return.
    if (stopped_.load()) {
        return;
    }
    {
        std::lock_guard lock(noticeMutex_);
        notices_.push_back({local, std::vector<AudioObjectPropertyAddress>(addresses, addresses + count)});
    }
    queue_->async([weak = weak_from_this()] {
        if (auto self = weak.lock()) {
            self->deliverNotices();
        }
    });
}

void PlugInHost::deliverNotices() {
    std::vector<Notice> notices;
    {
        std::lock_guard lock(noticeMutex_);
        // Swapping takes every notice queued so far, so one delivery can handle several driver
        // calls.
        notices.swap(notices_);
    }
    auto server = server_.lock();
    if (!server || stopped_.load() || notices.empty()) {
        return;
    }
    PropertyChanges changes;
    for (const auto& notice : notices) {
        const bool deviceList =
            notice.local == kDriverPlugInObject &&
            std::any_of(notice.addresses.begin(), notice.addresses.end(), [](const auto& a) {
                return a.mSelector == kAudioHardwarePropertyDevices ||
                       a.mSelector == kAudioObjectPropertyOwnedObjects;
            });
        // The sync runs before translation so notices about a newly added device map to its new
        // server id. It takes the model lock itself, so it must run before the lock below.
        if (deviceList) {
            syncDevices(changes);
        }
        std::lock_guard lock(server->modelMutex_);
        auto found = globalIDs_.find(notice.local);
        if (found == globalIDs_.end()) {
            // For example, a notice on volume control driver id 9 with the scalar-value selector
            // yields a change for the control's server id and one for its device's output-scope
            // volume.
            continue; // an object the server never published
        }
        auto control = controls_.find(notice.local);
        for (const auto& a : notice.addresses) {
            changes.push_back({found->second, a});
            if (control == controls_.end()) {
                continue;
            }
            // A control's value is also its device's output-scope 'volm' or 'mute'.
            const auto [device, isMute] = control->second;
            const bool valueChanged =
                isMute ? a.mSelector == kControlBooleanValue
                       : a.mSelector == kControlScalarValue || a.mSelector == kControlDecibelValue;
            if (valueChanged) {
                changes.push_back(
                    {device, address(isMute ? TD_FOURCC('m', 'u', 't', 'e') : TD_FOURCC('v', 'o', 'l', 'm'),
                                     kAudioObjectPropertyScopeOutput)});
            }
        }
    }
    // One notification per property, however often the driver repeated it.
    PropertyChanges unique;
    // Changes are equal when object, selector, scope and element all match; the first occurrence
    // keeps its place.
    for (const auto& c : changes) {
        if (std::none_of(unique.begin(), unique.end(), [&](const PropertyChange& u) {
                return u.objectID == c.objectID && u.address.mSelector == c.address.mSelector &&
                       u.address.mScope == c.address.mScope && u.address.mElement == c.address.mElement;
            })) {
            unique.push_back(c);
        }
    }
    // The model lock is scoped to each loop pass, so listeners are called without it.
    server->announce(unique);
}

// ---- Configuration changes ----

void PlugInHost::requestConfigurationChange(AudioObjectID local, uint64_t action, void* info) {
    if (stopped_.load()) {
        return;
    }
    // The driver's info pointer is passed through untouched and used later on the queue, not
    // during this call.
    queue_->async([weak = weak_from_this(), local, action, info] {
        if (auto self = weak.lock()) {
            self->performConfigurationChange(local, action, info);
        }
    });
}

void PlugInHost::performConfigurationChange(AudioObjectID local, uint64_t action, void* info) {
    auto server = server_.lock();
    if (!server || stopped_.load()) {
        return;
    }
    std::shared_ptr<PlugInDevice> device;
    {
        std::lock_guard lock(server->modelMutex_);
        // Only the lookup is under the model lock; the driver is called after it is released.
        if (auto found = devices_.find(local); found != devices_.end()) {
            device = found->second;
        }
    }
    if (!device) {
        // A device the server does not publish has no IO of ours to pause.
        table().PerformDeviceConfigurationChange(driver_, local, action, info);
        return;
    }
    OSStatus status = kAudioHardwareNoError;
    // The driver's change and the layout reload both happen while IO is paused, so no cycle runs
    // against a half-changed format.
    device->io()->withIOPaused([&] {
        status = table().PerformDeviceConfigurationChange(driver_, local, action, info);
        device->reloadLayoutWhilePaused();
    });
    // A refusal is only logged; listeners are still told about the properties below.
    if (status != kAudioHardwareNoError) {
        spdlog::warn("Audio server: plug-in {} refused its own configuration change {} on device {} ({})",
                     bundleID_, action, local, status);
    }
    const AudioObjectID id = device->objectID();
    PropertyChanges changes{
        {id, address(kAudioDevicePropertyNominalSampleRate)},
        {id, address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeInput)},
        {id, address(kAudioDevicePropertyStreamConfiguration, kAudioObjectPropertyScopeOutput)},
        {id, address(kAudioDevicePropertyStreams)},
        {id, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput)},
        {id, address(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeOutput)},
    };
    // The layout is copied after the reload, so it lists the streams as they now are.
    // globalIDLocked may create objects for stream ids not seen before.
    const auto layout = device->layout();
    {
        std::lock_guard lock(server->modelMutex_);
        for (const auto* streams : {&layout.inputStreams, &layout.outputStreams}) {
            for (AudioObjectID stream : *streams) {
                const AudioObjectID streamID = globalIDLocked(stream);
                changes.push_back({streamID, address(kAudioStreamPropertyVirtualFormat)});
                changes.push_back({streamID, address(kAudioStreamPropertyPhysicalFormat)});
            }
        }
    }
    server->announce(changes);
}
