/*
 * Captures audio of one application and its helpers, or of every application except this one,
 * through a screen-capture stream, and writes the stereo buffers into the fan-out. start fetches
 * the shareable content, builds a filter on the first display plus a small configuration,
 * publishes the stream under streamLock_ and then starts it. stop counts its request and takes the
 * stream out under the same lock, so a start still awaiting content sees the count change and
 * gives up. Audio arrives on audioQueue_. The format is published through a sequence counter that
 * statistics reads without a lock. streamDidStop passes only a stop of the current stream to the
 * onStop handler.
 */
#include "TandrelApp/Engine/SCKAudioSource.h"

#include <cstring>
#include <thread>
#include <utility>

#include "Platform/ScreenCapture/SCShareableContent.h"
#include "Platform/System/HostClock.h"
#include "Platform/System/ScreenCapturePermission.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Engine/AudioFormatSummary.h"
#include "TandrelApp/Support/QueueAwait.h"

// Screen frames go to their own background queue. stream() drops them, so they never share the
// audio queue.
SCKAudioSource::SCKAudioSource(CaptureTarget target, double sampleRate)
    : target_(std::move(target))
    , sampleRate_(sampleRate)
    , fanout_(std::make_unique<AudioFanout>(2))
    , audioQueue_(DispatchQueue::serial("qorvix.tandrel.capture.audio", DispatchQoS::userInteractive))
    , videoQueue_(DispatchQueue::serial("qorvix.tandrel.capture.video", DispatchQoS::background)) {}

// Takes the stream under the lock and stops it without a completion handler, so destruction does
// not wait for the stop to finish.
SCKAudioSource::~SCKAudioSource() {
    std::shared_ptr<SCStream> stream;
    {
        std::lock_guard lock(streamLock_);
        stream = std::move(stream_);
    }
    if (stream) {
        stream->stopCapture(nullptr);
    }
}

// Takes no lock: the counters come from the fan-out, and the format comes from the
// sequence-checked words.
CaptureStatistics SCKAudioSource::statistics() const {
    CaptureStatistics s;
    s.callbacks = TDFanoutWriteCount(fanout_->raw());
    s.framesReceived = TDFanoutFramesWritten(fanout_->raw());
    s.lastCallbackFrames = TDFanoutLastWriteFrames(fanout_->raw());
    s.sourceFormat = deliveredFormat();
    return s;
}

void SCKAudioSource::setOnStop(StopHandler handler) {
    std::lock_guard lock(streamLock_);
    onStop_ = std::move(handler);
}

// Returns a shared copy, so the caller keeps the stream even after stop clears the member.
std::shared_ptr<SCStream> SCKAudioSource::stream() const {
    std::lock_guard lock(streamLock_);
    return stream_;
}

QCoro::Task<void> SCKAudioSource::start() {
    auto self = shared_from_this();
    // Snapshot taken before any await. A stop asked while this start waits raises the count past
    // it.
    const uint64_t stopsBefore = stopRequests_.load();
    using Content = std::shared_ptr<const SCShareableContent>;
    auto contentReady = std::make_shared<OneShotCompletion<Content>>();
    SCShareableContent::getShareableContent(false, false,
                                            [contentReady](Content content, std::exception_ptr error) {
                                                if (error) {
                                                    contentReady->fail(error);
                                                } else {
                                                    contentReady->finish(std::move(content));
                                                }
                                            });
    Content content;
    try {
        auto waiting = contentReady->wait();
        content = co_await waiting;
    } catch (...) {
        // The service's refusal says little; without the permission the user needs to know that.
        if (ScreenCapturePermission::preflight()) {
            throw;
        }
        throw CaptureError::permissionDenied();
    }
    // The filter is built on the first display, so it cannot be made without one.
    if (content->displays().empty()) {
        throw CaptureError::noDisplay();
    }
    auto stream =
        SCStream::create(makeFilter(*content), makeConfiguration(), std::weak_ptr<SCStreamDelegate>(self));
    stream->addStreamOutput(std::weak_ptr<SCStreamOutput>(self), SCStreamOutputType::audio, audioQueue_);
    stream->addStreamOutput(std::weak_ptr<SCStreamOutput>(self), SCStreamOutputType::screen, videoQueue_);

    // Published before it starts, so a stop by the owner or by the system while it starts finds it. A
    // stop that came before, while the content was awaited, found nothing to stop: it wins here.
    std::shared_ptr<SCStream> previous;
    bool stopped = false;
    {
        std::lock_guard lock(streamLock_);
        // Example: with stopsBefore at 3, a stop during the content wait makes the count 4. This
        // start then returns without publishing, and the unstarted stream is dropped.
        stopped = stopRequests_.load() != stopsBefore;
        if (!stopped) {
            previous = std::exchange(stream_, stream);
        }
    }
    if (stopped) {
        co_return;
    }
    // A stream from an earlier start is replaced here and stopped without waiting.
    if (previous) {
        previous->stopCapture(nullptr);
    }

    auto started = std::make_shared<OneShotCompletion<void>>();
    stream->startCapture([started](std::exception_ptr error) {
        if (error) {
            started->fail(error);
        } else {
            started->finish({});
        }
    });
    try {
        auto starting = started->wait();
        co_await starting;
    } catch (...) {
        std::lock_guard lock(streamLock_);
        // Cleared only if still ours. A later start or stop may already have replaced or taken it.
        if (stream_ == stream) {
            stream_.reset();
        }
        throw;
    }
}

