/*
 * Checks a release feed for a newer version of the app and offers to install it. check() guards
 * against overlapping checks and hands off to fetch(), which streams the release document under a
 * size cap and a time limit, decodes it, records when the check succeeded and turns the outcome
 * into a State, emitting stateChanged. A check the user asked for ends in an alert queued onto the
 * event loop; automatic checks run from a single-shot timer that is rescheduled after each one and
 * announce a version only if it is neither skipped nor already announced in this run. The feed
 * override, the last check time, the skipped version and the switch for automatic checks live in
 * the Environment's user defaults, which also supplies the install action.
 */
#include "TandrelApp/Updater/UpdateChecker.h"

#include <algorithm>

#include <QCoreApplication>
#include <QNetworkAccessManager>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPointer>
#include <QScopeGuard>
#include <QUrl>

#include <qcoro/qcoronetworkreply.h>

#include "Platform/System/Desktop/ApplicationActivation.h"
#include "Platform/System/Desktop/BundleInfo.h"
#include "TandrelApp/Support/Log.h"
#include "TandrelApp/Support/SpawnOnMain.h"
#include "TandrelApp/Support/TandrelVersion.h"
#include "TandrelApp/Support/UserDefaults.h"
#include "TandrelApp/Updater/UpdateInstaller.h"
#include "TandrelApp/Updater/UpdateNetwork.h"

namespace {

const QString feedKey = QStringLiteral("TDUpdateFeedURL");
const QString lastCheckedKey = QStringLiteral("TDUpdateLastChecked");
const QString skippedKey = QStringLiteral("TDUpdateSkippedVersion");
const QString autoCheckDisabledKey = QStringLiteral("TDUpdateAutoCheckDisabled");

// Only a valid QDateTime counts; any other stored type yields nothing, so the first automatic
// check then waits only minimumDelay.
std::optional<QDateTime> storedDate(const QVariant& value) {
    if (value.metaType().id() != QMetaType::QDateTime || !value.toDateTime().isValid()) {
        return std::nullopt;
    }
    return value.toDateTime();
}

// A release document on its way in, and why it was cut off.
struct Transfer {
    QByteArray body;
    std::optional<std::string> failure;
};

// A value stored with any type other than a string reads as absent, so it neither names a feed nor
// matches a skipped version.
std::optional<std::string> storedText(const UserDefaults& defaults, const QString& key) {
    const QVariant value = defaults.value(key);
    if (!value.isValid() || value.metaType().id() != QMetaType::QString) {
        return std::nullopt;
    }
    return value.toString().toStdString();
}

} // namespace

UpdateChecker::Environment UpdateChecker::Environment::standard() {
    return {
        .defaults = &UserDefaults::standard(),
        .infoFeedURL = BundleInfo::string("TDUpdateFeedURL"),
        .currentVersion = TandrelVersion::shortVersion(),
        .currentBuild = TandrelVersion::build(),
        .systemVersion = &SystemInfo::version,
        .arguments = QCoreApplication::arguments(),
        .install = [](const UpdateRelease& release) { UpdateInstaller::shared().install(release); },
    };
}

UpdateChecker& UpdateChecker::shared() {
    // Made on first use and never deleted.
    static auto* instance = new UpdateChecker(Environment::standard());
    return *instance;
}

UpdateChecker::UpdateChecker(Environment environment, QObject* parent)
    : QObject(parent)
    , environment_(std::move(environment))
    , network_(std::make_unique<QNetworkAccessManager>()) {
    lastChecked_ = storedDate(environment_.defaults->value(lastCheckedKey));
}

UpdateChecker::~UpdateChecker() = default;

void UpdateChecker::setState(State state) {
    state_ = std::move(state);
    emit stateChanged();
}

std::optional<std::string> UpdateChecker::feedURL() const {
    return UpdateRules::feedURL(storedText(*environment_.defaults, feedKey), environment_.infoFeedURL);
}

std::optional<UpdateRelease> UpdateChecker::availableRelease() const {
    // A version the user skipped is hidden here even while the state still holds it; an absent
    // skipped value never equals a version.
    if (state_.kind != State::Kind::available || !state_.release) {
        return std::nullopt;
    }
    if (storedText(*environment_.defaults, skippedKey) == state_.release->version) {
        return std::nullopt;
    }
    return state_.release;
}

