/*
 * File helpers that never follow a symlink at the name they open, refuse anything but the expected
 * kind of file, and judge entries by who may change them. othersMayChange is the single test of
 * ownership and write bits. openTrustedFolder applies it to every folder from "/" down, holding
 * each one by descriptor, and othersCanChange applies it to a resolved path and all its parents.
 * The rest reads or writes whole files, removes trees, hashes bytes and fills buffers from
 * getrandom.
 */
#include "TandrelApp/Updater/Package/SafeFiles.h"

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include "TandrelApp/Updater/Package/FileDescriptor.h"
#include "TandrelApp/Updater/Package/UpdateArchive.h"

namespace SafeFiles {

namespace {

[[noreturn]] void fail(const std::string& path, int error) {
    throw Failure(path + ": " + std::strerror(error));
}

// Checks the folder held as `folder`, reached as `reached`, for openTrustedFolder.
void checkHeldFolder(int folder, const std::string& reached, uid_t owner) {
    struct stat status {};
    if (::fstat(folder, &status) != 0) {
        fail(reached, errno);
    }
    if (S_ISLNK(status.st_mode)) {
        throw Failure(reached + ": シンボリックリンクです");
    }
    if (!S_ISDIR(status.st_mode)) {
        throw Failure(reached + ": フォルダではありません");
    }
    if (othersMayChange(status, owner)) {
        throw Failure(reached + ": 管理者のほかにも書き換えられます");
    }
}

} // namespace

// True when the entry belongs to neither root nor `owner`, or when group or others may write it.
// With `stickyAside`, a sticky folder's write bits are overlooked, so a root-owned folder with
// mode 1777 gives false with it and true without.
bool othersMayChange(const struct stat& status, uid_t owner, bool stickyAside) {
    const bool sticky = S_ISDIR(status.st_mode) && (status.st_mode & S_ISVTX) != 0;
    return (status.st_uid != 0 && status.st_uid != owner) ||
           ((status.st_mode & (S_IWGRP | S_IWOTH)) != 0 && !(sticky && stickyAside));
}

std::string readRegularFile(const std::string& path, std::uint64_t limit) {
    struct stat status {};
    return readRegularFile(AT_FDCWD, path, path, limit, status);
}

// Type and size are checked on the opened descriptor, so they are those of the file actually read.
// ELOOP from O_NOFOLLOW means the last name is a symlink.
std::string readRegularFile(int folder, const std::string& name, const std::string& shown,
                            std::uint64_t limit, struct stat& status) {
    // O_NONBLOCK: opening a pipe must not wait for a writer; a regular file ignores the flag.
    FileDescriptor file(
        ::openat(folder, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!file && errno == ELOOP) {
        throw Failure(shown + ": シンボリックリンクです");
    }
    if (!file) {
        fail(shown, errno);
    }
    if (::fstat(file.get(), &status) != 0) {
        fail(shown, errno);
    }
    if (!S_ISREG(status.st_mode)) {
        throw Failure(shown + ": 通常のファイルではありません");
    }
    if (std::uint64_t(status.st_size) > limit) {
        throw Failure(shown + ": 大きすぎます（上限 " + std::to_string(limit) + " バイト）");
    }
    std::string bytes;
    bytes.reserve(std::size_t(status.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = readSome(file.get(), buffer, sizeof buffer);
        if (count < 0) {
            fail(shown, errno);
        }
        if (count == 0) {
            return bytes;
        }
        bytes.append(buffer, std::size_t(count));
        // The limit is checked again as bytes arrive, since the file can grow between fstat and
        // the end of the read.
        if (bytes.size() > limit) {
            throw Failure(shown + ": 大きすぎます（上限 " + std::to_string(limit) + " バイト）");
        }
    }
}

void writeNewFile(const std::string& path, std::string_view bytes, mode_t mode) {
    // O_EXCL refuses any existing name, a symlink included. fchmod then sets `mode` fully, since
    // creation applies the umask.
    FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
    if (!file) {
        fail(path, errno);
    }
    if (!writeAll(file.get(), bytes) || ::fchmod(file.get(), mode) != 0) {
        fail(path, errno);
    }
}

bool removeTree(int folder, const std::string& name) noexcept {
    DIR* entries = nullptr;
    // A name that cannot be opened as a real folder is unlinked instead; a folder that could not
    // be opened then fails that unlink and gives false.
    if (const int fd = ::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        fd >= 0) {
        entries = ::fdopendir(fd);
        if (entries == nullptr) {
            ::close(fd);
            return false;
        }
    } else {
        // A file, a symlink, or nothing at all.
        return ::unlinkat(folder, name.c_str(), 0) == 0 || errno == ENOENT;
    }
    // Out of memory stops the walk but keeps the function noexcept; the folder is still closed and
    // its removal still tried.
    try {
        // Names are collected before anything is deleted, so the folder does not change while
        // readdir walks it. Results from below are ignored, but the final AT_REMOVEDIR fails on a
        // folder left non-empty.
        std::vector<std::string> names;
        while (const dirent* entry = ::readdir(entries)) {
            const std::string_view found = entry->d_name;
            if (found != "." && found != "..") {
                names.emplace_back(found);
            }
        }
        for (const std::string& inside : names) {
            removeTree(::dirfd(entries), inside);
        }
    } catch (const std::bad_alloc&) {
    }
    ::closedir(entries);
    return ::unlinkat(folder, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT;
}

// realpath resolves every symlink first; then each entry from the result up to "/" is tested, so
// "/opt/app/bin" checks /opt/app/bin, /opt/app, /opt and /. Returns the first entry others may
// change, or an error text naming the path that failed.
std::optional<std::string> othersCanChange(const std::string& path, uid_t owner) {
    char resolved[PATH_MAX];
    if (::realpath(path.c_str(), resolved) == nullptr) {
        return path + ": " + std::strerror(errno);
    }
    for (std::string current = resolved;;) {
        struct stat status {};
        if (::stat(current.c_str(), &status) != 0) {
            return current + ": " + std::strerror(errno);
        }
        if (othersMayChange(status, owner)) {
            return current;
        }
        if (current == "/") {
            return std::nullopt;
        }
        const std::size_t slash = current.rfind('/');
        current = slash == 0 ? "/" : current.substr(0, slash);
    }
}

OpenFolder openTrustedFolder(const std::string& path, uid_t owner, bool make) {
    if (path.empty() || path.front() != '/') {
        throw Failure(path + ": 絶対パスではありません");
    }
    std::vector<std::string> parts;
    for (const std::string& part : UpdateArchive::components(path)) {
        if (part == "." || part == "..") {
            throw Failure(path + ": 「.」や「..」を含む場所は使いません");
        }
        // Empty components, such as a doubled or trailing slash gives, are skipped rather than
        // refused.
        if (!part.empty()) {
            parts.push_back(part);
        }
    }
    // The folders on the way are only passed through: a descriptor of their place is enough, and needs no
    // permission to read them.
    const auto flags = [&parts](std::size_t index) {
        return (index + 1 == parts.size() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    };
    std::string reached = "/";
    // "/" is opened for reading only when it is itself the folder returned. Every folder held, "/"
    // included, is checked before anything below it is opened.
    FileDescriptor current(::open("/", (parts.empty() ? O_RDONLY : O_PATH) | O_DIRECTORY | O_CLOEXEC));
    if (!current) {
        fail(reached, errno);
    }
    checkHeldFolder(current.get(), reached, owner);
    for (std::size_t i = 0; i < parts.size(); ++i) {
        const char* part = parts[i].c_str();
        reached += (i == 0 ? "" : "/") + parts[i];
        // Each step opens relative to the folder just checked, so a rename above cannot redirect
        // the walk; for "/var/lib/x", reached goes "/var", "/var/lib", "/var/lib/x".
        int next = ::openat(current.get(), part, flags(i));
        // Only the last folder is ever made, with mode 0700. EEXIST from a concurrent creator is
        // accepted, and the reopen and check then decide.
        if (next < 0 && errno == ENOENT && make && i + 1 == parts.size()) {
            if (::mkdirat(current.get(), part, 0700) != 0 && errno != EEXIST) {
                fail(reached, errno);
            }
            next = ::openat(current.get(), part, flags(i));
        }
        if (next < 0) {
            // errno is saved before fstatat can overwrite it; the lstat only lets a symlink be
            // reported as such.
            const int error = errno;
            struct stat status {};
            if (::fstatat(current.get(), part, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISLNK(status.st_mode)) {
                throw Failure(reached + ": シンボリックリンクです");
            }
            fail(reached, error);
        }
        current.reset(next);
        checkHeldFolder(current.get(), reached, owner);
    }
    return {std::move(current), path};
}

std::string sha256Hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) {
        throw Failure("SHA-256 を計算できません");
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string text;
    // Lowercase hex, two characters per digest byte, so 64 characters for SHA-256.
    for (unsigned int i = 0; i < length; ++i) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 0xF];
    }
    return text;
}

std::string randomBytes(std::size_t count) {
    std::string bytes(count, '\0');
    std::size_t filled = 0;
    while (filled < count) {
        // getrandom may return fewer bytes than asked, so each call continues from `filled`; EINTR
        // is retried.
        const ssize_t got = ::getrandom(bytes.data() + filled, count - filled, 0);
        if (got < 0 && errno == EINTR) {
            continue;
        }
        if (got < 0) {
            fail("getrandom", errno);
        }
        filled += std::size_t(got);
    }
    return bytes;
}

} // namespace SafeFiles
