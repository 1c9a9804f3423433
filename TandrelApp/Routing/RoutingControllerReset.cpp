// The reset of settings: back to the first-start state, with a backup of the configuration file and,
// when asked, the driver's default lines.
#include "TandrelApp/Routing/RoutingController.h"

#include <QFileInfo>

#include "Platform/AudioServer/AudioServerClient.h"
#include "Platform/Workspace/Workspace.h"
#include "TandrelApp/Engine/CoreAudioCall.h"
#include "TandrelApp/Engine/LineConfigurator.h"
#include "TandrelApp/Routing/RoutingConfigStore.h"
#include "TandrelApp/Routing/RoutingControllerDetail.h"
#include "TandrelApp/Support/AppError.h"
#include "TandrelApp/Support/UserDefaults.h"

using namespace RoutingControllerDetail;

namespace {

constexpr AudioObjectPropertySelector volumeSelector = TD_FOURCC('v', 'o', 'l', 'm');
constexpr AudioObjectPropertySelector muteSelector = TD_FOURCC('m', 'u', 't', 'e');

const std::vector<LineSpec>& defaultLines() {
    static const std::vector<LineSpec> lines{{1, 2, "Line 1"}, {2, 64, "Line 2"}};
    return lines;
}

AudioObjectPropertyAddress outputAddress(AudioObjectPropertySelector selector,
                                         AudioObjectPropertyElement element) {
    return {selector, kAudioObjectPropertyScopeOutput, element};
}

bool mainVolumeSettable(AudioObjectID line) {
    const auto address = outputAddress(volumeSelector, kAudioObjectPropertyElementMain);
    bool settable = false;
    return AudioObjectHasProperty(line, &address) &&
           AudioObjectIsPropertySettable(line, &address, &settable) == 0 && settable;
}

// A line without a settable main volume has channel volumes instead. The statuses are of no use here:
// what the line does not take stays as it is.
void resetVolume(AudioObjectID line) {
    const std::vector<AudioObjectPropertyElement> elements =
        mainVolumeSettable(line) ? std::vector<AudioObjectPropertyElement>{kAudioObjectPropertyElementMain}
                                 : std::vector<AudioObjectPropertyElement>{1, 2};
    for (AudioObjectPropertyElement element : elements) {
        const auto volume = outputAddress(volumeSelector, element);
        if (AudioObjectHasProperty(line, &volume)) {
            const float full = 1.0f;
            AudioObjectSetPropertyData(line, &volume, 0, nullptr, sizeof full, &full);
        }
        const auto mute = outputAddress(muteSelector, element);
        if (AudioObjectHasProperty(line, &mute)) {
            const std::uint32_t unmuted = 0;
            AudioObjectSetPropertyData(line, &mute, 0, nullptr, sizeof unmuted, &unmuted);
        }
    }
}

// Why a reset stopped before it changed anything: what the user has now could not be kept.
class ResetError : public AppError {
public:
    static ResetError pendingEditNotSaved(const std::string& reason) {
        return ResetError("直前の変更を routing.json に保存できなかったため、設定は変更していません。\n\n" +
                          reason);
    }
    // The line reset could not be called off: it goes on once the server answers.
    static ResetError lineResetStillUnderWay(const CoreAudioCall::TimedOut& timedOut) {
        return ResetError(std::string(timedOut.what()) +
                          "\n\nラインの初期化はすでに始まっていたため、オーディオシステムが応答した後で"
                          "ラインの音量や構成が変わることがあります。設定は変更していません。");
    }
    static ResetError backupFailed(const std::string& reason) {
        return ResetError("今の設定（routing.json）のバックアップを作成できなかったため、設定は変更して"
                          "いません。\n\n" +
                          reason);
    }

private:
    using AppError::AppError;
};

// The copy of the file as it is now; none when there is no file.
std::optional<QString> backUpConfigFile() {
    RoutingConfigStore::Backup backup = RoutingConfigStore::backup();
    if (backup.failure) {
        throw ResetError::backupFailed(*backup.failure);
    }
    return backup.path;
}

} // namespace

void RoutingController::resetLinesToDefault(const std::vector<AudioObjectID>& lines) {
    for (AudioObjectID line : lines) {
        resetVolume(line);
    }
    LineConfigurator::write(defaultLines());
}

QCoro::Task<std::optional<QString>> RoutingController::resetSettings(bool resetLines) {
    assertMainThread();
    // The backup is to hold what the user has now: an edit still waiting for its save, one whose save
    // failed, or a configuration that was never written is written first.
    const QString file = RoutingConfigStore::url();
    const bool unwritten = !file.isEmpty() && !QFileInfo::exists(file);
    if (persists_ && (saveTimer_.isActive() || saveFailing_ || unwritten)) {
        cancelPendingSave();
        if (auto failure = saveConfig()) {
            throw ResetError::pendingEditNotSaved(*failure);
        }
    }
    const std::optional<QString> backup = backUpConfigFile();

    if (resetLines) {
        std::vector<AudioObjectID> ids;
        for (const auto& line : lines_) {
            ids.push_back(line.id);
        }
        std::weak_ptr<RoutingController> weak = weak_from_this();
        std::exception_ptr failure;
        try {
            // The user is told that nothing changed when it times out: then it must not run later.
            auto resetting = CoreAudioCall::runUnlessAbandoned(
                std::string("ラインの初期化"), timings_.callTimeout, [ids] { resetLinesToDefault(ids); });
            co_await std::move(resetting);
        } catch (const CoreAudioCall::TimedOut& timedOut) {
            failure = timedOut.bodyBegan()
                          ? std::make_exception_ptr(ResetError::lineResetStillUnderWay(timedOut))
                          : std::current_exception();
        } catch (...) {
            failure = std::current_exception();
        }
        if (weak.expired()) {
            co_return backup;
        }
        if (failure) {
            std::rethrow_exception(failure);
        }
    }

    if (auto bundleID = Workspace::ownBundleIdentifier()) {
        UserDefaults::removePersistentDomain(*bundleID);
    }
    setConfig(RoutingConfig{});
    sourceStatus_.clear();
    emit sourceStatusChanged();
    if (autoDiscovers_) {
        addDefaultSources();
        addRunningApps();
        addConnectedMonitors();
    }
    pendingDeviceRefresh_ = true;
    scheduleReconcile();
    // The change above scheduled a save; this one writes at once, the sources and monitors included.
    cancelPendingSave();
    if (persists_) {
        saveConfig();
    }
    log_->info("Settings reset (lines: {})", resetLines);
    co_return backup;
}
