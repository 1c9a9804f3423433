/*
 * Turns a placement Record into line-based text and back. write() encodes each name, writes the
 * whole text under freshName, syncs it and renames it over journalName, so a reader finds either
 * the previous journal or the complete new one. read() refuses a journal that is not a plain file
 * of the effective user with mode 0600. It then parses the journal line by line with Parser and
 * throws on anything unexpected rather than guessing. remove() deletes both names.
 */
#include "TandrelApp/Updater/Package/PlacementJournal.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include "TandrelApp/Updater/Package/FileDescriptor.h"
#include "TandrelApp/Updater/Package/SafeFiles.h"
#include "TandrelApp/Updater/Package/UpdateArchive.h"

namespace PlacementJournal {

namespace {

constexpr std::string_view heading = "tandrel-install journal 1";
// Names are bounded by the payload's bounds; the journal of the largest payload stays well below this.
constexpr std::uint64_t maximumSize = 2ull << 30;

// Each phase's name in the journal, in the order of the phases.
constexpr std::array<std::string_view, 3> phaseNames{"preparing", "swapping", "undoing"};

// Names may hold any byte but NUL and "/": the separators and "%" are written as %XX.
std::string encoded(std::string_view name) {
    static constexpr char hex[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(name.size());
    for (const char byte : name) {
        const auto value = static_cast<unsigned char>(byte);
        // Space, newline and every other byte up to 0x20, as well as DEL and '%', are escaped, so
        // a name can never split a line or add a field. For example, a space becomes %20 and '%'
        // becomes %25, which keeps decoding unambiguous.
        if (value <= ' ' || value == '%' || value == 0x7F) {
            text += '%';
            text += hex[value >> 4];
            text += hex[value & 0xF];
        } else {
            text += byte;
        }
    }
    return text;
}

[[noreturn]] void unreadable(const std::string& path, const std::string& reason) {
    throw SafeFiles::Failure(path + ": インストールの記録を読めません（" + reason + "）");
}

class Parser {
public:
    Parser(const std::string& path, std::string_view text)
        : path_(path)
        , text_(text) {}

    // The next line's fields; false at the end.
    bool next(std::vector<std::string_view>& fields) {
        if (text_.empty()) {
            return false;
        }
        const std::size_t end = text_.find('\n');
        if (end == std::string_view::npos) {
            fail("最後の行が途中で終わっています");
        }
        std::string_view line = text_.substr(0, end);
        text_.remove_prefix(end + 1);
        fields.clear();
        while (!line.empty()) {
            const std::size_t space = std::min(line.find(' '), line.size());
            fields.push_back(line.substr(0, space));
            line.remove_prefix(std::min(space + 1, line.size()));
        }
        return true;
    }

    // Reverses encoded(): each '%' must be followed by two hex digits, so "a%25b" becomes "a%b". A
    // '%' in the last two places fails instead of reading past the text.
    std::string name(std::string_view text) const {
        std::string name;
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] != '%') {
                name += text[i];
                continue;
            }
            unsigned value = 0;
            if (i + 2 >= text.size() ||
                std::from_chars(text.data() + i + 1, text.data() + i + 3, value, 16).ptr !=
                    text.data() + i + 3) {
                fail("名前が壊れています");
            }
            name += char(value);
            i += 2;
        }
        return name;
    }

    // A path below the target, in the form the payload's names have.
    std::string relativePath(std::string_view text) const {
        std::string path = name(text);
        for (const std::string& part : UpdateArchive::components(path)) {
            if (part.empty() || part == "." || part == ".." || part.find('\0') != std::string::npos) {
                fail("名前が壊れています");
            }
        }
        return path;
    }

    // Decimal only, and the whole field must be digits: "12x" or an empty field fails.
    std::uint64_t number(std::string_view text) const {
        std::uint64_t value = 0;
        if (text.empty() ||
            std::from_chars(text.data(), text.data() + text.size(), value).ptr != text.data() + text.size()) {
            fail("数が壊れています");
        }
        return value;
    }

    [[noreturn]] void fail(const std::string& reason) const { unreadable(path_, reason); }

private:
    const std::string& path_;
    std::string_view text_;
};

} // namespace

