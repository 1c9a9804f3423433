/*
 * Tests the store that keeps the routing configuration as pretty-printed JSON in a per-user
 * folder: round trips, key order, clamping of out-of-range values at load, repair of repeated ids
 * and copied connections, bounds on size, counts and nesting, setting aside of unreadable or
 * non-regular files, failed writes, backups and the wording of refusals. Each test starts from a
 * fresh temporary data home given by the fixture. It places files by hand or through save, then
 * checks what load, loadNotingProblems or backup return together with the folder's listing.
 * Judging by the checks, save returns an optional failure text that is empty on success.
 */
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QByteArray>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include "Support/WriteLimit.h"
#include "TemporaryDataHome.h"
#include <nlohmann/json.hpp>

#include "TandrelApp/Routing/RoutingConfigStore.h"

namespace {

// Points the application-support folder at a fresh temporary directory for each test, so the real
// user's configuration is never touched.
class RoutingConfigStoreTest : public ::testing::Test {
protected:
    // Without a valid temporary home every path below would point somewhere else, so the test
    // stops here.
    void SetUp() override { ASSERT_TRUE(home_.isValid()); }

    // The folder the store is expected to use under the temporary home; url() is checked against
    // it.
    QString folder() const { return home_.path() + "/TandrelApp"; }

    // Hidden files are listed as well, so a dot-named temporary file left by a save would break
    // the checks that expect only routing.json; sorting by name keeps the comparisons stable.
    QStringList files() const { return QDir(folder()).entryList(QDir::Files | QDir::Hidden, QDir::Name); }

