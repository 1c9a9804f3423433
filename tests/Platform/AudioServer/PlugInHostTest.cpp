// The plug-in host with the real driver bundle of the build tree: loading, id mapping, the properties
// the server adds, notifications, IO through the driver, configuration changes and storage.
#include "Platform/AudioServer/AudioServer.h"
#include "Platform/AudioServer/AudioServerClient.h"
#include "Platform/AudioServer/PlugInStorage.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "Support/DriverTestProcess.h"
#include "Support/Polling.h"
#include "Support/PropertyChangeRecorder.h"
#include "Support/PropertyReads.h"

namespace {

using namespace std::chrono_literals;

constexpr AudioObjectPropertySelector kVolume = TD_FOURCC('v', 'o', 'l', 'm');
constexpr AudioObjectPropertySelector kMute = TD_FOURCC('m', 'u', 't', 'e');
constexpr AudioObjectPropertySelector kLines = TD_FOURCC('l', 'n', 'e', 's');
// Name of the environment variable passed to DriverTestProcess::ranInChild; each test below
// returns at once when that call reports true, so its body runs only where it reports false.
constexpr const char* kChildVariable = "TANDREL_PLUGIN_HOST_TEST_CHILD";

using DriverTestProcess::driverBundle;
using Polling::waitFor;
using PropertyReads::at;
using PropertyReads::channels;
using PropertyReads::readIDs;

bool ranInChild() {
    return DriverTestProcess::ranInChild(kChildVariable);
}

// Reads a fixed-size property into a value-initialised T. When outStatus is given, the status is
// handed back and no expectation is made, which lets a caller poll for the failure a stopping
// server returns. Without it, any non-zero status fails the test, yet the value is still returned.
template <typename T>
T read(AudioObjectID object, AudioObjectPropertyAddress address, OSStatus* outStatus = nullptr) {
    T value{};
    uint32_t size = sizeof value;
    OSStatus status = AudioObjectGetPropertyData(object, &address, 0, nullptr, &size, &value);
    if (outStatus) {
        *outStatus = status;
    } else {
        EXPECT_EQ(status, 0) << "reading " << std::hex << address.mSelector;
    }
    return value;
}

// Yields "" when the value read is not a string. The PLRef read here is released, so the caller
// owns nothing.
std::string readString(AudioObjectID object, AudioObjectPropertySelector selector) {
    PLRef ref = read<PLRef>(object, at(selector));
    std::string text = PLGetType(ref) == PLTypeString ? PLStringGetUTF8(ref) : "";
    PLRelease(ref);
    return text;
}

// The PL string travels as qualifier data of pointer size and is released after the call. The
// tests expect status 0 and an id of 0 when no object matches the text, and they rely on that 0 to
// mean absent.
AudioObjectID translate(AudioObjectPropertySelector selector, const char* text) {
    PLRef qualifier = PLStringCreate(text);
    AudioObjectID id = 0;
    uint32_t size = sizeof id;
    auto address = at(selector);
    EXPECT_EQ(AudioObjectGetPropertyData(kAudioObjectSystemObject, &address, sizeof qualifier, &qualifier,
                                         &size, &id),
              0);
    PLRelease(qualifier);
    return id;
}

// Each test gets its own home under the temporary directory, named by process id and cleared
// before and after the test, so storage written by one test never reaches the next. TearDown stops
// the server even when the test already stopped it.
class PlugInHost : public ::testing::Test {
protected:
    void SetUp() override {
        if (!DriverTestProcess::driverBuilt()) {
            GTEST_SKIP() << "the driver bundle is not built: " << driverBundle();
        }
        home = std::filesystem::temp_directory_path() / ("plugin-host-" + std::to_string(getpid()));
        std::filesystem::remove_all(home);
    }
    void TearDown() override {
        // Stopping before removing home lets the stop write any pending driver save (see the stop
        // test below) before the directory goes.
        AudioServer::stop();
        std::filesystem::remove_all(home);
    }
    void startServer() {
        server = AudioServer::start({.profile = std::nullopt, .home = home, .plugIns = {{driverBundle()}}});
        plugIn = translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "qorvix.tandrel.driver");
        line1 = translate(kAudioHardwarePropertyTranslateUIDToDevice, "qorvix.tandrel.device.line1");
        line2 = translate(kAudioHardwarePropertyTranslateUIDToDevice, "qorvix.tandrel.device.line2");
    }
    // Line 1's volume as the driver stored it, or NaN when none is stored.
    float storedVolumeOfLine1() const {
        // The volumes dictionary is keyed by the line number as a string, and each value is an
        // array whose element 0 is the level read here.
        PlugInStorage stored(home / "PlugInStorage" / "qorvix.tandrel.driver.json");
        const PLOwner volumes = PLOwner::adopt(stored.copy("volumes"));
        float scalar = std::numeric_limits<float>::quiet_NaN();
        PLNumberGetFloat32(PLArrayGetValueAtIndex(PLDictionaryGetValue(volumes.get(), "1"), 0), &scalar);
        return scalar;
    }

