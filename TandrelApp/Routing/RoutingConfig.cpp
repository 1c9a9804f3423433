/*
 * Converts the routing configuration to and from JSON through nlohmann's to_json and from_json
 * hooks, and brings values read from a file back within what the controls can show. Decoding runs
 * through overloaded decode functions that carry a dotted coding path, so every failure throws
 * ConfigDecodingError with its kind and the place it happened. Required fields fail when missing
 * or null; optional ones keep the struct's default when missing or null. Enumerations map to text
 * through small tables, and enumerations with payloads are objects keyed by a single case name.
 * heldToControls is a separate pass over a decoded config; from_json does not run it.
 */
#include "TandrelApp/Routing/RoutingConfig.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <tuple>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "TandrelApp/Routing/Volume.h"

using nlohmann::json;

namespace {

using Kind = ConfigDecodingError::Kind;

// Each specialisation pairs every case with its text; rawValueOf and enumFromRaw search the same
// table, so the text for a new case is added in one place and serves both directions.
template <typename Enum>
struct RawValues;

template <>
struct RawValues<MappingMode> {
    static constexpr std::array<std::pair<MappingMode, std::string_view>, 4> table{{
        {MappingMode::automatic, "automatic"},
        {MappingMode::stereo, "stereo"},
        {MappingMode::swapped, "swapped"},
        {MappingMode::dualMono, "dualMono"},
    }};
};

template <>
struct RawValues<LatencyPreset> {
    static constexpr std::array<std::pair<LatencyPreset, std::string_view>, 3> table{{
        {LatencyPreset::low, "low"},
        {LatencyPreset::normal, "normal"},
        {LatencyPreset::safe, "safe"},
    }};
};

template <>
struct RawValues<CaptureMode> {
    // CaptureMode binds to kCaptureModeRawValues by reference rather than holding its own list of
    // pairs.
    static constexpr const auto& table = kCaptureModeRawValues;
};

template <typename Enum>
std::string_view rawValueOf(Enum value) {
    for (const auto& [candidate, text] : RawValues<Enum>::table) {
        if (candidate == value) {
            return text;
        }
    }
    // A case missing from the table yields an empty view, which the encoder would then write as an
    // empty string.
    return {};
}

template <typename Enum>
std::optional<Enum> enumFromRaw(std::string_view text) {
    for (const auto& [candidate, raw] : RawValues<Enum>::table) {
        if (raw == text) {
            return candidate;
        }
    }
    // Matching is exact and case-sensitive, so "Stereo" gives nullopt, which the enum decode turns
    // into dataCorrupted.
    return std::nullopt;
}

// ---- Encoding

json encodeFloat(float value) {
    // JSON has no NaN or infinity, so these stop the whole encode instead of producing a number
    // that cannot be read back.
    if (!std::isfinite(value)) {
        throw ConfigEncodingError("Unable to encode the non-finite float " + std::to_string(value) +
                                  " in JSON.");
    }
    // Widen through the shortest decimal form, so 0.1f is written as 0.1 and reads back as 0.1f.
    char buffer[64];
    // If to_chars fails, widened keeps the direct float-to-double value, which for 0.1f is
    // 0.10000000149011612.
    auto [end, error] = std::to_chars(buffer, buffer + sizeof buffer, value);
    double widened = value;
    if (error == std::errc()) {
        std::from_chars(buffer, end, widened);
    }
    return widened;
}

json encodeIntSet(const std::set<std::int64_t>& values) {
    json array = json::array();
    for (auto value : values) {
        array.push_back(value);
    }
    return array;
}

json encodeStringSet(const std::set<std::string>& values) {
    json array = json::array();
    for (const auto& value : values) {
        array.push_back(value);
    }
    return array;
}

// JSON object keys are strings, so channel numbers become decimal text; nlohmann keeps object keys
// in string order, so key 10 is written before key 2.
json encodeIntKeyedFloats(const std::map<std::int64_t, float>& values) {
    json object = json::object();
    for (const auto& [key, value] : values) {
        object[std::to_string(key)] = encodeFloat(value);
    }
    return object;
}

// ---- Decoding

[[noreturn]] void fail(Kind kind, const std::string& path, std::string description) {
    // Every decode failure goes through here, so the message always carries the path built up by
    // the callers.
    throw ConfigDecodingError(kind, path, std::move(description));
}

std::string childPath(const std::string& path, std::string_view key) {
    // An empty root path adds no dot: "" with "sources" gives "sources", and "sources[0]" with
    // "kind" gives "sources[0].kind".
    return path.empty() ? std::string(key) : path + "." + std::string(key);
}

std::string indexPath(const std::string& path, std::size_t index) {
    // "connections" with index 2 gives "connections[2]".
    return path + "[" + std::to_string(index) + "]";
}

const json& expectObject(const json& value, const std::string& path) {
    if (!value.is_object()) {
        fail(Kind::typeMismatch, path,
             "Expected to decode a keyed container but found " + std::string(value.type_name()) +
                 " instead.");
    }
    return value;
}

const json& expectArray(const json& value, const std::string& path) {
    if (!value.is_array()) {
        fail(Kind::typeMismatch, path,
             "Expected to decode an array but found " + std::string(value.type_name()) + " instead.");
    }
    return value;
}

void decode(const json& value, bool& out, const std::string& path) {
    // Only JSON true and false are accepted; 0, 1 and "true" fail as typeMismatch.
    if (!value.is_boolean()) {
        fail(Kind::typeMismatch, path,
             "Expected to decode Bool but found " + std::string(value.type_name()) + " instead.");
    }
    out = value.get<bool>();
}

void decode(const json& value, std::string& out, const std::string& path) {
    if (!value.is_string()) {
        fail(Kind::typeMismatch, path,
             "Expected to decode String but found " + std::string(value.type_name()) + " instead.");
    }
    out = value.get<std::string>();
}

// nlohmann holds a number as a signed integer, an unsigned integer or a float; since it parses
// non-negative integers as unsigned, a plain 5 takes the second branch.
void decode(const json& value, std::int64_t& out, const std::string& path) {
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<std::int64_t>();
        return;
    }
    if (value.is_number_unsigned()) {
        auto unsignedValue = value.get<std::uint64_t>();
        // 9223372036854775808 is one more than the largest Int, so it fails here as dataCorrupted
        // rather than wrapping to a negative value.
        if (unsignedValue > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            fail(Kind::dataCorrupted, path, "Number " + value.dump() + " does not fit in Int.");
        }
        out = static_cast<std::int64_t>(unsignedValue);
        return;
    }
    if (value.is_number_float()) {
        // A number written as 2.0 is still the integer 2; 2.5 is not an integer at all.
        double number = value.get<double>();
        // The lower bound -2^63 is a valid Int, while 2^63 is not, hence inclusive below and
        // exclusive above; the trunc test rejects 2.5, and it also rejects NaN because NaN never
        // equals itself.
        if (std::trunc(number) == number && number >= -9223372036854775808.0 &&
            number < 9223372036854775808.0) {
            out = static_cast<std::int64_t>(number);
            return;
        }
        fail(Kind::dataCorrupted, path, "Number " + value.dump() + " does not fit in Int.");
    }
    // Strings, booleans, null, arrays and objects all end here as typeMismatch.
    fail(Kind::typeMismatch, path,
         "Expected to decode Int but found " + std::string(value.type_name()) + " instead.");
}

