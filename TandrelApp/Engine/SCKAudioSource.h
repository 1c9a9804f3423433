// Captures one application, or the whole system but this program, through a screen-capture stream and
// writes its stereo audio into its fan-out. The controller makes one per application or whole-system
// source that uses the screen-capture backend; the capture lab and the self-tests make their own.
#pragma once

#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <qcoro/qcorotask.h>

#include "Platform/Dispatch/DispatchQueue.h"
#include "Platform/ScreenCapture/SCStream.h"
#include "TandrelApp/Engine/AudioFanout.h"
#include "TandrelApp/Engine/CaptureError.h"
#include "TandrelApp/Engine/CaptureModel.h"

class SCKAudioSource : public AudioCaptureSource,
                       public SCStreamOutput,
                       public SCStreamDelegate,
                       public std::enable_shared_from_this<SCKAudioSource> {
public:
    // Touches no screen-capture object. Own it through a shared_ptr: the stream holds it weakly.
    SCKAudioSource(CaptureTarget target, double sampleRate);
    // A stream still running is stopped, so it never calls into a released source.
    ~SCKAudioSource() override;
    SCKAudioSource(const SCKAudioSource&) = delete;
    SCKAudioSource& operator=(const SCKAudioSource&) = delete;

    std::string producerName() const override { return target_.displayName(); }
    AudioFanout& fanout() const override { return *fanout_; }
    uint32_t channelCount() const override { return 2; }
    double sampleRate() const override { return sampleRate_; }

    CaptureTarget target() const override { return target_; }
    CaptureBackend backend() const override { return CaptureBackend::screenCaptureKit; }
    CaptureStatistics statistics() const override;
    void setOnStop(StopHandler handler) override;
    // Throws CaptureError or ScreenCaptureError, leaving the source stopped. A start on a running source
    // replaces its stream, stopping the old one; a stop asked for meanwhile wins.
    QCoro::Task<void> start() override;
    // Never throws, never calls onStop.
    QCoro::Task<void> stop() override;

    // The running stream, or null.
    std::shared_ptr<SCStream> stream() const;

    // SCStreamOutput: audio on the audio queue; screen frames are dropped on the video queue.
    void stream(SCStream& stream, const SampleBuffer& sampleBuffer, SCStreamOutputType type) override;
    // SCStreamDelegate: the system ended the stream.
    void streamDidStop(SCStream& stream, std::exception_ptr error) override;

private:
    SCContentFilter makeFilter(const SCShareableContent& content) const;
    SCStreamConfiguration makeConfiguration() const;
    // Real-time: one buffer into the fan-out.
    void handleAudio(const SampleBuffer& sampleBuffer);

    const CaptureTarget target_;
    const double sampleRate_;
    const std::unique_ptr<AudioFanout> fanout_;
    const std::shared_ptr<DispatchQueue> audioQueue_;
    const std::shared_ptr<DispatchQueue> videoQueue_;

    // Guards stream_ and onStop_, so a stop by the owner and one by the system never both act.
    mutable std::mutex streamLock_;
    std::shared_ptr<SCStream> stream_;
    StopHandler onStop_;
    std::atomic<uint64_t> stopRequests_{0}; // changed under streamLock_

    // Audio queue: publishes the format of a delivered buffer.
    void publishFormat(const AudioStreamBasicDescription& format);
    // The published format as text, "-" before the first buffer.
    std::string deliveredFormat() const;

    // The format of every audio buffer delivered up to the first one the fan-out takes, which it then
    // keeps: a stream the fan-out refuses still says what it sends. The audio handler publishes it without
    // a lock or an allocation, holding the sequence odd while it changes the words; a reader copies them
    // until it finds the same even sequence on both sides of its copy. Sequence 0: nothing delivered yet.
    static constexpr size_t kFormatWords = sizeof(AudioStreamBasicDescription) / sizeof(uint64_t);
    static_assert(sizeof(AudioStreamBasicDescription) % sizeof(uint64_t) == 0);
    std::atomic<uint32_t> formatSequence_{0};
    std::array<std::atomic<uint64_t>, kFormatWords> formatWords_{};
    // Audio queue only: what was published last, and whether a buffer the fan-out took has fixed it.
    AudioStreamBasicDescription publishedFormat_{};
    bool formatFixed_ = false;
};
