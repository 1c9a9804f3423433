/*
 * Tests the JSON coding and value helpers of the routing configuration. A configuration with every
 * member set must survive encoding and decoding unchanged and must encode in a fixed wire shape.
 * Non-finite floats must fail encoding without touching the target. Decoding fills in defaults for
 * missing keys and throws ConfigDecodingError for wrong types, unknown enum names and case objects
 * without exactly one known key. A table drives these decoding rules, fed by small builders that
 * splice one changed member into a minimal valid document. The value tests cover list and set
 * equality, volume lookup for unknown devices, and the conversion from dB settings to linear
 * channel gains.
 */
#include <cmath>
#include <limits>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "TandrelApp/Routing/RoutingConfig.h"

using nlohmann::json;

namespace {

// Dereferenced without a check, so both literals must parse; documentWith writes the same source
// id as text, so decoded and expected values refer to one source.
const UUID kSourceID = *UUID::fromString("6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D");
// documentWith writes this id in lowercase, and the minimal-document test compares it with this
// uppercase form, so parsing must treat hex digits of either case alike.
const UUID kConnectionID = *UUID::fromString("A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F");

// Sets only id, kind and name, so comparing against a decoded minimal document checks that every
// other member decodes to its default.
SourceConfig makeSource(UUID id, SourceKind kind, std::string name) {
    SourceConfig source;
    source.id = id;
    source.kind = std::move(kind);
    source.name = std::move(name);
    return source;
}

// Same idea for connections: width, mode, monoMix and the other members stay at their defaults.
Connection makeConnection(UUID id, Endpoint from, std::string to, std::int64_t pair) {
    Connection connection;
    connection.id = id;
    connection.from = std::move(from);
    connection.toDeviceUID = std::move(to);
    connection.pair = pair;
    return connection;
}

// A configuration with every field away from its default and every enum case in use.
RoutingConfig fullConfig() {
    RoutingConfig config;
    // Positional initialisation, so the values must follow SourceConfig's member order; the
    // channel map here is the one the wire-shape test expects as {"0": -3.0, "1": 0.1}.
    SourceConfig app{kSourceID,
                     SourceKind::application("com.example.player"),
                     "Player",
                     -6.5f,
                     true,
                     true,
                     {{0, -3.0f}, {1, 0.1f}},
                     {1, 5}};
    // The non-ASCII name checks that multi-byte UTF-8 text survives both the json value and its
    // text form.
    SourceConfig system = makeSource(UUID::random(), SourceKind::systemAudio(), "システム全体");
    SourceConfig mic = makeSource(UUID::random(), SourceKind::inputDevice("BuiltInMic"), "Mic");
    mic.volumeDB = 12.0f;
    config.sources = {app, system, mic};
    config.monitorDeviceUIDs = {"Speakers", "Headphones"};

    // Every member away from its default, including routeMask, so the round trip covers each one.
    Connection toLine =
        makeConnection(kConnectionID, Endpoint::source(kSourceID), "qorvix.tandrel.device.line.1", 2);
    toLine.width = 1;
    toLine.mode = MappingMode::dualMono;
    toLine.sourceChannel = 3;
    toLine.monoMix = false;
    toLine.routeMask = 9;
    toLine.gainDB = -60.0f;
    toLine.isMuted = true;
    // Uses a line endpoint and leaves routeMask unset, which the wire-shape test expects to be
    // left out of the encoding.
    Connection fromLine =
        makeConnection(UUID::random(), Endpoint::line("qorvix.tandrel.device.line.2"), "Speakers", 0);
    fromLine.mode = MappingMode::swapped;
    config.connections = {toLine, fromLine};

    config.visiblePairs = {{"Speakers", 3}, {"qorvix.tandrel.device.line.1", 1}};
    // The empty set for Headphones must come back as an empty entry, not as a missing key, for the
    // round trip to compare equal.
    config.splitPairs = {{"Speakers", {0, 4}}, {"Headphones", {}}};
    config.hiddenFaders = {"Headphones"};
    config.unlinkedLineVolumes = {"qorvix.tandrel.device.line.1"};
    config.captureMode = CaptureMode::screenCaptureKit;
    config.latency = LatencyPreset::safe;
    // Positional DeviceVolume; masterDB is -12.25 (the lookup test reads it back), and the pair
    // map's key 0 is the entry the NaN test overwrites.
    config.deviceVolumes["Speakers"] = DeviceVolume{-12.25f, true, {{0, -6.0f}}, {{3, -60.0f}}, {2}};
    // The defaults, as the missing-keys test shows, are four true flags and two empty lists, so
    // this flips three flags and fills both lists.
    config.autoAdd = AutoAddSettings{false, false, true, false, {"com.example.gone"}, {"OldMonitor"}};
    return config;
}

// Goes through the text parser, so number and string handling of the parser is exercised as well
// as the conversion from json.
RoutingConfig decodeText(const std::string& text) {
    return json::parse(text).get<RoutingConfig>();
}

// A minimal valid source and connection, into which the decoding table splices one changed member.
std::string documentWith(const std::string& sourceMembers, const std::string& connectionMembers,
                         const std::string& topMembers = "") {
    // Each spliced string must begin with a comma, since it follows the last required member; for
    // example documentWith(R"(, "isMuted": 1)", "") puts isMuted into the source object.
    // topMembers lands after the connections array.
    return R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "kind": {"systemAudio": {}}, "name": "S")" +
           sourceMembers + R"(}], "connections": [{"id": "a0b1c2d3-e4f5-4607-8819-2a3b4c5d6e7f", )" +
           R"("from": {"source": {"_0": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D"}}, "toDeviceUID": "Out", "pair": 0)" +
           connectionMembers + "}]" + topMembers + "}";
}

} // namespace