void decode(const json& value, float& out, const std::string& path) {
    // Integers are accepted too, so 3 decodes as 3.0f.
    if (!value.is_number()) {
        fail(Kind::typeMismatch, path,
             "Expected to decode Float but found " + std::string(value.type_name()) + " instead.");
    }
    double number = value.get<double>();
    auto narrowed = static_cast<float>(number);
    // Values beyond float range, such as 1e39, become infinite when narrowed and fail; values
    // inside the range are only rounded.
    if (!std::isfinite(narrowed)) {
        fail(Kind::dataCorrupted, path, "Number " + value.dump() + " does not fit in Float.");
    }
    out = narrowed;
}

void decode(const json& value, UUID& out, const std::string& path) {
    std::string text;
    decode(value, text, path);
    // The string must first decode as a JSON string, so a number gives typeMismatch and only
    // malformed text gives dataCorrupted.
    auto uuid = UUID::fromString(text);
    if (!uuid) {
        fail(Kind::dataCorrupted, path, "Attempted to decode UUID from invalid UUID string.");
    }
    out = *uuid;
}

// The containers below decode their elements through these.
void decode(const json& value, SourceKind& out, const std::string& path);
void decode(const json& value, Endpoint& out, const std::string& path);
void decode(const json& value, SourceConfig& out, const std::string& path);
void decode(const json& value, Connection& out, const std::string& path);
void decode(const json& value, DeviceVolume& out, const std::string& path);
void decode(const json& value, AutoAddSettings& out, const std::string& path);

