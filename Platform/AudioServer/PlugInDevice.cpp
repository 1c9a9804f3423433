/*
 * Puts a device that a loaded driver provides into the emulated server: property calls go to the
 * driver through the host's function table, and the device's IO runs through the driver's IO
 * operations. PlugInObject forwards each property call under the object's driver-local id.
 * PlugInDevice first passes the address to synthesise, which answers the stream configuration and
 * the buffer frame size itself, sends volume and mute to the driver's control objects, and
 * otherwise falls back to plain forwarding. PlugInIOEngine is the DeviceIO engine: startIO
 * registers the server's client and starts the driver, each cycle reads input through the driver
 * and writes the mix back, and sample times come from the driver's zero time stamp. The layout
 * read from the driver (rate, stream ids, channels per stream) feeds both the engine and the
 * DeviceIO format; mutex_ guards the device's copy and bufferFrames_.
 */
#include "Platform/AudioServer/PlugInDevice.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <optional>

#include "Platform/AudioServer/AudioServer.h"
#include "Platform/AudioServer/AudioServerPlugIn.h"
#include "Platform/AudioServer/PlugInHost.h"
#include "Platform/System/HostClock.h"

namespace {

// The device-level volume and mute selectors, and the value selectors of the control objects that
// these two are redirected to.
constexpr AudioObjectPropertySelector kVolumeScalar = TD_FOURCC('v', 'o', 'l', 'm');
constexpr AudioObjectPropertySelector kMute = TD_FOURCC('m', 'u', 't', 'e');
constexpr AudioObjectPropertySelector kControlScalarValue = TD_FOURCC('l', 'c', 's', 'v');
constexpr AudioObjectPropertySelector kControlBooleanValue = TD_FOURCC('b', 'c', 'v', 'l');

// The client id the server uses for all its IO on a driver's device.
constexpr uint32_t kServerClientID = 1;

// Always the main element; the scope defaults to global.
AudioObjectPropertyAddress address(AudioObjectPropertySelector selector,
                                   AudioObjectPropertyScope scope = kAudioObjectPropertyScopeGlobal) {
    return {selector, scope, kAudioObjectPropertyElementMain};
}

} // namespace

// ---- The device's IO through the driver ----

class PlugInIOEngine final : public DeviceIO::Engine {
public:
    // One engine per driver device, named by its driver-local id; the shared host pointer keeps
    // the host object alive as long as the engine.
    PlugInIOEngine(std::shared_ptr<PlugInHost> host, AudioObjectID device)
        : host_(std::move(host))
        , device_(device) {}

    // Only while the IO thread is not running.
    void setLayout(const PlugInDeviceLayout& layout) {
        inputStreams_ = layout.inputStreams;
        outputStreams_ = layout.outputStreams;
        // Treats the host clock as 1e9 ticks a second: at 48000 Hz this gives about 20833.33 ticks
        // a frame. It is atomic because hostTicksPerFrame is read without the device's lock.
        ticksPerFrame_.store(1e9 / layout.sampleRate, std::memory_order_relaxed);
    }

    // The client is added before StartIO; if StartIO fails it is removed again, so a failed start
    // leaves no registration behind. The two flags are cleared first, so a driver that does not
    // answer WillDoIOOperation leaves them false; the in-place answer is not used.
    OSStatus startIO() override {
        const auto& t = host_->table();
        if (OSStatus status = t.AddDeviceClient(host_->driver(), device_, &client_); status != 0) {
            return status;
        }
        if (OSStatus status = t.StartIO(host_->driver(), device_, kServerClientID); status != 0) {
            t.RemoveDeviceClient(host_->driver(), device_, &client_);
            return status;
        }
        bool inPlace = true;
        willRead_ = willWrite_ = false;
        t.WillDoIOOperation(host_->driver(), device_, kServerClientID, kAudioServerPlugInIOOperationReadInput,
                            &willRead_, &inPlace);
        t.WillDoIOOperation(host_->driver(), device_, kServerClientID, kAudioServerPlugInIOOperationWriteMix,
                            &willWrite_, &inPlace);
        return kAudioHardwareNoError;
    }

