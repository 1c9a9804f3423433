/*
 * Tests AudioFanout, which takes a Core Audio buffer list, a stream format and a timestamp, and
 * writes the frames into every ring buffer attached to the underlying TDFanout. The tests cover
 * the two accepted layouts, interleaved and planar 32-bit float. They check that ring contents
 * come back interleaved and that a block counts as many frames as its shortest planar channel.
 * They also show that every malformed format or buffer list returns 0 frames and leaves both the
 * ring and the write counter untouched. Further tests cover borrowed versus owned TDFanout
 * handles, the format summary text, and the abort with a message when creation fails.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <vector>

#include "TandrelApp/Engine/AudioFanout.h"
#include "TandrelApp/Engine/AudioFormatSummary.h"
#include "TandrelApp/Engine/AudioRingBuffer.h"

namespace {

// The layout is packed 32-bit float. An interleaved frame takes 4 bytes per channel, while a
// planar buffer takes 4 bytes per frame because each buffer holds one channel.
AudioStreamBasicDescription floatFormat(uint32_t channels, bool interleaved, double rate = 48000) {
    AudioStreamBasicDescription f{};
    f.mSampleRate = rate;
    f.mFormatID = kAudioFormatLinearPCM;
    f.mFormatFlags = kAudioFormatFlagIsFloat | kAudioFormatFlagIsPacked |
                     (interleaved ? 0u : static_cast<uint32_t>(kAudioFormatFlagIsNonInterleaved));
    f.mBitsPerChannel = 32;
    f.mChannelsPerFrame = channels;
    f.mBytesPerFrame = interleaved ? 4 * channels : 4;
    f.mBytesPerPacket = f.mBytesPerFrame;
    f.mFramesPerPacket = 1;
    return f;
}

// A buffer list over caller-owned sample vectors.
struct List {
    // Allocates a zeroed list sized for the buffer count and points each buffer at a caller's
    // vector without copying it, so the vectors must outlive the List. Without a channels
    // argument, each buffer is treated as one channel, the planar case.
    explicit List(std::vector<std::vector<float>*> buffers, std::vector<uint32_t> channels = {})
        : raw(static_cast<AudioBufferList*>(std::calloc(1, TD_AUDIO_BUFFER_LIST_SIZE(buffers.size())))) {
        raw->mNumberBuffers = static_cast<uint32_t>(buffers.size());
        for (size_t b = 0; b < buffers.size(); ++b) {
            raw->mBuffers[b].mNumberChannels = channels.empty() ? 1 : channels[b];
            raw->mBuffers[b].mDataByteSize = static_cast<uint32_t>(buffers[b]->size() * sizeof(float));
            raw->mBuffers[b].mData = buffers[b]->data();
        }
    }
    ~List() { std::free(raw); }
    AudioBufferList* raw;
};

class AudioFanoutWrite : public ::testing::Test {
protected:
    // The ring has 2 channels and room for 1024 frames. It is attached in the constructor and
    // detached in the destructor body, which runs before either member is destroyed.
    AudioFanoutWrite()
        : fanout(2)
        , ring(2, 1024) {
        TDFanoutAdd(fanout.raw(), ring.raw());
    }
    ~AudioFanoutWrite() override { TDFanoutRemove(fanout.raw(), ring.raw()); }
    AudioFanout fanout;
    AudioRingBuffer ring;
};

TEST_F(AudioFanoutWrite, AcceptsInterleavedFloat) {
    std::vector<float> samples(2 * 64, 0.5f);
    List list({&samples}, {2});
    // 128 floats over 2 channels make 64 frames, and the ring's last write time is the timestamp 5
    // passed in.
    EXPECT_EQ(fanout.write(list.raw, floatFormat(2, true), 5), 64u);
    EXPECT_EQ(TDRingBufferAvailableToRead(ring.raw()), 64u);
    EXPECT_EQ(TDRingBufferLastWriteTime(ring.raw()), 5u);
}

TEST_F(AudioFanoutWrite, NonInterleavedBuffersBecomeChannels) {
    std::vector<float> left(128, 0.25f), right(128, -0.25f);
    List list({&left, &right});
    EXPECT_EQ(fanout.write(list.raw, floatFormat(2, false), 1), 128u);
    std::vector<float> out(4);
    // Reading 2 frames returns them interleaved, left then right.
    TDRingBufferRead(ring.raw(), out.data(), 2);
    EXPECT_EQ(out, (std::vector<float>{0.25f, -0.25f, 0.25f, -0.25f}));
}

TEST_F(AudioFanoutWrite, NonInterleavedBlockIsAsLongAsItsShortestChannel) {
    std::vector<float> left(128, 0.25f), right(100, -0.25f);
    List list({&left, &right});
    EXPECT_EQ(fanout.write(list.raw, floatFormat(2, false), 1), 100u);
    EXPECT_EQ(TDRingBufferAvailableToRead(ring.raw()), 100u);
}

TEST_F(AudioFanoutWrite, RefusesWhatItCannotReadSafely) {
    std::vector<float> samples(256, 0.5f);
    std::vector<float> tiny(1, 0.5f);
    const auto stereo = floatFormat(2, true);

    auto int16 = stereo;
    int16.mFormatFlags = kAudioFormatFlagIsSignedInteger | kAudioFormatFlagIsPacked;
    int16.mBitsPerChannel = 16;
    int16.mBytesPerFrame = 4;
    auto zeroFrame = stereo;
    zeroFrame.mBytesPerFrame = 0;
    auto notPCM = stereo;
    notPCM.mFormatID = TD_FOURCC('a', 'a', 'c', ' ');
    auto float64 = stereo;
    float64.mBitsPerChannel = 64;
    // A 4-byte frame cannot hold two floats.
    auto narrowFrame = stereo; // claims two channels in 4-byte frames
    narrowFrame.mBytesPerFrame = 4;
    // A frame with zero channels is refused even though its byte size matches.
    auto noChannels = stereo; // 8-byte frames of no channel
    noChannels.mChannelsPerFrame = 0;

    List list({&samples}, {2});
    for (const auto& format : {int16, zeroFrame, notPCM, float64, narrowFrame, noChannels}) {
        EXPECT_EQ(fanout.write(list.raw, format, 1), 0u);
    }
    List shortList({&tiny}, {2});
    // The buffer holds 4 bytes, which is less than one 8-byte stereo frame.
    EXPECT_EQ(fanout.write(shortList.raw, stereo, 1), 0u) << "first buffer smaller than one frame";

    List nullData({&samples}, {2});
    nullData.raw->mBuffers[0].mData = nullptr;
    EXPECT_EQ(fanout.write(nullData.raw, stereo, 1), 0u);

    List planarWithHole({&samples, &samples});
    planarWithHole.raw->mBuffers[1].mData = nullptr;
    EXPECT_EQ(fanout.write(planarWithHole.raw, floatFormat(2, false), 1), 0u);

    // Planar frames narrower than a float would have each buffer read several times over its end.
    std::vector<float> left(480, 0.5f), right(480, 0.5f);
    List planar({&left, &right});
    for (const uint32_t bytesPerFrame : {1u, 2u, 3u}) {
        auto narrowPlanar = floatFormat(2, false);
        narrowPlanar.mBytesPerFrame = bytesPerFrame;
        EXPECT_EQ(fanout.write(planar.raw, narrowPlanar, 1), 0u) << bytesPerFrame << " bytes per frame";
    }
    std::vector<float> none;
    List planarWithEmptyChannel({&left, &none});
    // The data pointer is valid, but the byte size is zero, so the channel has no frames.
    planarWithEmptyChannel.raw->mBuffers[1].mData = left.data();
    EXPECT_EQ(fanout.write(planarWithEmptyChannel.raw, floatFormat(2, false), 1), 0u);

    List empty({});
    EXPECT_EQ(fanout.write(empty.raw, stereo, 1), 0u);
    EXPECT_EQ(fanout.write(nullptr, stereo, 1), 0u);

    EXPECT_EQ(TDRingBufferAvailableToRead(ring.raw()), 0u);
    EXPECT_EQ(TDFanoutWriteCount(fanout.raw()), 0u) << "refused blocks leave the counters alone";
}

TEST(AudioFanoutOwnership, BorrowedFanoutOutlivesItsWrapper) {
    TDFanout* raw = TDFanoutCreate(2);
    {
        // A wrapper built from a raw pointer does not own it. The handle stays usable after the
        // wrapper goes, and the caller destroys it.
        AudioFanout view(raw);
        EXPECT_FALSE(view.owned());
        std::vector<float> samples(8, 0.5f);
        List list({&samples}, {2});
        EXPECT_EQ(view.write(list.raw, floatFormat(2, true), 1), 4u);
    }
    // The single 4-frame write counts once.
    EXPECT_EQ(TDFanoutWriteCount(raw), 1u);
    TDFanoutDestroy(raw);
}

TEST(AudioFormatSummary, DescribesRateChannelsSampleTypeAndLayout) {
    EXPECT_EQ(summary(floatFormat(2, true)), "48000 Hz, 2 ch, Float32 interleaved");
    EXPECT_EQ(summary(floatFormat(2, false, 96000)), "96000 Hz, 2 ch, Float32 non-interleaved");
    AudioStreamBasicDescription int16{};
    int16.mSampleRate = 44100.0;
    int16.mFormatID = kAudioFormatLinearPCM;
    int16.mFormatFlags = kAudioFormatFlagIsSignedInteger;
    int16.mChannelsPerFrame = 2;
    int16.mBitsPerChannel = 16;
    // The type is Int16 because the format lacks the float flag, and interleaved because the
    // non-interleaved flag is absent.
    EXPECT_EQ(summary(int16), "44100 Hz, 2 ch, Int16 interleaved");
}

TEST(AudioWrappersDeathTest, CreationFailureStopsWithItsMessage) {
    // The threadsafe style re-runs the test binary for each death check. A zero channel count
    // makes creation fail, and the regex escapes the parentheses in the expected message.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(AudioRingBuffer(0, 16), "TDRingBufferCreate failed \\(channels: 0, capacity: 16\\)");
    EXPECT_DEATH(AudioFanout(0u), "TDFanoutCreate failed \\(channels: 0\\)");
}

} // namespace