// Any enumeration with a RawValues table decodes from its text; "Stereo" or an unknown case fails
// as dataCorrupted with the offending text in the message.
template <typename Enum>
requires std::is_enum_v<Enum>
void decode(const json& value, Enum& out, const std::string& path) {
    std::string text;
    decode(value, text, path);
    auto decoded = enumFromRaw<Enum>(text);
    if (!decoded) {
        fail(Kind::dataCorrupted, path, "Cannot initialize from invalid String value " + text);
    }
    out = *decoded;
}

template <typename T>
void decode(const json& value, std::vector<T>& out, const std::string& path) {
    // Elements decode into a separate vector, so out is left untouched when any element fails; the
    // first failure aborts the whole array, with a path such as "sources[3].kind".
    const json& array = expectArray(value, path);
    std::vector<T> result;
    result.reserve(array.size());
    for (std::size_t i = 0; i < array.size(); ++i) {
        T element{};
        decode(array[i], element, indexPath(path, i));
        result.push_back(std::move(element));
    }
    out = std::move(result);
}

template <typename T>
void decode(const json& value, std::set<T>& out, const std::string& path) {
    std::vector<T> elements;
    decode(value, elements, path);
    // Duplicates collapse without error, so [1, 1, 2] becomes {1, 2}, and the order in the file is
    // lost.
    out = std::set<T>(elements.begin(), elements.end());
}

template <typename T>
void decode(const json& value, std::map<std::string, T>& out, const std::string& path) {
    // Each value is decoded under its own key's path, e.g. "deviceVolumes.someUID.masterDB".
    const json& object = expectObject(value, path);
    std::map<std::string, T> result;
    for (const auto& [key, element] : object.items()) {
        T decoded{};
        decode(element, decoded, childPath(path, key));
        result.emplace(key, std::move(decoded));
    }
    out = std::move(result);
}

// Keys must be whole decimal integers: "5", "+5" and "-3" pass, while "", "+", " 5", "5x" and
// "+-3" fail as typeMismatch at that key's path.
template <typename T>
void decode(const json& value, std::map<std::int64_t, T>& out, const std::string& path) {
    const json& object = expectObject(value, path);
    std::map<std::int64_t, T> result;
    for (const auto& [key, element] : object.items()) {
        // Integer keys are written as their decimal text; an optional leading "+" is accepted as the
        // platform's integer parser accepts it.
        std::string_view digits = key;
        if (!digits.empty() && digits.front() == '+') {
            digits.remove_prefix(1);
        }
        std::int64_t number = 0;
        auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), number);
        // digits.empty() is tested first, so key.front() is never read when the key is empty; the
        // last test rejects "+-3", whose remainder from_chars would otherwise accept as -3.
        if (digits.empty() || error != std::errc() || end != digits.data() + digits.size() ||
            (key.front() == '+' && digits.front() == '-')) {
            fail(Kind::typeMismatch, childPath(path, key),
                 "Expected Int key but found String key \"" + key + "\".");
        }
        T decoded{};
        decode(element, decoded, childPath(path, key));
        // Assignment rather than emplace lets a later key replace an earlier one with the same
        // number; with "+5" and "5", string order puts "5" last, so its value is kept.
        result[number] = std::move(decoded);
    }
    out = std::move(result);
}