    std::filesystem::path home;
    // Kept so tests can reach the holdPropertySets and heldPropertySets hooks of the running
    // server.
    std::shared_ptr<AudioServer> server;
    // Server ids as translated by startServer; 0 means the translation found nothing.
    AudioObjectID plugIn = 0, line1 = 0, line2 = 0;
};

TEST_F(PlugInHost, DriverObjectsGetServerIdsAndEveryIdAnswerIsTranslated) {
    if (ranInChild()) {
        return;
    }
    startServer();
    ASSERT_NE(plugIn, 0u);
    EXPECT_NE(plugIn, AudioObjectID{kAudioObjectSystemObject}); // the driver calls itself 1
    ASSERT_NE(line1, 0u);
    ASSERT_NE(line2, 0u);
    EXPECT_EQ(read<AudioClassID>(plugIn, at(kAudioObjectPropertyClass)), AudioClassID{kAudioPlugInClassID});
    EXPECT_EQ(read<AudioObjectID>(plugIn, at(kAudioObjectPropertyOwner)),
              AudioObjectID{kAudioObjectSystemObject});

    // The system's device list holds each driver line exactly once, while the plug-in lists only
    // its own two lines, in order.
    const auto system = readIDs(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    EXPECT_EQ(std::count(system.begin(), system.end(), line1), 1);
    EXPECT_EQ(std::count(system.begin(), system.end(), line2), 1);
    EXPECT_EQ(readIDs(plugIn, at(kAudioHardwarePropertyDevices)), (std::vector<AudioObjectID>{line1, line2}));
    EXPECT_EQ(read<AudioObjectID>(line1, at(kAudioObjectPropertyOwner)), plugIn);
    // Ids inside driver-defined id lists are mapped as well: line1's 'akin' list comes back as the
    // server id of line1 itself.
    EXPECT_EQ(readIDs(line1, at(TD_FOURCC('a', 'k', 'i', 'n'))), std::vector<AudioObjectID>{line1});

    // The stream and control ids are server ids too, and each one's owner reads back as line1's
    // server id.
    const auto inputs = readIDs(line1, at(kAudioDevicePropertyStreams, kAudioObjectPropertyScopeInput));
    const auto controls = readIDs(line1, at(TD_FOURCC('c', 't', 'r', 'l')));
    ASSERT_EQ(inputs.size(), 1u);
    ASSERT_EQ(controls.size(), 2u);
    for (AudioObjectID object : {inputs[0], controls[0], controls[1]}) {
        EXPECT_EQ(read<AudioObjectID>(object, at(kAudioObjectPropertyOwner)), line1);
    }
    EXPECT_EQ(read<uint32_t>(inputs[0], at(kAudioStreamPropertyDirection)), 1u);
    EXPECT_EQ(readString(line2, kAudioObjectPropertyName), "Line 2");
}

TEST_F(PlugInHost, ServerAddsLayoutBufferSizeAndOutputVolumeToDriverDevices) {
    if (ranInChild()) {
        return;
    }
    startServer();
    // Channel counts come from the layout the server adds, with 2 input channels on line1 and 64
    // output channels on line2. The configuration exists only per scope, not in the global scope.
    EXPECT_EQ(channels(line1, kAudioObjectPropertyScopeInput), 2u);
    EXPECT_EQ(channels(line2, kAudioObjectPropertyScopeOutput), 64u);
    auto global = at(kAudioDevicePropertyStreamConfiguration);
    EXPECT_FALSE(AudioObjectHasProperty(line1, &global));

    // The server supplies a default size of 512 and accepts sets within its range; 100000 lies
    // outside that range and is refused with a non-zero status.
    EXPECT_EQ(read<uint32_t>(line1, at(kAudioDevicePropertyBufferFrameSize)), 512u);
    bool settable = false;
    auto frameSize = at(kAudioDevicePropertyBufferFrameSize);
    ASSERT_EQ(AudioObjectIsPropertySettable(line1, &frameSize, &settable), 0);
    EXPECT_TRUE(settable);
    uint32_t tooLarge = 100000;
    EXPECT_NE(AudioObjectSetPropertyData(line1, &frameSize, 0, nullptr, 4, &tooLarge), 0);
    auto range = read<AudioValueRange>(line1, at(kAudioDevicePropertyBufferFrameSizeRange));
    EXPECT_LT(range.mMinimum, range.mMaximum);

    // The listeners are registered before the sets, so saw() can report the notification each set
    // sends.
    PropertyChangeRecorder heard;
    heard.listen(line1, at(kVolume, kAudioObjectPropertyScopeOutput));
    heard.listen(line1, at(kMute, kAudioObjectPropertyScopeOutput));
    auto volume = at(kVolume, kAudioObjectPropertyScopeOutput);
    auto mute = at(kMute, kAudioObjectPropertyScopeOutput);
    ASSERT_EQ(AudioObjectIsPropertySettable(line1, &volume, &settable), 0);
    EXPECT_TRUE(settable);
    float half = 0.5f;
    uint32_t on = 1;
    ASSERT_EQ(AudioObjectSetPropertyData(line1, &volume, 0, nullptr, 4, &half), 0);
    ASSERT_EQ(AudioObjectSetPropertyData(line1, &mute, 0, nullptr, 4, &on), 0);
    EXPECT_FLOAT_EQ(read<float>(line1, volume), 0.5f);
    EXPECT_EQ(read<uint32_t>(line1, mute), 1u);
    EXPECT_TRUE(heard.saw(line1, kVolume, kAudioObjectPropertyScopeOutput));
    EXPECT_TRUE(heard.saw(line1, kMute, kAudioObjectPropertyScopeOutput));
    // The driver stores volumes a second later; its timer must not fire while the process exits.
    EXPECT_TRUE(waitFor([&] {
        std::ifstream file(home / "PlugInStorage" / "qorvix.tandrel.driver.json");
        return std::string(std::istreambuf_iterator<char>(file), {}).find("volumes") != std::string::npos;
    }));

    // Only the main element of the output scope has them.
    for (auto absent :
         {at(kVolume, kAudioObjectPropertyScopeOutput, 1), at(kVolume, kAudioObjectPropertyScopeInput),
          at(kMute, kAudioObjectPropertyScopeOutput, 2)}) {
        // Volume on output element 1, volume in the input scope, and mute on output element 2 must
        // all be absent.
        EXPECT_FALSE(AudioObjectHasProperty(line1, &absent));
    }
}

// Fills each frame of the proc's output with `value`, and records the first input channel.
struct LoopProcs {
    // Written from the IO callbacks and read by the test thread, hence atomic.
    std::atomic<float> heard{0};
    std::atomic<int> cycles{0};
    AudioDeviceIOProcID player = nullptr, listener = nullptr;

    // Two procs share one device. The player fills every float of the first output buffer (byte
    // size / 4) with value, and the listener takes the first input sample. The listener hearing
    // value shows the device loops output back to input. A failed ASSERT returns from install
    // only, not from the test.
    void install(AudioObjectID device, float value) {
        ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                      &player, device, nullptr,
                      [value](const AudioTimeStamp*, const AudioBufferList*, const AudioTimeStamp*,
                              AudioBufferList* out, const AudioTimeStamp*) {
                          auto* samples = static_cast<float*>(out->mBuffers[0].mData);
                          std::fill_n(samples, out->mBuffers[0].mDataByteSize / 4, value);
                      }),
                  0);
        ASSERT_EQ(AudioDeviceCreateIOProcIDWithBlock(
                      &listener, device, nullptr,
                      [this](const AudioTimeStamp*, const AudioBufferList* in, const AudioTimeStamp*,
                             AudioBufferList*, const AudioTimeStamp*) {
                          heard.store(static_cast<const float*>(in->mBuffers[0].mData)[0]);
                          cycles.fetch_add(1);
                      }),
                  0);
        // Both procs must run together, since the listener sees the player's value only once a
        // cycle's output has come back round.
        ASSERT_EQ(AudioDeviceStart(device, player), 0);
        ASSERT_EQ(AudioDeviceStart(device, listener), 0);
    }
};

