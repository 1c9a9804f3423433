#include "TandrelApp/Diagnostics/AudioFileWriter.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <optional>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <sndfile.h>

namespace {

std::optional<int> containerFor(const std::filesystem::path& path) {
    std::string extension = path.extension().string();
    std::transform(extension.begin(), extension.end(), extension.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (extension == ".wav") {
        return SF_FORMAT_WAV;
    }
    if (extension == ".aif" || extension == ".aiff") {
        return SF_FORMAT_AIFF;
    }
    if (extension == ".caf") {
        return SF_FORMAT_CAF;
    }
    return std::nullopt;
}

} // namespace

AudioFileWriter::AudioFileWriter(const std::filesystem::path& path, double sampleRate, uint32_t channels)
    : file_(nullptr)
    , path_(path.string()) {
    const auto container = containerFor(path);
    if (!container) {
        throw FileError("録音ファイルの形式に対応していません（" + path.filename().string() +
                        "）: 拡張子は .wav、.aiff または .caf にしてください");
    }
    if (channels == 0 || channels > 1024 || !(sampleRate >= 1 && sampleRate <= 1e6)) {
        throw FileError("録音ファイルを作成できません（" + path.filename().string() +
                        "）: 音声の形式が不正です");
    }
    SF_INFO info{};
    info.samplerate = static_cast<int>(std::lround(sampleRate));
    info.channels = static_cast<int>(channels);
    info.format = *container | SF_FORMAT_PCM_24;
    SNDFILE* file = open(path, info);
    if (file == nullptr) {
        throw FileError("録音ファイルを作成できません（" + path.string() + "）: " + sf_strerror(nullptr));
    }
    sf_command(file, SFC_SET_CLIPPING, nullptr, SF_TRUE);
    // Every write rewrites the header too (the writes run on the analyzer's queue, never on an audio
    // thread), so that a recording the program did not live to close holds what was written until then.
    sf_command(file, SFC_SET_UPDATE_HEADER_AUTO, nullptr, SF_TRUE);
    file_ = file;
}

sf_private_tag* AudioFileWriter::open(const std::filesystem::path& path, SF_INFO& info) {
    // Made here when it is new, so that the file a failed open leaves (a full disk takes no header) is known
    // to be this writer's own to remove; a file that was there is replaced as it stands.
    const int created = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (created < 0) {
        return sf_open(path.c_str(), SFM_WRITE, &info);
    }
    SNDFILE* file = sf_open_fd(created, SFM_WRITE, &info, SF_FALSE);
    if (file == nullptr) {
        ::unlink(path.c_str());
        ::close(created);
        return nullptr;
    }
    descriptor_ = created;
    return file;
}

AudioFileWriter::~AudioFileWriter() {
    sf_close(file_);
    if (descriptor_ >= 0) {
        ::close(descriptor_);
    }
}

void AudioFileWriter::write(const float* interleaved, uint32_t frames) {
    errno = 0;
    const sf_count_t written = sf_writef_float(file_, interleaved, frames);
    const int error = errno;
    frames_ += std::max<sf_count_t>(written, 0);
    if (written == static_cast<sf_count_t>(frames)) {
        return;
    }
    // A frame the disk took only in part would stand in the data as garbage; the header then counts the
    // frames that are left.
    sf_count_t kept = frames_;
    sf_command(file_, SFC_FILE_TRUNCATE, &kept, sizeof kept);
    sf_command(file_, SFC_UPDATE_HEADER_NOW, nullptr, 0);
    const std::string reason = error != 0 ? std::generic_category().message(error) : sf_strerror(file_);
    throw FileError("録音ファイルに書き込めません（" + path_ + "）: " + reason);
}
