/*
 * Taps a producer's fan-out with a ring of its own and turns what arrives into per-channel levels,
 * probe-tone amplitudes and an optional recording. start attaches the ring and runs drain on the
 * serial queue every 20 ms. drain pulls whole 50 ms blocks into scratch_, and analyse updates the
 * counters, levels, probe sums and file from them. The recording calls and the readers of that
 * queue-only state reach it through sync, so one thread at a time touches it. stop and the
 * destructor detach the ring before anything else, and the ring outlives the analyzer by the
 * reclaim delay.
 */
#include "TandrelApp/Diagnostics/CaptureAnalyzer.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <numbers>
#include <utility>

#include "Platform/Dispatch/DeferredWork.h"
#include "TandrelApp/Diagnostics/AudioFileWriter.h"
#include "TandrelApp/Engine/AudioFanout.h"
#include "TandrelApp/Engine/RoutingEngine.h"
#include "TandrelApp/Support/WeakTimer.h"

namespace {

using namespace std::chrono_literals;

// At 48 kHz about 960 frames arrive per tick, less than one 2400-frame block, so a block is ready
// only every two or three ticks.
constexpr auto kDrainInterval = 20ms;

// Returns its argument unchanged so it can sit in producer_'s initializer and refuse a producer
// before any other member is built from it. Writing the test as !(rate >= 20) also refuses a NaN
// rate, because NaN fails every comparison; isfinite then refuses infinity.
const std::shared_ptr<AudioProducer>& analysable(const std::shared_ptr<AudioProducer>& producer) {
    if (producer == nullptr || producer->channelCount() < 1 || !(producer->sampleRate() >= 20) ||
        !std::isfinite(producer->sampleRate())) {
        throw CaptureAnalyzer::UnsupportedProducer(
            "解析できない音源です（チャンネルがないか、サンプルレートが 20 Hz 未満です）");
    }
    return producer;
}

// One second of audio; the core rounds it up to a power of two (and caps it at 2^30 frames).
uint32_t ringFrames(double sampleRate) {
    // The cap keeps the cast to uint32_t in range. Below the cap the rate is truncated, so 44100.9
    // Hz asks for 44100 frames.
    return sampleRate >= 1073741824.0 ? 1073741824u : static_cast<uint32_t>(sampleRate);
}

} // namespace

// Members are initialised in declaration order, which puts producer_ first, so every later
// initializer reads the checked producer. blockFrames_ is a twentieth of the rate: 48000 Hz gives
// 2400 frames, and the lowest accepted rate, 20 Hz, gives 1. scratch_ spans the ring's whole
// capacity, so any read fits.
CaptureAnalyzer::CaptureAnalyzer(std::shared_ptr<AudioProducer> producer,
                                 std::vector<double> probeFrequencies)
    : producer_(analysable(producer))
    , probeFrequencies_(std::move(probeFrequencies))
    , channels_(producer_->channelCount())
    , sampleRate_(producer_->sampleRate())
    , blockFrames_(static_cast<uint32_t>(std::min(sampleRate_ / 20, 1073741824.0)))
    , ring_(std::make_shared<AudioRingBuffer>(channels_, ringFrames(sampleRate_)))
    , queue_(DispatchQueue::serial("qorvix.tandrel.analyzer", DispatchQoS::userInitiated))
    , scratch_(size_t(TDRingBufferCapacity(ring_->raw())) * channels_)
    , currentLevels_{std::vector<float>(channels_, 0.0f), std::vector<float>(channels_, 0.0f)}
    , probeSums_(channels_, std::vector<double>(probeFrequencies_.size(), 0.0)) {}

CaptureAnalyzer::~CaptureAnalyzer() {
    // Removing the ring again does no harm after stop, and it is what detaches the ring when stop
    // was never called.
    TDFanoutRemove(producer_->fanout().raw(), ring_->raw());
    timer_.reset();
    // The empty task only carries a copy of ring_, which keeps the buffer alive for the reclaim
    // delay after the analyzer's own reference is gone.
    DeferredWork::schedule(RoutingEngine::reclaimDelay, [ring = ring_] {});
}

void CaptureAnalyzer::start() {
    TDFanoutAdd(producer_->fanout().raw(), ring_->raw());
    // The timer holds the analyzer weakly, so a pending drain never keeps a released analyzer
    // alive.
    timer_ = repeatingWhileAlive(queue_, kDrainInterval, weak_from_this(), &CaptureAnalyzer::drain);
}

void CaptureAnalyzer::stop() {
    TDFanoutRemove(producer_->fanout().raw(), ring_->raw());
    timer_.reset();
    // Detaching first means nothing new enters the ring, and cancelling the timer first leaves
    // this drain as the last. Closing the file on the queue keeps the close from overlapping a
    // block being written.
    queue_->sync([this] {
        drain();
        file_.reset();
    });
}

void CaptureAnalyzer::startRecording(const std::filesystem::path& path) {
    // Opening the file before entering the queue keeps a slow open from holding up analysis.
    auto file = std::make_unique<AudioFileWriter>(path, sampleRate_, channels_);
    // The old file is closed here, off the queue.
    auto replaced = queue_->sync([this, &file] {
        // Clearing the failure is what makes recordingFailure report none for the new file.
        recordingFailure_.reset();
        return std::exchange(file_, std::move(file));
    });
}

void CaptureAnalyzer::stopRecording() {
    // Moving the writer out lets it be destroyed, closing the file, on the caller's thread once
    // sync returns.
    auto closed = queue_->sync([this] { return std::move(file_); });
}

