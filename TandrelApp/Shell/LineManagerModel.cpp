/*
 * Keeps two line lists: lines_, which the user edits, and original_, the last list read from or
 * written to the driver. Read and write outcomes arrive through loadSucceeded, loadFailed,
 * beginApply, applySucceeded and applyFailed. These outcomes set the flags that state() and the
 * can… queries report. Both lists are kept sorted by line number, so the comparisons behind
 * canRevert, canApply and applySucceeded are order-sensitive equality checks.
 */
#include "TandrelApp/Shell/LineManagerModel.h"

#include <algorithm>
#include <set>

namespace {

void sortByNumber(std::vector<LineSpec>& lines) {
    // A stable sort: lines that share a number keep their relative order.
    std::ranges::stable_sort(lines, {}, &LineSpec::number);
}

} // namespace

LineManagerModel::State LineManagerModel::state() const {
    // The checks run in priority order: an unfinished first read, then a failed one, then whether
    // a write is running.
    if (!loaded_) {
        return State::reading;
    }
    if (!editable_) {
        return State::unavailable;
    }
    return applying_ ? State::writing : State::editing;
}

void LineManagerModel::addLine() {
    std::set<std::int64_t> taken;
    for (const auto& line : lines_) {
        taken.insert(line.number);
    }
    std::int64_t number = 1;
    while (taken.contains(number)) {
        if (number == LineConfigurator::kMaxLineNumber) {
            return;
        }
        ++number;
    }
    // Appended, then sorted, so the new line lands in its number's place.
    lines_.push_back({.number = number, .channels = 2, .name = "Line " + std::to_string(number)});
    sortByNumber(lines_);
}

void LineManagerModel::removeLine(std::int64_t number) {
    // Every line with that number is removed, duplicates included.
    std::erase_if(lines_, [number](const LineSpec& line) { return line.number == number; });
}

void LineManagerModel::setName(std::int64_t number, std::string name) {
    for (auto& line : lines_) {
        if (line.number == number) {
            line.name = name;
        }
    }
}

void LineManagerModel::setChannels(std::int64_t number, std::int64_t channels) {
    for (auto& line : lines_) {
        if (line.number == number) {
            line.channels = channels;
        }
    }
}

void LineManagerModel::revert() {
    lines_ = original_;
    error_.reset();
}

bool LineManagerModel::hasRemovals() const {
    return std::ranges::any_of(original_, [this](const LineSpec& old) {
        return std::ranges::none_of(lines_,
                                    [&old](const LineSpec& line) { return line.number == old.number; });
    });
}

bool LineManagerModel::canAdd() const {
    return static_cast<std::int64_t>(lines_.size()) < LineConfigurator::kMaxLines;
}

bool LineManagerModel::canDelete() const {
    // Requires at least two lines, so the last line cannot be deleted.
    return lines_.size() >= 2;
}

bool LineManagerModel::canRevert() const {
    return lines_ != original_;
}

bool LineManagerModel::canApply() const {
    // Also false while a write runs or before a successful read, even when lines_ differs from
    // original_.
    return editable_ && !applying_ && lines_ != original_;
}

std::string LineManagerModel::applyTitle() const {
    return applying_ ? "適用中…" : "適用";
}

std::vector<std::int64_t> LineManagerModel::channelChoices(std::int64_t current) {
    std::vector<std::int64_t> choices(LineSpec::channelChoices.begin(), LineSpec::channelChoices.end());
    if (std::ranges::find(choices, current) == choices.end()) {
        // upper_bound keeps the list ascending, e.g. choices 2 and 8 with a current 6 give 2, 6,
        // 8.
        choices.insert(std::ranges::upper_bound(choices, current), current);
    }
    return choices;
}

std::string LineManagerModel::channelTitle(std::int64_t channels) {
    return std::to_string(channels) + " ch";
}

void LineManagerModel::loadSucceeded(std::vector<LineSpec> lines) {
    sortByNumber(lines);
    // Copied into lines_ and moved into original_, so there are no edits right after a read;
    // error_ is left as it was.
    lines_ = lines;
    original_ = std::move(lines);
    editable_ = true;
    loaded_ = true;
}

void LineManagerModel::loadFailed(std::string error) {
    error_ = std::move(error);
    // editable_ is not set, so after a failed first read state() reports unavailable.
    loaded_ = true;
}

std::vector<LineSpec> LineManagerModel::beginApply() {
    applying_ = true;
    // Returns a copy; edits made to lines_ during the write do not change what is being written.
    return lines_;
}

std::string LineManagerModel::writeStillUnderWay(const std::string& timedOut) {
    return timedOut + "\n\n書き込みはすでに始まっていたため、オーディオシステムが応答した後でラインの構成が"
                      "変わることがあります。";
}

std::vector<LineSpec> LineManagerModel::asApplied(std::vector<LineSpec> written) {
    for (auto& line : written) {
        // Names are trimmed as the driver stores them, so this list can be compared with a later
        // read.
        line.name = LineConfigurator::trimmingBlanks(line.name);
    }
    sortByNumber(written);
    return written;
}

void LineManagerModel::applySucceeded(std::vector<LineSpec> written,
                                      std::optional<std::vector<LineSpec>> reported, bool replaceEdits) {
    // Without a report, the written list stands for what the driver now holds.
    std::vector<LineSpec> current = reported ? std::move(*reported) : written;
    sortByNumber(current);
    // Edits made during the write differ from `written` and are kept, unless replaceEdits is set.
    if (replaceEdits || lines_ == written) {
        lines_ = current;
    }
    original_ = std::move(current);
    error_.reset();
    applying_ = false;
}

void LineManagerModel::applyFailed(std::string error) {
    error_ = std::move(error);
    // lines_ and original_ are unchanged, so the edits stay pending and can be applied again.
    applying_ = false;
}
