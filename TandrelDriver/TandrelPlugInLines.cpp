// The plug-in object's line management: the 'lnes' write and its asynchronous application, retiring and
// reclaiming removed lines, and the "lines" and "volumes" storage.
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <new>
#include <string>

#include "TandrelDriver/DriverCodes.h"
#include "TandrelDriver/DriverLog.h"
#include "TandrelDriver/TandrelPlugIn.h"

namespace tandrel::driver {

namespace {

constexpr AudioObjectPropertyAddress globalAddress(uint32_t selector) {
    // Builds the global, main-element addresses used in the change notifications.
    return {selector, kAudioObjectPropertyScopeGlobal, kAudioObjectPropertyElementMain};
}

// The integer a text starts with (leading blanks and a sign allowed), 0 when it starts with none.
int32_t leadingInteger(const char* text) {
    // strtoll saturates on overflow and the result is then clamped to the int32 range: "12abc"
    // gives 12, "abc" or null gives 0, and "99999999999" gives INT_MAX.
    errno = 0;
    const long long value = std::strtoll(text ? text : "", nullptr, 10);
    return static_cast<int32_t>(std::clamp<long long>(value, INT_MIN, INT_MAX));
}

PLRef makeLineEntry(const TandrelDevice& device) {
    const char* keys[] = {"number", "channels", "name"};
    // These three values are released once the dictionary is built; the caller owns the returned
    // entry.
    const PLRef values[] = {PLNumberCreateInt64(device.lineNumber()),
                            PLNumberCreateInt64(device.channelCount()), device.copyName()};
    PLRef entry = PLDictionaryCreate(keys, values, 3);
    for (PLRef v : values) {
        PLRelease(v);
    }
    return entry;
}

} // namespace

// ---- The 'lnes' write ----

OSStatus TandrelPlugIn::requestLines(uint32_t size, const void* data) {
    // The property data is one property-list reference passed by value, so only that exact size is
    // accepted.
    if (size != sizeof(PLRef)) {
        return kAudioHardwareBadPropertySizeError;
    }
    PLRef list;
    std::memcpy(&list, data, sizeof(list));
    std::vector<LineConfig> lines;
    // Validating here lets a bad list fail the set call itself. The parsed lines are not kept;
    // applyRequestedLines parses the retained list again.
    if (!parseLines(list, lines)) {
        return kAudioHardwareIllegalOperationError;
    }
    // Property-list values never change after creation, so holding a reference is as good as the
    // caller's deep copy. The queued block owns it, so it is released whether the block runs or not.
    driverLog().info("Line configuration requested ({} lines)", lines.size());
    runtime().config(
        [self = shared_from_this(), copy = PLOwner::retain(list)] { self->applyRequestedLines(copy); });
    return kAudioHardwareNoError;
}

void TandrelPlugIn::applyRequestedLines(const PLOwner& list) {
    std::vector<LineConfig> lines;
    if (!parseLines(list.get(), lines)) {
        return;
    }
    LineChanges changes;
    {
        // The configuration lock covers only the application; notifications go out after it is
        // released.
        std::lock_guard guard(configMutex_);
        changes = applyLines(lines);
    }
    // Before initialize there is no host: the change is applied and saved but announced to no one.
    if (host()) {
        notifyLineChanges(changes);
    }
    // Every application saves the list it applied, so the last one written wins in order.
    auto save = std::make_shared<const LinesSave>(LinesSave{list, ++linesApplications_});
    // Weak, so only the waiting delayed block keeps the save alive.
    newestLinesSave_ = save;
    runtime().configAfter(
        kSaveDelay, [self = shared_from_this(), save = std::move(save)] { self->saveLinesLater(save); });
    driverLog().info("Line configuration applied");
}

void TandrelPlugIn::notifyLineChanges(const LineChanges& changes) {
    AudioServerPlugInHostRef h = host();
    if (changes.listChanged) {
        driverLog().info("Notifying device list change");
        // The line-list property is announced with the device list, since it reflects the same set
        // of devices.
        const AudioObjectPropertyAddress addresses[] = {
            globalAddress(sel::kDeviceList), globalAddress(sel::kOwnedObjects), globalAddress(sel::kLines)};
        h->PropertiesChanged(h, kPlugInObjectID, 3, addresses);
        driverLog().info("Device list change notified");
    }
    for (const auto& [device, channels] : changes.channelChanges) {
        driverLog().info("Requesting Line {} channel change to {}", device->lineNumber(), channels);
        // The channel count is only requested here; the device handles the change itself.
        device->requestChannelCount(channels);
    }
    for (AudioObjectID id : changes.nameChanges) {
        const AudioObjectPropertyAddress address = globalAddress(sel::kName);
        // One name notification per device whose name actually changed.
        h->PropertiesChanged(h, id, 1, &address);
    }
}

// Two passes: the first updates or retires every live device, the second creates the requested
// lines that are not live.
LineChanges TandrelPlugIn::applyLines(const std::vector<LineConfig>& lines) {
    LineChanges changes;
    // Linear search. With duplicate numbers the first entry wins, because in the second pass a
    // later duplicate finds the line already live and is skipped.
    const auto requested = [&lines](uint32_t number) -> const LineConfig* {
        for (const LineConfig& line : lines) {
            if (static_cast<uint32_t>(line.number) == number) {
                return &line;
            }
        }
        return nullptr;
    };

    for (auto& slot : slots_) {
        TandrelDevice* device = slot.load(std::memory_order_acquire);
        if (!device) {
            continue;
        }
        const LineConfig* line = requested(device->lineNumber());
        if (!line) {
            // Retired before the slot is cleared, so findDevice can always reach the device in one
            // place or the other.
            retire(device);
            slot.store(nullptr, std::memory_order_release);
            changes.listChanged = true;
            driverLog().info("Removing Line {}", device->lineNumber());
            continue;
        }
        // Only a name that setName reports as changed is announced.
        if (line->name && device->setName(line->name)) {
            changes.nameChanges.push_back(device->deviceID());
        }
        if (device->channelCount() != static_cast<uint32_t>(line->channels)) {
            changes.channelChanges.emplace_back(device, static_cast<uint32_t>(line->channels));
        }
    }

    for (const LineConfig& line : lines) {
        const auto number = static_cast<uint32_t>(line.number);
        const auto isLive = [number](const std::atomic<TandrelDevice*>& slot) {
            const TandrelDevice* device = slot.load(std::memory_order_acquire);
            return device && device->lineNumber() == number;
        };
        // Skips lines kept by the first pass or already added earlier in this loop.
        if (std::any_of(slots_.begin(), slots_.end(), isLive)) {
            continue;
        }
        auto freeSlot =
            std::find_if(slots_.begin(), slots_.end(), [](const std::atomic<TandrelDevice*>& slot) {
                // A relaxed load is enough: slots are written only under configMutex_, which is
                // held here.
                return slot.load(std::memory_order_relaxed) == nullptr;
            });
        if (freeSlot == slots_.end()) {
            // With all kMaxLines slots taken, the line is not created and nothing reports it.
            continue;
        }
        auto* device = new TandrelDevice(number, nextObjectID_, static_cast<uint32_t>(line.channels),
                                         line.name, context_);
        // Each device takes five ids starting at nextObjectID_, so ids are never reused: the first
        // device starts at 2, the next at 7.
        nextObjectID_ += 5;
        {
            // volumeMutex_ is taken inside configMutex_, so the lock order is configuration then
            // volume. The volume is restored before the device is published.
            std::lock_guard guard(volumeMutex_);
            if (auto saved = volumes_.find(number); saved != volumes_.end()) {
                device->restoreVolume(saved->second.scalar, saved->second.muted);
            }
        }
        // Published with release only after the device is fully set up, so lock-free readers never
        // see a partly built device.
        freeSlot->store(device, std::memory_order_release);
        changes.listChanged = true;
        driverLog().info("Added Line {} ({} ch)", number, device->channelCount());
    }
    return changes;
}

// Entries follow ascending line number; the caller owns the returned array.
PLRef TandrelPlugIn::copyLineList() const {
    std::vector<PLRef> entries;
    for (const TandrelDevice* device : currentDevices()) {
        entries.push_back(makeLineEntry(*device));
    }
    PLRef list = PLArrayCreate(entries.data(), entries.size());
    for (PLRef entry : entries) {
        PLRelease(entry);
    }
    return list;
}

// ---- Retiring and reclaiming ----

void TandrelPlugIn::retire(TandrelDevice* device) {
    RetiredBlock* last = &retired_;
    for (RetiredBlock* block = &retired_; block != nullptr;
         block = block->next.load(std::memory_order_acquire)) {
        for (auto& entry : block->entries) {
            TandrelDevice* expected = nullptr;
            // Compare-exchange because reclaim clears entries on another queue without
            // configMutex_; the first free entry in the chain is taken.
            if (entry.compare_exchange_strong(expected, device, std::memory_order_acq_rel)) {
                scheduleReclaim(entry);
                return;
            }
        }
        last = block;
    }
    auto* block = new (std::nothrow) RetiredBlock;
    if (!block) {
        driverLog().error("No memory to hold the removed Line {}; leaking it", device->lineNumber());
        return;
    }
    // The entry is filled before the block is linked with release, so a reader that reaches the
    // block sees the device.
    block->entries[0].store(device, std::memory_order_relaxed);
    last->next.store(block, std::memory_order_release);
    scheduleReclaim(block->entries[0]);
}

void TandrelPlugIn::scheduleReclaim(std::atomic<TandrelDevice*>& entry) {
    // The entry's address stays valid because blocks are never freed while the plug-in lives, and
    // the captured self keeps it alive.
    runtime().globalAfter(QualityOfService::Utility, kReclaimCheckInterval,
                          [self = shared_from_this(), entry = &entry] { self->reclaim(*entry); });
}

void TandrelPlugIn::reclaim(std::atomic<TandrelDevice*>& entry) {
    TandrelDevice* device = entry.load(std::memory_order_acquire);
    if (!device) {
        return;
    }
    // A device still running is checked again after another interval.
    if (device->isRunning()) {
        scheduleReclaim(entry);
        return;
    }
    // Cleared before deletion is scheduled, so findDevice stops returning the device and retire
    // can reuse the entry at once.
    entry.store(nullptr, std::memory_order_release);
    // Calls that found the device just before the entry was cleared may still be running on it.
    std::shared_ptr<TandrelDevice> doomed(device);
    runtime().globalAfter(QualityOfService::Utility, kReclaimDeleteDelay,
                          [doomed = std::move(doomed)]() mutable { doomed.reset(); });
}

// ---- Storage ----

void TandrelPlugIn::saveLinesLater(const std::shared_ptr<const LinesSave>& save) {
    storeLines(save);
    // A delayed lines save also retries a volumes write that failed.
    if (volumesWriteFailed_) {
        storeVolumes();
    }
}

void TandrelPlugIn::storeLines(std::shared_ptr<const LinesSave> save, bool lastRelease) {
    // A later list whose write failed is the one to store now.
    if (unsavedLines_ && unsavedLines_->application > save->application) {
        save = unsavedLines_;
    }
    // A list applied as late or later is already stored. For example, a save numbered 3 returns
    // when linesSaved_ is 4.
    if (save->application <= linesSaved_) {
        return;
    }
    AudioServerPlugInHostRef h = host();
    if (!h) {
        // Without a host there is nowhere to write, so the list counts as saved and is not
        // retried.
        linesSaved_ = save->application;
        return;
    }
    if (const OSStatus status = h->WriteToStorage(h, "lines", save->list.get());
        status != kAudioHardwareNoError) {
        if (lastRelease) {
            driverLog().error(
                "Line configuration of {} lines not saved as the server stops ({}); it is lost: "
                "the next start uses the lines stored before",
                PLArrayGetCount(save->list.get()), fourCCText(status));
        } else {
            driverLog().error("Line configuration not saved ({}); kept for the next save",
                              fourCCText(status));
        }
        // Retried by the next saveLinesLater, saveVolumesLater or storePendingNow.
        unsavedLines_ = std::move(save);
        return;
    }
    linesSaved_ = save->application;
    unsavedLines_.reset();
    driverLog().info("Line configuration saved");
}

void TandrelPlugIn::volumeChanged(TandrelDevice& device) {
    {
        std::lock_guard guard(volumeMutex_);
        // The counter is bumped on every recorded change, even one equal to the stored value, so
        // storeVolumes sees a new version.
        volumes_[device.lineNumber()] = {device.volumeScalar(), device.isMuted()};
        ++volumesVersion_;
    }
    // At most one delayed save waits at a time; every change recorded before it runs is written by
    // that one save.
    if (!volumeSavePending_.exchange(true, std::memory_order_acq_rel)) {
        runtime().configAfter(kSaveDelay, [self = shared_from_this()] { self->saveVolumesLater(); });
    }
}

void TandrelPlugIn::saveVolumesLater() {
    // Cleared before the volumes are read, so a change recorded after that read schedules a save of its
    // own.
    volumeSavePending_.store(false, std::memory_order_release);
    storeVolumes();
    // A volumes save also retries a lines write that failed.
    if (unsavedLines_) {
        storeLines(unsavedLines_);
    }
}

void TandrelPlugIn::storeVolumes(bool lastRelease) {
    uint64_t version;
    std::vector<std::string> keys;
    std::vector<PLRef> values;
    {
        std::lock_guard guard(volumeMutex_);
        // A version equal to the one last stored means nothing new, and nothing is written.
        version = volumesVersion_;
        if (version == volumesStored_) {
            return;
        }
        for (const auto& [number, saved] : volumes_) {
            // Keys are line numbers in decimal text, which loadVolumes reads back with
            // leadingInteger; each value is [scalar, muted as 0 or 1].
            keys.push_back(std::to_string(number));
            const PLRef pair[] = {PLNumberCreateFloat64(saved.scalar),
                                  PLNumberCreateInt64(saved.muted ? 1 : 0)};
            values.push_back(PLArrayCreate(pair, 2));
            PLRelease(pair[0]);
            PLRelease(pair[1]);
        }
    }
    std::vector<const char*> keyTexts;
    for (const std::string& key : keys) {
        keyTexts.push_back(key.c_str());
    }
    const PLOwner dictionary =
        PLOwner::adopt(PLDictionaryCreate(keyTexts.data(), values.data(), values.size()));
    for (PLRef value : values) {
        PLRelease(value);
    }
    // The storage write happens outside volumeMutex_, so volumeChanged is never blocked by it.
    AudioServerPlugInHostRef h = host();
    if (!h) {
        // Without a host the version counts as stored.
        volumesStored_ = version;
        return;
    }
    if (const OSStatus status = h->WriteToStorage(h, "volumes", dictionary.get());
        status != kAudioHardwareNoError) {
        if (lastRelease) {
            driverLog().error("Line volumes not saved as the server stops ({}); the volume and mute changes "
                              "since the last save are lost: the next start restores the ones stored before",
                              fourCCText(status));
        } else {
            driverLog().error("Line volumes not saved ({}); kept for the next save", fourCCText(status));
        }
        // volumesStored_ is left unchanged, so the next save still finds a newer version and
        // writes it.
        volumesWriteFailed_ = true;
        return;
    }
    volumesStored_ = version;
    volumesWriteFailed_ = false;
}

void TandrelPlugIn::storePendingNow() {
    // configSync waits until the block has run on the configuration queue, behind every
    // application queued before it.
    runtime().configSync([self = shared_from_this()] {
        // A save whose delayed block still waits is the newest one; otherwise only a failed write
        // is left to retry. storeLines itself skips whatever is already stored.
        std::shared_ptr<const LinesSave> save = self->newestLinesSave_.lock();
        if (!save) {
            save = self->unsavedLines_;
        }
        if (save) {
            self->storeLines(std::move(save), /*lastRelease=*/true);
        }
        // Written even with no save pending; the version check skips it when nothing changed.
        self->storeVolumes(/*lastRelease=*/true);
    });
}

void TandrelPlugIn::loadVolumes(PLRef stored) {
    for (size_t i = 0; i < PLDictionaryGetCount(stored); ++i) {
        PLRef pair = PLDictionaryGetValueAtIndex(stored, i);
        // Entries that are not two-element arrays are skipped.
        if (PLGetType(pair) != PLTypeArray || PLArrayGetCount(pair) != 2) {
            continue;
        }
        const int32_t number = leadingInteger(PLDictionaryGetKeyAtIndex(stored, i));
        // Skips keys that do not start with a positive number.
        if (number < 1) {
            continue;
        }
        float scalar = 1.0f;
        int32_t muted = 0;
        double storedScalar;
        int32_t storedMuted;
        // Held to its range before it is narrowed, where a huge value would become an infinity; a NaN is
        // as unusable as a value that is not a number.
        if (PLNumberGetFloat64(PLArrayGetValueAtIndex(pair, 0), &storedScalar) && !std::isnan(storedScalar)) {
            // A stored 2.5 becomes 1.0 and -1 becomes 0. An unreadable scalar keeps 1.0, and an
            // unreadable mute keeps unmuted.
            scalar = static_cast<float>(std::clamp(storedScalar, 0.0, 1.0));
        }
        if (PLNumberGetInt32(PLArrayGetValueAtIndex(pair, 1), &storedMuted)) {
            muted = storedMuted;
        }
        volumes_[static_cast<uint32_t>(number)] = {scalar, muted != 0};
    }
}

} // namespace tandrel::driver
