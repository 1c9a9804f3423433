// The driver's exported factory and its interface table: reference counting, interface lookup and the
// entry points, each forwarded to the plug-in object or to the line device that owns the object id.
#include <exception>

#include "TandrelDriver/DriverLog.h"
#include "TandrelDriver/TandrelDriverTesting.h"
#include "TandrelDriver/TandrelPlugIn.h"

using namespace tandrel::driver;

namespace {

// Counts references handed out by QueryInterface and AddRef and taken back by Release. The factory
// returns the driver without adding one.
std::atomic<uint32_t> gRefCount{0};

extern AudioServerPlugInDriverInterface gInterface;
// A driver reference is the address of this pointer to the table. Every valid reference therefore
// equals &gInterfacePtr, which is all isDriver compares.
AudioServerPlugInDriverInterface* gInterfacePtr = &gInterface;

AudioServerPlugInDriverRef driverRef() {
    return &gInterfacePtr;
}

bool isDriver(AudioServerPlugInDriverRef driver) {
    return driver == driverRef();
}

// Looked up on every call, so a plug-in replaced by resetDriverForTesting takes effect at once.
TandrelPlugIn& plugIn() {
    return TandrelPlugIn::current();
}

// Nothing may throw across the table; a failed allocation is reported like any other refusal.
template <typename Body>
OSStatus guarded(Body&& body) noexcept {
    // Only std::exception and its subclasses are caught and turned into an error status.
    try {
        return body();
    } catch (const std::exception& e) {
        driverLog().error("Entry point failed: {}", e.what());
        return kAudioHardwareUnspecifiedError;
    }
}

// Accepts only the base interface and the driver interface. Each success adds one reference, and
// outInterface is written only on success.
HRESULT QueryInterface(AudioServerPlugInDriverRef driver, AudioServerPlugInUUID interfaceID,
                       void** outInterface) {
    static const AudioServerPlugInUUID kIUnknown = kIUnknownUUID_INIT;
    static const AudioServerPlugInUUID kDriverInterface = kAudioServerPlugInDriverInterfaceUUID_INIT;
    if (!isDriver(driver) || outInterface == nullptr) {
        return static_cast<HRESULT>(kAudioHardwareBadObjectError);
    }
    if (!AudioServerPlugInUUIDEqual(&interfaceID, &kIUnknown) &&
        !AudioServerPlugInUUIDEqual(&interfaceID, &kDriverInterface)) {
        return TD_E_NOINTERFACE;
    }
    gRefCount.fetch_add(1, std::memory_order_relaxed);
    *outInterface = driverRef();
    return TD_S_OK;
}

// Returns the count after the increment; a foreign reference gets 0 and changes nothing.
uint32_t AddRef(AudioServerPlugInDriverRef driver) {
    if (!isDriver(driver)) {
        return 0;
    }
    return gRefCount.fetch_add(1, std::memory_order_relaxed) + 1;
}

// The driver lives as long as the process; a count of 0 destroys nothing and never goes below 0. The
// last reference goes when the server stops, so what the driver still means to store is stored then.
uint32_t Release(AudioServerPlugInDriverRef driver) {
    if (!isDriver(driver)) {
        return 0;
    }
    // compare_exchange_weak reloads count on failure, so the loop retries with the current value
    // until the decrement lands or the count is 0. Afterwards count holds the value from before
    // the decrement.
    uint32_t count = gRefCount.load(std::memory_order_relaxed);
    while (count > 0 && !gRefCount.compare_exchange_weak(count, count - 1, std::memory_order_relaxed)) {
    }
    // From 1 to 0 stores pending state and returns 0. Released again at 0, nothing is stored and 0
    // is returned.
    if (count == 1) {
        guarded([] {
            plugIn().storePendingNow();
            return kAudioHardwareNoError;
        });
    }
    return count > 0 ? count - 1 : 0;
}

OSStatus Initialize(AudioServerPlugInDriverRef, AudioServerPlugInHostRef host) {
    return guarded([&] { return plugIn().initialize(host); });
}

// Devices can be neither created nor destroyed through these calls; both report unsupported.
OSStatus CreateDevice(AudioServerPlugInDriverRef, PLRef, const AudioServerPlugInClientInfo*, AudioObjectID*) {
    return kAudioHardwareUnsupportedOperationError;
}

OSStatus DestroyDevice(AudioServerPlugInDriverRef, AudioObjectID) {
    return kAudioHardwareUnsupportedOperationError;
}

// Clients and aborted changes need no bookkeeping here; the answer says only whether the id
// belongs to a device the plug-in knows.
OSStatus knownDevice(AudioObjectID objectID) {
    return plugIn().findDevice(objectID) ? kAudioHardwareNoError : kAudioHardwareBadObjectError;
}

OSStatus AddDeviceClient(AudioServerPlugInDriverRef, AudioObjectID objectID,
                         const AudioServerPlugInClientInfo*) {
    return knownDevice(objectID);
}

OSStatus RemoveDeviceClient(AudioServerPlugInDriverRef, AudioObjectID objectID,
                            const AudioServerPlugInClientInfo*) {
    return knownDevice(objectID);
}

OSStatus PerformDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID objectID, uint64_t action,
                                          void*) {
    // The lookup sits outside guarded, so only the device's own work is protected.
    TandrelDevice* device = plugIn().findDevice(objectID);
    if (!device) {
        return kAudioHardwareBadObjectError;
    }
    return guarded([&] { return device->performConfigurationChange(action); });
}