    // An empty array when the file cannot be opened, so a missing file compares unequal to any
    // non-empty expectation.
    static QByteArray contents(const QString& path) {
        QFile file(path);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    // Creates the parent folders first, so a test can place a file before the store has made its
    // folder. An ASSERT inside this void helper only returns from the helper and does not end the
    // test.
    static void write(const QString& path, const QByteArray& bytes) {
        QDir().mkpath(QFileInfo(path).absolutePath());
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(bytes);
    }

    // Builds `sources` application sources with non-ASCII names and per-channel gains, plus one
    // monitor device with a pair volume, so round trips cover nested maps, integer keys and
    // Unicode text. Every call draws new random ids, so two calls give configs that differ.
    static RoutingConfig sampleConfig(int sources) {
        RoutingConfig config;
        for (int i = 0; i < sources; ++i) {
            SourceConfig source;
            source.id = UUID::random();
            source.kind = SourceKind::application("com.example.app" + std::to_string(i));
            source.name = "アプリ " + std::to_string(i);
            source.channelDB = {{1, -3.5f}, {10, 2.0f}};
            config.sources.push_back(source);
        }
        config.monitorDeviceUIDs = {"Speakers"};
        // operator[] creates the Speakers entry and sets its pair 2 to -6 dB.
        config.deviceVolumes["Speakers"].pairDB[2] = -6.0f;
        return config;
    }

    TemporaryDataHome home_;
};

// Checks that every object's keys appear in sorted order in the written text.
void expectSortedKeys(const nlohmann::ordered_json& value) {
    // ordered_json keeps keys in the order they were written, so comparing each key with the one
    // before it checks the file's order. EXPECT_LT is strict, so a repeated key fails too.
    if (value.is_object()) {
        std::string previous;
        for (const auto& [key, member] : value.items()) {
            EXPECT_LT(previous, key);
            previous = key;
            expectSortedKeys(member);
        }
    } else if (value.is_array()) {
        for (const auto& element : value) {
            expectSortedKeys(element);
        }
    }
}

} // namespace

// url() follows the data home in effect when it is called, here the fixture's temporary directory.
TEST_F(RoutingConfigStoreTest, FileLivesInTheApplicationSupportFolder) {
    EXPECT_EQ(RoutingConfigStore::url(), home_.path() + "/TandrelApp/routing.json");
}

// The listing shows that the save left no temporary file beside routing.json.
TEST_F(RoutingConfigStoreTest, SaveCreatesTheFolderAndLoadReadsItBack) {
    RoutingConfig config = sampleConfig(3);
    RoutingConfigStore::save(config);
    ASSERT_TRUE(QFileInfo::exists(RoutingConfigStore::url()));
    EXPECT_EQ(RoutingConfigStore::load(), config);
    EXPECT_EQ(files(), QStringList{"routing.json"});
}

// More than 20 lines and a top-level key indented by two spaces show pretty printing. autoAdd is
// written even though sampleConfig never sets it.
TEST_F(RoutingConfigStoreTest, FileIsPrettyPrintedWithSortedKeysAtEveryLevel) {
    RoutingConfigStore::save(sampleConfig(2));
    QByteArray text = contents(RoutingConfigStore::url());
    EXPECT_GT(text.count('\n'), 20);
    EXPECT_TRUE(text.contains("\n  \"autoAdd\": {"));
    expectSortedKeys(nlohmann::ordered_json::parse(text.toStdString()));
}

// A file not produced by save: an unknown key (comment) is ignored, missing fields take their
// defaults, ids parse in upper and lower case, and channel keys are JSON strings holding integers.
// The listing shows the load did not set the file aside.
TEST_F(RoutingConfigStoreTest, HandWrittenFileLoads) {
    write(RoutingConfigStore::url(), R"({
      "sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "kind": {"inputDevice": {"uid": "Mic"}},
                   "name": "マイク", "channelDB": {"1": -6}}],
      "connections": [{"id": "a0b1c2d3-e4f5-4607-8819-2a3b4c5d6e7f", "pair": 2, "toDeviceUID": "Speakers",
                       "from": {"source": {"_0": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D"}}, "routeMask": 6}],
      "latency": "low", "comment": "written by hand"
    })");
    RoutingConfig config = RoutingConfigStore::load();
    ASSERT_EQ(config.sources.size(), 1u);
    EXPECT_EQ(config.sources[0].kind, SourceKind::inputDevice("Mic"));
    EXPECT_EQ(config.sources[0].channelDB.at(1), -6.0f);
    ASSERT_EQ(config.connections.size(), 1u);
    EXPECT_EQ(config.connections[0].routeMask, 6);
    EXPECT_EQ(config.latency, LatencyPreset::low);
    EXPECT_EQ(files(), QStringList{"routing.json"});
}

// Every kind of field is written out of range. The expectations below trace how each one is held
// at load: gains are clamped into -60…12 dB, negative channels are dropped, and a connection with
// a negative pair is removed outright.
TEST_F(RoutingConfigStoreTest, ValuesBeyondWhatTheControlsSetAreHeldToThemAtLoad) {
    write(RoutingConfigStore::url(), R"({
      "sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "kind": {"systemAudio": {}}, "name": "S",
                   "volumeDB": -1000, "channelDB": {"-1": -6, "0": 40, "1": -3.5}, "mutedChannels": [-2, 1]}],
      "connections": [
        {"id": "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E70", "from": {"source": {"_0": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D"}},
         "toDeviceUID": "Line", "pair": 0, "gainDB": 1000, "sourceChannel": -3, "routeMask": 25},
        {"id": "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E71", "from": {"line": {"uid": "Line"}},
         "toDeviceUID": "Speakers", "pair": 3, "width": 7, "gainDB": -6},
        {"id": "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E72", "from": {"line": {"uid": "Line"}},
         "toDeviceUID": "Speakers", "pair": -2},
        {"id": "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E73", "from": {"line": {"uid": "Line"}},
         "toDeviceUID": "Speakers", "pair": 5, "width": 1, "sourceChannel": 1, "routeMask": 0, "gainDB": 12}],
      "visiblePairs": {"Speakers": -4, "Line": 3},
      "splitPairs": {"Speakers": [-2, 3, 4]},
      "deviceVolumes": {"Speakers": {"masterDB": 500, "pairDB": {"0": 20, "1": -6, "2": -6, "-2": 1},
                                     "channelDB": {"-1": 3, "1": -100}, "mutedChannels": [-1, 3]}}
    })");
    const RoutingConfig loaded = RoutingConfigStore::load();

    ASSERT_EQ(loaded.sources.size(), 1u);
    const SourceConfig& source = loaded.sources[0];
    // -1000 dB is raised to -60. In channelDB the key -1 is dropped, key 0's 40 dB is lowered to
    // 12, and key 1's -3.5 is in range and stays.
    EXPECT_EQ(source.volumeDB, -60.0f);
    EXPECT_EQ(source.channelDB, (std::map<std::int64_t, float>{{0, 12.0f}, {1, -3.5f}}));
    // Muted channel -2 is dropped and 1 is kept.
    EXPECT_EQ(source.mutedChannels, std::set<std::int64_t>{1});

    ASSERT_EQ(loaded.connections.size(), 3u) << "a connection to a negative channel is dropped";
    // The third connection written, at pair -2, is the one removed; the others keep their written
    // order, so index 2 holds the fourth one written.
    const Connection& toLine = loaded.connections[0];
    EXPECT_EQ(toLine.gainDB, 12.0f);
    // gainDB 1000 is lowered to 12, and sourceChannel -3 is raised to 0.
    EXPECT_EQ(toLine.sourceChannel, 0);
    // routeMask 25 (binary 11001) loads as 9 (1001): the bit worth 16 is cleared and the low four
    // bits stay.
    EXPECT_EQ(toLine.routeMask, 9);
    const Connection& wide = loaded.connections[1];
    // Width 7 is held to 2. Pair 3 becomes 2, because a two-channel pair is named by its even
    // first channel.
    EXPECT_EQ(wide.width, 2);
    EXPECT_EQ(wide.pair, 2);
    EXPECT_EQ(wide.gainDB, -6.0f);
    const Connection& single = loaded.connections[2];
    // Width 1 at the odd pair 5, source channel 1, routeMask 0 and 12 dB at the top of the range
    // all load unchanged. A mask of 0 stays a present optional and is not taken as absent.
    EXPECT_EQ(std::tie(single.width, single.pair, single.sourceChannel, single.routeMask, single.gainDB),
              std::make_tuple(std::int64_t{1}, std::int64_t{5}, std::int64_t{1},
                              std::optional<std::int64_t>(0), 12.0f))
        << "what a control can set comes through unchanged";

    // Speakers' -4 is raised to 1 and Line's 3 stays. Of the split pairs, -2 and 3 are dropped and
    // 4 is kept.
    EXPECT_EQ(loaded.visiblePairs, (std::map<std::string, std::int64_t>{{"Speakers", 1}, {"Line", 3}}));
    EXPECT_EQ(loaded.splitPairs.at("Speakers"), std::set<std::int64_t>{4});
    const DeviceVolume& speakers = loaded.deviceVolumes.at("Speakers");
    // masterDB 500 is lowered to 12. pairDB keeps 0 (20 lowered to 12) and 2, and drops keys 1 and
    // -2. Channel -1 is dropped and channel 1's -100 is raised to -60. Muted -1 is dropped and 3
    // is kept.
    EXPECT_EQ(speakers.masterDB, 12.0f);
    EXPECT_EQ(speakers.pairDB, (std::map<std::int64_t, float>{{0, 12.0f}, {2, -6.0f}}));
    EXPECT_EQ(speakers.channelDB, (std::map<std::int64_t, float>{{1, -60.0f}}));
    EXPECT_EQ(speakers.mutedChannels, std::set<std::int64_t>{3});
}

// The sources carry ids a, a, b and both connections carry c. The first holder of an id keeps it
// and a later repeat gets a fresh one, which must also differ from b, the id of a later source.
// The connections still name a, so they stay with the first source and not the one that was given
// a new id.
TEST_F(RoutingConfigStoreTest, RepeatedIdsGetFreshOnesAtLoadAndTheFirstKeepsItsOwn) {
    const std::string a = "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D";
    const std::string b = "7F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D";
    const std::string c = "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F";
    // Builds the JSON text by concatenation without escaping, so only plain ids and names are
    // passed in.
    auto source = [](const std::string& id, const std::string& name) {
        return R"({"id": ")" + id + R"(", "kind": {"systemAudio": {}}, "name": ")" + name + R"("})";
    };
    auto connection = [&a](const std::string& id, int pair) {
        return R"({"id": ")" + id + R"(", "from": {"source": {"_0": ")" + a +
               R"("}}, "toDeviceUID": "Line", "pair": )" + std::to_string(pair) + "}";
    };
    // The two connections share id c but sit at pairs 0 and 2, which are different cells, so both
    // survive.
    write(RoutingConfigStore::url(),
          QByteArray::fromStdString(R"({"sources": [)" + source(a, "first") + "," + source(a, "second") +
                                    "," + source(b, "third") + R"(], "connections": [)" + connection(c, 0) +
                                    "," + connection(c, 2) + "]}"));
    const RoutingConfig loaded = RoutingConfigStore::load();

    ASSERT_EQ(loaded.sources.size(), 3u);
    const UUID first = *UUID::fromString(a);
    EXPECT_EQ(loaded.sources[0].id, first);
    EXPECT_EQ(loaded.sources[0].name, "first");
    EXPECT_NE(loaded.sources[1].id, first);
    EXPECT_NE(loaded.sources[1].id, *UUID::fromString(b));
    EXPECT_EQ(loaded.sources[2].id, *UUID::fromString(b));

    ASSERT_EQ(loaded.connections.size(), 2u);
    EXPECT_EQ(loaded.connections[0].id, *UUID::fromString(c));
    EXPECT_NE(loaded.connections[1].id, *UUID::fromString(c));
    for (const Connection& each : loaded.connections) {
        EXPECT_EQ(each.from, Endpoint::source(first)) << "still heard from the first source";
    }
}