// Parsing accepts lowercase and prints uppercase. The rejected texts are empty, one digit short, a
// missing hyphen with an extra digit, a non-hex G, and braces around a short first group.
TEST(UUIDTest, TextFormAndRandomGeneration) {
    auto uuid = UUID::fromString("6f1c2a44-0b7e-4d55-9c39-1e2f3a4b5c6d");
    ASSERT_TRUE(uuid);
    EXPECT_EQ(uuid->uuidString(), "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D");
    for (const char* text :
         {"", "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6", "6F1C2A440B7E-4D55-9C39-1E2F3A4B5C6D0",
          "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6G", "{6F1C2A4-0B7E-4D55-9C39-1E2F3A4B5C6D}"}) {
        EXPECT_FALSE(UUID::fromString(text)) << text;
    }
    UUID a = UUID::random();
    EXPECT_NE(a, UUID::random());
    // Index 14 is the version digit and index 19 the variant digit of the 36-character form, so
    // random ids must be version 4 with variant 8, 9, A or B.
    EXPECT_EQ(a.uuidString()[14], '4');
    EXPECT_NE(std::string("89AB").find(a.uuidString()[19]), std::string::npos);
}

TEST(RoutingConfigCoding, FullConfigurationRoundTripsIdentically) {
    RoutingConfig config = fullConfig();
    json encoded = config;
    // Checks both the direct json value and its indented text form, so floats such as 0.1f must
    // also survive printing and reparsing.
    EXPECT_EQ(encoded.get<RoutingConfig>(), config);
    EXPECT_EQ(decodeText(encoded.dump(2)), config);
}

TEST(RoutingConfigCoding, WireShapeAndAbsentRouteMaskLeftOut) {
    RoutingConfig config = fullConfig();
    json encoded = config;
    // Only the first connection has routeMask set.
    EXPECT_EQ(encoded["connections"][0]["routeMask"], 9);
    EXPECT_FALSE(encoded["connections"][1].contains("routeMask"));
    // Ten members: id, from, toDeviceUID, pair, width, mode, sourceChannel, monoMix, gainDB and
    // isMuted, which is the eleven that toLine carries minus routeMask.
    EXPECT_EQ(encoded["connections"][1].size(), 10u);
    // A case with a payload encodes as a one-key object, labelled members by name (bundleID, uid),
    // an unlabelled one as "_0", and an empty payload as {}.
    EXPECT_EQ(encoded["sources"][0]["kind"],
              json::parse(R"({"application": {"bundleID": "com.example.player"}})"));
    EXPECT_EQ(encoded["sources"][1]["kind"], json::parse(R"({"systemAudio": {}})"));
    EXPECT_EQ(encoded["connections"][0]["from"],
              json::parse(R"({"source": {"_0": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D"}})"));
    EXPECT_EQ(encoded["connections"][1]["from"],
              json::parse(R"({"line": {"uid": "qorvix.tandrel.device.line.2"}})"));
    // Maps keyed by integers encode their keys as decimal text.
    EXPECT_EQ(encoded["sources"][0]["channelDB"], json::parse(R"({"0": -3.0, "1": 0.1})"));
    EXPECT_EQ(encoded["captureMode"], "screenCaptureKit");
    EXPECT_EQ(encoded["latency"], "safe");
}

