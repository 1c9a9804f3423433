#include "TandrelApp/Updater/UpdateNoticeModel.h"

#include <array>
#include <string_view>

namespace UpdateNoticeModel {

namespace {

// The length of the line break that starts at `at` in `text`, or 0: CR LF, LF, CR, vertical tab, form
// feed, and the UTF-8 next-line, line and paragraph separators.
std::size_t lineBreakAt(std::string_view text, std::size_t at) {
    if (text.compare(at, 2, "\r\n") == 0) {
        return 2;
    }
    if (std::string_view("\n\r\v\f").find(text[at]) != std::string_view::npos) {
        return 1;
    }
    static constexpr std::array<std::string_view, 3> separators{"\u0085", "\u2028", "\u2029"};
    for (std::string_view separator : separators) {
        if (text.compare(at, separator.size(), separator) == 0) {
            return separator.size();
        }
    }
    return 0;
}

// The lines of a note, empty ones left out, joined by a space: the banner's subtitle holds one line,
// and a label drawing the breaks would stand several lines high in it, cut off.
std::string oneLine(std::string_view note) {
    std::string joined;
    std::size_t lineStart = 0;
    const auto takeLine = [&](std::size_t end) {
        if (end > lineStart) {
            joined += joined.empty() ? "" : " ";
            joined += note.substr(lineStart, end - lineStart);
        }
    };
    for (std::size_t at = 0; at < note.size();) {
        if (const std::size_t length = lineBreakAt(note, at); length > 0) {
            takeLine(at);
            at += length;
            lineStart = at;
        } else {
            ++at;
        }
    }
    takeLine(note.size());
    return joined;
}

} // namespace

std::string progressText(const UpdateInstaller::Phase& phase) {
    using Kind = UpdateInstaller::Phase::Kind;
    switch (phase.kind) {
    case Kind::downloading:
        return "アップデートをダウンロードしています…";
    case Kind::verifying:
        return "インストーラの署名を確認しています…";
    case Kind::waitingForPassword:
        return "管理者のパスワードを入力してください";
    case Kind::installing:
        return "インストールしています。終わると自動で起動し直します…";
    case Kind::idle:
    case Kind::failed:
        return {};
    }
    return {};
}

Content content(const UpdateInstaller::Phase& phase, const std::optional<UpdateRelease>& available,
                const std::string& currentVersion, bool compact) {
    using Kind = UpdateInstaller::Phase::Kind;
    if (phase.isBusy()) {
        const bool downloading = phase.kind == Kind::downloading;
        return Progress{
            .text = progressText(phase),
            .fraction = downloading ? std::optional(phase.fraction) : std::nullopt,
            .cancellable = downloading && !compact,
        };
    }
    if (!available) {
        return std::monostate{};
    }
    if (compact) {
        return CompactButton{
            .title = "バージョン " + available->version + " にアップデート",
            .toolTip = "新しいバージョンをダウンロードしてインストールします（今は " + currentVersion + "）",
        };
    }
    const bool hasNotes = available->notes && !available->notes->empty();
    return Banner{
        .title = "Corvane " + available->version + " が公開されています",
        .subtitle = hasNotes ? oneLine(available->notes->front())
                             : "今お使いのバージョンは " + currentVersion + " です",
    };
}

} // namespace UpdateNoticeModel