// Six connections from one source. The first three name the cell Line, pair 2, width 2, and the
// third even repeats the first's id. The fourth names the same cell as pair 3. The fifth is width
// 1 at pair 2, and the sixth goes to Speakers. Only the first copy of a cell survives, keeping its
// -6 dB, which leaves three connections.
TEST_F(RoutingConfigStoreTest, CopiesOfOneConnectionLoadAsTheFirstOfThem) {
    const std::string source = "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D";
    // std::to_string of a double writes six decimals, such as -6.000000, which is still a valid
    // JSON number.
    auto connection = [&source](const std::string& id, const std::string& to, int pair, int width,
                                double gain) {
        return R"({"id": ")" + id + R"(", "from": {"source": {"_0": ")" + source +
               R"("}}, "toDeviceUID": ")" + to + R"(", "pair": )" + std::to_string(pair) + R"(, "width": )" +
               std::to_string(width) + R"(, "gainDB": )" + std::to_string(gain) + "}";
    };
    const std::string first = "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F";
    write(RoutingConfigStore::url(),
          QByteArray::fromStdString(
              R"({"sources": [{"id": ")" + source + R"(", "kind": {"systemAudio": {}}, "name": "System"}],)" +
              R"("connections": [)" + connection(first, "Line", 2, 2, -6) + "," +
              connection("B0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F", "Line", 2, 2, 6) + "," +
              connection(first, "Line", 2, 2, 0) + "," +
              // Written as pair 3, a pair is still named by its first channel: the same cell.
              connection("C0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F", "Line", 3, 2, 0) + "," +
              connection("D0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F", "Line", 2, 1, 0) + "," +
              connection("E0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F", "Speakers", 2, 2, 0) + "]}"));
    const RoutingConfig loaded = RoutingConfigStore::load();

    ASSERT_EQ(loaded.connections.size(), 3u);
    EXPECT_EQ(loaded.connections[0].id, *UUID::fromString(first));
    EXPECT_FLOAT_EQ(loaded.connections[0].gainDB, -6.0f);
    EXPECT_EQ(loaded.connections[1].width, 1) << "one channel of the pair is a cell of its own";
    EXPECT_EQ(loaded.connections[2].toDeviceUID, "Speakers");
}

