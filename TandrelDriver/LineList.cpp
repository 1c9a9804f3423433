/*
 * Checks a line list written by a client and turns it into LineConfig records, stopping at the
 * first rule it breaks. parseLines walks the array in order and reads each entry's numeric fields
 * through dictUInt. When it refuses, it builds the message with quoted from the entry's raw value,
 * not from the converted field.
 */
#include "TandrelDriver/LineList.h"

#include <algorithm>

#include <spdlog/fmt/fmt.h>

namespace tandrel::driver {

namespace {

// A value as a refusal quotes it: a number as it was written, anything else by what it is.
std::string quoted(PLRef value) {
    // A float is printed in fmt's shortest form, so 2.5 reads "2.5"; an integer is printed as its
    // digits.
    if (PLGetType(value) == PLTypeNumber) {
        if (PLNumberIsFloat(value)) {
            double real = 0;
            PLNumberGetFloat64(value, &real);
            return fmt::format("{}", real);
        }
        int64_t integer = 0;
        PLNumberGetInt64(value, &integer);
        return std::to_string(integer);
    }
    // Reached for strings, dictionaries and other non-numbers, and for a key the dictionary does
    // not hold.
    return value ? "not a number" : "missing";
}

template <typename Describe>
bool refuse(std::string* refusal, Describe describe) {
    // describe runs only when a message is wanted, so a caller that passes no refusal pays for no
    // formatting.
    if (refusal) {
        *refusal = describe();
    }
    return false;
}

} // namespace

int32_t dictUInt(PLRef dictionary, const char* key) {
    int32_t value = 0;
    // Zero and negatives fold into the missing case, so a number of -3 and an absent key both come
    // back as 0.
    if (!PLNumberGetInt32(PLDictionaryGetValue(dictionary, key), &value) || value <= 0) {
        return 0;
    }
    return value;
}

bool parseLines(PLRef list, std::vector<LineConfig>& out, std::string* refusal) {
    if (PLGetType(list) != PLTypeArray) {
        return refuse(refusal, [] { return std::string("the list is not an array"); });
    }
    const size_t count = PLArrayGetCount(list);
    // This check comes before out is cleared, so a refusal here leaves out as the caller passed
    // it.
    if (count < 1 || count > kMaxLines) {
        return refuse(refusal, [count] {
            return fmt::format("{} lines, where 1 to {} are allowed", count, kMaxLines);
        });
    }
    out.clear();
    for (size_t i = 0; i < count; ++i) {
        PLRef entry = PLArrayGetValueAtIndex(list, i);
        if (PLGetType(entry) != PLTypeDictionary) {
            return refuse(refusal, [i] { return fmt::format("entry {} is not a dictionary", i + 1); });
        }
        LineConfig line;
        line.number = dictUInt(entry, "number");
        line.channels = dictUInt(entry, "channels");
        PLRef name = PLDictionaryGetValue(entry, "name");
        line.name = PLGetType(name) == PLTypeString ? name : nullptr;

        // The test uses the converted value but the message shows the raw one: "number": -3 fails
        // here as 0 and reads "(-3)".
        if (line.number < 1 || line.number > 99) {
            return refuse(refusal, [&] {
                return fmt::format("entry {}: \"number\" ({}) is not a line number from 1 to 99", i + 1,
                                   quoted(PLDictionaryGetValue(entry, "number")));
            });
        }
        // 2 and 64 pass, 3 fails as odd and 66 as too many; a missing key gives 0 and fails as
        // below 2.
        if (line.channels < 2 || line.channels > 64 || line.channels % 2 != 0) {
            return refuse(refusal, [&] {
                return fmt::format("entry {}: \"channels\" ({}) is not an even count from 2 to 64", i + 1,
                                   quoted(PLDictionaryGetValue(entry, "channels")));
            });
        }
        // Each entry is compared only with entries already accepted, so the message names the
        // second occurrence; out still holds the entries before it.
        if (std::any_of(out.begin(), out.end(),
                        [&](const LineConfig& l) { return l.number == line.number; })) {
            return refuse(refusal, [&] {
                return fmt::format("entry {}: line {} is listed twice", i + 1, line.number);
            });
        }
        out.push_back(line);
    }
    return true;
}

} // namespace tandrel::driver