TEST_F(PlugInHost, IOCyclesLoopOneProcsOutputToAnothersInputAndSurviveARateChange) {
    if (ranInChild()) {
        return;
    }
    startServer();
    LoopProcs procs;
    procs.install(line1, 0.25f);
    // heard stays 0 until the first looped cycle, so matching 0.25 proves the loop works.
    EXPECT_TRUE(waitFor([&] { return procs.heard.load() == 0.25f; }));

    PropertyChangeRecorder heard;
    heard.listen(line1, at(kAudioDevicePropertyNominalSampleRate));
    double rate = 96000;
    auto nominal = at(kAudioDevicePropertyNominalSampleRate);
    // The rate is changed while both procs are running.
    ASSERT_EQ(AudioObjectSetPropertyData(line1, &nominal, 0, nullptr, sizeof rate, &rate), 0);
    EXPECT_TRUE(heard.saw(line1, kAudioDevicePropertyNominalSampleRate));
    EXPECT_EQ(read<double>(line1, nominal), 96000.0);

    // Resetting heard and taking the cycle count means the wait can pass only after more than ten
    // new cycles and the looped value heard again, which shows IO resumed after the rate change.
    procs.heard.store(0);
    const int before = procs.cycles.load();
    EXPECT_TRUE(waitFor([&] { return procs.cycles.load() > before + 10 && procs.heard.load() == 0.25f; }));
    // Both procs are destroyed before the fixture stops the server.
    EXPECT_EQ(AudioDeviceDestroyIOProcID(line1, procs.player), 0);
    EXPECT_EQ(AudioDeviceDestroyIOProcID(line1, procs.listener), 0);
}