std::optional<std::string> CaptureAnalyzer::recordingFailure() const {
    return queue_->sync([this] { return recordingFailure_; });
}

CaptureAnalyzer::Levels CaptureAnalyzer::levels() const {
    return queue_->sync([this] { return currentLevels_; });
}

uint64_t CaptureAnalyzer::totalFramesConsumed() const {
    return queue_->sync([this] { return framesConsumed_; });
}

std::vector<std::vector<double>> CaptureAnalyzer::probeAmplitudesPerChannel() const {
    return queue_->sync([this] {
        auto amplitudes = probeSums_;
        for (auto& channel : amplitudes) {
            for (double& amplitude : channel) {
                // The sums hold one amplitude per block, so dividing by the block count gives
                // their mean. While probeBlocks_ is zero, every amplitude reads 0.
                amplitude = probeBlocks_ >= 1 ? amplitude / double(probeBlocks_) : 0.0;
            }
        }
        return amplitudes;
    });
}

std::vector<double> CaptureAnalyzer::probeAmplitudes() const {
    const auto perChannel = probeAmplitudesPerChannel();
    if (perChannel.empty() || probeFrequencies_.empty()) {
        return {};
    }
    // A plain mean over channels: amplitudes 0.4 and 0.2 on two channels give 0.3.
    std::vector<double> mean(probeFrequencies_.size(), 0.0);
    for (const auto& channel : perChannel) {
        for (size_t p = 0; p < mean.size(); ++p) {
            mean[p] += channel[p];
        }
    }
    for (double& value : mean) {
        value /= double(perChannel.size());
    }
    return mean;
}

uint64_t CaptureAnalyzer::nonFiniteSamples() const {
    return queue_->sync([this] { return nonFiniteSamples_; });
}

uint32_t CaptureAnalyzer::ringCapacity() const {
    return TDRingBufferCapacity(ring_->raw());
}

uint64_t CaptureAnalyzer::droppedFrames() const {
    return TDRingBufferDroppedFrames(ring_->raw());
}

void CaptureAnalyzer::drain() {
    // Only whole blocks are read. A remainder waits for a later tick, or stays in the ring at
    // stop.
    while (blockFrames_ >= 1 && TDRingBufferAvailableToRead(ring_->raw()) >= blockFrames_) {
        analyse(TDRingBufferRead(ring_->raw(), scratch_.data(), blockFrames_));
    }
}

void CaptureAnalyzer::analyse(uint32_t frames) {
    // With zero frames, the RMS and probe divisions below would divide by zero.
    if (frames == 0) {
        return;
    }
    framesConsumed_ += frames;
    for (uint32_t c = 0; c < channels_; ++c) {
        float peak = 0;
        float sumOfSquares = 0;
        bool notANumber = false;
        for (uint32_t i = 0; i < frames; ++i) {
            // Samples are interleaved, so frame i of channel c sits at i × channels + c.
            const float x = scratch_[size_t(i) * channels_ + c];
            peak = std::max(peak, std::abs(x));
            sumOfSquares += x * x;
            if (!std::isfinite(x)) {
                nonFiniteSamples_ += 1;
                notANumber = notANumber || std::isnan(x);
            }
        }
        // std::max passes over a NaN, which must not leave the block looking finite.
        currentLevels_.peak[c] = notANumber ? std::numeric_limits<float>::quiet_NaN() : peak;
        currentLevels_.rms[c] = std::sqrt(sumOfSquares / float(frames));
    }

    if (!probeFrequencies_.empty()) {
        for (uint32_t c = 0; c < channels_; ++c) {
            for (size_t p = 0; p < probeFrequencies_.size(); ++p) {
                // Goertzel over the block: no window, no overlap.
                const double k = 2 * std::cos(2 * std::numbers::pi * probeFrequencies_[p] / sampleRate_);
                double s1 = 0;
                double s2 = 0;
                for (uint32_t i = 0; i < frames; ++i) {
                    const double s = k * s1 + double(scratch_[size_t(i) * channels_ + c]) - s2;
                    s2 = s1;
                    s1 = s;
                }
                // Rounding can leave the power of a silent block slightly negative; it is read as
                // zero rather than passed to sqrt.
                const double power = s1 * s1 + s2 * s2 - k * s1 * s2;
                // A power that is not a number (the block held a sample that was not finite) is no
                // silence: it stays in the channel's amplitude.
                const double magnitude = std::isnan(power) ? power : power > 0 ? std::sqrt(power) : 0.0;
                // Scaling by 2/N turns the bin magnitude into the sine's amplitude. A full-scale
                // 1000 Hz tone in a 2400-frame block at 48 kHz completes 50 cycles and measures
                // 1.0. A tone that does not fit whole cycles leaks into neighbouring frequencies
                // and measures less.
                probeSums_[c][p] += 2 * magnitude / double(frames);
            }
        }
        // Counted only when there are probes, since it is the divisor of the probe sums.
        probeBlocks_ += 1;
    }

    if (file_) {
        // Writing on after a refused block would leave a hole in the recording, and a full disk refuses
        // the next ones too: the recording ends here, and its owner learns why.
        try {
            // The file gets the same scratch data that was just analysed, so the recording holds
            // exactly the analysed blocks.
            file_->write(scratch_.data(), frames);
        } catch (const AudioFileWriter::FileError& e) {
            // The failure stays set until the next startRecording.
            recordingFailure_ = e.what();
            file_.reset();
        }
    }
}
