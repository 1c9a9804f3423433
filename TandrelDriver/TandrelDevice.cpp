// The line device's objects and properties: construction, the property tables of the device, its two
// streams and its two controls, the setters and the announcements of volume and mute changes.
#include "TandrelDriver/TandrelDevice.h"

#include <cmath>
#include <string>

#include "Platform/System/HostClock.h"
#include "TandrelDriver/DriverCodes.h"
#include "TandrelDriver/DriverLog.h"
#include "TandrelDriver/TandrelDriverTesting.h"

namespace tandrel::driver {

// Null until something stores a callback; notifyControlChanged reads it with acquire, so a
// callback stored with release is seen complete.
std::atomic<TandrelDevice::VolumeChanged> TandrelDevice::sVolumeChanged{nullptr};

namespace {

// Every device made and not yet deleted, live, retired or lost: what tests read to see that none leaks.
std::atomic<size_t> gDevicesInExistence{0};

PLRef makeLineName(uint32_t lineNumber, PLRef given) {
    if (PLGetType(given) == PLTypeString && PLStringGetLength(given) > 0) {
        return PLRetain(given);
    }
    return PLStringCreate(("Line " + std::to_string(lineNumber)).c_str());
}

// Copies the bytes instead of casting, so the host's buffer needs no particular alignment; each
// caller checks the size against sizeof(T) first.
template <typename T>
T readValue(const void* data) {
    T v;
    std::memcpy(&v, data, sizeof(T));
    return v;
}

// The input stream comes first and belongs to the input scope; everything after it to the output scope.
template <size_t N>
OSStatus writeScopedIDs(PropertyWriter& w, AudioObjectPropertyScope scope, const AudioObjectID (&ids)[N]) {
    // With streams {input, output}, input scope yields the input id, output scope the output id
    // and global scope both. With the four owned ids, output scope yields the output stream and
    // both controls. Any other scope gets an empty answer.
    switch (scope) {
    case kAudioObjectPropertyScopeInput:
        return w.partial(ids, 1);
    case kAudioObjectPropertyScopeOutput:
        return w.partial(ids + 1, N - 1);
    case kAudioObjectPropertyScopeGlobal:
        return w.partial(ids, N);
    default:
        return w.empty();
    }
}

} // namespace

// Ids run from baseID for the device through baseID + 4 for the mute control. The ring holds
// kRingFrames interleaved frames of the capped channel count, all zero: 2 channels give 32768
// floats. The tick rate is computed for 48000, matching sampleRate_'s initial value.
TandrelDevice::TandrelDevice(uint32_t lineNumber, AudioObjectID baseID, uint32_t channels, PLRef name,
                             std::shared_ptr<DriverContext> context)
    : lineNumber_(lineNumber)
    , deviceID_(baseID)
    , context_(std::move(context))
    , uid_(PLStringCreate(("qorvix.tandrel.device.line" + std::to_string(lineNumber)).c_str()))
    , channelCount_(std::min(channels, kMaxChannels))
    , name_(makeLineName(lineNumber, name))
    , hostTicksPerFrame_(ticksPerFrame(48000))
    , ring_(static_cast<size_t>(std::min(channels, kMaxChannels)) * kRingFrames, 0.0f) {
    // Every one of the 64 channels starts at unity, including those beyond channelCount_.
    for (auto& g : targetGains_) {
        g.store(1.0f, std::memory_order_relaxed);
    }
    appliedGains_.fill(1.0f);
    // Paired with the decrement in the destructor, so the count returns to zero only when every
    // device made has been deleted.
    gDevicesInExistence.fetch_add(1, std::memory_order_relaxed);
}

// Releases the two references the constructor took: the retained or created name and the created
// uid.
TandrelDevice::~TandrelDevice() {
    PLRelease(name_);
    PLRelease(uid_);
    gDevicesInExistence.fetch_sub(1, std::memory_order_relaxed);
}

size_t lineDevicesInExistenceForTesting() {
    return gDevicesInExistence.load(std::memory_order_relaxed);
}

// The timebase converts ticks to nanoseconds as numer/denom. Multiplying 1e9 by denom/numer gives
// ticks per second, and dividing by the rate gives ticks per frame. With a 1/1 timebase, 48000
// gives about 20833.3.
double TandrelDevice::ticksPerFrame(double rate) {
    HostTimebaseInfo timebase;
    HostClockTimebase(&timebase);
    return 1e9 * timebase.denom / timebase.numer / rate;
}

// Goes straight to the atomics, bypassing notifyControlChanged, so neither the host nor
// sVolumeChanged hears of it.
void TandrelDevice::restoreVolume(float scalar, bool muted) {
    volume_.store(std::clamp(scalar, 0.0f, 1.0f), std::memory_order_relaxed);
    muted_.store(muted ? 1 : 0, std::memory_order_relaxed);
}

// ioClients_ is only read under the lock, so this needs the lock even though the answer is a
// single comparison.
bool TandrelDevice::isRunning() const {
    std::lock_guard guard(lock_);
    return ioClients_ > 0;
}

// The retain happens under the lock, so a concurrent setName cannot release name_ between the read
// and the retain.
PLRef TandrelDevice::copyName() const {
    std::lock_guard guard(lock_);
    return PLRetain(name_);
}

// The type and length check happens before taking the lock. Only a real change returns true, so
// callers can decide on that result whether to announce.
bool TandrelDevice::setName(PLRef name) {
    if (PLGetType(name) != PLTypeString || PLStringGetLength(name) == 0) {
        return false;
    }
    std::lock_guard guard(lock_);
    if (PLEqual(name_, name)) {
        return false;
    }
    PLRelease(name_);
    name_ = PLRetain(name);
    return true;
}

double TandrelDevice::sampleRate() const {
    std::lock_guard guard(lock_);
    return sampleRate_;
}

// Packed, interleaved 32-bit floats: 2 channels give 8 bytes per frame and per packet, with one
// frame per packet.
AudioStreamBasicDescription TandrelDevice::makeFormat(double rate, uint32_t channels) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked;
    f.mBytesPerPacket = channels * 4;
    f.mFramesPerPacket = 1;
    f.mBytesPerFrame = channels * 4;
    f.mChannelsPerFrame = channels;
    f.mBitsPerChannel = 32;
    return f;
}

