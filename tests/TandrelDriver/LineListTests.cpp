// The line list: 'lnes' reads and writes, their application with its notifications and configuration
// requests, retiring and reclaiming removed lines, and the "lines" and "volumes" storage.
#include <gtest/gtest.h>

#include <spdlog/sinks/sink.h>

#include <cmath>
#include <mutex>
#include <tuple>
#include <utility>

#include "TandrelDriver/DriverLog.h"
#include "TandrelDriver/FakeHost.h"
#include "TandrelDriver/PlugInTestSupport.h"
#include "TandrelDriver/TandrelDriverTesting.h"

namespace tandrel::driver::test {
namespace {

using namespace std::chrono_literals;

// Holds the three fields each 'lnes' entry must carry, compared field by field so a whole list is
// checked in one expectation.
struct LineView {
    int32_t number;
    int32_t channels;
    std::string name;
    bool operator==(const LineView&) const = default;
};

// Lets gtest print a mismatched list readably.
std::ostream& operator<<(std::ostream& os, const LineView& l) {
    return os << "{" << l.number << ", " << l.channels << ", " << l.name << "}";
}

// The text of what the driver logs. It implements the abstract sink itself, so its locking happens in
// code that ThreadSanitizer sees (spdlog's own sinks lock inside the uninstrumented library).
class LoggedText final : public spdlog::sinks::sink {
public:
    void log(const spdlog::details::log_msg& message) override {
        std::lock_guard guard(mutex_);
        // Only the payload is kept, one message per line, with no level or time, so tests can
        // search for plain sentences.
        text_.append(message.payload.data(), message.payload.size()).push_back('\n');
    }
    // Formatting calls are ignored because the formatted text is never used.
    void flush() override {}
    void set_pattern(const std::string&) override {}
    void set_formatter(std::unique_ptr<spdlog::formatter>) override {}
    // What was logged since the last call.
    std::string take() {
        std::lock_guard guard(mutex_);
        // Returning the text and emptying the buffer in one locked step means each call sees only
        // messages logged since the previous call.
        return std::exchange(text_, {});
    }

private:
    std::mutex mutex_;
    std::string text_;
};

class DriverLineList : public DriverFixture {
protected:
    // Every test starts from a freshly started driver with the default lines.
    void SetUp() override { startDriver(); }

    std::vector<LineView> lines() {
        // Reads the list from object 1; each entry must be a dictionary of exactly three keys, so
        // extra keys a client wrote never show up in what the driver reports.
        Ref list = getRef(1, code("lnes"));
        std::vector<LineView> result;
        for (size_t i = 0; i < PLArrayGetCount(list.get()); ++i) {
            PLRef entry = PLArrayGetValueAtIndex(list.get(), i);
            EXPECT_EQ(PLDictionaryGetCount(entry), 3u);
            LineView view{};
            EXPECT_TRUE(PLNumberGetInt32(PLDictionaryGetValue(entry, "number"), &view.number));
            EXPECT_TRUE(PLNumberGetInt32(PLDictionaryGetValue(entry, "channels"), &view.channels));
            view.name = text(PLDictionaryGetValue(entry, "name"));
            result.push_back(view);
        }
        return result;
    }

