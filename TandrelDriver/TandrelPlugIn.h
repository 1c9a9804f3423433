// The plug-in object (object 1): it owns the line devices, answers the plug-in's own properties, routes
// every other object's calls to the device that owns the object, and keeps the line list and the line
// volumes in the host's storage. The driver's interface table calls into the current instance.
#pragma once

#include <array>
#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "Platform/AudioServer/PropertyList/PLOwner.h"
#include "TandrelDriver/DriverRuntime.h"
#include "TandrelDriver/LineList.h"
#include "TandrelDriver/PropertyWriter.h"
#include "TandrelDriver/TandrelDevice.h"

namespace tandrel::driver {

struct SavedVolume {
    float scalar = 1.0f;
    bool muted = false;
    bool operator==(const SavedVolume&) const = default;
};

class TandrelPlugIn : public std::enable_shared_from_this<TandrelPlugIn> {
public:
    static constexpr size_t kRetiredBlockSize = 32;
    static constexpr AudioObjectID kFirstDeviceID = 2;
    static constexpr DriverRuntime::Delay kSaveDelay{1000};
    static constexpr DriverRuntime::Delay kReclaimCheckInterval{30000};
    static constexpr DriverRuntime::Delay kReclaimDeleteDelay{5000};

    explicit TandrelPlugIn(std::shared_ptr<DriverRuntime> runtime);
    ~TandrelPlugIn();
    TandrelPlugIn(const TandrelPlugIn&) = delete;
    TandrelPlugIn& operator=(const TandrelPlugIn&) = delete;

    // The instance the entry points serve; made on first use with the dispatch runtime.
    static TandrelPlugIn& current();
    // Swaps in a fresh instance (tests). Blocks still queued keep the old one alive until they ran.
    static void replaceCurrent(std::shared_ptr<TandrelPlugIn> plugIn);

    // Loads "volumes" and "lines" (or the default lines) from storage and creates the lines, without
    // announcing anything.
    OSStatus initialize(AudioServerPlugInHostRef host);

    // The live or retired device that owns any of its five ids; lock-free.
    TandrelDevice* findDevice(AudioObjectID objectID) const;
    OSStatus getProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                         uint32_t qualifierSize, const void* qualifier, PropertyWriter& writer) const;
    OSStatus isPropertySettable(AudioObjectID objectID, const AudioObjectPropertyAddress* address,
                                bool* settable) const;
    OSStatus setProperty(AudioObjectID objectID, const AudioObjectPropertyAddress* address, uint32_t size,
                         const void* data);

    // Live devices by ascending line number.
    std::vector<TandrelDevice*> currentDevices() const;
    // Makes the live devices match the list; the caller holds the configuration lock.
    LineChanges applyLines(const std::vector<LineConfig>& lines);
    // Records a device's announced volume and mute and schedules the coalesced save.
    void volumeChanged(TandrelDevice& device);
    // Stores at once the line list and volumes whose delayed saves are still waiting or whose last write
    // failed, after the line lists already requested have been applied; returns when they are stored. The
    // server calls this (through its last Release) when it stops, which here ends with the program: a save
    // left waiting would be lost.
    void storePendingNow();

private:
    OSStatus getPlugInProperty(const AudioObjectPropertyAddress& address, uint32_t qualifierSize,
                               const void* qualifier, PropertyWriter& writer) const;
    OSStatus requestLines(uint32_t size, const void* data);
    void applyRequestedLines(const PLOwner& list);
    void notifyLineChanges(const LineChanges& changes);
    struct LinesSave {
        PLOwner list;
        uint64_t application; // counts the applied lists in order
    };
    // The delayed saves; each also stores again what an earlier save failed to store.
    void saveLinesLater(const std::shared_ptr<const LinesSave>& save);
    void saveVolumesLater();
    // On the configuration queue. Each writes only what is not yet stored, and keeps what it failed to
    // write waiting for the next save or the last release; what the last release fails to write, the
    // next start goes without.
    void storeLines(std::shared_ptr<const LinesSave> save, bool lastRelease = false);
    void storeVolumes(bool lastRelease = false);
    void loadVolumes(PLRef stored);
    PLRef copyLineList() const;
    void retire(TandrelDevice* device);
    void scheduleReclaim(std::atomic<TandrelDevice*>& entry);
    void reclaim(std::atomic<TandrelDevice*>& entry);
    AudioServerPlugInHostRef host() const { return context_->currentHost(); }
    DriverRuntime& runtime() const { return *context_->runtime; }

    const std::shared_ptr<DriverContext> context_;

    // Held by initialize and around every line-list application.
    std::mutex configMutex_;
    // The order of slots carries no meaning; readers load them without a lock.
    std::array<std::atomic<TandrelDevice*>, kMaxLines> slots_{};
    // Removed lines that the host may still use; found by findDevice until reclaimed. However many
    // there are, each is held: a full block gets a next one, appended under configMutex_ and kept for
    // good, so readers walk the chain without a lock and a pending reclaim can hold on to its entry.
    struct RetiredBlock {
        std::array<std::atomic<TandrelDevice*>, kRetiredBlockSize> entries{};
        std::atomic<RetiredBlock*> next{nullptr};
    };
    RetiredBlock retired_;
    // Under configMutex_. Ids are never reused.
    AudioObjectID nextObjectID_ = kFirstDeviceID;

    std::mutex volumeMutex_;
    // Every line whose volume was ever stored or loaded, so a line that comes back gets its state back.
    std::map<uint32_t, SavedVolume> volumes_;
    // Under volumeMutex_; counts the changes of volumes_.
    uint64_t volumesVersion_ = 0;
    // A delayed volume save is scheduled.
    std::atomic<bool> volumeSavePending_{false};
    // On the configuration queue: the version of volumes_ last stored, and whether the last write failed.
    uint64_t volumesStored_ = 0;
    bool volumesWriteFailed_ = false;

    // On the configuration queue. The newest list's save is reachable while its delayed block waits (and
    // only as long, so a dropped block still releases the list); a save is skipped once a list applied
    // as late or later was stored. A list whose write failed is held until a write of it, or of a later
    // list, succeeds.
    uint64_t linesApplications_ = 0;
    uint64_t linesSaved_ = 0;
    std::weak_ptr<const LinesSave> newestLinesSave_;
    std::shared_ptr<const LinesSave> unsavedLines_;
};

} // namespace tandrel::driver
