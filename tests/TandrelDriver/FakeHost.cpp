/*
 * Plays the audio server's side of the plug-in contract for the driver tests. Each static callback
 * finds its FakeHost from the host reference and takes the one mutex. It then either records the
 * call or reads or changes the in-memory storage map. The test thread reads those records through
 * accessors that copy them under the same mutex, so calls from driver threads and test reads never
 * overlap. A storage write updates both the map and the write record, unless writesFail_ is set.
 */
#include "TandrelDriver/FakeHost.h"

#include <algorithm>

namespace tandrel::driver::test {

// The callbacks are static functions, so the object's address is stored next to the table for
// self() to recover.
FakeHost::FakeHost()
    : entry_{
          {propertiesChanged, copyFromStorage, writeToStorage, deleteFromStorage, requestConfigurationChange},
          this} {}

FakeHost& FakeHost::self(AudioServerPlugInHostRef host) {
    // The host reference points at entry_.table, the first member of Entry, so the same address
    // read as an Entry reaches owner.
    return *reinterpret_cast<const Entry*>(host)->owner;
}

void FakeHost::store(const std::string& key, Ref value) {
    std::lock_guard guard(mutex_);
    storage_[key] = std::move(value);
}

Ref FakeHost::stored(const std::string& key) const {
    std::lock_guard guard(mutex_);
    auto it = storage_.find(key);
    // A missing key yields an empty Ref without inserting anything into the map.
    return it == storage_.end() ? Ref() : it->second;
}

std::vector<Notification> FakeHost::notifications() const {
    std::lock_guard guard(mutex_);
    return notifications_;
}

std::vector<ConfigurationRequest> FakeHost::configurationRequests() const {
    std::lock_guard guard(mutex_);
    return requests_;
}

void FakeHost::setWritesFail(bool fail) {
    std::lock_guard guard(mutex_);
    writesFail_ = fail;
}

std::vector<StorageWrite> FakeHost::writes() const {
    std::lock_guard guard(mutex_);
    return writes_;
}

size_t FakeHost::writeCount(const std::string& key) const {
    std::lock_guard guard(mutex_);
    // Every recorded write of the key counts, including repeats of the same value, until
    // clearRecords empties the list.
    return std::count_if(writes_.begin(), writes_.end(), [&](const StorageWrite& w) { return w.key == key; });
}

// Storage and the writesFail_ flag are kept, so stored values outlive the cleared records.
void FakeHost::clearRecords() {
    std::lock_guard guard(mutex_);
    notifications_.clear();
    requests_.clear();
    writes_.clear();
}

OSStatus FakeHost::propertiesChanged(AudioServerPlugInHostRef host, AudioObjectID objectID, uint32_t count,
                                     const AudioObjectPropertyAddress* addresses) {
    // Only the selectors are kept; each address's scope and element are dropped.
    Notification n{objectID, {}};
    for (uint32_t i = 0; i < count; ++i) {
        n.selectors.push_back(addresses[i].mSelector);
    }
    FakeHost& h = self(host);
    std::lock_guard guard(h.mutex_);
    h.notifications_.push_back(std::move(n));
    return kAudioHardwareNoError;
}

OSStatus FakeHost::copyFromStorage(AudioServerPlugInHostRef host, const char* key, PLRef* out) {
    FakeHost& h = self(host);
    std::lock_guard guard(h.mutex_);
    auto it = h.storage_.find(key);
    *out = it == h.storage_.end() ? nullptr : PLRetain(it->second.get());
    return kAudioHardwareNoError;
}

OSStatus FakeHost::writeToStorage(AudioServerPlugInHostRef host, const char* key, PLRef data) {
    FakeHost& h = self(host);
    std::lock_guard guard(h.mutex_);
    // A failed write leaves both the map and the write record unchanged.
    if (h.writesFail_) {
        return kAudioHardwareUnspecifiedError;
    }
    h.storage_[key] = Ref::retain(data);
    // The map and the record each retain the data, so clearing the records does not release what
    // storage holds.
    h.writes_.push_back({key, Ref::retain(data)});
    return kAudioHardwareNoError;
}

OSStatus FakeHost::deleteFromStorage(AudioServerPlugInHostRef host, const char* key) {
    FakeHost& h = self(host);
    std::lock_guard guard(h.mutex_);
    h.storage_.erase(key);
    return kAudioHardwareNoError;
}

OSStatus FakeHost::requestConfigurationChange(AudioServerPlugInHostRef host, AudioObjectID deviceID,
                                              uint64_t action, void*) {
    FakeHost& h = self(host);
    std::lock_guard guard(h.mutex_);
    h.requests_.push_back({deviceID, action});
    return kAudioHardwareNoError;
}

} // namespace tandrel::driver::test