TEST_F(PlugInHost, LineListChangesReachListenersAndSurviveARestart) {
    if (ranInChild()) {
        return;
    }
    startServer();
    PropertyChangeRecorder heard;
    heard.listen(kAudioObjectSystemObject, at(kAudioHardwarePropertyDevices));
    // One line entry with number 7, four channels and the name "Seven".
    const char* keys[] = {"number", "channels", "name"};
    PLRef values[] = {PLNumberCreateInt64(7), PLNumberCreateInt64(4), PLStringCreate("Seven")};
    PLRef entry = PLDictionaryCreate(keys, values, 3);
    PLRef list = PLArrayCreate(&entry, 1);
    auto lines = at(kLines);
    // Setting the list on the plug-in replaces the driver's lines, so line1 goes and line7
    // appears. The test releases every PLRef right after the set, so the driver must keep its own
    // copy of what it needs.
    ASSERT_EQ(AudioObjectSetPropertyData(plugIn, &lines, 0, nullptr, sizeof list, &list), 0);
    for (PLRef v : {values[0], values[1], values[2], entry, list}) {
        PLRelease(v);
    }
    EXPECT_TRUE(heard.saw(kAudioObjectSystemObject, kAudioHardwarePropertyDevices));
    // Polled, since the new device's UID may resolve only after the notification was heard.
    EXPECT_TRUE(waitFor([&] {
        return translate(kAudioHardwarePropertyTranslateUIDToDevice, "qorvix.tandrel.device.line7") != 0;
    }));
    EXPECT_EQ(translate(kAudioHardwarePropertyTranslateUIDToDevice, "qorvix.tandrel.device.line1"), 0u);

    // The driver saves a second after the change; a new server reads the same storage.
    const auto storage = home / "PlugInStorage" / "qorvix.tandrel.driver.json";
    EXPECT_TRUE(waitFor([&] { return std::filesystem::exists(storage); }));
    // The restart uses the same home, so line7 exists again only if the line list was read back
    // from storage, with its name and channel count.
    AudioServer::stop();
    startServer();
    const AudioObjectID line7 =
        translate(kAudioHardwarePropertyTranslateUIDToDevice, "qorvix.tandrel.device.line7");
    ASSERT_NE(line7, 0u);
    EXPECT_EQ(readString(line7, kAudioObjectPropertyName), "Seven");
    EXPECT_EQ(channels(line7, kAudioObjectPropertyScopeOutput), 4u);
}

