/*
 * Tests the update checker against a local feed server, one behaviour per test. Each test serves a
 * feed document, builds a checker through the shared environment helper, runs a check and inspects
 * four things: the checker's state, the alerts recorded by the scripted alert stub, the releases
 * handed to the install callback and the requests the server saw. Settings go through
 * UserDefaults, so a second checker made in the same test reads what the first stored; several
 * tests rely on that to show persistence. The schedule tests call the static delay function
 * directly or read the planned delay without waiting for it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <QScopeGuard>
#include <QSignalSpy>

#include "Support/ScriptedAlerts.h"
#include "Support/TemporaryXdgHome.h"
#include "TandrelApp/Support/UserDefaults.h"
#include "TandrelApp/Updater/UpdateChecker.h"
#include "UpdaterTestSupport.h"

namespace {

using State = UpdateChecker::State;
using namespace std::chrono_literals;

// Members are built in declaration order, so the temporary config home exists before the alerts
// stub, the server and any checker a test makes.
class UpdateCheckerTest : public ::testing::Test {
protected:
    // Each call builds a fresh checker over the same server and settings. The install callback
    // appends to installs, so a test can count releases that reached the installer across several
    // checkers.
    std::unique_ptr<UpdateChecker> makeChecker(QStringList arguments = {}) {
        return std::make_unique<UpdateChecker>(
            checkerEnvironment(server, std::move(arguments),
                               [this](const UpdateRelease& release) { installs.push_back(release); }));
    }

    // Runs a check to its end, then lets its queued alert run.
    void check(UpdateChecker& checker, bool userInitiated) {
        auto task = checker.check(userInitiated);
        // A fatal assertion here returns only from this helper, not from the calling test, which
        // then carries on with whatever state the checker reached.
        ASSERT_TRUE(finish(task));
        QTest::qWait(20);
    }

    TemporaryXdgHome config{"XDG_CONFIG_HOME"};
    ScriptedAlerts alerts;
    LocalFeedServer server;
    std::vector<UpdateRelease> installs;
};

// Version 2.0 is newer than the running 1.2.0 these tests expect. Its two notes come back as
// bullet lines in the announcement text.
constexpr const char* newer = R"({"version":"2.0","build":1,"url":"http://127.0.0.1:1/Corvane-2.0.tar",
    "notes":["速くなりました","不具合を修正"]})";

// The feed's 1.2 matches the running 1.2.0. The automatic check moves the state from idle to
// upToDate silently; the user-initiated one shows a button-less alert naming the running version.
TEST_F(UpdateCheckerTest, UpToDateIsToldOnlyWhenTheUserAsked) {
    server.serveJson("/feed.json", R"({"version":"1.2","build":5,"url":"https://e.org/u.tar"})");
    auto checker = makeChecker();
    EXPECT_EQ(checker->state(), State::idle());
    check(*checker, false);
    EXPECT_EQ(checker->state(), State::upToDate());
    EXPECT_TRUE(alerts.shown.empty());

    check(*checker, true);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "お使いの Corvane は最新です");
    EXPECT_EQ(alerts.shown[0].informativeText, "バージョン 1.2.0");
    EXPECT_TRUE(alerts.shown[0].buttons.empty());

    // Both checks reach the server, and the first request identifies itself as the product name
    // and running version.
    ASSERT_EQ(server.requests.size(), 2u);
    EXPECT_EQ(server.requests[0]["user-agent"], "Corvane/1.2.0");
    ASSERT_TRUE(checker->lastChecked());
    EXPECT_LE(checker->lastChecked()->secsTo(QDateTime::currentDateTime()), 5);
    // The success is remembered for the next run.
    EXPECT_EQ(makeChecker()->lastChecked(), checker->lastChecked());
}

TEST_F(UpdateCheckerTest, ANewerReleaseIsAnnouncedWithItsNotesAndInstalledOnRequest) {
    server.serveJson("/feed.json", newer);
    auto checker = makeChecker();
    // The scripted answer picks the first button, "今すぐアップデート", which is what hands the release to
    // the install callback below.
    alerts.answer(0);
    check(*checker, true);
    ASSERT_EQ(checker->state().kind, State::Kind::available);
    EXPECT_EQ(checker->availableRelease()->version, "2.0");
    ASSERT_EQ(alerts.shown.size(), 1u);
    const AlertSpec& alert = alerts.shown[0];
    EXPECT_EQ(alert.message, "Corvane 2.0 が公開されています");
    // The layout is: the running version, a blank line, each note prefixed with "・", a blank line,
    // then the instructions.
    EXPECT_EQ(
        alert.informativeText,
        "今お使いのバージョンは 1.2.0 です。\n\n・速くなりました\n・不具合を修正\n\n"
        "「今すぐアップデート」を押すと、ダウンロードとインストールを行い、終わったら自動で起動し直します"
        "（管理者のパスワードを求められます。設定はそのまま引き継がれます）。");
    // The button order fixes the indices that alerts.answer uses in the other tests: 0 installs, 1
    // postpones, 2 skips.
    ASSERT_EQ(alert.buttons.size(), 3u);
    EXPECT_EQ(alert.buttons[0].title, "今すぐアップデート");
    EXPECT_EQ(alert.buttons[1].title, "あとで");
    EXPECT_EQ(alert.buttons[2].title, "このバージョンをスキップ");
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].url, "http://127.0.0.1:1/Corvane-2.0.tar");
}

TEST_F(UpdateCheckerTest, SkippingHidesTheReleaseFromAutomaticChecksButNotFromTheUser) {
    server.serveJson("/feed.json", newer);
    auto checker = makeChecker();
    QSignalSpy changed(checker.get(), &UpdateChecker::changed);
    // Index 2 is the skip button. It stores the version, emits changed once, and clears
    // availableRelease while the state stays available.
    alerts.answer(2);
    check(*checker, false);
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(UserDefaults::standard().string(QStringLiteral("TDUpdateSkippedVersion")),
              QStringLiteral("2.0"));
    EXPECT_EQ(changed.count(), 1);
    EXPECT_EQ(checker->state().kind, State::Kind::available);
    EXPECT_FALSE(checker->availableRelease());

    // A fresh checker reads the stored skip: its automatic check reports available without an
    // alert, but a user-initiated check still announces 2.0, and answering 1 installs nothing.
    auto later = makeChecker();
    check(*later, false);
    EXPECT_EQ(later->state().kind, State::Kind::available);
    EXPECT_FALSE(later->availableRelease());
    EXPECT_EQ(alerts.shown.size(), 1u) << "a skipped version is not announced";
    alerts.answer(1);
    check(*later, true);
    EXPECT_EQ(alerts.shown.size(), 2u) << "the user who asks sees it";
    EXPECT_TRUE(installs.empty());
}

// Within one checker, a second automatic check of the same version shows no alert. A different
// version, 2.1, is announced again.
TEST_F(UpdateCheckerTest, AnAutomaticCheckAnnouncesEachVersionOncePerRun) {
    server.serveJson("/feed.json", newer);
    auto checker = makeChecker();
    alerts.answer(1);
    check(*checker, false);
    alerts.answer(1);
    check(*checker, false);
    EXPECT_EQ(alerts.shown.size(), 1u);
    EXPECT_TRUE(checker->availableRelease()) << "\"あとで\" keeps the notice";

    server.serveJson("/feed.json", R"({"version":"2.1","url":"http://127.0.0.1:1/u.tar"})");
    check(*checker, false);
    ASSERT_EQ(alerts.shown.size(), 2u);
    EXPECT_EQ(alerts.shown[1].message, "Corvane 2.1 が公開されています");
    // The 2.1 feed has no notes, so the text runs from the version line straight into the
    // instructions. rfind at position 0 checks only that prefix.
    EXPECT_EQ(alerts.shown[1].informativeText.rfind("今お使いのバージョンは 1.2.0 です。\n\n「今すぐ", 0),
              0u);
}

// The dry-run argument bypasses both the alert and the stored skip, so the skipped 2.0 still
// reaches the install callback.
TEST_F(UpdateCheckerTest, ADryRunHandsTheReleaseStraightToTheInstaller) {
    server.serveJson("/feed.json", newer);
    UserDefaults::standard().set(QStringLiteral("TDUpdateSkippedVersion"), QStringLiteral("2.0"));
    auto checker = makeChecker({"TandrelApp", "--update-dry-run"});
    check(*checker, false);
    EXPECT_TRUE(alerts.shown.empty());
    ASSERT_EQ(installs.size(), 1u);
    EXPECT_EQ(installs[0].version, "2.0");
}

// A release that names a minimum system version of 15.0 is reported as up to date rather than
// available, and the user sees the up-to-date alert.
TEST_F(UpdateCheckerTest, AReleaseForANewerSystemCountsAsUpToDate) {
    server.serveJson("/feed.json",
                     R"({"version":"3.0","url":"http://127.0.0.1:1/u.tar","minimumSystemVersion":"15.0"})");
    auto checker = makeChecker();
    check(*checker, true);
    EXPECT_EQ(checker->state(), State::upToDate());
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].message, "お使いの Corvane は最新です");
}

TEST_F(UpdateCheckerTest, FailuresLeaveTheLastSuccessAndAlertOnlyTheUser) {
    server.serveJson("/feed.json", R"({"version":"1.0","url":"https://e.org/u.tar"})");
    auto checker = makeChecker();
    check(*checker, false);
    const auto success = checker->lastChecked();
    ASSERT_TRUE(success);

    // Each response must fail: error statuses, an empty 204, a JSON array instead of an object, a
    // release with no url, and one whose notes is null and build a string.
    const std::vector<LocalFeedServer::Response> failures{
        {404, "missing"},
        {204, ""},
        {500, "oops"},
        {200, R"([{"version":"2.0","url":"https://e.org/u.tar"}])"},
        {200, R"({"version":"2.0"})"},
        {200, R"({"version":"2.0","url":"https://e.org/u.tar","notes":null,"build":"3"})"},
    };
    for (const auto& response : failures) {
        SCOPED_TRACE(response.status);
        SCOPED_TRACE(response.body.toStdString());
        server.serve("/feed.json", response);
        // Clearing per case makes the size check below count only this case's alert.
        alerts.shown.clear();
        // Each failure is first met automatically, with no alert, then by the user, with one
        // warning alert. Neither run moves lastChecked away from the earlier success.
        check(*checker, false);
        EXPECT_EQ(checker->state().kind, State::Kind::failed);
        EXPECT_EQ(checker->state().message.rfind("確認できませんでした（", 0), 0u)
            << checker->state().message;
        EXPECT_TRUE(alerts.shown.empty());
        check(*checker, true);
        ASSERT_EQ(alerts.shown.size(), 1u);
        EXPECT_EQ(alerts.shown[0].style, AlertSpec::Style::warning);
        EXPECT_EQ(alerts.shown[0].message, "アップデートを確認できませんでした");
        EXPECT_EQ(alerts.shown[0].informativeText,
                  checker->state().message +
                      "\nインターネットへの接続を確認して、あとでもう一度お試しください。");
        EXPECT_EQ(checker->lastChecked(), success);
    }
    // The last two checks pin the full text of the message for a 404 and for an empty array.
    server.serve("/feed.json", {404, "missing"});
    check(*checker, false);
    EXPECT_EQ(checker->state().message, "確認できませんでした（サーバーから不正な応答がありました）");
    server.serveJson("/feed.json", "[]");
    check(*checker, false);
    EXPECT_EQ(checker->state().message,
              "確認できませんでした（リリース情報を読み取れません（リリースのオブジェクトではありません））");
}

TEST_F(UpdateCheckerTest, WithoutAFeedAddressNothingIsRequestedAndTheUserIsToldAtOnce) {
    // An empty feed URL setting fails without any request, and the user's alert is shown before
    // check returns.
    UserDefaults::standard().set(QStringLiteral("TDUpdateFeedURL"), QString());
    auto checker = makeChecker();
    auto task = checker->check(true);
    // Shown before the check returns, not queued.
    ASSERT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(alerts.shown[0].informativeText,
              "確認先が設定されていません\nインターネットへの接続を確認して、あとでもう一度お試しください。");
    ASSERT_TRUE(finish(task));
    EXPECT_EQ(checker->state(), State::failed("確認先が設定されていません"));
    EXPECT_TRUE(server.requests.empty());

    // Setting a URL after this checker was made still leaves it failing with the same message and
    // sending nothing.
    UserDefaults::standard().set(QStringLiteral("TDUpdateFeedURL"),
                                 QStringLiteral("http://example.org/f.json"));
    check(*checker, false);
    EXPECT_EQ(checker->state(), State::failed("確認先が設定されていません"));
    EXPECT_TRUE(server.requests.empty());
}

// The slow response holds the first check in checking. A second check returns a ready task at once
// and leaves the state alone, so there is one request and one alert.
TEST_F(UpdateCheckerTest, ACheckStartedDuringAnotherReturnsAtOnce) {
    server.serve("/feed.json",
                 LocalFeedServer::slowly(R"({"version":"1.0","url":"https://e.org/u.tar"})", 4, 20ms));
    auto checker = makeChecker();
    auto first = checker->check(true);
    EXPECT_EQ(checker->state(), State::checking());
    auto second = checker->check(true);
    EXPECT_TRUE(second.isReady());
    EXPECT_EQ(checker->state(), State::checking());
    ASSERT_TRUE(finish(first));
    EXPECT_EQ(checker->state(), State::upToDate());
    QTest::qWait(20);
    EXPECT_EQ(alerts.shown.size(), 1u);
    EXPECT_EQ(server.requests.size(), 1u);
}

// Port 1 on the loopback address is expected to refuse the connection, which gives the
// connect-failure message.
TEST_F(UpdateCheckerTest, AnUnreachableFeedFailsWithTheTransferError) {
    auto checker = makeChecker();
    UserDefaults::standard().set(QStringLiteral("TDUpdateFeedURL"),
                                 QStringLiteral("http://127.0.0.1:1/feed.json"));
    check(*checker, false);
    EXPECT_EQ(checker->state(), State::failed("確認できませんでした（サーバーに接続できませんでした）"));
}

// Collected through a free function, because qInstallMessageHandler takes a plain function pointer
// and cannot take a capturing lambda.
std::vector<std::string> qtMessages;

void recordQtMessage(QtMsgType, const QMessageLogContext&, const QString& message) {
    qtMessages.push_back(message.toStdString());
}

// A body that cannot be decompressed is told in the program's words, and a request that stalls fails
// without reading from the reply Qt has closed.
TEST_F(UpdateCheckerTest, UnreadableOrStalledFeedsFailInTheProgramsWords) {
    auto environment = checkerEnvironment(server);
    // The short request timeout keeps the stalled case below quick.
    environment.requestTimeout = 300ms;
    UpdateChecker checker(environment);
    qtMessages.clear();
    const QtMessageHandler previous = qInstallMessageHandler(recordQtMessage);
    // The scope guard restores the previous handler even when an assertion leaves the test early.
    const auto restore = qScopeGuard([previous] { qInstallMessageHandler(previous); });

    // The header claims gzip, but the body is not gzip, so decoding fails.
    LocalFeedServer::Response garbled{200, "no gzip here"};
    garbled.headers = "Content-Encoding: gzip\r\n";
    server.serve("/feed.json", garbled);
    check(checker, false);
    EXPECT_EQ(checker.state().message,
              "確認できませんでした（サーバーから届いたデータを読み取れませんでした）");

    // A truncated document served under the support header's positional fields; the check must end
    // with the timeout message.
    server.serve("/feed.json", {200, R"({"version":)", false, 0, 20ms, false, true});
    check(checker, false);
    EXPECT_EQ(checker.state().message, "確認できませんでした（要求がタイムアウトしました）");
    // The streamed front() is evaluated only when the expectation fails, that is, when the vector
    // is not empty.
    EXPECT_TRUE(qtMessages.empty()) << qtMessages.front();
}

// The delay is 24 h minus the time since the last success, never below 10 s, and no success gives
// 10 s. For example, 23 h ago gives 1 h; 86395 s ago leaves 5 s, raised to 10 s; 30 h ago is
// negative, also raised to 10 s.
TEST(UpdateSchedule, WaitsForADayAfterTheLastSuccessButAtLeastTenSeconds) {
    const QDateTime now = QDateTime::currentDateTime();
    EXPECT_EQ(UpdateChecker::automaticCheckDelay(std::nullopt, now), 10s);
    EXPECT_EQ(UpdateChecker::automaticCheckDelay(now.addSecs(-30 * 3600), now), 10s);
    EXPECT_EQ(UpdateChecker::automaticCheckDelay(now.addSecs(-23 * 3600), now), 1h);
    EXPECT_EQ(UpdateChecker::automaticCheckDelay(now, now), 24h);
    EXPECT_EQ(UpdateChecker::automaticCheckDelay(now.addSecs(-86395), now), 10s);
}

// Disabling stores true and drops the plan. Enabling on a checker whose last check was an hour ago
// stores false and plans about 23 h, in milliseconds within 5 s.
TEST_F(UpdateCheckerTest, TheToggleStoresTheInverseAndPlansAfresh) {
    auto checker = makeChecker();
    EXPECT_TRUE(checker->automaticChecksEnabled());
    checker->scheduleAutomaticChecks();
    EXPECT_EQ(checker->scheduledDelay(), 10s);

    checker->setAutomaticChecksEnabled(false);
    EXPECT_EQ(UserDefaults::standard().value(QStringLiteral("TDUpdateAutoCheckDisabled")).toBool(), true);
    EXPECT_FALSE(checker->scheduledDelay());

    UserDefaults::standard().set(QStringLiteral("TDUpdateLastChecked"),
                                 QDateTime::currentDateTime().addSecs(-3600));
    auto recent = makeChecker();
    recent->setAutomaticChecksEnabled(true);
    EXPECT_EQ(UserDefaults::standard().value(QStringLiteral("TDUpdateAutoCheckDisabled")).toBool(), false);
    ASSERT_TRUE(recent->scheduledDelay());
    EXPECT_NEAR(double(recent->scheduledDelay()->count()), 23 * 3600e3, 5e3);
}

// Only a stored boolean turns the automatic checks off; any other value counts as none.
TEST_F(UpdateCheckerTest, AutomaticChecksAreOffOnlyForABooleanTrue) {
    const QString key = QStringLiteral("TDUpdateAutoCheckDisabled");
    for (const QVariant& other : {QVariant(QStringLiteral("no")), QVariant(QStringLiteral("off")),
                                  QVariant(QStringLiteral("はい")), QVariant(QString()), QVariant(2)}) {
        UserDefaults::standard().set(key, other);
        auto checker = makeChecker();
        EXPECT_TRUE(checker->automaticChecksEnabled()) << other.toString().toStdString();
        checker->scheduleAutomaticChecks();
        EXPECT_TRUE(checker->scheduledDelay()) << other.toString().toStdString();
    }
    // Only a stored true disables the checks; a stored false enables them like a missing value.
    UserDefaults::standard().set(key, true);
    EXPECT_FALSE(makeChecker()->automaticChecksEnabled());
    UserDefaults::standard().set(key, false);
    EXPECT_TRUE(makeChecker()->automaticChecksEnabled());
}

// A last check dated in the future counts as now: the next automatic check still comes within a day.
TEST_F(UpdateCheckerTest, ALastCheckInTheFutureCountsAsNow) {
    UserDefaults::standard().set(QStringLiteral("TDUpdateLastChecked"),
                                 QDateTime::currentDateTime().addDays(40));
    auto checker = makeChecker();
    checker->scheduleAutomaticChecks();
    ASSERT_TRUE(checker->scheduledDelay());
    // The tolerance is 5e3 ms around 86,400,000 ms, so the 40-day-ahead date must not lengthen the
    // wait.
    EXPECT_NEAR(double(checker->scheduledDelay()->count()), 24 * 3600e3, 5e3);
}

// A feed that is too large, never ends or trickles is cut off, the check fails, and the next one runs.
TEST_F(UpdateCheckerTest, AnEndlessLargeOrTricklingFeedIsCutOff) {
    const std::string document = R"({"version":"1.0","url":"https://e.org/u.tar"})";
    struct Case {
        const char* name;
        LocalFeedServer::Response response;
        // Short only where the total time is what is tested.
        std::chrono::milliseconds timeLimit;
        std::string message;
    };
    // 1048576 bytes is 1 MiB; the announced body of 2 << 20 bytes is 2 MiB and exceeds it.
    const std::string tooLarge = "確認できませんでした（リリース情報が大きすぎます（上限 1048576 バイト））";
    const Case cases[] = {
        {"endless", {200, QByteArray(65536, ' '), false, 0, 1ms, true, false}, 60s, tooLarge},
        {"announced too large", {200, QByteArray(2 << 20, ' '), true, 0, 1ms, false, false}, 60s, tooLarge},
        {"trickling",
         {200, QByteArray::fromStdString(document), false, 1, 50ms, true, false},
         1500ms,
         "確認できませんでした（要求がタイムアウトしました）"},
    };
    for (const auto& feed : cases) {
        SCOPED_TRACE(feed.name);
        auto environment = checkerEnvironment(server);
        // Each case sets its own overall limit, so only the trickling case is bounded by time.
        environment.checkTimeLimit = feed.timeLimit;
        UpdateChecker checker(environment);
        server.serve("/feed.json", feed.response);
        auto cutOff = checker.check(false);
        ASSERT_TRUE(finish(cutOff));
        EXPECT_EQ(checker.state(), State::failed(feed.message));

        // The same checker must then succeed, showing that the cut-off check did not leave it
        // busy.
        server.serveJson("/feed.json", document);
        auto next = checker.check(false);
        ASSERT_TRUE(finish(next));
        EXPECT_EQ(checker.state(), State::upToDate());
    }
}

// A check made in Tokyo is read in Los Angeles as the same moment: the next one comes a day after it.
TEST_F(UpdateCheckerTest, TheLastCheckIsTheSameMomentInAnotherTimeZone) {
    // TZ is saved and restored by the guard; tzset makes the C library re-read it after each
    // change.
    const char* zone = std::getenv("TZ");
    const auto restore = qScopeGuard([saved = zone ? std::optional<std::string>(zone) : std::nullopt] {
        saved ? ::setenv("TZ", saved->c_str(), 1) : ::unsetenv("TZ");
        ::tzset();
    });
    ::setenv("TZ", "Asia/Tokyo", 1);
    ::tzset();
    server.serveJson("/feed.json", R"({"version":"1.2","build":5,"url":"https://e.org/u.tar"})");
    // This check, made with the zone set to Tokyo, stores the last-check moment.
    check(*makeChecker(), false);

    ::setenv("TZ", "America/Los_Angeles", 1);
    ::tzset();
    auto checker = makeChecker();
    ASSERT_TRUE(checker->lastChecked());
    // Against UTC now within 60 s: a time stored as local wall time without its zone would be read
    // 16 or 17 hours off.
    EXPECT_LE(std::abs(checker->lastChecked()->secsTo(QDateTime::currentDateTimeUtc())), 60);
    checker->scheduleAutomaticChecks();
    ASSERT_TRUE(checker->scheduledDelay());
    EXPECT_NEAR(double(checker->scheduledDelay()->count()), 24 * 3600e3, 60e3);
}

// A stored string that is not a date yields no last check rather than a failure.
TEST_F(UpdateCheckerTest, AStoredValueThatIsNoDateIsNoLastCheck) {
    UserDefaults::standard().set(QStringLiteral("TDUpdateLastChecked"), QStringLiteral("yesterday"));
    EXPECT_FALSE(makeChecker()->lastChecked());
}

} // namespace