// Three things are placed at routing.json that must not be read as a configuration: a FIFO, a link
// to /dev/zero, and a regular file larger than maximumFileBytes. Each time the load gives the
// default config and reports a set-aside path starting with routing.unreadable-, and the entry
// itself is moved there rather than copied or rewritten.
TEST_F(RoutingConfigStoreTest, OnlyARegularFileOfABoundedSizeIsReadAndAnythingElseIsSetAside) {
    QDir().mkpath(folder());
    const QByteArray path = QFile::encodeName(RoutingConfigStore::url());
    std::string oversized = R"({"padding": ")";
    // maximumFileBytes spaces plus the wrapping text make the file strictly larger than the limit
    // while it stays valid JSON, so its size is the only reason to refuse it.
    oversized.append(static_cast<std::size_t>(RoutingConfigStore::maximumFileBytes), ' ');
    oversized += R"("})";

    struct Case {
        const char* name;
        std::function<void()> make;
        std::function<void(const QString& aside)> check;
    };
    const std::vector<Case> cases{
        {"a FIFO", [&] { ASSERT_EQ(::mkfifo(path.constData(), 0600), 0); },
         [](const QString& aside) {
             // lstat, not stat, so the check sees the moved entry itself: still a FIFO and not
             // replaced by a regular file.
             struct stat info {};
             ASSERT_EQ(::lstat(QFile::encodeName(aside).constData(), &info), 0);
             EXPECT_TRUE(S_ISFIFO(info.st_mode));
         }},
        {"a link to /dev/zero", [&] { ASSERT_EQ(::symlink("/dev/zero", path.constData()), 0); },
         [](const QString& aside) {
             // The link was moved, not followed: the aside entry still points at /dev/zero.
             EXPECT_EQ(QFileInfo(aside).symLinkTarget(), "/dev/zero");
         }},
        {"a configuration beyond the size limit",
         [&] { write(RoutingConfigStore::url(), oversized.c_str()); },
         [&oversized](const QString& aside) {
             EXPECT_EQ(QFileInfo(aside).size(), qint64(oversized.size()));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.make();
        // Whoever opens the FIFO for reading is given an empty configuration, so that reading it fails
        // this test instead of holding it for ever.
        std::atomic<bool> loaded{false};
        // A non-blocking open of a FIFO for writing fails while nobody has it open for reading.
        // The loop therefore retries every millisecond until a reader appears or the load has
        // returned.
        std::thread feeder([&] {
            while (!loaded) {
                const int fd = ::open(path.constData(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (fd >= 0) {
                    (void)!::write(fd, "{}", 2);
                    ::close(fd);
                    return;
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        // Unlike load, loadNotingProblems also reports where the refused entry was moved, which
        // the checks below need.
        const RoutingConfigStore::Loaded result = RoutingConfigStore::loadNotingProblems();
        // Set before the join so the feeder's loop ends even when no reader ever opened the FIFO.
        loaded = true;
        feeder.join();

        EXPECT_EQ(result.config, RoutingConfig());
        ASSERT_TRUE(result.setAsidePath);
        EXPECT_TRUE(QFileInfo(*result.setAsidePath).fileName().startsWith("routing.unreadable-"));
        c.check(*result.setAsidePath);
        struct stat info {};
        // lstat also finds a dangling link, so a link left behind at routing.json would count as
        // present.
        EXPECT_NE(::lstat(path.constData(), &info), 0) << "routing.json was moved, not written";
    }
}

// The program's own output at exactly the size limit loads back; a byte more is not written, and the
// file saved before stays.
TEST_F(RoutingConfigStoreTest, WhatASaveWritesTheNextLoadReads) {
    RoutingConfig config = sampleConfig(1);
    // An empty optional means no failure, so ASSERT_FALSE checks that the save succeeded.
    ASSERT_FALSE(RoutingConfigStore::save(config));
    const qint64 bytes = QFileInfo(RoutingConfigStore::url()).size();
    // Lengthening the name by the bytes still free brings the next save to exactly
    // maximumFileBytes; the size check just below confirms that each added 'x' adds one byte.
    config.sources[0].name.append(static_cast<std::size_t>(RoutingConfigStore::maximumFileBytes - bytes),
                                  'x');
    ASSERT_FALSE(RoutingConfigStore::save(config));
    ASSERT_EQ(QFileInfo(RoutingConfigStore::url()).size(), RoutingConfigStore::maximumFileBytes);
    EXPECT_EQ(RoutingConfigStore::load(), config);
    const QByteArray atTheLimit = contents(RoutingConfigStore::url());

    RoutingConfig larger = config;
    larger.sources[0].name += 'x';
    // One byte over the limit: save returns a failure text and leaves the earlier file, so it
    // never writes a file that load would refuse.
    EXPECT_TRUE(RoutingConfigStore::save(larger)) << "the next start would set it aside";
    EXPECT_TRUE(contents(RoutingConfigStore::url()) == atTheLimit);
    EXPECT_EQ(files(), QStringList{"routing.json"});
}

// A configuration at the bounds, with names of ordinary length, is written and read back. One more
// source or connection is neither written (the file before stays) nor read (the file is set aside whole).
TEST_F(RoutingConfigStoreTest, SourcesAndConnectionsBeyondTheBoundsAreNeitherWrittenNorRead) {
    RoutingConfig config;
    // Exactly maximumSources sources, with names of ordinary length.
    for (std::size_t i = 0; i < RoutingConfigStore::maximumSources; ++i) {
        SourceConfig source;
        source.id = UUID::random();
        source.kind = SourceKind::application("com.example.application" + std::to_string(i));
        source.name = "アプリケーション " + std::to_string(i);
        config.sources.push_back(std::move(source));
    }
    const std::vector<std::string> devices{"qorvix.tandrel.device.line1", "qorvix.tandrel.device.line2",
                                           "AppleUSBAudioEngine:Example:Interface:14200000:1",
                                           "BuiltInSpeakerDevice"};
    // Connections cycle through the sources and the four devices, and the pair rises by 2 each
    // time every source has been used. With S sources, connection S + 3 goes from source 3 to
    // devices[(S + 3) % 4] at pair 2. The load must equal the config, and copies of a cell are
    // dropped at load, so the loop must give no two connections the same cell.
    for (std::size_t i = 0; i < RoutingConfigStore::maximumConnections; ++i) {
        Connection connection;
        connection.id = UUID::random();
        connection.from = Endpoint::source(config.sources[i % config.sources.size()].id);
        connection.toDeviceUID = devices[i % devices.size()];
        connection.pair = static_cast<std::int64_t>(2 * (i / config.sources.size()));
        config.connections.push_back(std::move(connection));
    }
    config.monitorDeviceUIDs = {devices[2], devices[3]};
    ASSERT_FALSE(RoutingConfigStore::save(config));
    EXPECT_EQ(RoutingConfigStore::load(), config);
    const QByteArray atTheBounds = contents(RoutingConfigStore::url());

    RoutingConfig moreSources = config;
    // One source over maximumSources.
    moreSources.sources.push_back(sampleConfig(1).sources[0]);
    RoutingConfig moreConnections = config;
    // A copy of connection 0 with a fresh id and a device no other connection uses, so it is a new
    // cell and only the count makes it one too many.
    moreConnections.connections.push_back(config.connections[0]);
    moreConnections.connections.back().id = UUID::random();
    moreConnections.connections.back().toDeviceUID = "AnotherDevice";
    // Each over-bound save must report a failure and leave the at-the-bounds file byte for byte.
    for (const RoutingConfig* beyond : {&moreSources, &moreConnections}) {
        EXPECT_TRUE(RoutingConfigStore::save(*beyond));
        EXPECT_TRUE(contents(RoutingConfigStore::url()) == atTheBounds);
    }
    for (const RoutingConfig* beyond : {&moreSources, &moreConnections}) {
        // Encoded with nlohmann directly, bypassing save's checks, so that load is shown to refuse
        // the same config and set the whole text aside.
        const QByteArray text = QByteArray::fromStdString(nlohmann::json(*beyond).dump());
        write(RoutingConfigStore::url(), text);
        const RoutingConfigStore::Loaded loaded = RoutingConfigStore::loadNotingProblems();
        EXPECT_EQ(loaded.config, RoutingConfig());
        ASSERT_TRUE(loaded.setAsidePath);
        EXPECT_TRUE(contents(*loaded.setAsidePath) == text);
        // Removed so that each round finds only its own set-aside file.
        QFile::remove(*loaded.setAsidePath);
    }
}

// The configuration nests five levels deep. A file that nests deeper is refused before it is parsed, so
// that no file of the size limit costs much more than a flat one; brackets inside texts do not count.
TEST_F(RoutingConfigStoreTest, NestingDeeperThanTheConfigurationsIsRefusedBeforeParsing) {
    // Inside the outer object, maximumNesting - 1 brackets make exactly maximumNesting levels, the
    // deepest allowed. For a limit of N, {"x": followed by N - 1 brackets nests N deep, and the
    // extra pair at 480 makes N + 1.
    const std::string levels(static_cast<std::size_t>(RoutingConfigStore::maximumNesting) - 1, '[');
    const std::string closing(levels.size(), ']');
    write(RoutingConfigStore::url(), QByteArray::fromStdString(R"({"x": )" + levels + closing + "}"));
    // The unknown key x is ignored, so a file this deep loads without being set aside.
    EXPECT_FALSE(RoutingConfigStore::loadNotingProblems().setAsidePath) << "as deep as allowed";

    const QByteArray deeper = QByteArray::fromStdString(R"({"x": [)" + levels + closing + "]}");
    write(RoutingConfigStore::url(), deeper);
    // The log is captured so the check below can find the stated reason for the refusal.
    testing::internal::CaptureStderr();
    const RoutingConfigStore::Loaded loaded = RoutingConfigStore::loadNotingProblems();
    const std::string log = testing::internal::GetCapturedStderr();
    ASSERT_TRUE(loaded.setAsidePath);
    EXPECT_TRUE(contents(*loaded.setAsidePath) == deeper);
    EXPECT_NE(
        log.find("(nested deeper than " + std::to_string(RoutingConfigStore::maximumNesting) + " levels)"),
        std::string::npos)
        << log;

    RoutingConfig bracketed = sampleConfig(1);
    // The name is a backslash, a quote, forty brackets and a final backslash. Encoded, each
    // backslash and the quote are escaped, so a depth scanner that misread the escapes would take
    // the string as ended and count the forty brackets as nesting, refusing a file that must load.
    bracketed.sources[0].name = "\\\"" + std::string(40, '[') + "\\";
    ASSERT_FALSE(RoutingConfigStore::save(bracketed));
    EXPECT_EQ(RoutingConfigStore::load(), bracketed);
}

TEST_F(RoutingConfigStoreTest, MissingFileGivesTheDefaultAndCreatesNothing) {
    EXPECT_EQ(RoutingConfigStore::load(), RoutingConfig());
    // Load alone creates no folder.
    EXPECT_FALSE(QFileInfo::exists(folder()));
}

TEST_F(RoutingConfigStoreTest, UnreadableFileIsMovedAsideAndNeverOverwritten) {
    const QByteArray damaged =
        R"({"sources": [{"id": "not a uuid", "kind": {"systemAudio": {}}, "name": "x"}]})";
    write(RoutingConfigStore::url(), damaged);

    EXPECT_EQ(RoutingConfigStore::load(), RoutingConfig());
    QStringList names = files();
    ASSERT_EQ(names.size(), 1);
    EXPECT_TRUE(QRegularExpression("^routing\\.unreadable-\\d{8}-\\d{6}\\.json$").match(names[0]).hasMatch())
        << names[0].toStdString();
    EXPECT_EQ(contents(folder() + "/" + names[0]), damaged);

    RoutingConfigStore::save(sampleConfig(1));
    EXPECT_EQ(contents(folder() + "/" + names[0]), damaged);
    EXPECT_EQ(files().size(), 2);
}

TEST_F(RoutingConfigStoreTest, UnreadableFileThatCannotBeMovedAsideIsNeverSavedOver) {
    write(RoutingConfigStore::url(), "{ truncated");
    // Every name the file could be moved to in the next half minute is taken: far more than a held-up
    // machine can take between here and the save.
    const QDateTime now = QDateTime::currentDateTime();
    // Takes the plain name and suffixes -2 through -99 for each of the next 30 seconds, so
    // renaming the bad file cannot succeed.
    for (int second = 0; second < 30; ++second) {
        const QString base =
            folder() + "/routing.unreadable-" + now.addSecs(second).toString("yyyyMMdd-HHmmss");
        write(base + ".json", "taken");
        for (int suffix = 2; suffix < 100; ++suffix) {
            write(base + QString("-%1.json").arg(suffix), "taken");
        }
    }
    // Load still gives the default even though it could not move the file.
    EXPECT_EQ(RoutingConfigStore::load(), RoutingConfig());
    // This save must leave the unreadable file that could not be set aside untouched, as the next
    // check shows.
    RoutingConfigStore::save(sampleConfig(1));
    EXPECT_EQ(contents(RoutingConfigStore::url()), "{ truncated");
}

TEST_F(RoutingConfigStoreTest, SaveWithoutLoadStillKeepsAnUnreadableFile) {
    // No load happens before the save, so the save itself must find routing.json unreadable and
    // move it aside first.
    write(RoutingConfigStore::url(), "{ truncated");
    // The name for the current second is already taken by "older", so the move must choose another
    // name without replacing that file.
    write(folder() + "/routing.unreadable-" + QDateTime::currentDateTime().toString("yyyyMMdd-HHmmss") +
              ".json",
          "older");
    RoutingConfigStore::save(sampleConfig(1));

    int kept = 0;
    int older = 0;
    for (const QString& name : files()) {
        QByteArray bytes = contents(folder() + "/" + name);
        if (bytes == "{ truncated") {
            ++kept;
            EXPECT_TRUE(name.startsWith("routing.unreadable-")) << name.toStdString();
        }
        older += bytes == "older" ? 1 : 0;
    }
    EXPECT_EQ(kept, 1);
    EXPECT_EQ(older, 1);
    // The new routing.json written by the save is what load reads now.
    EXPECT_EQ(RoutingConfigStore::load().sources.size(), 1u);
}

TEST_F(RoutingConfigStoreTest, FailedWriteLeavesThePreviousFileWhole) {
    RoutingConfig small = sampleConfig(1);
    RoutingConfigStore::save(small);
    const QByteArray before = contents(RoutingConfigStore::url());

    // A file larger than a write buffer fails while it is written; a smaller one only when the
    // buffer is flushed at the end.
    for (int sources : {50, 4}) {
        std::optional<std::string> failure;
        // The write limit is 64 bytes above the current file. A config of 50 sources outgrows it
        // during the write, and one of 4 sources does so at the final flush. Either way save
        // returns a failure, the previous bytes stay, no temporary file remains and load still
        // gives the one-source config.
        withWriteLimit(static_cast<rlim_t>(before.size()) + 64,
                       [&] { failure = RoutingConfigStore::save(sampleConfig(sources)); });

        EXPECT_TRUE(failure) << sources << " sources";
        EXPECT_EQ(contents(RoutingConfigStore::url()), before) << sources << " sources";
        EXPECT_EQ(files(), QStringList{"routing.json"}); // no temporary file left behind
        EXPECT_EQ(RoutingConfigStore::load(), small);
    }
}

TEST_F(RoutingConfigStoreTest, UnencodableConfigurationLeavesThePreviousFileWhole) {
    RoutingConfigStore::save(sampleConfig(1));
    const QByteArray before = contents(RoutingConfigStore::url());
    RoutingConfig broken = sampleConfig(1);
    // JSON has no NaN. The test expects save to log a failure with the fixed prefix and leave the
    // file as it was.
    broken.sources[0].volumeDB = std::numeric_limits<float>::quiet_NaN();

    testing::internal::CaptureStderr();
    RoutingConfigStore::save(broken);
    std::string log = testing::internal::GetCapturedStderr();

    EXPECT_NE(log.find("TandrelApp: failed to save routing config: "), std::string::npos) << log;
    EXPECT_EQ(contents(RoutingConfigStore::url()), before);
}

TEST_F(RoutingConfigStoreTest, BackupIsAByteCopyWithATimestampedName) {
    // With no routing.json yet, backup gives neither a path nor a failure.
    const RoutingConfigStore::Backup none = RoutingConfigStore::backup();
    EXPECT_FALSE(none.path);
    EXPECT_FALSE(none.failure) << "no file is no failure";

    RoutingConfigStore::save(sampleConfig(2));
    const std::optional<QString> copy = RoutingConfigStore::backup().path;
    ASSERT_TRUE(copy);
    EXPECT_EQ(QFileInfo(*copy).absolutePath(), folder());
    EXPECT_TRUE(QRegularExpression("^routing\\.backup-\\d{8}-\\d{6}\\.json$")
                    .match(QFileInfo(*copy).fileName())
                    .hasMatch())
        << copy->toStdString();
    EXPECT_EQ(contents(*copy), contents(RoutingConfigStore::url()));
}

TEST_F(RoutingConfigStoreTest, SecondBackupInTheSameSecondFails) {
    RoutingConfigStore::save(sampleConfig(1));
    // A fixed time, so that no tick of the clock between the backups changes the names.
    const QDateTime at(QDate(2024, 3, 9), QTime(21, 4, 5, 100));
    const RoutingConfigStore::Backup first = RoutingConfigStore::backup(at);
    testing::internal::CaptureStderr();
    const RoutingConfigStore::Backup second = RoutingConfigStore::backup(at.addMSecs(800));
    std::string log = testing::internal::GetCapturedStderr();

    ASSERT_TRUE(first.path);
    EXPECT_EQ(QFileInfo(*first.path).fileName(), "routing.backup-20240309-210405.json");
    EXPECT_FALSE(second.path);
    EXPECT_TRUE(second.failure);
    EXPECT_NE(log.find("TandrelApp: failed to back up routing config: "), std::string::npos) << log;
    // A backup never replaces an earlier one; a different second gives a free name.
    EXPECT_TRUE(RoutingConfigStore::backup(at.addSecs(1)).path) << "the next second has a name of its own";
}

// A link at routing.json is followed when its target is a regular file. When the target is a FIFO,
// saves are refused and backups fail without blocking.
TEST_F(RoutingConfigStoreTest, SavesAndBackupsGoThroughALinkOnlyToARegularFile) {
    QDir().mkpath(folder());
    const QByteArray link = QFile::encodeName(RoutingConfigStore::url());
    QTemporaryDir elsewhere;

    // Someone who keeps the file elsewhere: it is read, saved and backed up through the link.
    const QString kept = elsewhere.path() + "/routing.json";
    write(kept, "{}");
    ASSERT_EQ(::symlink(QFile::encodeName(kept).constData(), link.constData()), 0);
    // The save writes through the link to its target, and the link itself stays in place.
    EXPECT_FALSE(RoutingConfigStore::save(sampleConfig(2)));
    EXPECT_TRUE(QFileInfo(RoutingConfigStore::url()).isSymLink());
    EXPECT_EQ(RoutingConfigStore::load().sources.size(), 2u);
    const std::optional<QString> copy = RoutingConfigStore::backup().path;
    ASSERT_TRUE(copy);
    // The backup is a regular file holding the target's bytes, not a copy of the link.
    EXPECT_FALSE(QFileInfo(*copy).isSymLink());
    EXPECT_EQ(contents(*copy), contents(kept));

    // A link to a FIFO is neither written through nor replaced, and a backup does not wait for a writer.
    const QByteArray fifo = QFile::encodeName(elsewhere.path() + "/fifo");
    ASSERT_EQ(::mkfifo(fifo.constData(), 0600), 0);
    ASSERT_EQ(::unlink(link.constData()), 0);
    ASSERT_EQ(::symlink(fifo.constData(), link.constData()), 0);
    // The link now leads to a FIFO: save must refuse it, and the FIFO must remain a FIFO.
    const std::optional<std::string> refused = RoutingConfigStore::save(sampleConfig(1));
    // Runs on its own thread with an empty QDateTime, so a backup that blocked opening the FIFO
    // would not hang the test. After one minute, opening the write end lets it finish.
    auto backingUp = std::async(std::launch::async, [] { return RoutingConfigStore::backup(QDateTime()); });
    if (backingUp.wait_for(std::chrono::minutes(1)) != std::future_status::ready) {
        ::close(::open(fifo.constData(), O_WRONLY | O_NONBLOCK)); // lets the waiting copy end
        ADD_FAILURE() << "the backup waited for a writer of the FIFO";
    }
    const RoutingConfigStore::Backup backup = backingUp.get();

    ASSERT_TRUE(refused);
    // The refusal is compared with the program's exact message text.
    EXPECT_EQ(*refused, "routing.json が通常のファイルではないため、書き込みません");
    struct stat info {};
    ASSERT_EQ(::stat(fifo.constData(), &info), 0);
    EXPECT_TRUE(S_ISFIFO(info.st_mode));
    EXPECT_FALSE(backup.path);
    ASSERT_TRUE(backup.failure);
    EXPECT_EQ(*backup.failure, "routing.json が通常のファイルではありません");
}

TEST_F(RoutingConfigStoreTest, RefusalsAreGivenInTheProgramsOwnWords) {
    ASSERT_FALSE(RoutingConfigStore::save(sampleConfig(1)));
    std::optional<std::string> saveFailure;
    RoutingConfigStore::Backup backup;
    {
        // Not one descriptor left, so that every open fails whoever runs the test, root included.
        rlimit saved{};
        // The soft descriptor limit is lowered to the lowest free descriptor number, so the next
        // open would need a descriptor at or above the limit and fails. Running with more
        // privileges does not change this.
        ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
        const int lowestFree = ::dup(0);
        ::close(lowestFree);
        rlimit none = saved;
        none.rlim_cur = static_cast<rlim_t>(lowestFree);
        ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
        // Both calls run while no descriptor is left; the old limit is restored right after.
        saveFailure = RoutingConfigStore::save(sampleConfig(2));
        backup = RoutingConfigStore::backup();
        ::setrlimit(RLIMIT_NOFILE, &saved);
    }

    ASSERT_TRUE(saveFailure);
    // Each message starts with the program's own words, and the system's reason follows the colon.
    EXPECT_TRUE(saveFailure->starts_with("routing.json を書き込み用に開けません: ")) << *saveFailure;
    ASSERT_TRUE(backup.failure);
    EXPECT_TRUE(backup.failure->starts_with("routing.json を読み込めません: ")) << *backup.failure;
    // The failed save left the one-source file written at the start untouched.
    EXPECT_EQ(RoutingConfigStore::load().sources.size(), 1u);
}