// A key whose value is null counts as missing.
const json* present(const json& object, std::string_view key) {
    // Both lookups treat an explicit null the same as an absent key.
    auto it = object.find(key);
    if (it == object.end() || it->is_null()) {
        return nullptr;
    }
    return &*it;
}

template <typename T>
void optionalField(const json& object, std::string_view key, T& out, const std::string& path) {
    // A missing or null value leaves out at its default; a present value of the wrong shape still
    // throws.
    if (const json* value = present(object, key)) {
        decode(*value, out, childPath(path, key));
    }
}

template <typename T>
void requiredField(const json& object, std::string_view key, T& out, const std::string& path) {
    // A missing key is reported at the parent's path, while a null value is reported at the key's
    // own path as valueNotFound.
    auto it = object.find(key);
    if (it == object.end()) {
        fail(Kind::keyNotFound, path, "No value associated with key \"" + std::string(key) + "\".");
    }
    if (it->is_null()) {
        fail(Kind::valueNotFound, childPath(path, key),
             "Expected a value for key \"" + std::string(key) + "\" but found null instead.");
    }
    decode(*it, out, childPath(path, key));
}

// Enumerations with payloads are objects with exactly one known key, the case name, whose value is
// the payload object. Returns the case name and its payload object.
std::pair<std::string, const json*>
decodeCase(const json& value, std::initializer_list<std::string_view> cases, const std::string& path) {
    // Keys other than the listed cases are ignored, so {"line": {...}, "extra": 1} passes, while
    // an object with no known case or with two fails.
    const json& object = expectObject(value, path);
    const json* payload = nullptr;
    std::string name;
    int found = 0;
    for (auto candidate : cases) {
        auto it = object.find(candidate);
        if (it != object.end()) {
            ++found;
            name = candidate;
            payload = &*it;
        }
    }
    if (found != 1) {
        fail(Kind::typeMismatch, path, "Invalid number of keys found, expected one.");
    }
    // Null is checked before expectObject so it is reported as valueNotFound rather than
    // typeMismatch.
    if (payload->is_null()) {
        fail(Kind::valueNotFound, childPath(path, name),
             "Expected a keyed container but found null instead.");
    }
    return {name, &expectObject(*payload, childPath(path, name))};
}

void decode(const json& value, SourceKind& out, const std::string& path) {
    // The systemAudio payload must still be an object, though none of its keys are read.
    auto [name, payload] = decodeCase(value, {"application", "systemAudio", "inputDevice"}, path);
    std::string casePath = childPath(path, name);
    if (name == "application") {
        SourceKind::Application application;
        requiredField(*payload, "bundleID", application.bundleID, casePath);
        out.value = std::move(application);
    } else if (name == "systemAudio") {
        out.value = SourceKind::SystemAudio{};
    } else {
        SourceKind::InputDevice device;
        requiredField(*payload, "uid", device.uid, casePath);
        out.value = std::move(device);
    }
}

void decode(const json& value, Endpoint& out, const std::string& path) {
    auto [name, payload] = decodeCase(value, {"source", "line"}, path);
    std::string casePath = childPath(path, name);
    if (name == "source") {
        Endpoint::Source source;
        // The source id sits under the key "_0", the same key to_json writes.
        requiredField(*payload, "_0", source.id, casePath);
        out.value = source;
    } else {
        Endpoint::Line line;
        requiredField(*payload, "uid", line.uid, casePath);
        out.value = std::move(line);
    }
}

void decode(const json& value, SourceConfig& out, const std::string& path) {
    const json& object = expectObject(value, path);
    SourceConfig source;
    // id, kind and name are required; the remaining fields fall back to SourceConfig's defaults.
    requiredField(object, "id", source.id, path);
    requiredField(object, "kind", source.kind, path);
    requiredField(object, "name", source.name, path);
    optionalField(object, "volumeDB", source.volumeDB, path);
    optionalField(object, "isMuted", source.isMuted, path);
    optionalField(object, "isAutoAdded", source.isAutoAdded, path);
    optionalField(object, "channelDB", source.channelDB, path);
    optionalField(object, "mutedChannels", source.mutedChannels, path);
    out = std::move(source);
}