TEST(RoutingConfigCoding, NonFiniteFloatFailsEncoding) {
    RoutingConfig config = fullConfig();
    // The NaN is nested three levels down (device map, then pair map), so the check must reach
    // into nested maps.
    config.deviceVolumes["Speakers"].pairDB[0] = std::numeric_limits<float>::quiet_NaN();
    // Constructing a json from the config goes through to_json, so the error escapes from the
    // initialisation itself.
    EXPECT_THROW(json encoded = config, ConfigEncodingError);
    config = fullConfig();
    config.sources[0].volumeDB = -std::numeric_limits<float>::infinity();
    EXPECT_THROW(json encoded = config, ConfigEncodingError);
}

// A failed encode hands nothing over: the target keeps what it held (and, when it is a value under
// construction, has nothing filled in that its never-run destructor would have to free).
TEST(RoutingConfigCoding, AFailedEncodeLeavesItsTargetAsItWas) {
    RoutingConfig config = fullConfig();
    config.connections.back().gainDB = std::numeric_limits<float>::infinity();
    json target = "before";
    // to_json is called directly, with a target already holding a value, for the whole config and
    // then for the failing connection alone.
    EXPECT_THROW(to_json(target, config), ConfigEncodingError);
    EXPECT_EQ(target, "before");
    EXPECT_THROW(to_json(target, config.connections.back()), ConfigEncodingError);
    EXPECT_EQ(target, "before");

    config = fullConfig();
    // The same rule for a DeviceVolume, failing on its top-level float rather than on a map entry.
    config.deviceVolumes["Speakers"].masterDB = std::numeric_limits<float>::quiet_NaN();
    EXPECT_THROW(to_json(target, config), ConfigEncodingError);
    EXPECT_THROW(to_json(target, config.deviceVolumes["Speakers"]), ConfigEncodingError);
    EXPECT_EQ(target, "before");
}

TEST(RoutingConfigCoding, MissingKeysTakeTheirDefaults) {
    // An empty object decodes to exactly the default configuration.
    EXPECT_EQ(decodeText("{}"), RoutingConfig());
    // An empty device entry gives a default DeviceVolume, and an empty autoAdd object is accepted.
    EXPECT_EQ(decodeText(R"({"autoAdd": {}, "deviceVolumes": {"X": {}}})").volume("X"), DeviceVolume());
    // Only the given flag changes; the other members keep their defaults.
    EXPECT_EQ(decodeText(R"({"autoAdd": {"apps": false}})").autoAdd,
              (AutoAddSettings{false, true, true, true, {}, {}}));

    RoutingConfig minimal = decodeText(documentWith("", ""));
    ASSERT_EQ(minimal.sources.size(), 1u);
    EXPECT_EQ(minimal.sources[0], makeSource(kSourceID, SourceKind::systemAudio(), "S"));
    ASSERT_EQ(minimal.connections.size(), 1u);
    EXPECT_EQ(minimal.connections[0], makeConnection(kConnectionID, Endpoint::source(kSourceID), "Out", 0));
    // Defaults not covered by makeConnection's comparison are checked explicitly: width 2 and
    // monoMix on.
    EXPECT_EQ(minimal.connections[0].width, 2);
    EXPECT_TRUE(minimal.connections[0].monoMix);
}

// One row of the decoding table; a failing row passes only if decoding throws ConfigDecodingError.
struct DecodingCase {
    const char* name;
    std::string document;
    bool succeeds;
    const char* description = nullptr; // expected error description, when it matters
};

