/*
 * Tests InputDeviceSource against the emulated audio server, which each test starts fresh with a
 * mono "mic" device playing a sine and a stereo output-only "speakers" device. Most tests race a
 * start against a stop, or hold the server or the call queue to fix their order, then check that
 * the source's running state and the server's count of running IO threads agree. The others check
 * what the callback writes into a fan-out ring and which failures come before any server work.
 * Errors come back as their message text so that QCoro::waitFor can return them.
 */
#include <gtest/gtest.h>

#include "CaptureTestSupport.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <unistd.h>

#include <QTest>
#include <qcoro/qcorotask.h>

#include "Platform/AudioServer/AudioServer.h"
#include "Platform/System/HostClock.h"
#include "Platform/System/MicrophonePermission.h"
#include "TandrelApp/Engine/AudioDeviceCatalog.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/InputDeviceSource.h"

namespace {

// QCoro::waitFor never returns from a task that throws, so the error is caught inside one.
QCoro::Task<std::optional<std::string>> startCatching(std::shared_ptr<InputDeviceSource> source,
                                                      std::optional<double> timeout = std::nullopt) {
    try {
        // The call and the await both sit inside the try, so an AppError from either one becomes
        // the returned message.
        auto starting = source->start(std::nullopt, timeout);
        co_await std::move(starting);
    } catch (const AppError& e) {
        co_return std::string(e.what());
    }
    co_return std::nullopt;
}

class InputDeviceSourceTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps the homes of test processes running at the same time apart.
        home = std::filesystem::temp_directory_path() / ("tandrel-input-test-" + std::to_string(::getpid()));
        AudioServer::start({.profile = nlohmann::json::parse(R"({"devices": [
          {"uid": "mic", "name": "Mic", "inputStreams": [1], "inputSignal": {"sine": 330, "level": -30}},
          {"uid": "speakers", "name": "Speakers", "outputStreams": [2]}]})"),
                            .home = home});
        mic = std::make_shared<InputDeviceSource>(*AudioDeviceCatalog::device("mic"));
    }
    void TearDown() override {
        // The last reference may be a finished start's, dropped a moment later on its worker thread.
        mic.reset();
        // FailuresComeBeforeAnyServerWork leaves the permission denied or undetermined, so it is
        // put back for the next test.
        MicrophonePermission::setStatus(AuthorizationStatus::authorized);
        // The IO thread ends only once that last reference is gone, so the count is polled for up
        // to two seconds instead of read once.
        EXPECT_TRUE(QTest::qWaitFor([] { return AudioServer::runningIOCount() == 0; }, 2000));
        AudioServer::stop();
        std::filesystem::remove_all(home);
    }
    std::filesystem::path home;
    std::shared_ptr<InputDeviceSource> mic;
};

TEST_F(InputDeviceSourceTest, StopAskedForWhileStartingWins) {
    auto starting = startCatching(mic);
    auto stopping = mic->stop();
    EXPECT_EQ(QCoro::waitFor(starting), std::nullopt);
    QCoro::waitFor(stopping);
    EXPECT_FALSE(mic->isRunning());
    // An empty synchronous call returns only after everything queued before it has run, including
    // any teardown the stop handed to the queue.
    CoreAudioCall::sync([] {});
    EXPECT_EQ(AudioServer::runningIOCount(), 0u) << "no callback left running after the stop";
}

// The stop comes while the start is inside the server's start of the callback.
TEST_F(InputDeviceSourceTest, StopAskedForWhileTheServerStartsTheCallbackWins) {
    auto server = AudioServer::shared();
    // Device starts are held inside the server, and the wait below makes sure the stop is asked
    // exactly while the start is inside that hold.
    server->holdDeviceStarts(mic->device().id, true);
    auto starting = startCatching(mic);
    ASSERT_TRUE(QTest::qWaitFor([&] { return server->heldDeviceStarts() == 1; }, 3000));
    auto stopping = mic->stop();
    // Released only after the stop has been asked, so the server finishes starting a callback that
    // the stop must then remove.
    server->holdDeviceStarts(mic->device().id, false);
    QCoro::waitFor(stopping);
    EXPECT_EQ(QCoro::waitFor(starting), std::nullopt);
    EXPECT_FALSE(mic->isRunning());
    EXPECT_EQ(AudioServer::runningIOCount(), 0u) << "the callback of the start outlived the stop";
}

// Asked back to back while the server is busy, a start with a time-out and a stop without one, each
// reaching the call queue its own way: the last request decides, in either order.
TEST_F(InputDeviceSourceTest, TheLastOfAStartAndAStopAskedBackToBackDecides) {
    ASSERT_EQ(QCoro::waitFor(startCatching(mic)), std::nullopt);
    // With the queue held, both requests wait behind it, and their order of asking is the only
    // thing that decides the outcome.
    auto release = CaptureTestSupport::holdCallQueue();
    auto stopping = mic->stop();
    auto starting = startCatching(mic, 60);
    release->set_value();
    QCoro::waitFor(stopping);
    EXPECT_EQ(QCoro::waitFor(starting), std::nullopt);
    EXPECT_TRUE(mic->isRunning()) << "the stop asked first undid the start";
    // Exactly one: the start asked last left its callback running and nothing else.
    EXPECT_EQ(AudioServer::runningIOCount(), 1u);

    // The same pair in the opposite order: the stop asked last must leave no IO thread.
    release = CaptureTestSupport::holdCallQueue();
    starting = startCatching(mic, 60);
    stopping = mic->stop();
    release->set_value();
    EXPECT_EQ(QCoro::waitFor(starting), std::nullopt);
    QCoro::waitFor(stopping);
    EXPECT_FALSE(mic->isRunning());
    EXPECT_EQ(AudioServer::runningIOCount(), 0u) << "the start outlived the stop asked after it";
}