    float scalarOf(uint32_t lineNumber) {
        return getValue<float>(deviceOfLine(lineNumber) + 3, code("lcsv"));
    }
    uint32_t mutedOf(uint32_t lineNumber) {
        return getValue<uint32_t>(deviceOfLine(lineNumber) + 4, code("bcvl"));
    }
};

TEST_F(DriverLineList, StartsWithTheDefaultLines) {
    EXPECT_EQ(lines(), (std::vector<LineView>{{1, 2, "Line 1"}, {2, 64, "Line 2"}}));
    EXPECT_EQ(devices(), (std::vector<AudioObjectID>{2, 7}));
    // Loading the defaults at start-up must not produce any property-change notification.
    EXPECT_TRUE(host_->notifications().empty()) << "start-up announces nothing";
}

// Every case is refused at once, so a bad list never reaches the queue. Together the cases mark
// the accepted ranges: 1 to 16 lines, line numbers 1 to 99, and even channel counts from 2 to 64.
TEST_F(DriverLineList, InvalidListsAreRefusedWhole) {
    std::vector<Ref> seventeen;
    for (int i = 1; i <= 17; ++i) {
        seventeen.push_back(line(i, 2));
    }
    const std::pair<const char*, Ref> cases[] = {
        {"17 lines", array(seventeen)},
        {"empty array", array({})},
        {"not an array", line(1, 2)},
        {"null", Ref()},
        {"number 0", array({line(0, 2)})},
        {"number 100", array({line(100, 2)})},
        {"channels 1", array({line(3, 1)})},
        {"channels 3", array({line(3, 3)})},
        {"channels 66", array({line(3, 66)})},
        {"channels 0", array({line(3, 0)})},
        {"repeated number", array({line(3, 2), line(3, 4)})},
        {"element not a dictionary", array({line(3, 2), num(4)})},
        {"number missing", array({dict({{"channels", num(2)}})})},
        {"number not a number", array({dict({{"number", str("3")}, {"channels", num(2)}})})},
    };
    for (const auto& [label, list] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(writeLines(list), kAudioHardwareIllegalOperationError);
    }
    // With nothing pending and the list unchanged, no part of any refused list was applied.
    EXPECT_EQ(runtime_->pendingCount(), 0u) << "a refused list schedules nothing";
    EXPECT_EQ(lines(), (std::vector<LineView>{{1, 2, "Line 1"}, {2, 64, "Line 2"}}));
}

TEST_F(DriverLineList, AddingALineNotifiesTheListAndSavesItASecondLater) {
    Ref list = array({line(1, 2), line(2, 64), line(3, 8, "Stream")});
    ASSERT_EQ(writeLines(list), kAudioHardwareNoError);
    // The write returns at once; the list changes only when the queued application runs.
    EXPECT_EQ(lines().size(), 2u) << "the list is applied asynchronously";
    runtime_->runDue();

    EXPECT_EQ(lines(), (std::vector<LineView>{{1, 2, "Line 1"}, {2, 64, "Line 2"}, {3, 8, "Stream"}}));
    // The new line's device continues the 2, 7 sequence of the default devices.
    EXPECT_EQ(deviceOfLine(3), 12u);
    EXPECT_EQ(host_->notifications(),
              (std::vector<Notification>{{1, {code("dev#"), code("ownd"), code("lnes")}}}));
    EXPECT_EQ(host_->writeCount("lines"), 0u);
    // The save fires exactly one second after application: nothing at 999 ms, one write at 1000
    // ms.
    runtime_->advance(999ms);
    EXPECT_EQ(host_->writeCount("lines"), 0u);
    runtime_->advance(1ms);
    ASSERT_EQ(host_->writeCount("lines"), 1u);
    EXPECT_TRUE(PLEqual(host_->stored("lines").get(), list.get()));
}

TEST_F(DriverLineList, StoredListKeepsWhatTheClientWrote) {
    // The channel count 2.5 and the extra key check that the list is applied as 2 channels while
    // being stored exactly as the client wrote it.
    Ref list = array({dict({{"number", num(1)}, {"channels", real(2.5)}, {"extra", str("kept")}})});
    applyLines(list);
    EXPECT_EQ(lines(), (std::vector<LineView>{{1, 2, "Line 1"}})) << "2.5 channels read as 2";
    runtime_->advance(1s);
    EXPECT_TRUE(PLEqual(host_->stored("lines").get(), list.get()));
}

// The queued application and the delayed save each own the list they carry: work dropped unrun (as a
// stopping queue drops it) releases it, and so does work that ran.
TEST_F(DriverLineList, QueuedWorkReleasesTheListItCarriesWhetherItRunsOrIsDropped) {
    Ref list = array({line(1, 2), line(3, 4)});
    ASSERT_EQ(writeLines(list), kAudioHardwareNoError);
    // A count of 2 is the test's Ref plus the queued application.
    EXPECT_EQ(PLGetRetainCount(list.get()), 2u);
    // Dropping the pending work unrun must release the application's reference.
    runtime_->discardAll();
    EXPECT_EQ(PLGetRetainCount(list.get()), 1u) << "the dropped application kept the list";

    ASSERT_EQ(writeLines(list), kAudioHardwareNoError);
    // Running the application schedules the save, which takes over a reference to the same list.
    runtime_->runDue();
    EXPECT_EQ(PLGetRetainCount(list.get()), 2u) << "the save a second later holds it";
    runtime_->discardAll();
    EXPECT_EQ(PLGetRetainCount(list.get()), 1u) << "the dropped save kept the list";

    ASSERT_EQ(writeLines(list), kAudioHardwareNoError);
    runtime_->advance(1s);
    ASSERT_EQ(host_->writeCount("lines"), 1u);
    // Clearing the records releases the write record's reference; the remaining 2 are the test's
    // Ref and the host's storage map.
    host_->clearRecords();
    EXPECT_EQ(PLGetRetainCount(list.get()), 2u) << "only the host's storage holds it now";
}

// A list nested as deep as values may be is applied and saved whole; a deeper one cannot be made, so it
// never reaches the driver as anything but a refused null list.
TEST_F(DriverLineList, AnExtraValueAsDeepAsValuesMayBeIsAppliedAndSaved) {
    const auto nested = [](size_t depth) {
        Ref value = num(1);
        // The `value` check stops wrapping once array() returns null for a value that is too deep,
        // so a huge depth costs no more than the limit.
        for (size_t level = 1; level < depth && value; ++level) {
            value = array({value});
        }
        return value;
    };
    // The list and its entry take two levels.
    Ref deepest =
        array({dict({{"number", num(1)}, {"channels", num(2)}, {"extra", nested(PL_MAX_DEPTH - 2)}})});
    ASSERT_NE(deepest.get(), nullptr);
    applyLines(deepest);
    runtime_->advance(1s);
    EXPECT_TRUE(PLEqual(host_->stored("lines").get(), deepest.get()));

    // Far past the limit, building yields null rather than a value.
    EXPECT_EQ(nested(PL_MAX_DEPTH - 1 + 40000).get(), nullptr);
    Ref tooDeep =
        array({dict({{"number", num(1)}, {"channels", num(2)}, {"extra", nested(PL_MAX_DEPTH - 1)}})});
    EXPECT_EQ(tooDeep.get(), nullptr);
    // A list only one level too deep is likewise null, and it is refused just like the null case.
    EXPECT_EQ(writeLines(tooDeep), kAudioHardwareIllegalOperationError);
}

TEST_F(DriverLineList, RenamingOnlyAnnouncesTheName) {
    applyLines(array({line(1, 2, "Mic"), line(2, 64)}));
    EXPECT_EQ(host_->notifications(), (std::vector<Notification>{{2, {code("lnam")}}}));
    EXPECT_EQ(lines()[0].name, "Mic");

    host_->clearRecords();
    // An empty name and a non-string name both leave the current name and produce no notification.
    applyLines(array({line(1, 2, ""), dict({{"number", num(2)}, {"channels", num(64)}, {"name", num(7)}})}));
    EXPECT_TRUE(host_->notifications().empty()) << "empty and non-string names keep the current name";
    EXPECT_EQ(lines()[0].name, "Mic");

    applyLines(array({line(1, 2), dict({{"number", num(4)}, {"channels", num(2)}, {"name", num(7)}})}));
    EXPECT_EQ(lines()[1], (LineView{4, 2, "Line 4"}));
}

TEST_F(DriverLineList, ChangingOnlyChannelsRequestsAConfigurationChange) {
    applyLines(array({line(1, 2), line(2, 16)}));
    EXPECT_TRUE(host_->notifications().empty());
    // The channel change produces no notification, only a request on device 7; the requested count
    // 16 appears in the low bits of the action.
    EXPECT_EQ(host_->configurationRequests(), (std::vector<ConfigurationRequest>{{7, (1ull << 32) + 16}}));
    EXPECT_EQ(lines()[1].channels, 64) << "the count changes only when the host performs it";

    ASSERT_EQ(table().PerformDeviceConfigurationChange(driver(), 7, (1ull << 32) + 16, nullptr),
              kAudioHardwareNoError);
    EXPECT_EQ(lines()[1].channels, 16);
    // Stream object 8's format follows the new count once the change is performed.
    EXPECT_EQ(getValue<AudioStreamBasicDescription>(8, code("sfmt")).mChannelsPerFrame, 16u);
    // Performing a change to 66 or to 1 channels is refused, and the count stays at 16.
    EXPECT_EQ(table().PerformDeviceConfigurationChange(driver(), 7, (1ull << 32) + 66, nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(table().PerformDeviceConfigurationChange(driver(), 7, (1ull << 32) + 1, nullptr),
              kAudioHardwareIllegalOperationError);
    EXPECT_EQ(lines()[1].channels, 16);
}

TEST_F(DriverLineList, SameListTwiceChangesNothingButStillSaves) {
    Ref list = array({line(1, 2), line(2, 64)});
    applyLines(list);
    applyLines(list);
    EXPECT_TRUE(host_->notifications().empty());
    EXPECT_TRUE(host_->configurationRequests().empty());
    runtime_->advance(1s);
    // Each application schedules its own save, so two identical lists still give two writes of
    // "lines".
    EXPECT_EQ(host_->writeCount("lines"), 2u);
}

TEST_F(DriverLineList, RemovedLineComesBackWithNewIdsAndItsVolume) {
    ASSERT_EQ(setValue(8 + 2, code("lcsv"), 0.25f), kAudioHardwareNoError);
    ASSERT_EQ(setValue(8 + 3, code("bcvl"), uint32_t{1}), kAudioHardwareNoError);
    runtime_->runDue();

    applyLines(array({line(1, 2)}));
    EXPECT_EQ(devices(), (std::vector<AudioObjectID>{2}));
    applyLines(array({line(1, 2), line(2, 64)}));
    // The re-added line gets device 12 rather than 7, but its scalar and mute come back by line
    // number.
    EXPECT_EQ(deviceOfLine(2), 12u) << "ids are never reused";
    EXPECT_EQ(scalarOf(2), 0.25f);
    EXPECT_EQ(mutedOf(2), 1u);
}

TEST_F(DriverLineList, RetiredLineStaysReachableUntilReclaimedAfterItsIOStops) {
    ASSERT_EQ(table().StartIO(driver(), 7, 0), kAudioHardwareNoError);
    applyLines(array({line(1, 2)}));
    EXPECT_EQ(devices(), (std::vector<AudioObjectID>{2}));
    // The retired device is gone from the device list, yet its objects still answer.
    EXPECT_TRUE(has(7, code("lnam")));
    EXPECT_TRUE(has(11, code("bcvl")));

    runtime_->advance(60s);
    EXPECT_TRUE(has(7, code("lnam"))) << "a device with running IO is not reclaimed";

    ASSERT_EQ(table().StopIO(driver(), 7, 0), kAudioHardwareNoError);
    // Once IO stops, reclaim happens at the 30-second check: still present at 29 s, gone at 30 s.
    runtime_->advance(29s);
    EXPECT_TRUE(has(7, code("lnam")));
    runtime_->advance(1s);
    EXPECT_FALSE(has(7, code("lnam")));
    // After deletion, device 7 is an unknown object.
    EXPECT_EQ(table().StopIO(driver(), 7, 0), kAudioHardwareBadObjectError);
    runtime_->advance(5s);
    // No check is rescheduled once the device is gone.
    EXPECT_EQ(runtime_->pendingCount(), 0u) << "the device was deleted";
}

TEST_F(DriverLineList, IdleRetiredLineIsReclaimedAtTheFirstCheck) {
    applyLines(array({line(2, 64)}));
    runtime_->advance(29s);
    EXPECT_TRUE(has(2, code("lnam")));
    runtime_->advance(1s);
    EXPECT_FALSE(has(2, code("lnam")));
}

// A client that keeps removing and adding a line within the half minute before the first reclaim: every
// removed device stays reachable until its reclaim, and then every one of them is deleted.
TEST_F(DriverLineList, EveryRemovedLineIsHeldUntilReclaimedAndThenDeleted) {
    const size_t before = lineDevicesInExistenceForTesting();
    std::vector<AudioObjectID> removed;
    for (int i = 0; i < 40; ++i) {
        applyLines(array({line(1, 2), line(2, 64), line(3, 2)}));
        removed.push_back(deviceOfLine(3));
        applyLines(array({line(1, 2), line(2, 64)}));
    }
    EXPECT_EQ(lineDevicesInExistenceForTesting(), before + removed.size());
    for (AudioObjectID id : removed) {
        EXPECT_TRUE(has(id, code("lnam"))) << "device " << id;
    }
    // 35 seconds takes every retired device past the 30-second reclaim, so all 40 are deleted and
    // the count returns to its starting value.
    runtime_->advance(35s);
    for (AudioObjectID id : removed) {
        EXPECT_FALSE(has(id, code("lnam"))) << "device " << id;
    }
    EXPECT_EQ(lineDevicesInExistenceForTesting(), before);
}

TEST_F(DriverLineList, VolumeChangesWithinASecondAreSavedOnceWithEveryLineEverSeen) {
    applyLines(array({line(1, 2), line(2, 64), line(3, 2)}));
    // Lets the list's own save run first, so the volume window starts cleanly.
    runtime_->advance(1s);
    ASSERT_EQ(setValue(deviceOfLine(1) + 3, code("lcsv"), 0.5f), kAudioHardwareNoError);
    ASSERT_EQ(setValue(deviceOfLine(2) + 4, code("bcvl"), uint32_t{1}), kAudioHardwareNoError);
    ASSERT_EQ(setValue(deviceOfLine(3) + 3, code("lcdv"), -0.75f), kAudioHardwareNoError);
    runtime_->advance(999ms);
    EXPECT_EQ(host_->writeCount("volumes"), 0u);
    runtime_->advance(1ms);
    // All three changes made within the window are saved in one write, one second after they were
    // made.
    ASSERT_EQ(host_->writeCount("volumes"), 1u);

    Ref volumes = host_->stored("volumes");
    ASSERT_EQ(PLDictionaryGetCount(volumes.get()), 3u);
    // Reads the [scalar, muted] pair stored under a line number written as text.
    const auto entry = [&](const char* key) {
        PLRef pair = PLDictionaryGetValue(volumes.get(), key);
        float scalar = -1;
        int32_t muted = -1;
        EXPECT_EQ(PLArrayGetCount(pair), 2u);
        EXPECT_TRUE(PLNumberGetFloat32(PLArrayGetValueAtIndex(pair, 0), &scalar));
        EXPECT_TRUE(PLNumberGetInt32(PLArrayGetValueAtIndex(pair, 1), &muted));
        return std::make_pair(scalar, muted);
    };
    EXPECT_EQ(entry("1"), std::make_pair(0.5f, 0));
    EXPECT_EQ(entry("2"), std::make_pair(1.0f, 1));
    EXPECT_EQ(entry("3"), std::make_pair(0.25f, 0));

    // A later change is saved in a new window, and a removed line stays in the stored volumes.
    applyLines(array({line(1, 2)}));
    ASSERT_EQ(setValue(deviceOfLine(1) + 3, code("lcsv"), 0.75f), kAudioHardwareNoError);
    runtime_->advance(1s);
    EXPECT_EQ(host_->writeCount("volumes"), 2u);
    volumes = host_->stored("volumes");
    EXPECT_EQ(PLDictionaryGetCount(volumes.get()), 3u);
    EXPECT_EQ(entry("1"), std::make_pair(0.75f, 0));
}

TEST_F(DriverLineList, RestartRestoresLinesAndVolumesFromStorage) {
    applyLines(array({line(4, 8, "Podcast"), line(9, 2)}));
    ASSERT_EQ(setValue(deviceOfLine(4) + 3, code("lcsv"), 0.4f), kAudioHardwareNoError);
    ASSERT_EQ(setValue(deviceOfLine(9) + 4, code("bcvl"), uint32_t{1}), kAudioHardwareNoError);
    // runDue applies the volume changes and the advance lets both saves run before the restart.
    runtime_->runDue();
    runtime_->advance(1s);

    restartDriver();
    EXPECT_EQ(lines(), (std::vector<LineView>{{4, 8, "Podcast"}, {9, 2, "Line 9"}}));
    // A restarted driver numbers its devices afresh, so the restored lines again sit on devices 2
    // and 7.
    EXPECT_EQ(devices(), (std::vector<AudioObjectID>{2, 7}));
    EXPECT_EQ(scalarOf(4), 0.4f);
    EXPECT_EQ(mutedOf(4), 0u);
    EXPECT_EQ(scalarOf(9), 1.0f);
    EXPECT_EQ(mutedOf(9), 1u);
}

// A save that fails (a full disk for a moment) keeps what it could not store waiting: the last release,
// as the server stops, stores it, and so does the next save of either key.
TEST_F(DriverLineList, WhatASaveFailedToStoreIsStoredByTheLastReleaseOrTheNextSave) {
    // With writes failing, both the volume save and the list save fail; writes() records only
    // successful writes, so it stays empty.
    host_->setWritesFail(true);
    ASSERT_EQ(setValue(deviceOfLine(1) + 3, code("lcsv"), 0.3f), kAudioHardwareNoError);
    applyLines(array({line(1, 2), line(2, 64), line(5, 2)}));
    runtime_->advance(1s);
    host_->setWritesFail(false);
    EXPECT_EQ(host_->writes().size(), 0u);

    const AudioServerPlugInUUID unknown = kIUnknownUUID_INIT;
    void* out = nullptr;
    // QueryInterface takes a reference that the following Release gives back; Release returning 0
    // is the last release, which stores both waiting values.
    ASSERT_EQ(table().QueryInterface(driver(), unknown, &out), TD_S_OK);
    ASSERT_EQ(table().Release(driver()), 0u) << "the server's last release, as it stops";
    restartDriver();
    EXPECT_EQ(lines().back(), (LineView{5, 2, "Line 5"}));
    EXPECT_EQ(scalarOf(1), 0.3f);

    host_->setWritesFail(true);
    ASSERT_EQ(setValue(deviceOfLine(1) + 3, code("lcsv"), 0.6f), kAudioHardwareNoError);
    runtime_->advance(1s);
    host_->setWritesFail(false);
    // This list save succeeds and also stores the volume value of 0.6 that the failed volume save
    // left waiting.
    applyLines(array({line(1, 2), line(6, 2)}));
    runtime_->advance(1s);
    restartDriver();
    EXPECT_EQ(lines(), (std::vector<LineView>{{1, 2, "Line 1"}, {6, 2, "Line 6"}}));
    EXPECT_EQ(scalarOf(1), 0.6f) << "the line list's save stored the volumes left waiting";
}

// The stored list is kept as it is, so the log says which rule it broke.
TEST_F(DriverLineList, InvalidStoredLinesGiveTheDefaultsAndTheLogNamesTheRule) {
    auto logged = std::make_shared<LoggedText>();
    // Collects the driver's log for this test; the sink is removed at the end so later tests do
    // not log into it.
    driverLog().sinks().push_back(logged);
    std::vector<Ref> seventeen;
    for (int i = 1; i <= 17; ++i) {
        seventeen.push_back(line(i, 2));
    }
    const std::tuple<const char*, Ref, const char*> stored[] = {
        {"not an array", str("lines"), "the list is not an array"},
        {"empty", array({}), "0 lines, where 1 to 16 are allowed"},
        {"17 lines", array(seventeen), "17 lines, where 1 to 16 are allowed"},
        {"odd channels", array({line(1, 2), line(2, 5)}),
         "entry 2: \"channels\" (5) is not an even count from 2 to 64"},
        {"10000 channels", array({line(1, 10000)}),
         "entry 1: \"channels\" (10000) is not an even count from 2 to 64"},
        {"fractional number", array({dict({{"number", real(0.5)}, {"channels", num(2)}})}),
         "entry 1: \"number\" (0.5) is not a line number from 1 to 99"},
    };
    for (const auto& [label, value, rule] : stored) {
        SCOPED_TRACE(label);
        // Emptying the buffer first leaves only this restart's messages to search.
        logged->take();
        host_->store("lines", value);
        restartDriver();
        EXPECT_EQ(lines(), (std::vector<LineView>{{1, 2, "Line 1"}, {2, 64, "Line 2"}}));
        const std::string text = logged->take();
        // The log line names the rule the stored list broke, after a fixed prefix.
        EXPECT_NE(text.find(std::string("Stored line configuration refused (") + rule), std::string::npos)
            << text;
    }
    logged->take();
    // An empty stored value comes back as null from storage, which gives the defaults without any
    // refusal message.
    host_->store("lines", Ref());
    restartDriver();
    EXPECT_EQ(logged->take().find("refused"), std::string::npos) << "nothing stored is nothing refused";
    std::erase(driverLog().sinks(), logged);
}

TEST_F(DriverLineList, MalformedStoredVolumesAreSkippedAndClamped) {
    // Each stored entry is checked on its own: a key that is not a line number or a value that is
    // not a pair is skipped, a one-item pair leaves the default, and a pair item that is not a
    // number leaves that item's default.
    host_->store("volumes", dict({
                                {"1", array({real(0.3), num(1)})},
                                {"2", array({real(7.0), str("yes")})},
                                {"3", array({real(0.5)})},
                                {"x", array({real(0.2), num(1)})},
                                {"4", num(1)},
                                {"5", array({real(std::nan("")), num(0)})},
                                {"6", array({real(-1e300), num(0)})},
                            }));
    // Six lines give every numbered key a line to land on.
    host_->store("lines", array({line(1, 2), line(2, 2), line(3, 2), line(4, 2), line(5, 2), line(6, 2)}));
    restartDriver();
    EXPECT_EQ(scalarOf(1), 0.3f);
    EXPECT_EQ(mutedOf(1), 1u);
    EXPECT_EQ(scalarOf(2), 1.0f) << "clamped to 1";
    EXPECT_EQ(mutedOf(2), 0u) << "an item that is not a number keeps its default";
    EXPECT_EQ(scalarOf(3), 1.0f);
    EXPECT_EQ(scalarOf(4), 1.0f);
    EXPECT_EQ(scalarOf(5), 1.0f) << "a NaN stored scalar keeps the default";
    // -1e300 is clamped to 0 while still a double; narrowing it to float first would give negative
    // infinity.
    EXPECT_EQ(scalarOf(6), 0.0f) << "clamped before it is narrowed to an infinity";

    host_->store("volumes", str("garbage"));
    restartDriver();
    EXPECT_EQ(scalarOf(1), 1.0f);
}

} // namespace
} // namespace tandrel::driver::test
