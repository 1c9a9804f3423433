// Limits the size of every file the process writes while a piece of code runs, so that a write fails
// part way as it does when the disk fills up, without needing a small file system (or root).
#pragma once

#include <csignal>
#include <functional>

#include <sys/resource.h>

// Runs `body` with file writes limited to `bytes`; a write past that fails with EFBIG.
inline void withWriteLimit(rlim_t bytes, const std::function<void()>& body) {
    rlimit saved{};
    getrlimit(RLIMIT_FSIZE, &saved);
    auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved;
    limited.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limited);
    body();
    setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previousHandler);
}
