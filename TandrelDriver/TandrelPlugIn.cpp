// The plug-in object: its lifetime, Initialize, the routing of property calls by object id, and the
// plug-in's own properties.
#include "TandrelDriver/TandrelPlugIn.h"

#include <algorithm>

#include "TandrelDriver/DriverCodes.h"
#include "TandrelDriver/DriverLog.h"

namespace tandrel::driver {

namespace {

// Serialises the creation and the replacement of the current instance; the lock-free fast path in
// current() never takes it.
std::mutex gCurrentMutex;
// Never destroyed: the server's threads may still call in while the process exits, and the bundle is
// never unloaded.
std::shared_ptr<TandrelPlugIn>& gCurrentOwner = *new std::shared_ptr<TandrelPlugIn>;
// Raw mirror of gCurrentOwner that current() reads without the lock; it is published with release
// so a reader that sees the pointer also sees a fully built instance.
std::atomic<TandrelPlugIn*> gCurrent{nullptr};

// Installed by initialize, this forwards to whichever instance is current when a device reports
// the change, not necessarily the one that installed it.
void volumeChangedHook(TandrelDevice& device) {
    TandrelPlugIn::current().volumeChanged(device);
}

const std::vector<LineConfig>& defaultLines() {
    // Used when storage holds no list or one that is refused or empty.
    static const std::vector<LineConfig> lines = {{1, 2, nullptr}, {2, 64, nullptr}};
    return lines;
}

// What the server stored under `key`; empty when there is no host or nothing stored.
PLOwner copyFromStorage(AudioServerPlugInHostRef host, const char* key) {
    PLRef stored = nullptr;
    if (!host || host->CopyFromStorage(host, key, &stored) != kAudioHardwareNoError) {
        return {};
    }
    // The copy made by CopyFromStorage is adopted, so the PLOwner releases it.
    return PLOwner::adopt(stored);
}

} // namespace

// The shared context is handed to every device created in applyLines, so the devices and the
// plug-in see the same runtime and host.
TandrelPlugIn::TandrelPlugIn(std::shared_ptr<DriverRuntime> runtime)
    : context_(std::make_shared<DriverContext>(std::move(runtime))) {}

TandrelPlugIn::~TandrelPlugIn() {
    // Deletes the live devices, then the retired ones in every block of the chain.
    for (auto& slot : slots_) {
        delete slot.exchange(nullptr);
    }
    for (RetiredBlock* block = &retired_; block != nullptr;) {
        for (auto& entry : block->entries) {
            delete entry.exchange(nullptr);
        }
        // Read before the block is deleted; retired_ is a member and is skipped, but the blocks
        // after it were allocated by retire.
        RetiredBlock* next = block->next.load(std::memory_order_acquire);
        if (block != &retired_) {
            delete block;
        }
        block = next;
    }
}

TandrelPlugIn& TandrelPlugIn::current() {
    if (TandrelPlugIn* plugIn = gCurrent.load(std::memory_order_acquire)) {
        return *plugIn;
    }
    // Checked again under the lock because another thread may have created the instance between
    // the fast-path load and here.
    std::lock_guard guard(gCurrentMutex);
    if (!gCurrentOwner) {
        gCurrentOwner = std::make_shared<TandrelPlugIn>(makeDispatchRuntime());
        gCurrent.store(gCurrentOwner.get(), std::memory_order_release);
    }
    return *gCurrentOwner;
}

void TandrelPlugIn::replaceCurrent(std::shared_ptr<TandrelPlugIn> plugIn) {
    std::lock_guard guard(gCurrentMutex);
    // The old owner is released when it is reassigned; queued blocks that hold shared_from_this
    // keep the old instance alive until they have run.
    gCurrent.store(plugIn.get(), std::memory_order_release);
    gCurrentOwner = std::move(plugIn);
}

OSStatus TandrelPlugIn::initialize(AudioServerPlugInHostRef host) {
    // Stored first so that host() already answers for everything initialize triggers.
    context_->host.store(host, std::memory_order_release);
    // applyLines requires the configuration lock, so initialize takes it for its whole run.
    std::lock_guard guard(configMutex_);
    TandrelDevice::sVolumeChanged.store(&volumeChangedHook, std::memory_order_release);

    // Volumes are loaded before the lines are applied, so each device that applyLines creates gets
    // its saved volume and mute restored.
    const PLOwner volumes = copyFromStorage(host, "volumes");
    if (PLGetType(volumes.get()) == PLTypeDictionary) {
        std::lock_guard volumeGuard(volumeMutex_);
        loadVolumes(volumes.get());
    }

    const PLOwner stored = copyFromStorage(host, "lines");
    std::vector<LineConfig> lines;
    std::string refusal;
    // A list that parses but is empty falls back to the defaults, as does one that fails to parse.
    const bool useStored = parseLines(stored.get(), lines, &refusal) && !lines.empty();
    // The stored list stays as it is, so whoever looks into the storage learns here why it is not used.
    if (!useStored && stored.get() != nullptr) {
        driverLog().warn("Stored line configuration refused ({}); using the default lines", refusal);
    }
    // The returned LineChanges are dropped: nothing is announced during initialize.
    applyLines(useStored ? lines : defaultLines());

    driverLog().info("Initialized with {} line(s)", currentDevices().size());
    return kAudioHardwareNoError;
}

// Checks live slots first, then every retired block. Retired devices stay findable, so host calls
// on a removed line still reach its device until it is reclaimed.
TandrelDevice* TandrelPlugIn::findDevice(AudioObjectID objectID) const {
    const auto findIn = [objectID](const auto& slots) -> TandrelDevice* {
        for (const auto& slot : slots) {
            TandrelDevice* device = slot.load(std::memory_order_acquire);
            if (device && device->ownsObject(objectID)) {
                return device;
            }
        }
        return nullptr;
    };
    if (TandrelDevice* device = findIn(slots_)) {
        return device;
    }
    for (const RetiredBlock* block = &retired_; block != nullptr;
         block = block->next.load(std::memory_order_acquire)) {
        if (TandrelDevice* device = findIn(block->entries)) {
            return device;
        }
    }
    return nullptr;
}

std::vector<TandrelDevice*> TandrelPlugIn::currentDevices() const {
    std::vector<TandrelDevice*> devices;
    for (const auto& slot : slots_) {
        if (TandrelDevice* device = slot.load(std::memory_order_acquire)) {
            devices.push_back(device);
        }
    }
    // Sorted because slot order carries no meaning; callers get ascending line numbers.
    std::sort(devices.begin(), devices.end(), [](const TandrelDevice* a, const TandrelDevice* b) {
        return a->lineNumber() < b->lineNumber();
    });
    return devices;
}

OSStatus TandrelPlugIn::getProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    uint32_t qualifierSize, const void* qualifier,
                                    PropertyWriter& writer) const {
    if (address == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    // Routing order is the plug-in's own id first, then any device owning the id; any other id is
    // a bad object.
    if (objectID == kPlugInObjectID) {
        return getPlugInProperty(*address, qualifierSize, qualifier, writer);
    }
    if (TandrelDevice* device = findDevice(objectID)) {
        return device->getProperty(objectID, *address, qualifierSize, qualifier, writer);
    }
    return kAudioHardwareBadObjectError;
}

OSStatus TandrelPlugIn::isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                           bool* settable) const {
    if (address == nullptr || settable == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (objectID == kPlugInObjectID) {
        // A size-query writer probes whether the selector is known without building a value. On an
        // unknown selector the getter's error is returned and *settable is left untouched.
        PropertyWriter probe = PropertyWriter::sizeQuery();
        const OSStatus status = getPlugInProperty(*address, 0, nullptr, probe);
        if (status == kAudioHardwareNoError) {
            *settable = address->mSelector == sel::kLines;
        }
        return status;
    }
    if (TandrelDevice* device = findDevice(objectID)) {
        return device->isPropertySettable(objectID, *address, *settable);
    }
    return kAudioHardwareBadObjectError;
}

OSStatus TandrelPlugIn::setProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                    uint32_t size, const void* data) {
    if (address == nullptr || data == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    if (objectID == kPlugInObjectID) {
        // Only the line list is writable on the plug-in object.
        if (address->mSelector != sel::kLines) {
            return kAudioHardwareUnknownPropertyError;
        }
        // Returns once the list is validated and queued; the devices change later on the
        // configuration queue.
        return requestLines(size, data);
    }
    if (TandrelDevice* device = findDevice(objectID)) {
        return device->setProperty(objectID, *address, size, data);
    }
    return kAudioHardwareBadObjectError;
}

OSStatus TandrelPlugIn::getPlugInProperty(const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                                          const void* qualifier, PropertyWriter& w) const {
    switch (address.mSelector) {
    case sel::kBaseClass:
        return w.value(cls::kObject);
    case sel::kClass:
        return w.value(cls::kPlugIn);
    case sel::kOwner:
        return w.value(AudioObjectID{kAudioObjectUnknown});
    case sel::kManufacturer:
        return w.newString("qorvix");
    case sel::kResourceBundle:
        return w.newString("");
    case sel::kBoxList:
        return w.empty();
    case sel::kDeviceList:
    // Both selectors answer the same device ids, in ascending line number.
    case sel::kOwnedObjects: {
        std::vector<AudioObjectID> ids;
        for (const TandrelDevice* device : currentDevices()) {
            ids.push_back(device->deviceID());
        }
        return w.partial(ids.data(), ids.size());
    }
    case sel::kTranslateUIDToBox:
        return w.value(AudioObjectID{kAudioObjectUnknown});
    case sel::kTranslateUIDToDevice: {
        if (w.isSizeQuery()) {
            // A size query answers the size of one object id without reading the qualifier.
            return w.value(AudioObjectID{kAudioObjectUnknown});
        }
        if (qualifierSize != sizeof(PLRef) || qualifier == nullptr) {
            return kAudioHardwareBadPropertySizeError;
        }
        PLRef uid;
        // The qualifier carries a property-list reference by value; memcpy reads it without
        // assuming alignment.
        std::memcpy(&uid, qualifier, sizeof(uid));
        AudioObjectID found = kAudioObjectUnknown;
        if (uid != nullptr) {
            for (const TandrelDevice* device : currentDevices()) {
                if (device->hasUID(uid)) {
                    found = device->deviceID();
                    break;
                }
            }
        }
        // A null UID or one that no live device has still succeeds, returning the unknown object.
        return w.value(found);
    }
    case sel::kCustomPropertyInfoList:
        // Advertises the line list as the one custom property, typed as a property list.
        return w.customPropertyInfo({sel::kLines, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, 0});
    case sel::kLines:
        // On a size query no list is built; otherwise the writer adopts the one reference
        // copyLineList returns.
        return w.adopt(w.isSizeQuery() ? nullptr : copyLineList());
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

} // namespace tandrel::driver