    // Undoes startIO in reverse order; the driver's statuses are ignored.
    void stopIO() override {
        const auto& t = host_->table();
        t.StopIO(host_->driver(), device_, kServerClientID);
        t.RemoveDeviceClient(host_->driver(), device_, &client_);
    }

    // Real-time (the driver's clock call is the driver's business).
    double currentSampleTime() override {
        // Re-anchors on the driver's latest zero time stamp each call. The difference is taken as
        // signed, so a host time before the anchor yields a negative offset rather than a huge
        // wrapped one. Example: anchor sample 1024, 20833333 ticks elapsed at 48000 Hz gives 1024
        // + 1000 = 2024.
        refreshZeroTimeStamp();
        const double elapsed = static_cast<double>(int64_t(HostClockNow() - zeroHost_));
        return zeroSample_ + elapsed / hostTicksPerFrame();
    }

    uint64_t hostTimeOfSample(double sampleTime) override {
        refreshZeroTimeStamp();
        // The inverse of currentSampleTime; a sample time before host time zero maps to 0.
        const double host = static_cast<double>(zeroHost_) + (sampleTime - zeroSample_) * hostTicksPerFrame();
        return host > 0 ? static_cast<uint64_t>(std::llround(host)) : 0;
    }

    double hostTicksPerFrame() const override { return ticksPerFrame_.load(std::memory_order_relaxed); }

    void beginCycle(uint64_t cycle, uint32_t frames, const AudioTimeStamp& now,
                    const AudioTimeStamp& inputTime, const AudioTimeStamp& outputTime,
                    AudioBufferList* input) override {
        // Cleared each cycle so no field of the previous cycle reaches the driver; main and device
        // ticks per frame get the same value.
        info_ = AudioServerPlugInIOCycleInfo{};
        info_.mIOCycleCounter = cycle;
        info_.mNominalIOBufferFrameSize = frames;
        info_.mInputTime = inputTime;
        info_.mOutputTime = outputTime;
        info_.mCurrentTime = now;
        info_.mMainHostTicksPerFrame = info_.mDeviceHostTicksPerFrame = hostTicksPerFrame();
        frames_ = frames;
        // A driver that will not read input still gets zero-filled buffers, so the server never
        // sees the previous cycle's samples. The count is bytes divided by the float size, e.g.
        // 4096 bytes give 1024 floats.
        if (willRead_) {
            run(kAudioServerPlugInIOOperationReadInput, inputStreams_, input);
        } else {
            for (uint32_t b = 0; b < input->mNumberBuffers; ++b) {
                std::fill_n(static_cast<float*>(input->mBuffers[b].mData),
                            input->mBuffers[b].mDataByteSize / sizeof(float), 0.0f);
            }
        }
    }

    // The mix reaches the driver only if it said it would write it; the const_cast is needed
    // because the operation call takes a mutable buffer pointer.
    void endCycle(const AudioBufferList* mix) override {
        if (willWrite_) {
            run(kAudioServerPlugInIOOperationWriteMix, outputStreams_, const_cast<AudioBufferList*>(mix));
        }
    }

private:
    // If the driver fails to answer, the last good anchor stays; the seed is not used.
    void refreshZeroTimeStamp() {
        double sample = 0;
        uint64_t host = 0, seed = 0;
        if (host_->table().GetZeroTimeStamp(host_->driver(), device_, kServerClientID, &sample, &host,
                                            &seed) == kAudioHardwareNoError) {
            zeroSample_ = sample;
            zeroHost_ = host;
        }
    }