QCoro::Task<void> SCKAudioSource::stop() {
    std::shared_ptr<SCStream> stream;
    {
        std::lock_guard lock(streamLock_);
        // Counting inside the lock that start also checks under means that either this stop takes
        // the published stream or start sees the raised count.
        stopRequests_.fetch_add(1);
        stream = std::exchange(stream_, nullptr);
    }
    if (!stream) {
        co_return;
    }
    auto stopped = std::make_shared<OneShotCompletion<void>>();
    // A failed stop leaves nothing to undo: the stream is ours no more either way.
    stream->stopCapture([stopped](std::exception_ptr) { stopped->finish({}); });
    auto stopping = stopped->wait();
    co_await stopping;
}

void SCKAudioSource::stream(SCStream&, const SampleBuffer& sampleBuffer, SCStreamOutputType type) {
    if (type == SCStreamOutputType::audio) {
        handleAudio(sampleBuffer);
    }
}

void SCKAudioSource::streamDidStop(SCStream& stream, std::exception_ptr error) {
    StopHandler handler;
    {
        std::lock_guard lock(streamLock_);
        // A stream the owner has already stopped (or replaced) is no news to it.
        if (stream_.get() != &stream) {
            return;
        }
        stream_.reset();
        handler = onStop_;
    }
    // Called outside the lock, so the handler may call start or stop itself.
    if (handler) {
        handler(error);
    }
}

SCContentFilter SCKAudioSource::makeFilter(const SCShareableContent& content) const {
    // start has already checked that at least one display exists.
    const SCDisplay& display = content.displays().front();
    std::vector<SCRunningApplication> matches;
    if (const auto* app = target_.app()) {
        // The dot keeps the match to helpers: "com.x" matches "com.x.helper" but not "com.xy".
        const std::string helperPrefix = app->bundleID + ".";
        for (const auto& candidate : content.applications()) {
            if (candidate.bundleIdentifier == app->bundleID ||
                candidate.bundleIdentifier.starts_with(helperPrefix)) {
                matches.push_back(candidate);
            }
        }
        if (matches.empty()) {
            throw CaptureError::applicationNotFound(app->bundleID);
        }
        return SCContentFilter::including(display, std::move(matches));
    }
    // Without its own bundle identifier, nothing is excluded by application. The configuration's
    // excludesCurrentProcessAudio still applies.
    if (const auto own = Workspace::ownBundleIdentifier()) {
        for (const auto& candidate : content.applications()) {
            if (candidate.bundleIdentifier == *own) {
                matches.push_back(candidate);
            }
        }
    }
    return SCContentFilter::excluding(display, std::move(matches));
}

SCStreamConfiguration SCKAudioSource::makeConfiguration() const {
    SCStreamConfiguration configuration;
    configuration.capturesAudio = true;
    // Truncated to an integer: 44100.0 becomes 44100.
    configuration.sampleRate = static_cast<int>(sampleRate_);
    configuration.channelCount = 2;
    configuration.excludesCurrentProcessAudio = true;
    // Audio is the only use, so the screen output is kept as small as a 2 by 2 frame.
    configuration.width = 2;
    configuration.height = 2;
    configuration.minimumFrameInterval = {1, 1};
    configuration.showsCursor = false;
    return configuration;
}

void SCKAudioSource::handleAudio(const SampleBuffer& sampleBuffer) {
    if (!sampleBuffer.isValid() || sampleBuffer.audioFormat() == nullptr) {
        return;
    }
    const AudioStreamBasicDescription format = *sampleBuffer.audioFormat();
    const uint64_t hostTime = HostClockNow();
    const AudioBufferList* bufferList = sampleBuffer.audioBufferList();
    if (bufferList == nullptr) {
        return;
    }
    const uint32_t written = fanout_->write(bufferList, format, hostTime);
    // The format is published until a buffer actually writes frames, then fixed. formatFixed_ is
    // touched only from the serial audio queue.
    if (!formatFixed_) {
        publishFormat(format);
        formatFixed_ = written != 0;
    }
}

void SCKAudioSource::publishFormat(const AudioStreamBasicDescription& format) {
    // Sequence lock writer: the count is odd while the words change and even once they are
    // complete. The first publish moves it from 0 to 1 and then 2. An unchanged format is skipped.
    const uint32_t sequence = formatSequence_.load(std::memory_order_relaxed);
    if (sequence != 0 && std::memcmp(&publishedFormat_, &format, sizeof format) == 0) {
        return;
    }
    publishedFormat_ = format;
    std::array<uint64_t, kFormatWords> words;
    std::memcpy(words.data(), &format, sizeof format);
    formatSequence_.store(sequence + 1, std::memory_order_relaxed);
    // Release stores keep the odd sequence ahead of every word a reader may see.
    for (size_t i = 0; i < kFormatWords; ++i) {
        formatWords_[i].store(words[i], std::memory_order_release);
    }
    formatSequence_.store(sequence + 2, std::memory_order_release);
}

std::string SCKAudioSource::deliveredFormat() const {
    std::array<uint64_t, kFormatWords> words;
    for (;;) {
        // A count of 0 means nothing has been published yet. An odd count, or one that changed
        // during the read, means a write overlapped, so the reader yields and tries again.
        const uint32_t before = formatSequence_.load(std::memory_order_acquire);
        if (before == 0) {
            return "-";
        }
        if ((before & 1) == 0) {
            for (size_t i = 0; i < kFormatWords; ++i) {
                words[i] = formatWords_[i].load(std::memory_order_acquire);
            }
            if (formatSequence_.load(std::memory_order_relaxed) == before) {
                break;
            }
        }
        std::this_thread::yield();
    }
    AudioStreamBasicDescription format;
    std::memcpy(&format, words.data(), sizeof format);
    return summary(format);
}