void decode(const json& value, Connection& out, const std::string& path) {
    const json& object = expectObject(value, path);
    Connection connection;
    // id, from, toDeviceUID and pair are required; everything after them is optional.
    requiredField(object, "id", connection.id, path);
    requiredField(object, "from", connection.from, path);
    requiredField(object, "toDeviceUID", connection.toDeviceUID, path);
    requiredField(object, "pair", connection.pair, path);
    optionalField(object, "width", connection.width, path);
    optionalField(object, "mode", connection.mode, path);
    optionalField(object, "sourceChannel", connection.sourceChannel, path);
    optionalField(object, "monoMix", connection.monoMix, path);
    // routeMask is decoded as Int and stays empty when absent; to_json omits it while it is empty,
    // so its absence survives a round trip.
    if (const json* mask = present(object, "routeMask")) {
        std::int64_t bits = 0;
        decode(*mask, bits, childPath(path, "routeMask"));
        connection.routeMask = bits;
    }
    optionalField(object, "gainDB", connection.gainDB, path);
    optionalField(object, "isMuted", connection.isMuted, path);
    out = std::move(connection);
}

void decode(const json& value, DeviceVolume& out, const std::string& path) {
    // Every field is optional, so {} decodes to a default DeviceVolume.
    const json& object = expectObject(value, path);
    DeviceVolume volume;
    optionalField(object, "masterDB", volume.masterDB, path);
    optionalField(object, "isMuted", volume.isMuted, path);
    optionalField(object, "pairDB", volume.pairDB, path);
    optionalField(object, "channelDB", volume.channelDB, path);
    optionalField(object, "mutedChannels", volume.mutedChannels, path);
    out = std::move(volume);
}

void decode(const json& value, AutoAddSettings& out, const std::string& path) {
    const json& object = expectObject(value, path);
    AutoAddSettings settings;
    optionalField(object, "apps", settings.apps, path);
    optionalField(object, "runningApps", settings.runningApps, path);
    optionalField(object, "systemAudio", settings.systemAudio, path);
    optionalField(object, "monitors", settings.monitors, path);
    optionalField(object, "dismissedApps", settings.dismissedApps, path);
    optionalField(object, "dismissedMonitors", settings.dismissedMonitors, path);
    out = std::move(settings);
}

void decode(const json& value, RoutingConfig& out, const std::string& path) {
    // Every field is optional, so {} decodes to a default RoutingConfig; these are raw file values
    // until heldToControls is applied.
    const json& object = expectObject(value, path);
    RoutingConfig config;
    optionalField(object, "sources", config.sources, path);
    optionalField(object, "monitorDeviceUIDs", config.monitorDeviceUIDs, path);
    optionalField(object, "connections", config.connections, path);
    optionalField(object, "visiblePairs", config.visiblePairs, path);
    optionalField(object, "splitPairs", config.splitPairs, path);
    optionalField(object, "hiddenFaders", config.hiddenFaders, path);
    optionalField(object, "unlinkedLineVolumes", config.unlinkedLineVolumes, path);
    optionalField(object, "captureMode", config.captureMode, path);
    optionalField(object, "latency", config.latency, path);
    optionalField(object, "deviceVolumes", config.deviceVolumes, path);
    optionalField(object, "autoAdd", config.autoAdd, path);
    out = std::move(config);
}

// ---- Holding read values to the controls

float heldDB(float db) {
    // When Volume::clampDB gives no value, the level falls back to 0 dB.
    return Volume::clampDB(db).value_or(0.0f);
}

// Negative channels are dropped and, with pairStartsOnly, odd ones too: keys {-1, 0, 3, 4} with
// true keep {0, 4}, and each kept level is then clamped.
void holdLevels(std::map<std::int64_t, float>& levels, bool pairStartsOnly) {
    std::erase_if(levels, [pairStartsOnly](const auto& entry) {
        return entry.first < 0 || (pairStartsOnly && entry.first % 2 != 0);
    });
    for (auto& [channel, db] : levels) {
        db = heldDB(db);
    }
}