void UpdateChecker::skipVersion(const std::string& version) {
    environment_.defaults->set(skippedKey, QString::fromStdString(version));
    // Lets anything showing availableRelease() read it again.
    emit changed();
}

bool UpdateChecker::automaticChecksEnabled() const {
    // Stored as a "disabled" flag, so a missing value means checks are on.
    return !environment_.defaults->boolValue(autoCheckDisabledKey).value_or(false);
}

void UpdateChecker::setAutomaticChecksEnabled(bool enabled) {
    environment_.defaults->set(autoCheckDisabledKey, !enabled);
    emit changed();
    // Turning checks off drops the pending timer, and turning them on recomputes the delay from
    // the last check.
    scheduleAutomaticChecks();
}

QCoro::Task<> UpdateChecker::check(bool userInitiated) {
    // A second call while a check runs returns at once, so a user asking during an automatic check
    // gets no alert of their own.
    if (state_.kind == State::Kind::checking) {
        co_return;
    }
    const auto feed = feedURL();
    if (!feed) {
        setState(State::failed("確認先が設定されていません"));
        if (userInitiated) {
            // Shown directly rather than queued, since no network wait happened.
            presentResult();
        }
        co_return;
    }
    setState(State::checking());
    co_await fetch(*feed, userInitiated);
}