TEST(RoutingConfigCoding, DecodingRulesTable) {
    // Most rows change one member of the minimal document; the error description is checked only
    // on rows that set it.
    const DecodingCase cases[] = {
        {"unknown keys are ignored",
         documentWith(R"(, "colour": "red")", R"(, "extra": [1])", R"(, "version": 3)"), true},
        {"null optional is missing",
         documentWith(R"(, "volumeDB": null, "channelDB": null)", R"(, "width": null)",
                      R"(, "latency": null, "autoAdd": null)"),
         true},
        {"top level must be an object", "[]", false},
        {"source without name", R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D",
                                   "kind": {"systemAudio": {}}}]})",
         false, "No value associated with key \"name\"."},
        {"required null fails", documentWith("", "").replace(documentWith("", "").find("\"S\""), 3, "null"),
         false},
        {"connection without pair", R"({"connections": [{"id": "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F",
              "from": {"line": {"uid": "L"}}, "toDeviceUID": "Out"}]})",
         false, "No value associated with key \"pair\"."},
        {"integral float is an Int", documentWith("", R"(, "width": 1.0)"), true},
        {"fractional Int fails", documentWith("", R"(, "sourceChannel": 1.5)"), false},
        {"Int as text fails", documentWith("", R"(, "routeMask": "9")"), false},
        {"Int beyond 64 bits fails", documentWith("", R"(, "pair": 18446744073709551615)"), false},
        {"Bool as number fails", documentWith(R"(, "isMuted": 1)", ""), false},
        {"Float as text fails", documentWith(R"(, "volumeDB": "-6")", ""), false},
        {"Float beyond its range fails", documentWith(R"(, "volumeDB": 1e39)", ""), false},
        {"wrong type deep inside fails", R"({"deviceVolumes": {"X": {"pairDB": {"0": true}}}})", false},
        {"Int keys are decimal text", R"({"deviceVolumes": {"X": {"channelDB": {"3": -6, "+4": 1}}}})", true},
        {"non-numeric Int key fails", R"({"deviceVolumes": {"X": {"channelDB": {"left": -6}}}})", false},
        {"set with a text element fails", documentWith(R"(, "mutedChannels": [1, "2"])", ""), false},
        {"unknown mapping mode fails", documentWith("", R"(, "mode": "Stereo")"), false},
        {"known mapping mode", documentWith("", R"(, "mode": "dualMono")"), true},
        {"unknown capture mode fails", R"({"captureMode": "ProcessTap"})", false},
        {"known capture mode", R"({"captureMode": "processTap"})", true},
        {"unknown latency fails", R"({"latency": "fast"})", false},
        {"invalid UUID fails", documentWith("", "").replace(documentWith("", "").find("a0b1"), 4, "zzzz"),
         false},
        {"kind with no case",
         R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "kind": {}, "name": "S"}]})", false,
         "Invalid number of keys found, expected one."},
        {"kind with two cases",
         R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "name": "S",
              "kind": {"systemAudio": {}, "application": {"bundleID": "x"}}}]})",
         false, "Invalid number of keys found, expected one."},
        {"unknown case keys do not count",
         R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "name": "S",
              "kind": {"systemAudio": {}, "bluetooth": {}}}]})",
         true},
        {"only unknown case keys",
         R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "name": "S", "kind": {"bluetooth": {}}}]})",
         false, "Invalid number of keys found, expected one."},
        {"payload must be present",
         R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "name": "S", "kind": {"systemAudio": null}}]})",
         false},
        {"payload must be an object",
         R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "name": "S", "kind": {"systemAudio": true}}]})",
         false},
        {"payload label is required",
         R"({"sources": [{"id": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D", "name": "S", "kind": {"application": {}}}]})",
         false},
        {"endpoint payload label is required",
         R"({"connections": [{"id": "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F", "from": {"source": {"id": "x"}},
              "toDeviceUID": "Out", "pair": 0}]})",
         false},
        {"endpoint with two cases",
         R"({"connections": [{"id": "A0B1C2D3-E4F5-4607-8819-2A3B4C5D6E7F", "toDeviceUID": "Out", "pair": 0,
              "from": {"line": {"uid": "L"}, "source": {"_0": "6F1C2A44-0B7E-4D55-9C39-1E2F3A4B5C6D"}}}]})",
         false, "Invalid number of keys found, expected one."},
    };
    // SCOPED_TRACE labels every failure with the row name.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Parsing runs outside the try block, so every row must be syntactically valid JSON; only
        // decoding is expected to throw.
        json document = json::parse(c.document);
        if (c.succeeds) {
            EXPECT_NO_THROW(document.get<RoutingConfig>());
            continue;
        }
        // Any exception other than ConfigDecodingError escapes the catch and fails the test, so a
        // wrong error type counts as a failure too.
        try {
            document.get<RoutingConfig>();
            ADD_FAILURE() << "decoded";
        } catch (const ConfigDecodingError& error) {
            if (c.description) {
                EXPECT_EQ(error.description(), c.description);
            }
        }
    }
}