    // Begin, one DoIOOperation per stream, then End, all with the same cycle info and frame count.
    // Streams pair with buffers by index, and only as many as both lists have: three layout
    // streams and two buffers move just the first two.
    void run(uint32_t operation, const std::vector<AudioObjectID>& streams, AudioBufferList* buffers) {
        const auto& t = host_->table();
        t.BeginIOOperation(host_->driver(), device_, kServerClientID, operation, frames_, &info_);
        const size_t n = std::min<size_t>(streams.size(), buffers->mNumberBuffers);
        for (size_t s = 0; s < n; ++s) {
            t.DoIOOperation(host_->driver(), device_, streams[s], kServerClientID, operation, frames_, &info_,
                            buffers->mBuffers[s].mData, nullptr);
        }
        t.EndIOOperation(host_->driver(), device_, kServerClientID, operation, frames_, &info_);
    }

    const std::shared_ptr<PlugInHost> host_;
    const AudioObjectID device_;
    // Registered under the server's client id and this process's id.
    const AudioServerPlugInClientInfo client_{kServerClientID, static_cast<int32_t>(getpid()), true, nullptr};
    std::vector<AudioObjectID> inputStreams_, outputStreams_;
    std::atomic<double> ticksPerFrame_{1e9 / 48000};
    // Set by startIO and read on every cycle.
    bool willRead_ = false, willWrite_ = false;
    // The IO thread's own.
    double zeroSample_ = 0;
    uint64_t zeroHost_ = 0;
    // Saved by beginCycle so that endCycle's write uses the same frame count.
    uint32_t frames_ = 0;
    AudioServerPlugInIOCycleInfo info_{};
};

// ---- Forwarding ----

PlugInObject::PlugInObject(AudioServer& server, AudioObjectID id, std::shared_ptr<PlugInHost> host,
                           AudioObjectID local, AudioClassID classID, AudioObjectID owner)
    : AudioObject(server, id, classID, kAudioObjectClassID, owner)
    , host_(std::move(host))
    , local_(local) {}

bool PlugInObject::hasProperty(const AudioObjectPropertyAddress& address) const {
    return host_->table().HasProperty(host_->driver(), local_, 0, &address);
}

OSStatus PlugInObject::isPropertySettable(const AudioObjectPropertyAddress& address,
                                          bool* outSettable) const {
    if (outSettable == nullptr) {
        return kAudio_ParamError;
    }
    return host_->table().IsPropertySettable(host_->driver(), local_, 0, &address, outSettable);
}

OSStatus PlugInObject::getPropertyDataSize(const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                                           const void* qualifier, uint32_t* outDataSize) const {
    if (outDataSize == nullptr) {
        return kAudio_ParamError;
    }
    return host_->table().GetPropertyDataSize(host_->driver(), local_, 0, &address, qualifierSize, qualifier,
                                              outDataSize);
}

// Only a successful answer is handed to translateAnswer, and with the byte count the driver wrote
// rather than the buffer's capacity; on failure the size reported back is 0.
OSStatus PlugInObject::getPropertyData(const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                                       const void* qualifier, uint32_t* ioDataSize, void* outData) const {
    if (ioDataSize == nullptr) {
        return kAudio_ParamError;
    }
    uint32_t written = 0;
    const OSStatus status = host_->table().GetPropertyData(
        host_->driver(), local_, 0, &address, qualifierSize, qualifier, *ioDataSize, &written, outData);
    *ioDataSize = status == kAudioHardwareNoError ? written : 0;
    if (status == kAudioHardwareNoError) {
        host_->translateAnswer(local_, address.mSelector, outData, written);
    }
    return status;
}

OSStatus PlugInObject::setPropertyData(const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                                       const void* qualifier, uint32_t dataSize, const void* data) {
    // Once the host has stopped, writes are refused, while reads are still forwarded.
    if (host_->stopped()) {
        return kAudioHardwareBadObjectError;
    }
    return host_->table().SetPropertyData(host_->driver(), local_, 0, &address, qualifierSize, qualifier,
                                          dataSize, data);
}