// The program stops its server as it quits: a volume and a line list set a moment before are in the
// storage file once stop() returns, although the driver saves them only a second after a change.
TEST_F(PlugInHost, LineChangesMadeJustBeforeTheServerStopsAreStored) {
    if (ranInChild()) {
        return;
    }
    startServer();
    auto volume = at(kVolume, kAudioObjectPropertyScopeOutput);
    float level = 0.3f;
    ASSERT_EQ(AudioObjectSetPropertyData(line1, &volume, 0, nullptr, sizeof level, &level), 0);
    const char* keys[] = {"number", "channels"};
    std::vector<PLRef> entries;
    for (int64_t number : {1, 2, 5}) {
        PLRef values[] = {PLNumberCreateInt64(number), PLNumberCreateInt64(2)};
        entries.push_back(PLDictionaryCreate(keys, values, 2));
        PLRelease(values[0]);
        PLRelease(values[1]);
    }
    PLRef list = PLArrayCreate(entries.data(), entries.size());
    auto lines = at(kLines);
    ASSERT_EQ(AudioObjectSetPropertyData(plugIn, &lines, 0, nullptr, sizeof list, &list), 0);
    for (PLRef value : entries) {
        PLRelease(value);
    }
    // The stop comes at once, well inside the driver's one-second save delay.
    AudioServer::stop();

    {
        // The block closes this PlugInStorage before storedVolumeOfLine1 opens its own on the same
        // file.
        PlugInStorage stored(home / "PlugInStorage" / "qorvix.tandrel.driver.json");
        const PLOwner storedLines = PLOwner::adopt(stored.copy("lines"));
        // list is kept until here so the stored copy can be compared with it by PLEqual.
        EXPECT_TRUE(PLEqual(storedLines.get(), list));
    }
    EXPECT_FLOAT_EQ(storedVolumeOfLine1(), 0.3f);
    PLRelease(list);
    // After a restart line5 exists, read back from the stored list.
    startServer();
    EXPECT_NE(translate(kAudioHardwarePropertyTranslateUIDToDevice, "qorvix.tandrel.device.line5"), 0u);
}

// A client setting a volume while the server stops: the set already under way reaches the driver before
// its last release and is stored; one that comes once the stop has begun fails, rather than succeeding
// only to be lost.
TEST_F(PlugInHost, AVolumeSetAsTheServerStopsIsEitherStoredOrRefused) {
    if (ranInChild()) {
        return;
    }
    startServer();
    auto volume = at(kVolume, kAudioObjectPropertyScopeOutput);
    float earlier = 0.135f;
    // An earlier level, so a stored 0.657 can only come from the held set below.
    ASSERT_EQ(AudioObjectSetPropertyData(line1, &volume, 0, nullptr, sizeof earlier, &earlier), 0);

    // With the hold on, sets on line1 block inside the server. heldPropertySets counts the blocked
    // ones, so the wait proves the setter's call is under way before the stop begins.
    server->holdPropertySets(line1, true);
    std::atomic<OSStatus> underWay{kAudioHardwareUnspecifiedError};
    std::thread setter([&] {
        float level = 0.657f;
        underWay = AudioObjectSetPropertyData(line1, &volume, 0, nullptr, sizeof level, &level);
    });
    EXPECT_TRUE(waitFor([&] { return server->heldPropertySets() == 1; }, 60s));
    std::atomic<bool> stopReturned{false};
    // The stop runs on its own thread because it blocks until the held set finishes.
    std::thread stopper([&] {
        AudioServer::stop();
        stopReturned = true;
    });
    // Reads are polled until they fail, which shows the stop has begun refusing calls on line1.
    // The status is collected so the expected failure is not a test failure.
    EXPECT_TRUE(waitFor(
        [&] {
            OSStatus status = 0;
            read<float>(line1, volume, &status);
            return status != 0;
        },
        60s));
    // A set made now is refused with kAudioHardwareBadObjectError, while stop has still not
    // returned.
    float late = 0.9f;
    EXPECT_EQ(AudioObjectSetPropertyData(line1, &volume, 0, nullptr, sizeof late, &late),
              kAudioHardwareBadObjectError);
    EXPECT_FALSE(stopReturned.load()) << "the stop waits for the set under way";
    // Releasing the hold lets the held set finish, and then the stop can complete.
    server->holdPropertySets(line1, false);
    setter.join();
    stopper.join();

    // The held set succeeded, and its level is the one the stop stored.
    EXPECT_EQ(underWay.load(), 0);
    EXPECT_FLOAT_EQ(storedVolumeOfLine1(), 0.657f);
}

