// File steps the updater takes with care, the same in the application and in its helper running as root:
// reading a file that must be a plain one of bounded size without ever blocking on a pipe or a device,
// writing a new file, deleting a folder tree without following symlinks, telling whether anyone but root
// could change a file the helper trusts, opening a folder the helper works in so that nobody else can
// move where it leads, and the SHA-256 digest that binds the helper to the package the application
// checked. Qt-free; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include <sys/stat.h>
#include <sys/types.h>

#include "TandrelApp/Updater/Package/FileDescriptor.h"

namespace SafeFiles {

// A file step that failed; the text names the file and the reason.
class Failure : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The whole of the regular file at `path`, read once. A symlink, a folder, a pipe or a device is refused at
// once (the file is opened without following a symlink and without waiting for a writer), and so is a
// file larger than `limit` bytes. Throws Failure.
std::string readRegularFile(const std::string& path, std::uint64_t limit);
// The same for `name` in the open folder `folder` (AT_FDCWD: the working folder), named `shown` in failures;
// `status` is what the opened file is.
std::string readRegularFile(int folder, const std::string& name, const std::string& shown,
                            std::uint64_t limit, struct stat& status);

// Writes `bytes` to a file at `path` that must not exist yet, with the permissions `mode`. Throws Failure.
void writeNewFile(const std::string& path, std::string_view bytes, mode_t mode);

// Deletes `name` in the open folder `folder` and everything below it, never following a symlink; false when
// something of it is left.
bool removeTree(int folder, const std::string& name) noexcept;

// Whether someone other than root or `owner` could change the file or folder `status` describes: it is
// owned by anyone else, or group or others may write it. With `stickyAside`, a folder with the sticky bit
// passes: others may add to it, but not rename or delete what is not theirs.
bool othersMayChange(const struct stat& status, uid_t owner, bool stickyAside = true);

// Where someone other than root or `owner` could change `path` (symlinks resolved): the path of the file,
// or of a folder above it, that is owned by anyone else or that group or others may write (a folder with
// the sticky bit aside, which keeps others from renaming what is not theirs), or the reason it cannot be
// looked at; nothing when only root and `owner` can change it.
std::optional<std::string> othersCanChange(const std::string& path, uid_t owner);

// A folder held open, and the path it was opened by, which names it in messages. Work done relative to the
// descriptor stays in this folder whatever is renamed above it later.
struct OpenFolder {
    FileDescriptor descriptor;
    std::string path;

    int fd() const { return descriptor.get(); }
    // How `name` in the folder is named in messages.
    std::string operator/(std::string_view name) const { return path + "/" + std::string(name); }
};

// Opens the folder at the absolute `path` one component at a time from "/", never following a symlink, and
// checks every folder it passes and the folder itself by the descriptor it holds: each must be owned by root
// or `owner` and be writable by nobody else (as othersCanChange judges). With `make`, a last component that
// does not exist is made, mode 0700. Throws Failure naming the first folder that fails and why.
OpenFolder openTrustedFolder(const std::string& path, uid_t owner, bool make = false);

// The SHA-256 digest of `bytes` as 64 lower-case hexadecimal digits.
std::string sha256Hex(std::string_view bytes);

// `count` bytes from the system's random source. Throws Failure.
std::string randomBytes(std::size_t count);

} // namespace SafeFiles
