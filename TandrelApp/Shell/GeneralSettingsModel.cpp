/*
 * Turns capture modes, latency presets and display scales into titled picker rows. The order of
 * each returned vector is the order the pickers show and the order their indexes map back to. Only
 * the capture-mode rows depend on the system version.
 */
#include "TandrelApp/Shell/GeneralSettingsModel.h"

#include <array>
#include <cmath>

#include "TandrelApp/Engine/CaptureModel.h"
#include "TandrelApp/Support/Theme.h"

namespace GeneralSettingsModel {

std::vector<Row<CaptureMode>> captureModeRows(OperatingSystemVersion system) {
    std::vector<Row<CaptureMode>> rows;
    // The system decides which modes are offered, so a mode unavailable there has no row.
    for (CaptureMode mode : offeredCaptureModes(system)) {
        rows.push_back({mode, std::string(label(mode))});
    }
    return rows;
}

std::string_view latencyName(LatencyPreset preset) {
    switch (preset) {
    case LatencyPreset::low:
        return "低遅延";
    case LatencyPreset::normal:
        return "標準";
    case LatencyPreset::safe:
        return "安定優先";
    }
    // Reached only for a value outside the three enumerators, giving an empty name.
    return {};
}

std::vector<Row<LatencyPreset>> latencyRows() {
    std::vector<Row<LatencyPreset>> rows;
    for (LatencyPreset preset : allLatencyPresets) {
        // The title joins the preset's name with its buffer frame count, e.g. 64 frames gives
        // "低遅延（64 フレーム）".
        rows.push_back({preset, std::string(latencyName(preset)) + "（" +
                                    std::to_string(bufferFrames(preset)) + " フレーム）"});
    }
    return rows;
}

std::vector<Row<double>> uiScaleRows() {
    // The names of Theme::displayScales, in their order.
    static constexpr std::array<std::string_view, Theme::displayScales.size()> names{"小", "標準", "大",
                                                                                     "特大", "最大"};
    std::vector<Row<double>> rows;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const double scale = Theme::displayScales[i];
        rows.push_back(
            {scale, std::string(names[i]) + "（" + std::to_string(std::lround(scale * 100)) + "%）"});
    }
    return rows;
}

} // namespace GeneralSettingsModel