void write(const SafeFiles::OpenFolder& folder, const Record& record,
           const std::function<void()>& beforeReplacing) {
    // The phase is written as an index into phaseNames, so the enum's order and phaseNames' order
    // must stay the same for read() to return the same phase.
    std::string text = std::string(heading) + "\nphase " +
                       std::string(phaseNames[std::size_t(record.phase)]) + "\ntarget " +
                       encoded(record.target) + "\n";
    for (const std::string& made : record.folders) {
        text += "folder " + encoded(made) + "\n";
    }
    for (const File& file : record.files) {
        text += "file " + encoded(file.path) + " " + encoded(file.temporary) + " " +
                (file.replaces ? "1" : "0") + " " + std::to_string(file.device) + " " +
                std::to_string(file.inode) + "\n";
    }
    text += "end\n";

    const std::string shown = folder / freshName;
    // Removes the half-written fresh journal before throwing, so a failed write leaves only the
    // journal already in force.
    const auto fail = [&](int error) {
        ::unlinkat(folder.fd(), freshName, 0);
        throw SafeFiles::Failure(shown + ": インストールの記録を書けません（" + std::strerror(error) + "）");
    };
    // What a stopped run left half-written is nobody's journal.
    if (::unlinkat(folder.fd(), freshName, 0) != 0 && errno != ENOENT) {
        fail(errno);
    }
    {
        // With O_EXCL and O_NOFOLLOW, a name that reappeared since the unlink, symlink or not,
        // makes the write fail rather than land elsewhere.
        const FileDescriptor file(
            ::openat(folder.fd(), freshName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!file) {
            fail(errno);
        }
        // The contents are synced before the rename, so after a power loss journalName holds
        // either the old record or this whole one, never part of it.
        if (!writeAll(file.get(), text) || ::fsync(file.get()) != 0) {
            fail(errno);
        }
    }
    // A hook that throws leaves the old journal in force and no fresh one beside it.
    if (beforeReplacing) {
        try {
            beforeReplacing();
        } catch (...) {
            ::unlinkat(folder.fd(), freshName, 0);
            throw;
        }
    }
    if (::renameat(folder.fd(), freshName, folder.fd(), journalName) != 0) {
        fail(errno);
    }
    // Syncing the folder makes the rename itself durable. A failure here is reported, but the new
    // journal already stands under journalName.
    if (::fsync(folder.fd()) != 0) {
        throw SafeFiles::Failure(folder / journalName + ": インストールの記録を書けません（" +
                                 std::strerror(errno) + "）");
    }
}

// The first fstatat only detects absence; any other error falls through to readRegularFile, which
// reports it. status is then refilled from the opened file, so the owner and mode checked belong
// to the text being parsed.
std::optional<Record> read(const SafeFiles::OpenFolder& folder) {
    const std::string path = folder / journalName;
    struct stat status {};
    if (::fstatat(folder.fd(), journalName, &status, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT) {
        return std::nullopt;
    }
    const std::string text = SafeFiles::readRegularFile(folder.fd(), journalName, path, maximumSize, status);
    Parser parser(path, text);
    // Only the helper writes journals, and only as a file of its own that nobody else can read or write.
    if (status.st_uid != ::geteuid() || (status.st_mode & 07777) != 0600) {
        parser.fail("管理者だけが読み書きできるファイルではありません");
    }
    std::vector<std::string_view> fields;
    if (text.rfind(std::string(heading) + "\n", 0) != 0 || !parser.next(fields)) {
        parser.fail("見出しがありません");
    }
    Record record;
    bool ended = false;
    bool hasPhase = false;
    while (parser.next(fields)) {
        if (ended || fields.empty()) {
            parser.fail("余分な行があります");
        }
        const std::string_view kind = fields[0];
        if (kind == "phase" && fields.size() == 2) {
            hasPhase = true;
            const auto found = std::find(phaseNames.begin(), phaseNames.end(), fields[1]);
            if (found == phaseNames.end()) {
                parser.fail("段階が壊れています");
            }
            record.phase = Phase(found - phaseNames.begin());
        } else if (kind == "target" && fields.size() == 2) {
            record.target = parser.name(fields[1]);
        } else if (kind == "folder" && fields.size() == 2) {
            record.folders.push_back(parser.relativePath(fields[1]));
        } else if (kind == "file" && fields.size() == 6) {
            File file{parser.relativePath(fields[1]), parser.name(fields[2]), fields[3] == "1",
                      parser.number(fields[4]), parser.number(fields[5])};
            // The flag field must be exactly "0" or "1". A temporary must be a single name
            // starting with ".tandrel-", so each one read back is a name in its destination's
            // folder.
            if (file.temporary.rfind(".tandrel-", 0) != 0 || file.temporary.find('/') != std::string::npos ||
                file.temporary.find('\0') != std::string::npos || (fields[3] != "0" && fields[3] != "1")) {
                parser.fail("一時ファイルの名前が壊れています");
            }
            record.files.push_back(std::move(file));
        } else if (kind == "end" && fields.size() == 1) {
            ended = true;
        } else {
            parser.fail("読めない行があります");
        }
    }
    // An "end" line, a phase and an absolute target are all required; a journal cut short before
    // "end" is refused rather than acted on.
    if (!ended || !hasPhase || record.target.empty() || record.target.front() != '/') {
        parser.fail("途中で終わっています");
    }
    return record;
}

// freshName is deleted first, so if it cannot be deleted the call returns false and the journal is
// still in place. A name already absent counts as done, and when neither existed the folder is not
// synced.
bool remove(const SafeFiles::OpenFolder& folder) noexcept {
    bool removed = false;
    for (const char* name : {freshName, journalName}) {
        if (::unlinkat(folder.fd(), name, 0) == 0) {
            removed = true;
        } else if (errno != ENOENT) {
            return false;
        }
    }
    if (removed) {
        ::fsync(folder.fd());
    }
    return true;
}

} // namespace PlacementJournal