// ---- Getters ----

OSStatus TandrelDevice::getProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                    uint32_t /*qualifierSize*/, const void* /*qualifier*/,
                                    PropertyWriter& writer) const {
    // The qualifier is ignored. Ids that belong to none of this device's five objects get a
    // bad-object error.
    if (objectID == deviceID_) {
        return getDeviceProperty(address, writer);
    }
    if (objectID == inputStreamID() || objectID == outputStreamID()) {
        return getStreamProperty(objectID == inputStreamID(), address, writer);
    }
    if (objectID == volumeControlID()) {
        return getVolumeProperty(address, writer);
    }
    if (objectID == muteControlID()) {
        return getMuteProperty(address, writer);
    }
    return kAudioHardwareBadObjectError;
}

OSStatus TandrelDevice::getDeviceProperty(const AudioObjectPropertyAddress& address,
                                          PropertyWriter& w) const {
    // Read once, so the size computed for the channel layout and the descriptions written into it
    // agree even if the count changes meanwhile.
    const uint32_t channels = channelCount();
    switch (address.mSelector) {
    case sel::kBaseClass:
        return w.value(cls::kObject);
    case sel::kClass:
        return w.value(cls::kDevice);
    case sel::kOwner:
        return w.value(kPlugInObjectID);
    case sel::kName:
        // A size query passes null, so no name is copied just to be measured. Otherwise copyName's
        // +1 reference goes to adopt.
        return w.adopt(w.isSizeQuery() ? nullptr : copyName());
    case sel::kManufacturer:
        return w.newString("qorvix");
    case sel::kDeviceUID:
        return w.string(uid_);
    case sel::kModelUID:
        return w.newString("qorvix.tandrel.model");
    case sel::kTransportType:
        return w.value(kTransportTypeVirtual);
    case sel::kRelatedDevices:
        return w.partial(&deviceID_, 1);
    case sel::kClockDomain:
        return w.value(uint32_t{0});
    case sel::kDeviceIsAlive:
        return w.value(uint32_t{1});
    case sel::kDeviceIsRunning:
        return w.value(uint32_t{isRunning() ? 1u : 0u});
    case sel::kCanBeDefaultDevice:
        return w.value(uint32_t{1});
    case sel::kCanBeDefaultSystemDevice:
    case sel::kIsHidden:
    case sel::kLatency:
    case sel::kSafetyOffset:
        return w.value(uint32_t{0});
    case sel::kZeroTimeStampPeriod:
        // Equal to the ring length, which is what lets a sample time's ring frame be read from its
        // low bits.
        return w.value(kRingFrames);
    case sel::kNominalSampleRate:
        return w.value(sampleRate());
    // Each supported rate becomes a range whose minimum and maximum are the same rate.
    case sel::kAvailableNominalSampleRates: {
        std::array<AudioValueRange, kSupportedSampleRates.size()> ranges;
        for (size_t i = 0; i < ranges.size(); ++i) {
            ranges[i] = {kSupportedSampleRates[i], kSupportedSampleRates[i]};
        }
        return w.partial(ranges.data(), ranges.size());
    }
    case sel::kStreams: {
        const AudioObjectID streams[] = {inputStreamID(), outputStreamID()};
        return writeScopedIDs(w, address.mScope, streams);
    }
    case sel::kOwnedObjects: {
        const AudioObjectID owned[] = {inputStreamID(), outputStreamID(), volumeControlID(), muteControlID()};
        return writeScopedIDs(w, address.mScope, owned);
    }
    case sel::kControlList: {
        const AudioObjectID controls[] = {volumeControlID(), muteControlID()};
        return w.partial(controls, 2);
    }
    case sel::kPreferredChannelsForStereo: {
        // The stereo pair is channels 1 and 2, falling back to {1, 1} for a one-channel device.
        const uint32_t pair[] = {1, channels < 2 ? 1u : 2u};
        return w.value(pair);
    }
    case sel::kPreferredChannelLayout:
        // The whole layout, including every channel description, is zeroed first. Then each
        // channel is labelled: 2 channels become Left and Right, while 4 become Discrete_0 through
        // Discrete_3.
        return w.fill(TD_AUDIO_CHANNEL_LAYOUT_SIZE(channels), [channels](void* buffer) {
            auto* layout = static_cast<AudioChannelLayout*>(buffer);
            std::memset(buffer, 0, TD_AUDIO_CHANNEL_LAYOUT_SIZE(channels));
            layout->mChannelLayoutTag = kAudioChannelLayoutTag_UseChannelDescriptions;
            layout->mNumberChannelDescriptions = channels;
            for (uint32_t i = 0; i < channels; ++i) {
                AudioChannelLabel label = kAudioChannelLabel_Discrete_0 + i;
                if (channels == 2) {
                    label = i == 0 ? kAudioChannelLabel_Left : kAudioChannelLabel_Right;
                }
                layout->mChannelDescriptions[i].mChannelLabel = label;
            }
        });
    case sel::kCustomPropertyInfoList:
        return w.customPropertyInfo(
            {sel::kChannelGains, kAudioServerPlugInCustomPropertyDataTypeCFPropertyList, 0});
    case sel::kChannelGains:
        // Same pattern as the name: no array is built for a size query.
        return w.adopt(w.isSizeQuery() ? nullptr : copyChannelGains());
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// input picks which active flag is reported and sets the direction: 1 for input, 0 for output.
OSStatus TandrelDevice::getStreamProperty(bool input, const AudioObjectPropertyAddress& address,
                                          PropertyWriter& w) const {
    switch (address.mSelector) {
    case sel::kBaseClass:
        return w.value(cls::kObject);
    case sel::kClass:
        return w.value(cls::kStream);
    case sel::kOwner:
        return w.value(deviceID_);
    case sel::kOwnedObjects:
        return w.empty();
    case sel::kIsActive: {
        std::lock_guard guard(lock_);
        // The lock is needed because setStreamActive writes these flags under it.
        return w.value(uint32_t{(input ? inputActive_ : outputActive_) ? 1u : 0u});
    }
    case sel::kDirection:
        return w.value(uint32_t{input ? 1u : 0u});
    case sel::kTerminalType:
        return w.value(kTerminalTypeLine);
    case sel::kStartingChannel:
        return w.value(uint32_t{1});
    case sel::kLatency:
        return w.value(uint32_t{0});
    case sel::kPhysicalFormat:
    case sel::kVirtualFormat:
        // Follows the current rate and channel count, so both formats change when either changes.
        return w.value(makeFormat(sampleRate(), channelCount()));
    case sel::kAvailablePhysicalFormats:
    case sel::kAvailableVirtualFormats: {
        // One ranged description per supported rate, each at the current channel count.
        std::array<AudioStreamRangedDescription, kSupportedSampleRates.size()> formats;
        for (size_t i = 0; i < formats.size(); ++i) {
            const double rate = kSupportedSampleRates[i];
            formats[i] = {makeFormat(rate, channelCount()), {rate, rate}};
        }
        return w.partial(formats.data(), formats.size());
    }
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

// Both controls report output scope and the main element; only the class values differ between
// them.
OSStatus TandrelDevice::getControlProperty(uint32_t baseClass, uint32_t classID,
                                           const AudioObjectPropertyAddress& address,
                                           PropertyWriter& w) const {
    switch (address.mSelector) {
    case sel::kBaseClass:
        return w.value(baseClass);
    case sel::kClass:
        return w.value(classID);
    case sel::kOwner:
        return w.value(deviceID_);
    case sel::kOwnedObjects:
        return w.empty();
    case sel::kControlScope:
        return w.value(uint32_t{kAudioObjectPropertyScopeOutput});
    case sel::kControlElement:
        return w.value(uint32_t{kAudioObjectPropertyElementMain});
    default:
        return kAudioHardwareUnknownPropertyError;
    }
}

OSStatus TandrelDevice::getVolumeProperty(const AudioObjectPropertyAddress& address,
                                          PropertyWriter& w) const {
    switch (address.mSelector) {
    case sel::kScalarValue:
        return w.value(volumeScalar());
    // The range is declared as one decibel, so the scalar maps onto it linearly.
    case sel::kDecibelValue:
        // A scalar of 0.5 reads as -0.5 dB; silence is -1 dB and full volume 0 dB.
        return w.value(volumeScalar() - 1.0f);
    case sel::kDecibelRange:
        return w.value(AudioValueRange{-1.0, 0.0});
    default:
        return getControlProperty(cls::kLevelControl, cls::kVolumeControl, address, w);
    }
}

OSStatus TandrelDevice::getMuteProperty(const AudioObjectPropertyAddress& address, PropertyWriter& w) const {
    if (address.mSelector == sel::kBooleanValue) {
        return w.value(uint32_t{isMuted() ? 1u : 0u});
    }
    return getControlProperty(cls::kBooleanControl, cls::kMuteControl, address, w);
}

// Only the first channelCount() gains are reported, although all 64 are stored. The temporary
// numbers are released once the array is built, and the array returns as a +1 reference.
PLRef TandrelDevice::copyChannelGains() const {
    std::array<PLRef, kMaxChannels> numbers{};
    const uint32_t channels = channelCount();
    for (uint32_t c = 0; c < channels; ++c) {
        numbers[c] = PLNumberCreateFloat64(targetGains_[c].load(std::memory_order_relaxed));
    }
    PLRef array = PLArrayCreate(numbers.data(), channels);
    for (uint32_t c = 0; c < channels; ++c) {
        PLRelease(numbers[c]);
    }
    return array;
}

// ---- Settable rules and setters ----

OSStatus TandrelDevice::isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                           bool& settable) const {
    // The getter runs first in size-query mode, so an unknown object or selector returns its error
    // and settable stays untouched.
    PropertyWriter probe = PropertyWriter::sizeQuery();
    if (OSStatus status = getProperty(objectID, address, 0, nullptr, probe);
        status != kAudioHardwareNoError) {
        return status;
    }
    const uint32_t s = address.mSelector;
    if (objectID == deviceID_) {
        // The name is readable but not settable; only the rate and the channel gains are.
        settable = s == sel::kNominalSampleRate || s == sel::kChannelGains;
    } else if (objectID == volumeControlID()) {
        settable = s == sel::kScalarValue || s == sel::kDecibelValue;
    } else if (objectID == muteControlID()) {
        settable = s == sel::kBooleanValue;
    } else {
        // Only the two streams reach this branch, since the probe above succeeded for one of the
        // five ids.
        settable = s == sel::kPhysicalFormat || s == sel::kVirtualFormat || s == sel::kIsActive;
    }
    return kAudioHardwareNoError;
}

// The controls are tried first, then the device, then the streams; any other id is refused as a
// bad object.
OSStatus TandrelDevice::setProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                    uint32_t size, const void* data) {
    if (objectID == volumeControlID() || objectID == muteControlID()) {
        return setControlProperty(objectID, address, size, data);
    }
    if (objectID == deviceID_) {
        switch (address.mSelector) {
        case sel::kChannelGains:
            return setChannelGains(size, data);
        case sel::kNominalSampleRate:
            // Only an exact double is accepted; the rate itself is checked against the supported
            // rates in requestSampleRate.
            if (size != sizeof(double)) {
                return kAudioHardwareBadPropertySizeError;
            }
            return requestSampleRate(readValue<double>(data));
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }
    if (objectID == inputStreamID() || objectID == outputStreamID()) {
        switch (address.mSelector) {
        case sel::kPhysicalFormat:
        case sel::kVirtualFormat:
            if (size != sizeof(AudioStreamBasicDescription)) {
                return kAudioHardwareBadPropertySizeError;
            }
            return setStreamFormat(readValue<AudioStreamBasicDescription>(data));
        case sel::kIsActive:
            return setStreamActive(objectID, address, size, data);
        default:
            return kAudioHardwareUnknownPropertyError;
        }
    }
    return kAudioHardwareBadObjectError;
}

// The data is a property-list reference, so its size must equal a pointer's. All 64 gains are
// rewritten: entries past the array's end, non-numbers and NaN become 1.0, and numbers are clamped
// to 0 ... 16. For example, [0.5, "x", 40] gives 0.5, 1.0, 16.0, then 1.0 for every other channel.
OSStatus TandrelDevice::setChannelGains(uint32_t size, const void* data) {
    if (size != sizeof(PLRef)) {
        return kAudioHardwareBadPropertySizeError;
    }
    const PLRef gains = readValue<PLRef>(data);
    if (PLGetType(gains) != PLTypeArray) {
        return kAudioHardwareIllegalOperationError;
    }
    const size_t count = PLArrayGetCount(gains);
    for (uint32_t c = 0; c < kMaxChannels; ++c) {
        float gain = 1.0f;
        if (c < count) {
            double value;
            // Held to its range before it is narrowed, where a huge gain would become an infinity. A NaN
            // has no place in the range and would poison every sample that passes the line: unity.
            if (PLNumberGetFloat64(PLArrayGetValueAtIndex(gains, c), &value) && !std::isnan(value)) {
                gain = static_cast<float>(std::clamp(value, 0.0, 16.0));
            }
        }
        targetGains_[c].store(gain, std::memory_order_relaxed);
    }
    return kAudioHardwareNoError;
}

// Any nonzero value means active. The flag is written under the lock and announced after the lock
// is released. The announcement goes out whether or not the flag changed, and only when there is a
// current host.
OSStatus TandrelDevice::setStreamActive(AudioObjectID streamID, const AudioObjectPropertyAddress& address,
                                        uint32_t size, const void* data) {
    if (size != sizeof(uint32_t)) {
        return kAudioHardwareBadPropertySizeError;
    }
    const bool active = readValue<uint32_t>(data) != 0;
    {
        std::lock_guard guard(lock_);
        (streamID == inputStreamID() ? inputActive_ : outputActive_) = active;
    }
    if (AudioServerPlugInHostRef host = context_->currentHost()) {
        host->PropertiesChanged(host, streamID, 1, &address);
    }
    return kAudioHardwareNoError;
}

// Mute treats any nonzero value as muted. Volume accepts either the scalar or decibels, which it
// turns into a scalar by adding 1: -0.25 dB gives 0.75, and -3 dB gives -2, which clamps to 0.
OSStatus TandrelDevice::setControlProperty(AudioObjectID objectID, const AudioObjectPropertyAddress& address,
                                           uint32_t size, const void* data) {
    if (objectID == muteControlID()) {
        if (address.mSelector != sel::kBooleanValue) {
            return kAudioHardwareUnknownPropertyError;
        }
        if (size != sizeof(uint32_t)) {
            return kAudioHardwareBadPropertySizeError;
        }
        const uint8_t muted = readValue<uint32_t>(data) != 0 ? 1 : 0;
        // exchange returns the old value, so writing the current state again announces nothing.
        if (muted_.exchange(muted, std::memory_order_relaxed) != muted) {
            notifyControlChanged(muteControlID(), sel::kBooleanValue);
        }
        return kAudioHardwareNoError;
    }

    if (size != sizeof(float)) {
        return kAudioHardwareBadPropertySizeError;
    }
    const float value = readValue<float>(data);
    float scalar;
    if (address.mSelector == sel::kScalarValue) {
        scalar = value;
    } else if (address.mSelector == sel::kDecibelValue) {
        scalar = value + 1.0f;
    } else {
        return kAudioHardwareUnknownPropertyError;
    }
    // A NaN passes a clamp unchanged and would end up in the stored volumes.
    if (!std::isfinite(scalar)) {
        return kAudioHardwareIllegalOperationError;
    }
    scalar = std::clamp(scalar, 0.0f, 1.0f);
    consoleLog().info("TandrelDriver: Line {} volume set via {} = {:f} -> scalar {:f}", lineNumber_,
                      fourCCText(address.mSelector), value, scalar);
    // A value that clamps to the stored volume, such as 1.5 when already at 1, announces nothing.
    if (volume_.exchange(scalar, std::memory_order_relaxed) != scalar) {
        notifyControlChanged(volumeControlID(), sel::kScalarValue, sel::kDecibelValue);
    }
    return kAudioHardwareNoError;
}

// The announcement is queued on the runtime's global queue. The block holds its own copy of the
// context, so it stays valid if the device goes away first. The host is fetched when the block
// runs; without one the announcement is dropped. A selector2 of 0 sends only the first address.
void TandrelDevice::notifyControlChanged(AudioObjectID objectID, uint32_t selector1, uint32_t selector2) {
    context_->runtime->global(
        QualityOfService::UserInitiated, [context = context_, objectID, selector1, selector2] {
            if (AudioServerPlugInHostRef host = context->currentHost()) {
                const AudioObjectPropertyAddress addresses[] = {
                    {selector1, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain},
                    {selector2, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain}};
                host->PropertiesChanged(host, objectID, selector2 != 0 ? 2 : 1, addresses);
            }
        });
    // Recorded before the setter returns rather than with the announcement, so that a change made just
    // before the server stops is among what the driver stores then.
    if (VolumeChanged callback = sVolumeChanged.load(std::memory_order_acquire)) {
        callback(*this);
    }
}

} // namespace tandrel::driver