OSStatus AbortDeviceConfigurationChange(AudioServerPlugInDriverRef, AudioObjectID objectID, uint64_t, void*) {
    return knownDevice(objectID);
}

// Answers by running the getter in size-query mode. Any error, including a caught exception, means
// the property does not exist.
bool HasProperty(AudioServerPlugInDriverRef, AudioObjectID objectID, int32_t,
                 const AudioObjectPropertyAddress* address) {
    PropertyWriter probe = PropertyWriter::sizeQuery();
    return guarded([&] { return plugIn().getProperty(objectID, address, 0, nullptr, probe); }) ==
           kAudioHardwareNoError;
}

OSStatus IsPropertySettable(AudioServerPlugInDriverRef, AudioObjectID objectID, int32_t,
                            const AudioObjectPropertyAddress* address, bool* outSettable) {
    return guarded([&] { return plugIn().isPropertySettable(objectID, address, outSettable); });
}

OSStatus GetPropertyDataSize(AudioServerPlugInDriverRef, AudioObjectID objectID, int32_t,
                             const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                             const void* qualifier, uint32_t* outSize) {
    // outSize is written only when the getter succeeds.
    if (outSize == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    return guarded([&] {
        PropertyWriter writer = PropertyWriter::sizeQuery();
        const OSStatus status = plugIn().getProperty(objectID, address, qualifierSize, qualifier, writer);
        if (status == kAudioHardwareNoError) {
            *outSize = writer.written;
        }
        return status;
    });
}

OSStatus GetPropertyData(AudioServerPlugInDriverRef, AudioObjectID objectID, int32_t,
                         const AudioObjectPropertyAddress* address, uint32_t qualifierSize,
                         const void* qualifier, uint32_t dataSize, uint32_t* outSize, void* outData) {
    if (outSize == nullptr || outData == nullptr) {
        return kAudioHardwareIllegalOperationError;
    }
    return guarded([&] {
        // The writer wraps the caller's buffer with dataSize bytes of room and starts with nothing
        // written.
        PropertyWriter writer{dataSize, outData, 0};
        const OSStatus status = plugIn().getProperty(objectID, address, qualifierSize, qualifier, writer);
        if (status == kAudioHardwareNoError) {
            *outSize = writer.written;
        }
        return status;
    });
}

// The qualifier is ignored; only the size and the data reach the setter.
OSStatus SetPropertyData(AudioServerPlugInDriverRef, AudioObjectID objectID, int32_t,
                         const AudioObjectPropertyAddress* address, uint32_t, const void*, uint32_t dataSize,
                         const void* data) {
    return guarded([&] { return plugIn().setProperty(objectID, address, dataSize, data); });
}

OSStatus StartIO(AudioServerPlugInDriverRef, AudioObjectID objectID, uint32_t) {
    TandrelDevice* device = plugIn().findDevice(objectID);
    return device ? device->startIO() : kAudioHardwareBadObjectError;
}

// An unknown device is logged here, unlike the other IO entry points.
OSStatus StopIO(AudioServerPlugInDriverRef, AudioObjectID objectID, uint32_t) {
    TandrelDevice* device = plugIn().findDevice(objectID);
    if (!device) {
        driverLog().error("StopIO for unknown device {}", objectID);
        return kAudioHardwareBadObjectError;
    }
    return device->stopIO();
}

OSStatus GetZeroTimeStamp(AudioServerPlugInDriverRef, AudioObjectID objectID, uint32_t, double* outSampleTime,
                          uint64_t* outHostTime, uint64_t* outSeed) {
    TandrelDevice* device = plugIn().findDevice(objectID);
    return device ? device->getZeroTimeStamp(outSampleTime, outHostTime, outSeed)
                  : kAudioHardwareBadObjectError;
}

OSStatus WillDoIOOperation(AudioServerPlugInDriverRef, AudioObjectID objectID, uint32_t, uint32_t operation,
                           bool* outWillDo, bool* outInPlace) {
    TandrelDevice* device = plugIn().findDevice(objectID);
    return device ? device->willDoIOOperation(operation, outWillDo, outInPlace)
                  : kAudioHardwareBadObjectError;
}

// Nothing is needed at the start of an IO operation; all the work happens in DoIOOperation.
OSStatus BeginIOOperation(AudioServerPlugInDriverRef, AudioObjectID, uint32_t, uint32_t, uint32_t,
                          const AudioServerPlugInIOCycleInfo*) {
    return kAudioHardwareNoError;
}

OSStatus DoIOOperation(AudioServerPlugInDriverRef, AudioObjectID objectID, AudioObjectID streamID, uint32_t,
                       uint32_t operation, uint32_t frames, const AudioServerPlugInIOCycleInfo* cycle,
                       void* mainBuffer, void*) {
    TandrelDevice* device = plugIn().findDevice(objectID);
    return device ? device->doIOOperation(streamID, operation, frames, cycle, mainBuffer)
                  : kAudioHardwareBadObjectError;
}

OSStatus EndIOOperation(AudioServerPlugInDriverRef, AudioObjectID, uint32_t, uint32_t, uint32_t,
                        const AudioServerPlugInIOCycleInfo*) {
    return kAudioHardwareNoError;
}

// Filled by position, so the entries must follow the field order of
// AudioServerPlugInDriverInterface; the first slot is left null.
AudioServerPlugInDriverInterface gInterface = {
    nullptr,
    QueryInterface,
    AddRef,
    Release,
    Initialize,
    CreateDevice,
    DestroyDevice,
    AddDeviceClient,
    RemoveDeviceClient,
    PerformDeviceConfigurationChange,
    AbortDeviceConfigurationChange,
    HasProperty,
    IsPropertySettable,
    GetPropertyDataSize,
    GetPropertyData,
    SetPropertyData,
    StartIO,
    StopIO,
    GetZeroTimeStamp,
    WillDoIOOperation,
    BeginIOOperation,
    DoIOOperation,
    EndIOOperation,
};

} // namespace