// The same filter as holdLevels, without levels to clamp; negative values are removed before the
// odd test applies.
void holdChannels(std::set<std::int64_t>& channels, bool pairStartsOnly) {
    std::erase_if(channels, [pairStartsOnly](std::int64_t channel) {
        return channel < 0 || (pairStartsOnly && channel % 2 != 0);
    });
}

// Replaces every id after the first of its kind by a fresh one that no other element uses.
template <typename Element>
void renewRepeatedIds(std::vector<Element>& elements) {
    // taken starts with every original id, so a fresh id can collide with none of them: ids [A, A,
    // B] keep the first A and B, and the second A gets a random id outside {A, B}, drawn again on
    // any clash.
    std::set<UUID> taken;
    for (const auto& element : elements) {
        taken.insert(element.id);
    }
    std::set<UUID> seen;
    for (auto& element : elements) {
        if (seen.insert(element.id).second) {
            continue;
        }
        do {
            element.id = UUID::random();
        } while (!taken.insert(element.id).second);
        seen.insert(element.id);
    }
}

// Drops every connection after the first with its source, device, pair and width. The editing calls
// never make such copies; read from a file, each copy would be heard as a route of its own (four copies
// play 12 dB above what the cell shows), and a click on the cell would remove only one of them.
void keepFirstOfEachCell(std::vector<Connection>& connections) {
    // The key holds only source, device, pair and width, so copies differing in gain, mode or mute
    // still collapse, and the first in file order wins.
    std::set<std::tuple<Endpoint, std::string, std::int64_t, std::int64_t>> cells;
    std::erase_if(connections, [&cells](const Connection& connection) {
        return !cells.emplace(connection.from, connection.toDeviceUID, connection.pair, connection.width)
                    .second;
    });
}

// A channel or pair with no entry contributes a factor of 1, leaving the product unchanged.
float gainOrUnity(const std::map<std::int64_t, float>& levels, std::int64_t key) {
    auto it = levels.find(key);
    return it == levels.end() ? 1.0f : Volume::linearGain(it->second);
}

} // namespace

std::string_view rawValue(MappingMode mode) {
    return rawValueOf(mode);
}

std::optional<MappingMode> mappingModeFromRawValue(std::string_view text) {
    return enumFromRaw<MappingMode>(text);
}

std::string_view rawValue(LatencyPreset preset) {
    return rawValueOf(preset);
}

std::optional<LatencyPreset> latencyPresetFromRawValue(std::string_view text) {
    return enumFromRaw<LatencyPreset>(text);
}

// Frames per buffer for each preset; a value outside the three cases falls through to 128, the
// same as normal.
std::uint32_t bufferFrames(LatencyPreset preset) {
    switch (preset) {
    case LatencyPreset::low:
        return 64;
    case LatencyPreset::normal:
        return 128;
    case LatencyPreset::safe:
        return 512;
    }
    return 128;
}

// ---- Gains

float SourceConfig::channelGain(std::int64_t channel) const {
    // Muting wins over any level; a channel without its own entry is taken at 0 dB.
    if (mutedChannels.contains(channel)) {
        return 0.0f;
    }
    auto it = channelDB.find(channel);
    return Volume::linearGain(it == channelDB.end() ? 0.0f : it->second);
}

float DeviceVolume::gain(std::int64_t channel) const {
    // A muted device or channel yields 0 without reading any level.
    if (isMuted || mutedChannels.contains(channel)) {
        return 0.0f;
    }
    float master = Volume::linearGain(masterDB);
    // The pair entry is found under the pair's even first channel: channel 5 reads pairDB[4], so
    // with master at 0 dB and pairDB {4: -6} it gets linearGain(0) times linearGain(-6) times 1.
    float pairGain = gainOrUnity(pairDB, channel - channel % 2);
    float channelGain = gainOrUnity(channelDB, channel);
    return master * pairGain * channelGain;
}

DeviceVolume RoutingConfig::volume(const std::string& uid) const {
    auto it = deviceVolumes.find(uid);
    // An unknown device gives a default-built DeviceVolume rather than an error.
    return it == deviceVolumes.end() ? DeviceVolume{} : it->second;
}

// ---- Reading from a file