TEST_F(PlugInHost, BundlesThatCannotLoadAreSkippedAndMissingFoldersLoadNothing) {
    if (ranInChild()) {
        return;
    }
    // One bundle has a malformed Info.json, and the other names an executable that is not there.
    const auto folder = home / "PlugIns";
    std::filesystem::create_directories(folder / "Broken.driver" / "Contents");
    std::ofstream(folder / "Broken.driver" / "Contents" / "Info.json") << "{ not json";
    std::filesystem::create_directories(folder / "NoLibrary.driver" / "Contents");
    std::ofstream(folder / "NoLibrary.driver" / "Contents" / "Info.json")
        << R"({"CFBundleIdentifier": "x.y", "CFBundleExecutable": "none.so"})";
    // Started without a plug-in list and with those two bundles under home. Neither yields a
    // plug-in: x.y does not translate and the plug-in list is empty.
    server = AudioServer::start({.profile = std::nullopt, .home = home});
    EXPECT_EQ(translate(kAudioHardwarePropertyTranslateBundleIDToPlugIn, "x.y"), 0u);
    EXPECT_EQ(readIDs(kAudioObjectSystemObject, at(kAudioHardwarePropertyPlugInList)).size(), 0u);

    // A plug-in path that does not exist loads nothing, and the start still returns a server.
    server = AudioServer::start({.profile = std::nullopt, .home = home, .plugIns = {{home / "absent"}}});
    EXPECT_EQ(readIDs(kAudioObjectSystemObject, at(kAudioHardwarePropertyPlugInList)).size(), 0u);
}

// ---- Storage ----

// Whether a name is "p.unreadable-<yyyyMMdd-HHmmss>.json", with "-<n>" after the stamp or not.
bool isSetAsideName(const std::string& name) {
    // The stamp is 8 digits, a dash and 6 digits, 15 characters in all. With the 13-character
    // prefix and 5-character suffix, 33 characters is the shortest name accepted; with "-2" the
    // stamp is 17.
    const std::string prefix = "p.unreadable-", suffix = ".json";
    if (name.size() < prefix.size() + 15 + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
        name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0) {
        return false;
    }
    const std::string stamp = name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
    // An empty range is false, so a trailing "-" with no number after the stamp is rejected.
    const auto digits = [&stamp](size_t from, size_t to) {
        return from < to && std::all_of(stamp.begin() + from, stamp.begin() + to,
                                        [](char c) { return c >= '0' && c <= '9'; });
    };
    return digits(0, 8) && stamp[8] == '-' && digits(9, 15) &&
           (stamp.size() == 15 || (stamp[15] == '-' && digits(16, stamp.size())));
}

// The names of the set-aside copies of p.json in `dir`, sorted.
std::vector<std::string> setAsideCopies(const std::filesystem::path& dir) {
    // Every file other than p.json must have a set-aside name. A stray name fails the test but is
    // still returned, so size checks see it too.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        if (name != "p.json") {
            EXPECT_TRUE(isSetAsideName(name)) << name;
            names.push_back(name);
        }
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A file that cannot be opened yields an empty string.
std::string contentsOf(const std::filesystem::path& file) {
    std::ifstream in(file);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PlugInStorage, ValuesKeepTheirTypesAcrossTheFile) {
    const auto file =
        std::filesystem::temp_directory_path() / ("storage-" + std::to_string(getpid())) / "p.json";
    std::filesystem::remove_all(file.parent_path());
    // The value mixes an integer and a float of equal value, bytes up to 251, a boolean, a NaN and
    // a three-byte string with a zero inside. The keys are not in sorted order.
    const unsigned char bytes[] = {0, 1, 2, 250, 251};
    const char* keys[] = {"z", "a", "data", "flag", "nan"};
    PLRef items[] = {PLNumberCreateInt64(2), PLNumberCreateFloat64(2.0), PLDataCreate(bytes, sizeof bytes),
                     PLBooleanCreate(true), PLNumberCreateFloat64(std::nan(""))};
    PLRef dictionary = PLDictionaryCreate(keys, items, 5);
    PLRef text = PLStringCreateWithBytes("a\0b", 3);
    PLRef array[] = {dictionary, text};
    PLRef value = PLArrayCreate(array, 2);
    {
        // The scope closes this storage before the file is reopened by a second one.
        PlugInStorage storage(file);
        ASSERT_TRUE(storage.write("k", value));
    }
    PlugInStorage reopened(file);
    PLRef back = reopened.copy("k");
    ASSERT_EQ(PLGetType(back), PLTypeArray);
    PLRef d = PLArrayGetValueAtIndex(back, 0);
    EXPECT_STREQ(PLDictionaryGetKeyAtIndex(d, 0), "z"); // creation order, not sorted
    // 2 and 2.0 keep their integer and float kinds through the file.
    EXPECT_FALSE(PLNumberIsFloat(PLDictionaryGetValue(d, "z")));
    EXPECT_TRUE(PLNumberIsFloat(PLDictionaryGetValue(d, "a")));
    ASSERT_EQ(PLDataGetLength(PLDictionaryGetValue(d, "data")), sizeof bytes);
    EXPECT_EQ(std::memcmp(PLDataGetBytes(PLDictionaryGetValue(d, "data")), bytes, sizeof bytes), 0);
    EXPECT_TRUE(PLBooleanGetValue(PLDictionaryGetValue(d, "flag")));
    double nan = 0;
    EXPECT_TRUE(PLNumberGetFloat64(PLDictionaryGetValue(d, "nan"), &nan) && std::isnan(nan));
    // Length 3 shows the zero byte inside the string was kept.
    EXPECT_EQ(PLStringGetLength(PLArrayGetValueAtIndex(back, 1)), 3u);
    EXPECT_EQ(reopened.copy("missing"), nullptr);
    for (PLRef r : {items[0], items[1], items[2], items[3], items[4], dictionary, text, value, back}) {
        PLRelease(r);
    }
    std::filesystem::remove_all(file.parent_path());
}

