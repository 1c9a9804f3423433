// The routing configuration's file, routing.json in the application-support folder: the application
// loads it at start, the controller saves it (debounced, at quit, on a reset) and the reset backs it up.
// Main thread only; every call goes to the file system.
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include <QDateTime>
#include <QString>

#include "TandrelApp/Routing/RoutingConfig.h"

namespace RoutingConfigStore {

// Path of routing.json under "TandrelApp" in the user's application-support folder.
QString url();

// What a load found: the configuration to start from and, when the file could not be read, where it
// was moved so that no later save replaces it.
struct Loaded {
    RoutingConfig config;
    std::optional<QString> setAsidePath;
};

// The most sources and connections a configuration holds. The mixer gives every source a row of its
// own (some 70 KB of widgets), so the sources keep it within about a gigabyte: room for 10 000 of the
// user's own and those added automatically. The connections leave room for four from each of 10 000
// sources, and a tenth more.
inline constexpr std::size_t maximumSources = 12000;
inline constexpr std::size_t maximumConnections = 44000;

// The largest routing.json that is read or written: a configuration at the bounds above with names of
// ordinary length takes some 21 MB, and even the costliest file of this size takes less than a gigabyte
// while it is parsed.
inline constexpr qint64 maximumFileBytes = 24 * 1024 * 1024;

// The deepest nesting of arrays and objects that is parsed: the configuration has five levels. Every
// level the parser opens costs memory, so a deeper file is refused before it is parsed.
inline constexpr int maximumNesting = 8;

// The saved configuration, held to what the controls can set, or the default one when there is no
// file. A file that exists but cannot be read or decoded, is not a regular file of at most
// maximumFileBytes, nests deeper than maximumNesting or holds more than maximumSources sources or
// maximumConnections connections, is renamed "routing.unreadable-<yyyyMMdd-HHmmss>.json"; the default
// configuration is returned then too, with the new name.
Loaded loadNotingProblems();
RoutingConfig load();

// Writes the configuration atomically (pretty-printed, keys sorted), creating the folder when
// missing; through a link to a regular file, never over or through anything else. What the load would
// refuse (more than the bounds above, a text over maximumFileBytes) is not written. A failure is logged
// and its description (for the user) returned; the previous file stays whole.
std::optional<std::string> save(const RoutingConfig& config);

// What a backup did: where the copy went or, for a file that could not be copied, why (for the user).
// Neither when there is no file.
struct Backup {
    std::optional<QString> path;
    std::optional<std::string> failure;
};

// Copies the file to "routing.backup-<yyyyMMdd-HHmmss>.json" beside it, named after `at` (local time).
// Only a file that a load would read is copied. A copy that fails, as when a backup of the same second
// exists or the disk is full, is logged and leaves no file behind.
Backup backup(const QDateTime& at = QDateTime::currentDateTime());

} // namespace RoutingConfigStore