// ---- Devices ----

PlugInDevice::PlugInDevice(AudioServer& server, AudioObjectID id, std::shared_ptr<PlugInHost> host,
                           AudioObjectID local, std::string uid, AudioObjectID volume, AudioObjectID mute,
                           PlugInDeviceLayout layout)
    : PlugInObject(server, id, host, local, kAudioDeviceClassID, host->objectID())
    , uid_(std::move(uid))
    , volume_(volume)
    , mute_(mute)
    , engine_(std::make_shared<PlugInIOEngine>(host, local))
    , layout_(std::move(layout)) {
    // The engine gets the layout before DeviceIO is built on it, so engine and format start from
    // the same layout; formatLocked runs unlocked here only because no other thread can see the
    // device yet.
    engine_->setLayout(layout_);
    io_ = std::make_shared<DeviceIO>(uid_, formatLocked(), engine_);
}

// Callers hold mutex_, except the constructor. The buffer size is the device's own bufferFrames_,
// not the driver's.
DeviceIO::Format PlugInDevice::formatLocked() const {
    DeviceIO::Format format;
    format.sampleRate = layout_.sampleRate;
    format.bufferFrames = bufferFrames_;
    format.inputStreams = layout_.inputChannels;
    format.outputStreams = layout_.outputChannels;
    // The driver fills the input; the loop-back signal is the cheapest placeholder for it.
    format.signal = InputSignal::loopback();
    return format;
}

PlugInDeviceLayout PlugInDevice::layout() const {
    std::lock_guard lock(mutex_);
    return layout_;
}

// Fails on a rate that is not positive (NaN included, through the negated comparison), on any
// failed read, or on a stream with zero channels; out may then be partly filled. Each scope's
// channel list follows its stream list in order, e.g. streams {a, b} with 2 and 6 channels give
// {2, 6}.
bool PlugInDevice::readLayout(const PlugInHost& host, AudioObjectID local, PlugInDeviceLayout& out) {
    if (!host.readValue(local, address(kAudioDevicePropertyNominalSampleRate), &out.sampleRate) ||
        !(out.sampleRate > 0)) {
        return false;
    }
    for (bool input : {true, false}) {
        auto scope = input ? kAudioObjectPropertyScopeInput : kAudioObjectPropertyScopeOutput;
        auto& streams = input ? out.inputStreams : out.outputStreams;
        auto& channels = input ? out.inputChannels : out.outputChannels;
        channels.clear();
        if (!host.readIDs(local, address(kAudioDevicePropertyStreams, scope), streams)) {
            return false;
        }
        for (AudioObjectID stream : streams) {
            AudioStreamBasicDescription format{};
            if (!host.readValue(stream, address(kAudioStreamPropertyVirtualFormat), &format) ||
                format.mChannelsPerFrame == 0) {
                return false;
            }
            channels.push_back(format.mChannelsPerFrame);
        }
    }
    return true;
}

// Reads into a separate layout so that a failed read leaves the current one untouched. The engine
// is updated outside the lock, since setLayout may only run while IO is stopped; the device's copy
// and the DeviceIO format change together under mutex_.
void PlugInDevice::reloadLayoutWhilePaused() {
    PlugInDeviceLayout fresh;
    if (!readLayout(*host_, local_, fresh)) {
        return;
    }
    engine_->setLayout(fresh);
    std::lock_guard lock(mutex_);
    layout_ = std::move(fresh);
    io_->setFormat(formatLocked());
}