TEST_F(InputDeviceSourceTest, SecondStartReplacesTheCallback) {
    EXPECT_EQ(QCoro::waitFor(startCatching(mic)), std::nullopt);
    EXPECT_EQ(QCoro::waitFor(startCatching(mic)), std::nullopt);
    EXPECT_TRUE(mic->isRunning());
    QCoro::waitFor(mic->stop());
    // Zero after one stop means the second start did not leave the first callback running beside
    // its own.
    EXPECT_EQ(AudioServer::runningIOCount(), 0u) << "the first callback was not left behind";
}

// A device whose input is several mono streams delivers one buffer per channel: the source writes them
// as planar audio of that many channels in stream order, each block stamped with the host time of its
// callback.
TEST_F(InputDeviceSourceTest, SeveralMonoStreamsArriveAsPlanarChannelsStampedWithTheCallbackTime) {
    // addDevice gives kAudioObjectUnknown when the device cannot be added; each of the three mono
    // channels plays 1 kHz at its own amplitude.
    ASSERT_NE(AudioServer::shared()->addDevice([] {
        DeviceSpec mics;
        mics.uid = "mono3";
        mics.name = "Three Mics";
        mics.inputStreams = {1, 1, 1};
        mics.inputSignal = InputSignal::sinePerChannel({{1000, 0.1}, {1000, 0.2}, {1000, 0.3}});
        return mics;
    }()),
              kAudioObjectUnknown);
    auto three = std::make_shared<InputDeviceSource>(*AudioDeviceCatalog::device("mono3"));
    EXPECT_EQ(three->channelCount(), 3u);
    EXPECT_EQ(TDFanoutChannels(three->fanout().raw()), 3u);

    constexpr uint32_t kFrames = 9600;
    // Four times the frames waited for, so the ring does not fill up while the test polls.
    TDRingBuffer* ring = TDRingBufferCreate(3, kFrames * 4);
    // Attached before the start, so the ring gets the first block the callback writes.
    TDFanoutAdd(three->fanout().raw(), ring);
    const uint64_t before = HostClockNow();
    ASSERT_EQ(QCoro::waitFor(startCatching(three)), std::nullopt);
    ASSERT_TRUE(QTest::qWaitFor([&] { return TDRingBufferAvailableToRead(ring) >= kFrames; }, 3000));
    // The stamp of the latest block written when the wait ends must fall between the two clock
    // readings taken around the start and that wait.
    const uint64_t firstStamp = TDRingBufferLastWriteTime(ring);
    const uint64_t after = HostClockNow();
    EXPECT_GE(firstStamp, before);
    EXPECT_LE(firstStamp, after);

    std::vector<float> frames(size_t(kFrames) * 3);
    ASSERT_EQ(TDRingBufferRead(ring, frames.data(), kFrames), kFrames);
    for (uint32_t channel = 0; channel < 3; ++channel) {
        float peak = 0;
        for (uint32_t f = 0; f < kFrames; ++f) {
            peak = std::max(peak, std::abs(frames[size_t(f) * 3 + channel]));
        }
        // The channels keep their stream order, for example channel index 2 peaks near 0.3, within
        // 0.01.
        EXPECT_NEAR(peak, 0.1f * float(channel + 1), 0.01f) << "channel " << channel + 1;
    }
    // Later blocks carry later times: each is stamped when it arrives.
    ASSERT_TRUE(QTest::qWaitFor([&] { return TDRingBufferLastWriteTime(ring) > firstStamp; }, 2000));
    EXPECT_LE(TDRingBufferLastWriteTime(ring), HostClockNow());

    // Stopped before the ring is removed and destroyed, so that no callback can write into freed
    // memory.
    QCoro::waitFor(three->stop());
    TDFanoutRemove(three->fanout().raw(), ring);
    TDRingBufferDestroy(ring);
}

TEST_F(InputDeviceSourceTest, FailuresComeBeforeAnyServerWork) {
    AudioDeviceInfo outputOnly = *AudioDeviceCatalog::device("speakers");
    auto speakers = std::make_shared<InputDeviceSource>(outputOnly);
    const int asked = MicrophonePermission::requestCount();
    // A device without inputs fails with this message before the permission is asked for, as the
    // unchanged request count checks.
    EXPECT_EQ(QCoro::waitFor(startCatching(speakers)), "Speakers には入力チャンネルがありません");
    EXPECT_EQ(MicrophonePermission::requestCount(), asked)
        << "no permission prompt for a device without inputs";
    EXPECT_EQ(speakers->channelCount(), 0u);
    // The fan-out still has one channel, even though the source reports none.
    EXPECT_EQ(TDFanoutChannels(speakers->fanout().raw()), 1u);

    MicrophonePermission::setStatus(AuthorizationStatus::denied);
    EXPECT_EQ(QCoro::waitFor(startCatching(mic)),
              "マイクへのアクセスが許可されていません（システム設定 > プライバシーとセキュリティ > マイク）");
    // An undetermined status leads to a prompt; with the answer set to grant, the start goes on
    // and the mic runs.
    MicrophonePermission::setStatus(AuthorizationStatus::notDetermined);
    MicrophonePermission::setRequestAnswer(true);
    EXPECT_EQ(QCoro::waitFor(startCatching(mic)), std::nullopt) << "granted at the prompt";
    EXPECT_TRUE(mic->isRunning());
}

} // namespace