QCoro::Task<> UpdateChecker::fetch(std::string feed, bool userInitiated) {
    // The coroutine resumes after the reply finishes, by which time the checker may be gone; self
    // tells the code after the await whether it still is.
    QPointer self(this);
    QNetworkRequest request{QUrl(QString::fromStdString(feed))};
    // Always goes to the network, so a cached old feed cannot hide a release.
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setTransferTimeout(int(environment_.requestTimeout.count()));
    request.setHeader(QNetworkRequest::UserAgentHeader,
                      QString::fromStdString("Corvane/" + environment_.currentVersion));
    // The manager owns the reply and deletes it with itself, should the checker go first.
    QPointer<QNetworkReply> reply = network_->get(request);
    // Caps what Qt buffers unread, so an oversized body is not pulled in faster than take() can
    // measure it.
    reply->setReadBufferSize(64 * 1024);
    const auto release = qScopeGuard([reply] {
        if (reply) {
            reply->deleteLater();
        }
    });
    // The document is read as it arrives, and the transfer cut off once it is too large or too slow.
    auto transfer = std::make_shared<Transfer>();
    const std::int64_t limit = environment_.feedLimit;
    // Only the first reason is kept and the reply is aborted once; later calls, or calls after the
    // reply is gone, do nothing.
    const auto cutOff = [transfer, reply](std::string reason) {
        if (!transfer->failure && reply) {
            transfer->failure = std::move(reason);
            reply->abort();
        }
    };
    const auto tooLarge = "リリース情報が大きすぎます（上限 " + std::to_string(limit) + " バイト）";
    // Refuses a declared Content-Length over the limit before any body bytes are read.
    connect(reply, &QNetworkReply::metaDataChanged, reply, [reply, limit, cutOff, tooLarge] {
        const QVariant length = reply->header(QNetworkRequest::ContentLengthHeader);
        if (length.isValid() && length.toLongLong() > limit) {
            cutOff(tooLarge);
        }
    });
    // Reads what has arrived, one byte past the limit at most; false once the document is too large. A
    // reply that was aborted (its transfer timed out) is closed and has nothing more to give.
    const auto take = [reply, transfer, limit] {
        if (reply->isOpen()) {
            // Asks for at most one byte more than is still allowed: with limit 1000 and 900 bytes
            // held, it reads up to 101, and reaching 1001 marks the document too large.
            transfer->body += reply->read(limit + 1 - transfer->body.size());
        }
        return transfer->body.size() <= limit;
    };
    connect(reply, &QNetworkReply::readyRead, reply, [take, cutOff, tooLarge] {
        if (!take()) {
            cutOff(tooLarge);
        }
    });
    // A cap on the whole check, apart from the transfer timeout; tied to the reply, so the timer
    // is dropped with it.
    QTimer::singleShot(environment_.checkTimeLimit, reply.data(),
                       [cutOff] { cutOff("要求がタイムアウトしました"); });
    co_await qCoro(reply.data()).waitForFinished();
    // Ends without touching any state when the checker or the reply has been destroyed.
    if (!self || !reply) {
        co_return;
    }
    if (transfer->failure) {
        fail(*transfer->failure, userInitiated);
        co_return;
    }
    // Takes whatever arrived after the last readyRead before the body is judged complete.
    if (!take()) {
        fail(tooLarge, userInitiated);
        co_return;
    }

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    // No HTTP status plus an error means the request never got an answer, such as a refused
    // connection or a timeout.
    if (!status.isValid() && reply->error() != QNetworkReply::NoError) {
        fail(UpdateNetwork::transferFailure(*reply), userInitiated);
        co_return;
    }
    // Any answer but 200, for example a 404 page, is a bad server response even if a body came.
    if (status.toInt() != 200) {
        fail(UpdateNetwork::badServerResponse(), userInitiated);
        co_return;
    }
    // A 200 whose transfer broke off partway still fails here.
    if (reply->error() != QNetworkReply::NoError) {
        fail(UpdateNetwork::transferFailure(*reply), userInitiated);
        co_return;
    }
    UpdateRelease offered;
    try {
        offered = UpdateRules::decodeRelease(transfer->body.toStdString());
    } catch (const ReleaseDecodingError& error) {
        fail(error.what(), userInitiated);
        co_return;
    }
    // The package address is judged against the feed it came from before anything is offered.
    if (!UpdateRules::acceptsPackageAddress(offered.url, feed)) {
        fail(UpdateNetwork::unsupportedURL(), userInitiated);
        co_return;
    }

    // In UTC: a local clock time would be read as another moment once the time zone or the daylight-saving
    // offset has changed. A local time stored by an older version still reads as before.
    lastChecked_ = QDateTime::currentDateTimeUtc();
    environment_.defaults->set(lastCheckedKey, *lastChecked_);
    emit lastCheckedChanged();

    const auto system = environment_.systemVersion ? environment_.systemVersion() : SystemInfo::version();
    if (!UpdateRules::offersUpdate(offered, environment_.currentVersion, environment_.currentBuild, system)) {
        setState(State::upToDate());
        if (userInitiated) {
            queueResultAlert();
        }
        co_return;
    }

    Log::app("Update")->info("Update available: {}", offered.version);
    setState(State::available(offered));
    // The dry-run argument hands the release straight to the install action without asking.
    if (environment_.arguments.contains(QStringLiteral("--update-dry-run"))) {
        if (environment_.install) {
            environment_.install(offered);
        }
        co_return;
    }
    // A check the user asked for shows the release even if that version was skipped.
    if (userInitiated) {
        queueResultAlert();
        co_return;
    }
    if (storedText(*environment_.defaults, skippedKey) == offered.version ||
        announced_.contains(offered.version)) {
        co_return;
    }
    // Remembered only in memory, so each version is announced at most once per run of the app.
    announced_.insert(offered.version);
    // Deferred to the event loop so the alert is shown after this coroutine returns; tied to this
    // object, so it is dropped if the checker goes first.
    QTimer::singleShot(0, this, [this, offered] { presentAvailable(offered); });
}

void UpdateChecker::fail(const std::string& description, bool userInitiated) {
    Log::app("Update")->error("Update check failed: {}", description);
    setState(State::failed("確認できませんでした（" + description + "）"));
    if (userInitiated) {
        queueResultAlert();
    }
}

void UpdateChecker::queueResultAlert() {
    QTimer::singleShot(0, this, [this] { presentResult(); });
}

void UpdateChecker::presentResult() {
    // The release alert is built and answered through presentAvailable so its buttons take effect.
    if (state_.kind == State::Kind::available && state_.release) {
        presentAvailable(*state_.release);
        return;
    }
    if (auto alert = resultAlert(state_, environment_.currentVersion)) {
        ApplicationActivation::activateIgnoringOtherApps();
        Alerts::shared().run(*alert);
    }
}

void UpdateChecker::presentAvailable(const UpdateRelease& release) {
    Log::app("Update")->info("Presenting update {}", release.version);
    ApplicationActivation::activateIgnoringOtherApps();
    const AlertResponse response = Alerts::shared().run(releaseAlert(release, environment_.currentVersion));
    // Button indexes follow releaseAlert's order: 0 installs, 2 skips, and 1 ("later") or anything
    // else does nothing.
    if (response.button == 0) {
        if (environment_.install) {
            environment_.install(release);
        }
    } else if (response.button == 2) {
        skipVersion(release.version);
    }
}