RoutingConfig heldToControls(RoutingConfig config) {
    // Works on its own copy and returns it; ids are renewed before the duplicate-cell pass, so
    // that pass compares cells and not ids.
    renewRepeatedIds(config.sources);
    for (auto& source : config.sources) {
        source.volumeDB = heldDB(source.volumeDB);
        holdLevels(source.channelDB, false);
        holdChannels(source.mutedChannels, false);
    }

    renewRepeatedIds(config.connections);
    // A negative channel exists on no device: such a connection was never heard nor shown.
    std::erase_if(config.connections, [](const Connection& connection) { return connection.pair < 0; });
    for (auto& connection : config.connections) {
        // Anything but a single channel is routed as a pair, and a pair is named by its first channel.
        if (connection.width != 1) {
            connection.width = 2;
            connection.pair -= connection.pair % 2;
        }
        // A negative source channel is raised to 0.
        connection.sourceChannel = std::max<std::int64_t>(connection.sourceChannel, 0);
        if (connection.routeMask) {
            *connection.routeMask &= 0xF;
        }
        connection.gainDB = heldDB(connection.gainDB);
    }
    // Runs after rounding, so two connections at pairs 4 and 5 with width 2 both become pair 4 and
    // only the first remains.
    keepFirstOfEachCell(config.connections);

    for (auto& [uid, count] : config.visiblePairs) {
        // A count of 0 or below becomes 1.
        count = std::max<std::int64_t>(count, 1);
    }
    for (auto& [uid, pairs] : config.splitPairs) {
        // Split pairs are named by their first channel, so odd and negative entries are dropped.
        holdChannels(pairs, true);
    }
    for (auto& [uid, volume] : config.deviceVolumes) {
        volume.masterDB = heldDB(volume.masterDB);
        // Pair levels keep only even keys, matching the pair - pair % 2 lookup in
        // DeviceVolume::gain.
        holdLevels(volume.pairDB, true);
        holdLevels(volume.channelDB, false);
        holdChannels(volume.mutedChannels, false);
    }
    return config;
}

// ---- Errors

ConfigDecodingError::ConfigDecodingError(Kind kind, std::string codingPath, std::string description)
    : std::runtime_error(codingPath.empty() ? description : description + " (at " + codingPath + ")")
    , kind_(kind)
    , codingPath_(std::move(codingPath))
    , description_(std::move(description)) {}

// ---- JSON entry points
//
// Each encoder builds its whole value before handing it over: nlohmann calls to_json on a value under
// construction, whose destructor never runs if to_json throws, so an encoder that filled `out` and then
// threw (a non-finite gain) would leak what it had filled.

void to_json(json& out, const SourceKind& kind) {
    // Writes the one-key object that decodeCase expects; systemAudio writes an empty object
    // because decodeCase requires its payload to be an object, not null.
    out = std::visit(
        [](const auto& value) -> json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, SourceKind::Application>) {
                return {{"application", {{"bundleID", value.bundleID}}}};
            } else if constexpr (std::is_same_v<T, SourceKind::SystemAudio>) {
                return {{"systemAudio", json::object()}};
            } else {
                return {{"inputDevice", {{"uid", value.uid}}}};
            }
        },
        kind.value);
}

void from_json(const json& in, SourceKind& kind) {
    // Starts at an empty path, so error paths begin with the first field name, such as
    // "application.bundleID".
    decode(in, kind, "");
}

void to_json(json& out, const Endpoint& endpoint) {
    out = std::visit(
        [](const auto& value) -> json {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Endpoint::Source>) {
                // The id is written as its string form under "_0", as the Endpoint decode reads
                // it.
                return {{"source", {{"_0", value.id.uuidString()}}}};
            } else {
                return {{"line", {{"uid", value.uid}}}};
            }
        },
        endpoint.value);
}

void from_json(const json& in, Endpoint& endpoint) {
    decode(in, endpoint, "");
}