// value: the device answers from its own state; control: the call goes to the control object and
// address filled into control; absent: the property does not exist at this address; no: forward
// unchanged. Example: the stream configuration asked in global scope is absent.
PlugInDevice::Synthesised PlugInDevice::synthesise(const AudioObjectPropertyAddress& a,
                                                   std::optional<PropertyValue>* value,
                                                   Control* control) const {
    switch (a.mSelector) {
    case kAudioDevicePropertyStreamConfiguration: {
        if (a.mScope != kAudioObjectPropertyScopeInput && a.mScope != kAudioObjectPropertyScopeOutput) {
            return Synthesised::absent;
        }
        std::lock_guard lock(mutex_);
        const auto& channels =
            a.mScope == kAudioObjectPropertyScopeInput ? layout_.inputChannels : layout_.outputChannels;
        // One buffer per stream, each carrying that stream's channel count and no data: channels
        // {2, 6} give a list of two buffers with 2 and 6 channels.
        std::vector<std::byte> bytes(TD_AUDIO_BUFFER_LIST_SIZE(channels.size()));
        auto* list = reinterpret_cast<AudioBufferList*>(bytes.data());
        list->mNumberBuffers = static_cast<uint32_t>(channels.size());
        for (size_t i = 0; i < channels.size(); ++i) {
            list->mBuffers[i] = AudioBuffer{channels[i], 0, nullptr};
        }
        value->emplace(PropertyValue::bytes(std::move(bytes)));
        return Synthesised::value;
    }
    case kAudioDevicePropertyBufferFrameSize: {
        std::lock_guard lock(mutex_);
        value->emplace(PropertyValue::of(bufferFrames_));
        return Synthesised::value;
    }
    case kAudioDevicePropertyBufferFrameSizeRange:
        // A fixed range from these constants, whatever range the driver reports.
        value->emplace(PropertyValue::of(AudioValueRange{kMinimumBufferFrames, kMaximumBufferFrames}));
        return Synthesised::value;
    case kVolumeScalar:
    case kMute: {
        const bool volume = a.mSelector == kVolumeScalar;
        // The control fields are filled even when the answer is absent. Only the output scope's
        // main element counts, and a control id of kAudioObjectUnknown means the device has no
        // such control.
        control->id = volume ? volume_ : mute_;
        control->address = address(volume ? kControlScalarValue : kControlBooleanValue);
        const bool present = control->id != kAudioObjectUnknown &&
                             a.mScope == kAudioObjectPropertyScopeOutput &&
                             a.mElement == kAudioObjectPropertyElementMain;
        return present ? Synthesised::control : Synthesised::absent;
    }
    default:
        return Synthesised::no;
    }
}

bool PlugInDevice::hasProperty(const AudioObjectPropertyAddress& a) const {
    std::optional<PropertyValue> value;
    Control control;
    switch (synthesise(a, &value, &control)) {
    case Synthesised::value:
        return true;
    case Synthesised::control:
        return host_->table().HasProperty(host_->driver(), control.id, 0, &control.address);
    case Synthesised::absent:
        return false;
    case Synthesised::no:
        break;
    }
    return PlugInObject::hasProperty(a);
}

OSStatus PlugInDevice::isPropertySettable(const AudioObjectPropertyAddress& a, bool* outSettable) const {
    if (outSettable == nullptr) {
        return kAudio_ParamError;
    }
    std::optional<PropertyValue> value;
    Control control;
    switch (synthesise(a, &value, &control)) {
    case Synthesised::value:
        *outSettable = a.mSelector == kAudioDevicePropertyBufferFrameSize;
        return kAudioHardwareNoError;
    case Synthesised::control:
        return host_->table().IsPropertySettable(host_->driver(), control.id, 0, &control.address,
                                                 outSettable);
    case Synthesised::absent:
        return kAudioHardwareUnknownPropertyError;
    case Synthesised::no:
        break;
    }
    return PlugInObject::isPropertySettable(a, outSettable);
}