std::optional<AlertSpec> UpdateChecker::resultAlert(const State& state, const std::string& currentVersion) {
    switch (state.kind) {
    case State::Kind::available:
        if (state.release) {
            return releaseAlert(*state.release, currentVersion);
        }
        return std::nullopt;
    case State::Kind::failed:
        return AlertSpec{
            .style = AlertSpec::Style::warning,
            .message = "アップデートを確認できませんでした",
            .informativeText =
                state.message + "\nインターネットへの接続を確認して、あとでもう一度お試しください。",
            .buttons = {},
            .checkbox = std::nullopt,
        };
    case State::Kind::upToDate:
        return AlertSpec{
            .style = AlertSpec::Style::informational,
            .message = "お使いの Corvane は最新です",
            .informativeText = "バージョン " + currentVersion,
            .buttons = {},
            .checkbox = std::nullopt,
        };
    case State::Kind::idle:
    case State::Kind::checking:
        return std::nullopt;
    }
    // Reached only by a kind value outside the listed ones.
    return std::nullopt;
}

AlertSpec UpdateChecker::releaseAlert(const UpdateRelease& release, const std::string& currentVersion) {
    std::string informative = "今お使いのバージョンは " + currentVersion + " です。";
    // Each note becomes its own bullet after a blank line: notes {"A", "B"} give "…です。\n\n・A\n・B".
    if (release.notes && !release.notes->empty()) {
        informative += "\n";
        for (const auto& note : *release.notes) {
            informative += "\n・" + note;
        }
    }
    informative +=
        "\n\n「今すぐアップデート」を押すと、ダウンロードとインストールを行い、終わったら自動で起動し直します"
        "（管理者のパスワードを求められます。設定はそのまま引き継がれます）。";
    return {
        .style = AlertSpec::Style::informational,
        .message = "Corvane " + release.version + " が公開されています",
        .informativeText = informative,
        .buttons = {{.title = "今すぐアップデート"},
                    {.title = "あとで", .cancels = true},
                    {.title = "このバージョンをスキップ"}},
        .checkbox = std::nullopt,
    };
}

std::chrono::milliseconds UpdateChecker::automaticCheckDelay(const std::optional<QDateTime>& lastChecked,
                                                             const QDateTime& now) {
    std::chrono::milliseconds delay{0};
    if (lastChecked) {
        // A last check stamped in the future counts as now. The delay is the time until last plus
        // the interval (in seconds, through addSecs): with a 24-hour interval and a check 20 hours
        // ago it is 4 hours; 30 hours ago gives a negative value that becomes minimumDelay.
        const QDateTime last = std::min(*lastChecked, now);
        delay = std::chrono::milliseconds(now.msecsTo(last.addSecs(checkInterval.count())));
    }
    return std::max<std::chrono::milliseconds>(delay, minimumDelay);
}

void UpdateChecker::scheduleAutomaticChecks() {
    // Dropping the old timer first keeps at most one check pending.
    timer_.reset();
    if (!automaticChecksEnabled()) {
        return;
    }
    timer_ = std::make_unique<QTimer>();
    timer_->setSingleShot(true);
    // The stored time is UTC and now is local; QDateTime compares the moments they stand for, so
    // this mix is harmless.
    timer_->setInterval(automaticCheckDelay(lastChecked_, QDateTime::currentDateTime()));
    connect(timer_.get(), &QTimer::timeout, this, [self = QPointer(this)] {
        spawnOnMain([self]() -> QCoro::Task<> {
            if (!self) {
                co_return;
            }
            co_await self->check(false);
            // The next check is planned only once this one has ended, so automatic checks never
            // overlap.
            if (self) {
                self->scheduleAutomaticChecks();
            }
        });
    });
    timer_->start();
}

std::optional<std::chrono::milliseconds> UpdateChecker::scheduledDelay() const {
    // Nothing when checks are off or the timer has already fired and the check is still running.
    if (!timer_ || !timer_->isActive()) {
        return std::nullopt;
    }
    return timer_->intervalAsDuration();
}