// Exported with C linkage. For the plug-in type it returns the single driver reference without
// adding a count. A null or different type UUID gets null, and the allocator is ignored.
extern "C" __attribute__((visibility("default"))) void*
TandrelDriver_Create(void* /*allocator*/, const AudioServerPlugInUUID* requestedTypeUUID) {
    static const AudioServerPlugInUUID kPlugInType = kAudioServerPlugInTypeUUID_INIT;
    if (requestedTypeUUID == nullptr || !AudioServerPlugInUUIDEqual(requestedTypeUUID, &kPlugInType)) {
        return nullptr;
    }
    driverLog().info("Factory called");
    return driverRef();
}

namespace tandrel::driver {

// The volume callback is cleared before the plug-in is replaced, and the count is reset last,
// leaving a fresh plug-in with no references.
void resetDriverForTesting(std::shared_ptr<DriverRuntime> runtime) {
    TandrelDevice::sVolumeChanged.store(nullptr, std::memory_order_release);
    TandrelPlugIn::replaceCurrent(std::make_shared<TandrelPlugIn>(std::move(runtime)));
    gRefCount.store(0, std::memory_order_relaxed);
}

uint32_t driverRefCountForTesting() {
    return gRefCount.load(std::memory_order_relaxed);
}

} // namespace tandrel::driver