// A stored file nested deeper than any value can be is set aside like any unreadable file, both when
// the JSON itself is absurdly deep and when it is a well-formed value one level too deep.
TEST(PlugInStorage, AFileNestedTooDeeplyIsSetAsideAndTheStorageStartsEmpty) {
    const auto dir = std::filesystem::temp_directory_path() / ("storage-deep-" + std::to_string(getpid()));
    // Depth 1 is {"integer": 1}, and each further level wraps the text in {"array": [...]}. Depth
    // 3 gives {"array": [{"array": [{"integer": 1}]}]}.
    const auto typedChain = [](size_t depth) {
        std::string text = "{\"integer\": 1}";
        for (size_t level = 1; level < depth; ++level) {
            text = "{\"array\": [" + text + "]}";
        }
        return text;
    };
    // The first file is 100000 raw brackets deep; the second is the typed form one level past
    // PL_MAX_DEPTH.
    const std::pair<const char*, std::string> files[] = {
        {"100000 levels of JSON", "{\"lines\": " + std::string(100000, '[') + std::string(100000, ']') + "}"},
        {"one level too deep", "{\"lines\": " + typedChain(PL_MAX_DEPTH + 1) + "}"},
    };
    for (const auto& [label, contents] : files) {
        SCOPED_TRACE(label);
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        // For each file, copy finds nothing, the file is moved to exactly one set-aside name, and
        // p.json is gone.
        std::ofstream(dir / "p.json") << contents;
        PlugInStorage storage(dir / "p.json");
        EXPECT_EQ(storage.copy("lines"), nullptr);
        EXPECT_EQ(setAsideCopies(dir).size(), 1u);
        EXPECT_FALSE(std::filesystem::exists(dir / "p.json"));
    }

    // As deep as a value may be, it is kept and read back whole.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "p.json") << "{\"lines\": " + typedChain(PL_MAX_DEPTH) + "}";
    // At exactly PL_MAX_DEPTH the value reads back with that depth and can be written again, and
    // nothing is set aside.
    PlugInStorage storage(dir / "p.json");
    PLRef back = storage.copy("lines");
    EXPECT_EQ(PLGetDepth(back), size_t(PL_MAX_DEPTH));
    EXPECT_TRUE(storage.write("again", back));
    PLRelease(back);
    EXPECT_TRUE(setAsideCopies(dir).empty());
    std::filesystem::remove_all(dir);
}