void to_json(json& out, const SourceConfig& source) {
    // Every field is written, optional ones included, so a saved value reads back without relying
    // on defaults.
    json result = json::object();
    result["id"] = source.id.uuidString();
    result["kind"] = source.kind;
    result["name"] = source.name;
    result["volumeDB"] = encodeFloat(source.volumeDB);
    result["isMuted"] = source.isMuted;
    result["isAutoAdded"] = source.isAutoAdded;
    result["channelDB"] = encodeIntKeyedFloats(source.channelDB);
    result["mutedChannels"] = encodeIntSet(source.mutedChannels);
    out = std::move(result);
}

void from_json(const json& in, SourceConfig& source) {
    decode(in, source, "");
}

void to_json(json& out, const Connection& connection) {
    json result = json::object();
    result["id"] = connection.id.uuidString();
    result["from"] = connection.from;
    result["toDeviceUID"] = connection.toDeviceUID;
    result["pair"] = connection.pair;
    result["width"] = connection.width;
    // The mode goes in as its table text, which the enum decode reads back.
    result["mode"] = std::string(rawValue(connection.mode));
    result["sourceChannel"] = connection.sourceChannel;
    result["monoMix"] = connection.monoMix;
    // An empty routeMask writes no key at all, not null.
    if (connection.routeMask) {
        result["routeMask"] = *connection.routeMask;
    }
    result["gainDB"] = encodeFloat(connection.gainDB);
    result["isMuted"] = connection.isMuted;
    out = std::move(result);
}

void from_json(const json& in, Connection& connection) {
    decode(in, connection, "");
}

void to_json(json& out, const DeviceVolume& volume) {
    json result = json::object();
    result["masterDB"] = encodeFloat(volume.masterDB);
    result["isMuted"] = volume.isMuted;
    result["pairDB"] = encodeIntKeyedFloats(volume.pairDB);
    result["channelDB"] = encodeIntKeyedFloats(volume.channelDB);
    result["mutedChannels"] = encodeIntSet(volume.mutedChannels);
    out = std::move(result);
}

void from_json(const json& in, DeviceVolume& volume) {
    decode(in, volume, "");
}

void to_json(json& out, const AutoAddSettings& settings) {
    json result = json::object();
    result["apps"] = settings.apps;
    result["runningApps"] = settings.runningApps;
    result["systemAudio"] = settings.systemAudio;
    result["monitors"] = settings.monitors;
    // The dismissed sets go out as arrays in the sets' sorted order.
    result["dismissedApps"] = encodeStringSet(settings.dismissedApps);
    result["dismissedMonitors"] = encodeStringSet(settings.dismissedMonitors);
    out = std::move(result);
}

void from_json(const json& in, AutoAddSettings& settings) {
    decode(in, settings, "");
}

void to_json(json& out, const RoutingConfig& config) {
    json result = json::object();
    result["sources"] = json::array();
    for (const auto& source : config.sources) {
        // Each push_back converts through the SourceConfig to_json above, so a non-finite volume
        // throws before result is moved into out.
        result["sources"].push_back(source);
    }
    result["monitorDeviceUIDs"] = config.monitorDeviceUIDs;
    result["connections"] = json::array();
    for (const auto& connection : config.connections) {
        result["connections"].push_back(connection);
    }
    result["visiblePairs"] = json::object();
    for (const auto& [uid, count] : config.visiblePairs) {
        result["visiblePairs"][uid] = count;
    }
    result["splitPairs"] = json::object();
    for (const auto& [uid, pairs] : config.splitPairs) {
        result["splitPairs"][uid] = encodeIntSet(pairs);
    }
    result["hiddenFaders"] = encodeStringSet(config.hiddenFaders);
    result["unlinkedLineVolumes"] = encodeStringSet(config.unlinkedLineVolumes);
    // captureMode goes through rawValueOf directly with its table text.
    result["captureMode"] = std::string(rawValueOf(config.captureMode));
    result["latency"] = std::string(rawValue(config.latency));
    result["deviceVolumes"] = json::object();
    for (const auto& [uid, volume] : config.deviceVolumes) {
        result["deviceVolumes"][uid] = volume;
    }
    result["autoAdd"] = config.autoAdd;
    out = std::move(result);
}

void from_json(const json& in, RoutingConfig& config) {
    // Decodes only; ids, levels and channels are left as read until heldToControls runs on the
    // result.
    decode(in, config, "");
}