// Vectors compare by order, while set members compare regardless of order and duplicates.
TEST(RoutingConfigValue, OrderOfListsMattersOrderOfSetsDoesNot) {
    RoutingConfig config = fullConfig();
    RoutingConfig reordered = config;
    std::swap(reordered.sources[0], reordered.sources[1]);
    EXPECT_NE(config, reordered);

    RoutingConfig a = decodeText(R"({"hiddenFaders": ["x", "y"], "splitPairs": {"D": [4, 0]}})");
    // "y" appears twice, and the split set lists 0 and 4 in the other order; both still compare
    // equal to the first document.
    RoutingConfig b = decodeText(R"({"hiddenFaders": ["y", "x", "y"], "splitPairs": {"D": [0, 4]}})");
    EXPECT_EQ(a, b);
}

// volume returns a default for an absent device without adding a map entry.
TEST(RoutingConfigValue, VolumeForUnknownDeviceIsDefaultAndInsertsNothing) {
    RoutingConfig config = fullConfig();
    EXPECT_EQ(config.volume("Nowhere"), DeviceVolume());
    EXPECT_FALSE(config.deviceVolumes.contains("Nowhere"));
    EXPECT_EQ(config.volume("Speakers").masterDB, -12.25f);
}

// Channel 0 is muted, so it gives 0 despite +12 dB. Channel 1 at -60 dB gives exactly 0. Channel 2
// at -20 dB gives 10^(-20/20) = 0.1. Channel 3 has no entry and gives unity.
TEST(RoutingConfigValue, SourceChannelGain) {
    SourceConfig source = makeSource(kSourceID, SourceKind::systemAudio(), "S");
    source.channelDB = {{0, 12.0f}, {1, -60.0f}, {2, -20.0f}};
    source.mutedChannels = {0};
    source.volumeDB = -60.0f; // applies to the route, not to a channel
    EXPECT_EQ(source.channelGain(0), 0.0f);
    EXPECT_EQ(source.channelGain(1), 0.0f);
    EXPECT_NEAR(source.channelGain(2), 0.1f, 1e-6f);
    EXPECT_EQ(source.channelGain(3), 1.0f);
}

// The gains are in dB and add before conversion, with -60 dB or below giving exactly 0. The pair
// entry keyed 2 covers channels 2 and 3: channel 2 is −12+12 = 0 dB (1.0) and channel 3 is
// −12+12−20 = −20 dB (0.1). Channels 0 and 1 reach −72 dB, channel 5 reaches −73 dB, and channel 4
// is muted. Channels 6 and 7 get the master gain alone.
TEST(RoutingConfigValue, DeviceChannelGainMultipliesMasterPairAndChannel) {
    DeviceVolume volume;
    volume.masterDB = -12.0f;
    volume.pairDB = {{0, -60.0f}, {2, 12.0f}};
    volume.channelDB = {{3, -20.0f}, {5, -61.0f}};
    volume.mutedChannels = {4};
    struct Row {
        std::int64_t channel;
        float gain;
    };
    const float master = std::pow(10.0f, -12.0f / 20.0f);
    for (Row row : {Row{0, 0.0f}, Row{1, 0.0f}, Row{2, 1.0f}, Row{3, 0.1f}, Row{4, 0.0f}, Row{5, 0.0f},
                    Row{6, master}, Row{7, master}}) {
        EXPECT_NEAR(volume.gain(row.channel), row.gain, 1e-6f) << "channel " << row.channel;
    }
    // The device mute overrides channel 2, which would otherwise be at unity.
    volume.isMuted = true;
    EXPECT_EQ(volume.gain(2), 0.0f);
    volume.isMuted = false;
    // A master of -60 dB silences every channel, whatever the pair and channel entries.
    volume.masterDB = -60.0f;
    for (std::int64_t channel = 0; channel < 8; ++channel) {
        EXPECT_EQ(volume.gain(channel), 0.0f);
    }
}