// The typed form is refused past the nesting a value may have by fromJSON itself, whoever calls it: a
// hundred thousand levels are turned down without recursing to the bottom, arrays and dictionaries alike,
// and toJSON writes the deepest value there may be.
TEST(PlugInStorage, TypedValuesNestedDeeperThanAValueMayBeAreRefusedWithoutRecursingToTheBottom) {
    using Json = nlohmann::ordered_json;
    // The array form wraps the value as {"array": [v]}, and the dictionary form as {"dictionary":
    // [["k", v]]}, a list of key-value pairs. Depth 1 is {"integer": 1} in both forms.
    const auto chain = [](const char* container, size_t depth) {
        Json value = {{"integer", 1}};
        for (size_t level = 1; level < depth; ++level) {
            Json items = Json::array();
            if (std::string(container) == "array") {
                items.push_back(std::move(value));
            } else {
                Json entry = Json::array();
                entry.push_back("k");
                entry.push_back(std::move(value));
                items.push_back(std::move(entry));
            }
            value = Json::object();
            value[container] = std::move(items);
        }
        return value;
    };
    for (const char* container : {"array", "dictionary"}) {
        SCOPED_TRACE(container);
        // Both 100000 levels and PL_MAX_DEPTH + 1 levels give nullptr.
        EXPECT_EQ(PlugInStorage::fromJSON(chain(container, 100000)), nullptr);
        EXPECT_EQ(PlugInStorage::fromJSON(chain(container, PL_MAX_DEPTH + 1)), nullptr);
        PLRef deepest = PlugInStorage::fromJSON(chain(container, PL_MAX_DEPTH));
        ASSERT_NE(deepest, nullptr);
        EXPECT_EQ(PLGetDepth(deepest), size_t(PL_MAX_DEPTH));
        // ordered_json keeps key order, so toJSON must give back the exact input chain.
        EXPECT_EQ(PlugInStorage::toJSON(deepest), chain(container, PL_MAX_DEPTH));
        PLRelease(deepest);
    }
}

// Writing never throws across the plug-in's C callback: a file that cannot be written is a plain
// failure, and the values stored before stay readable.
TEST(PlugInStorage, AWriteThatCannotBeMadeFailsWithoutThrowingAndKeepsWhatWasStored) {
    const auto dir = std::filesystem::temp_directory_path() / ("storage-fail-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    PlugInStorage storage(dir / "p.json");
    PLRef one = PLNumberCreateInt64(1);
    // The first write succeeds, and the file text is saved to prove the failed writes below leave
    // it untouched.
    ASSERT_TRUE(storage.write("kept", one));
    const std::string before = contentsOf(dir / "p.json");
    // A directory where the temporary file would go, and a full disk under it.
    std::filesystem::create_directories(dir / "p.json.tmp");
    // This fails because the temporary path is a directory.
    EXPECT_FALSE(storage.write("lost", one));
    std::filesystem::remove(dir / "p.json.tmp");
    // Where /dev/full exists, a symlink to it at the temporary path makes writing there fail as on
    // a full disk.
    if (std::filesystem::exists("/dev/full")) {
        std::filesystem::create_symlink("/dev/full", dir / "p.json.tmp");
        EXPECT_FALSE(storage.write("lost", one));
    }
    // Neither failed write is readable, the file is byte for byte the same, and the earlier value
    // still equals what was written.
    EXPECT_EQ(storage.copy("lost"), nullptr);
    EXPECT_EQ(contentsOf(dir / "p.json"), before);
    PLRef kept = storage.copy("kept");
    EXPECT_TRUE(PLEqual(kept, one));
    // A null value is refused with false.
    EXPECT_FALSE(storage.write("null", nullptr));
    PLRelease(kept);
    PLRelease(one);
    std::filesystem::remove_all(dir);
}

// A file that became unreadable after an earlier one was set aside gets a copy of its own: neither is
// lost, and the storage goes on writing a fresh file.
TEST(PlugInStorage, EachUnreadableFileIsSetAsideUnderANameOfItsOwn) {
    const auto dir = std::filesystem::temp_directory_path() / ("storage-bad-" + std::to_string(getpid()));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    PLRef one = PLNumberCreateInt64(1);
    // Two unreadable contents, a truncated one and one missing its closing brace. Each new storage
    // sets the bad file aside, and the write then creates a fresh p.json, which the next round
    // overwrites with bad text again. The second copy therefore needs a name distinct from the
    // first even within the same second.
    for (const char* contents : {"{\"lines\": {\"array\": [", "{\"lines\": 2"}) {
        std::ofstream(dir / "p.json") << contents;
        PlugInStorage storage(dir / "p.json");
        EXPECT_EQ(storage.copy("lines"), nullptr);
        EXPECT_TRUE(storage.write("x", one));
    }
    PLRelease(one);
    const auto copies = setAsideCopies(dir);
    ASSERT_EQ(copies.size(), 2u);
    std::set<std::string> kept;
    for (const auto& name : copies) {
        kept.insert(contentsOf(dir / name));
    }
    // Both unreadable originals are kept byte for byte, one in each copy.
    EXPECT_EQ(kept, (std::set<std::string>{"{\"lines\": {\"array\": [", "{\"lines\": 2"}));
    std::filesystem::remove_all(dir);
}

} // namespace
