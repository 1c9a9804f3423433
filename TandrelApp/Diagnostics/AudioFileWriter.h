// An audio file open for writing: interleaved 32-bit float frames in, 24-bit integer PCM out, the
// container chosen by the file name's extension (".wav", ".aif"/".aiff", ".caf"). The capture analyzer
// records through it. Its header counts what each write added, so a file the program did not live to close
// is still read whole. Closed when the object goes away.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include "TandrelApp/Support/AppError.h"

struct sf_private_tag;
struct SF_INFO;

class AudioFileWriter {
public:
    class FileError : public AppError {
    public:
        using AppError::AppError;
    };

    // Creates or replaces the file; throws FileError when the extension names no supported container or
    // the file cannot be opened for writing (a file it created for this is then removed).
    AudioFileWriter(const std::filesystem::path& path, double sampleRate, uint32_t channels);
    ~AudioFileWriter();
    AudioFileWriter(const AudioFileWriter&) = delete;
    AudioFileWriter& operator=(const AudioFileWriter&) = delete;

    // Appends `frames` interleaved frames of the file's channel count; samples beyond ±1 are clipped.
    // Throws FileError when the file takes them only in part or not at all (a full disk): the file is then
    // cut back to the whole frames it holds, so that once closed it is a valid file of what was written.
    void write(const float* interleaved, uint32_t frames);

private:
    sf_private_tag* open(const std::filesystem::path& path, SF_INFO& info);

    sf_private_tag* file_; // libsndfile's SNDFILE
    // The file's descriptor when this writer created the file, else -1 (libsndfile then owns it).
    int descriptor_ = -1;
    const std::string path_;
    int64_t frames_ = 0;
};
