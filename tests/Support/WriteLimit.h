// Limits the size of every file the process writes while a piece of code runs, so that a write fails
// part way as it does when the disk fills up, without needing a small file system (or root).
#pragma once

#include <csignal>
#include <functional>

#include <sys/resource.h>

// While one of these lives, a write past `bytes` into any file of the process fails with EFBIG, as one
// on a full disk fails with ENOSPC.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
        : handler_(std::signal(SIGXFSZ, SIG_IGN)) {
        getrlimit(RLIMIT_FSIZE, &saved_);
        rlimit limited = saved_;
        limited.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limited);
    }
    ~FileSizeLimit() {
        setrlimit(RLIMIT_FSIZE, &saved_);
        std::signal(SIGXFSZ, handler_);
    }
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    rlimit saved_{};
    void (*handler_)(int);
};

// Runs `body` with file writes limited to `bytes`.
inline void withWriteLimit(rlim_t bytes, const std::function<void()>& body) {
    FileSizeLimit limit(bytes);
    body();
}