OSStatus PlugInDevice::getPropertyDataSize(const AudioObjectPropertyAddress& a, uint32_t qualifierSize,
                                           const void* qualifier, uint32_t* outDataSize) const {
    if (outDataSize == nullptr) {
        return kAudio_ParamError;
    }
    std::optional<PropertyValue> value;
    Control control;
    switch (synthesise(a, &value, &control)) {
    case Synthesised::value:
        *outDataSize = value->size();
        return kAudioHardwareNoError;
    case Synthesised::control:
        // Qualifiers are not passed on to the control object.
        return host_->table().GetPropertyDataSize(host_->driver(), control.id, 0, &control.address, 0,
                                                  nullptr, outDataSize);
    case Synthesised::absent:
        return kAudioHardwareUnknownPropertyError;
    case Synthesised::no:
        break;
    }
    return PlugInObject::getPropertyDataSize(a, qualifierSize, qualifier, outDataSize);
}

OSStatus PlugInDevice::getPropertyData(const AudioObjectPropertyAddress& a, uint32_t qualifierSize,
                                       const void* qualifier, uint32_t* ioDataSize, void* outData) const {
    if (ioDataSize == nullptr) {
        return kAudio_ParamError;
    }
    std::optional<PropertyValue> value;
    Control control;
    switch (synthesise(a, &value, &control)) {
    case Synthesised::value:
        return value->copyOut(ioDataSize, outData);
    case Synthesised::control: {
        uint32_t written = 0;
        const OSStatus status = host_->table().GetPropertyData(
            host_->driver(), control.id, 0, &control.address, 0, nullptr, *ioDataSize, &written, outData);
        *ioDataSize = status == kAudioHardwareNoError ? written : 0;
        return status;
    }
    // Clears the size so the caller does not read stale bytes.
    case Synthesised::absent:
        *ioDataSize = 0;
        return kAudioHardwareUnknownPropertyError;
    case Synthesised::no:
        break;
    }
    return PlugInObject::getPropertyData(a, qualifierSize, qualifier, ioDataSize, outData);
}

OSStatus PlugInDevice::setPropertyData(const AudioObjectPropertyAddress& a, uint32_t qualifierSize,
                                       const void* qualifier, uint32_t dataSize, const void* data) {
    std::optional<PropertyValue> value;
    Control control;
    switch (synthesise(a, &value, &control)) {
    case Synthesised::value: {
        if (a.mSelector != kAudioDevicePropertyBufferFrameSize) {
            return kAudioHardwareIllegalOperationError;
        }
        uint32_t frames = 0;
        // Must be exactly one uint32_t; it is copied out with memcpy because the caller's data may
        // not be aligned.
        if (data == nullptr || dataSize != sizeof frames) {
            return kAudioHardwareBadPropertySizeError;
        }
        std::memcpy(&frames, data, sizeof frames);
        // Out of range is refused. Setting the current value returns early, so listeners are told
        // only of real changes.
        if (frames < kMinimumBufferFrames || frames > kMaximumBufferFrames) {
            return kAudioHardwareIllegalOperationError;
        }
        {
            std::lock_guard lock(mutex_);
            if (frames == bufferFrames_) {
                return kAudioHardwareNoError;
            }
            bufferFrames_ = frames;
            io_->setFormat(formatLocked());
        }
        // Announced after the lock is released: the buffer size getter takes the same
        // non-recursive mutex, so a listener that read the value back during announce would
        // deadlock if the lock were still held.
        server_.announce({{objectID(), address(kAudioDevicePropertyBufferFrameSize)}});
        return kAudioHardwareNoError;
    }
    case Synthesised::control:
        // Control writes are refused once the host has stopped, as PlugInObject::setPropertyData
        // refuses other writes.
        if (host_->stopped()) {
            return kAudioHardwareBadObjectError;
        }
        return host_->table().SetPropertyData(host_->driver(), control.id, 0, &control.address, 0, nullptr,
                                              dataSize, data);
    case Synthesised::absent:
        return kAudioHardwareUnknownPropertyError;
    case Synthesised::no:
        break;
    }
    return PlugInObject::setPropertyData(a, qualifierSize, qualifier, dataSize, data);
}
