/*
 * Tests the update notice in two layers. The first is the pure choice function content(), which
 * maps an installer phase, an optional release, the current version and the compact flag to
 * nothing, a banner, a compact button or a progress row. The second is the widget layer, driven by
 * a real UpdateChecker reading a LocalFeedServer feed and an UpdateInstaller that downloads signed
 * packages. The fixture serves a default feed and builds the checker and installer in SetUp. Each
 * widget test calls findRelease before asserting on the notice, and tests that need a different
 * feed serve it first, replacing the default.
 */
#include <gtest/gtest.h>

#include <string>

#include <QAbstractButton>
#include <QLabel>
#include <QMenu>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocumentFragment>
#include <QToolButton>
#include <QVBoxLayout>

#include "Support/ScriptedAlerts.h"
#include "Support/Snapshots.h"
#include "Support/TemporaryXdgHome.h"
#include "TandrelApp/Mixer/MixerTestSupport.h"
#include "TandrelApp/Mixer/RouterView.h"
#include "TandrelApp/Shell/MenuBarContent.h"
#include "TandrelApp/Support/UserDefaults.h"
#include "TandrelApp/Updater/UpdateChecker.h"
#include "TandrelApp/Updater/UpdateCommands.h"
#include "TandrelApp/Updater/UpdateNotice.h"
#include "UpdaterTestSupport.h"

namespace {

using namespace UpdateNoticeModel;
using Phase = UpdateInstaller::Phase;
using namespace std::chrono_literals;

// Built once by an immediately invoked lambda, this release has a single note and lets the choice
// and alert tests run without any feed.
const UpdateRelease release = [] {
    UpdateRelease release = releaseOf("2.0", "https://e.org/u.tar");
    release.notes = std::vector<std::string>{"速くなりました"};
    return release;
}();

// Content is empty when there is no release and the installer is idle or failed, whatever the
// compact flag. A release with a phase that is not busy gives a Banner, or a CompactButton in
// compact form. Every busy phase gives Progress in both forms.
TEST(UpdateNoticeChoice, ProgressWhileBusyElseTheReleaseElseNothing) {
    EXPECT_EQ(content(Phase::idle(), std::nullopt, "1.2.0", false), Content{});
    // A failed phase without a release still shows nothing, even in compact form.
    EXPECT_EQ(content(Phase::failed("x"), std::nullopt, "1.2.0", true), Content{});
    EXPECT_EQ(content(Phase::idle(), release, "1.2.0", false),
              Content(Banner{"Corvane 2.0 が公開されています", "速くなりました"}));
    // Failed counts as not busy, so the release chooses the banner again.
    EXPECT_EQ(content(Phase::failed("x"), release, "1.2.0", false),
              Content(Banner{"Corvane 2.0 が公開されています", "速くなりました"}))
        << "a failed install brings the banner back";
    // With an empty notes vector, the subtitle falls back to a sentence naming the current
    // version, here "1.2.0".
    UpdateRelease bare = release;
    bare.notes = std::vector<std::string>{};
    EXPECT_EQ(std::get<Banner>(content(Phase::idle(), bare, "1.2.0", false)).subtitle,
              "今お使いのバージョンは 1.2.0 です");
    // A note of several lines still makes a subtitle of one.
    UpdateRelease lines = release;
    // Only the first note is used. Its \n, \r\n, blank line and U+2028 separator each collapse to
    // one space and the trailing break is dropped; the second note is ignored.
    lines.notes =
        std::vector<std::string>{"速くなりました\n音切れを修正\r\n\r\n設定を保存\u2028ほか\n", "次"};
    EXPECT_EQ(std::get<Banner>(content(Phase::idle(), lines, "1.2.0", false)).subtitle,
              "速くなりました 音切れを修正 設定を保存 ほか");
    // Compact form turns the same release into a button whose text names the new version and whose
    // tooltip names the current one.
    EXPECT_EQ(content(Phase::idle(), release, "1.2.0", true),
              Content(CompactButton{"バージョン 2.0 にアップデート",
                                    "新しいバージョンをダウンロードしてインストールします（今は 1.2.0）"}));

    // Each row is a busy phase with the progress text and fraction it should produce.
    struct Row {
        Phase phase;
        const char* text;
        // Only the downloading phase carries a fraction; the other phases are indeterminate.
        std::optional<double> fraction;
    };
    const Row rows[] = {
        {Phase::downloading(0.25), "アップデートをダウンロードしています…", 0.25},
        {Phase::verifying(), "インストーラの署名を確認しています…", std::nullopt},
        {Phase::waitingForPassword(), "管理者のパスワードを入力してください", std::nullopt},
        {Phase::installing(), "インストールしています。終わると自動で起動し直します…", std::nullopt},
    };
    for (const auto& row : rows) {
        // Text and fraction are the same in both forms; only cancellable may differ.
        for (bool compact : {false, true}) {
            const auto progress = std::get<Progress>(content(row.phase, release, "1.2.0", compact));
            EXPECT_EQ(progress.text, row.text);
            EXPECT_EQ(progress.fraction, row.fraction);
            // Cancel is offered only in the full form and only while downloading, so it is off
            // once verifying begins.
            EXPECT_EQ(progress.cancellable, !compact && row.phase.kind == Phase::Kind::downloading);
        }
    }
}

// Members are destroyed in reverse order, so checker and installer go before the server, the
// temporary directories and the XDG homes they use.
class UpdateNoticeTest : public ::testing::Test {
protected:
    void SetUp() override {
        server.serveJson("/feed.json", R"({"version":"2.0","url":"http://127.0.0.1:1/Corvane-2.0.tar",
            "notes":["再生中の音切れを修正し、起動が速くなりました"]})");
        checker = std::make_unique<UpdateChecker>(checkerEnvironment(server));
        // The installer verifies with signing tools rooted at target and works inside work.
        installer = std::make_unique<UpdateInstaller>(
            installerEnvironment(UpdateSigning::shared().tools(target.path()), true, work.path()));
    }

    // Scripts answer 1 for the release alert before the check raises it, so no dialog waits for
    // input.
    void findRelease() {
        alerts.answer(1);
        auto task = checker->check(false);
        // An ASSERT failing inside this helper returns only from the helper, and the calling test
        // keeps running.
        ASSERT_TRUE(finish(task));
        // Runs the event loop briefly so notifications from the finished check reach the notices
        // before the release is checked.
        QTest::qWait(20);
        ASSERT_TRUE(checker->availableRelease());
    }

    // Temporary XDG homes keep UserDefaults writes, such as the skipped version and the auto-check
    // flag, out of the real configuration.
    TemporaryXdgHome config{"XDG_CONFIG_HOME"};
    TemporaryXdgHome data{"XDG_DATA_HOME"};
    QTemporaryDir work;
    QTemporaryDir target;
    ScriptedAlerts alerts;
    LocalFeedServer server;
    std::unique_ptr<UpdateChecker> checker;
    std::unique_ptr<UpdateInstaller> installer;
};

TEST_F(UpdateNoticeTest, TheBannerOffersTheReleaseAndSkippingRemovesIt) {
    QWidget window;
    auto* notice = new UpdateNotice(*checker, *installer, false, Theme::Metrics(), &window);
    (new QVBoxLayout(&window))->addWidget(notice);
    window.show();
    // The notice stays hidden until the checker holds a release.
    EXPECT_TRUE(notice->isHidden());
    findRelease();
    EXPECT_TRUE(notice->isVisible());
    EXPECT_TRUE(notice->banner()->isVisible());
    EXPECT_FALSE(notice->progressRow()->isVisible());
    EXPECT_EQ(notice->titleLabel()->text(), QStringLiteral("Corvane 2.0 が公開されています"));

    // The first note, on one line however long; the whole of it in the tooltip.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(notice->subtitleLabel()->toolTip()).toPlainText(),
              QStringLiteral("再生中の音切れを修正し、起動が速くなりました"));
    // At 300 px the first note no longer fits, so the subtitle is elided with U+2026. It stays one
    // line tall: at most one font line plus 2 px.
    window.resize(300, 80);
    QApplication::processEvents();
    EXPECT_TRUE(notice->subtitleLabel()->text().endsWith(QChar(0x2026)));
    EXPECT_LE(notice->subtitleLabel()->height(), notice->subtitleLabel()->fontMetrics().height() + 2);

    // Skipping hides the notice and stores the version under TDUpdateSkippedVersion.
    notice->skipButton()->click();
    EXPECT_TRUE(notice->isHidden());
    EXPECT_EQ(UserDefaults::standard().string(QStringLiteral("TDUpdateSkippedVersion")),
              QStringLiteral("2.0"));
}

TEST_F(UpdateNoticeTest, UpdatingShowsTheProgressAndCancelBringsTheBannerBack) {
    // Half a megabyte of incompressible data served in 8192-byte pieces 30 ms apart takes about 61
    // pieces, roughly 1.8 s. That keeps the download in progress while the test inspects it.
    const QByteArray package = UpdateSigning::shared().package(
        {{"opt/corvane/VERSION", "2.0\n"}, {"opt/corvane/blob", incompressible(500000)}}, "TEAMA");
    server.serve(
        "/Corvane-2.0.tar",
        LocalFeedServer::slowly(UpdateSigning::shared().archive({{"Corvane-2.0.pkg", package}}), 8192, 30ms));
    // The feed is served again so its URL points at this server's archive instead of the SetUp
    // default.
    server.serveJson("/feed.json",
                     R"({"version":"2.0","url":")" + server.url("/Corvane-2.0.tar").toStdString() + R"("})");
    QWidget window;
    auto* notice = new UpdateNotice(*checker, *installer, false, Theme::Metrics(), &window);
    // Both notices share one checker and installer, so they follow the same state.
    auto* compact = new UpdateNotice(*checker, *installer, true, Theme::Metrics(), &window);
    window.show();
    findRelease();
    EXPECT_TRUE(compact->compactButton()->isVisible());
    EXPECT_EQ(compact->compactButton()->text(), QStringLiteral("バージョン 2.0 にアップデート"));

    notice->updateButton()->click();
    // Waits for a positive fraction so the download has really begun before checking the widgets.
    ASSERT_TRUE(waitUntil([&] { return installer->phase().fraction > 0; }));
    EXPECT_TRUE(notice->progressRow()->isVisible());
    EXPECT_FALSE(notice->banner()->isVisible());
    EXPECT_TRUE(notice->progressBar()->isVisible());
    EXPECT_GT(notice->progressBar()->value(), 0);
    EXPECT_TRUE(notice->cancelButton()->isVisible());
    EXPECT_TRUE(compact->progressRow()->isVisible());
    // The compact form builds no cancel button at all, matching cancellable being false for
    // compact content.
    EXPECT_EQ(compact->cancelButton(), nullptr);
    // At default metrics the progress bar is 80 px wide in compact form and 160 px in the full
    // form.
    EXPECT_EQ(compact->progressBar()->width(), 80);
    EXPECT_EQ(notice->progressBar()->width(), 160);

    // Cancelling leaves the busy phase, so both notices go back to offering the release.
    notice->cancelButton()->click();
    EXPECT_TRUE(notice->banner()->isVisible());
    EXPECT_TRUE(compact->compactButton()->isVisible());
}

// What the feed says is shown as it stands, in the notice and in the alert: no markup, no links.
TEST_F(UpdateNoticeTest, MarkupFromTheFeedIsShownLiterally) {
    // Both the version and the note contain HTML that must reach the screen as literal characters.
    const std::string version = "2.0<b>!</b>";
    const std::string note = "<a href=\"https://example.org/\">ここをクリック</a>";
    server.serveJson("/feed.json", R"({"version":"2.0<b>!</b>","url":"https://e.org/u.tar",
        "notes":["<a href=\"https://example.org/\">ここをクリック</a>"]})");
    QWidget window;
    auto* notice = new UpdateNotice(*checker, *installer, false, Theme::Metrics(), &window);
    auto* compact = new UpdateNotice(*checker, *installer, true, Theme::Metrics(), &window);
    auto* layout = new QVBoxLayout(&window);
    layout->addWidget(notice);
    layout->addWidget(compact);
    window.show();
    findRelease();

    // Plain-text format keeps the <b> tags from being rendered as bold.
    EXPECT_EQ(notice->titleLabel()->textFormat(), Qt::PlainText);
    EXPECT_EQ(notice->titleLabel()->text().toStdString(), "Corvane " + version + " が公開されています");
    EXPECT_EQ(notice->subtitleLabel()->textFormat(), Qt::PlainText);
    // Decoding the tooltip as HTML gives back the raw note, so the tooltip escapes the markup
    // rather than passing it through.
    EXPECT_EQ(QTextDocumentFragment::fromHtml(notice->subtitleLabel()->toolTip()).toPlainText().toStdString(),
              note);
    EXPECT_EQ(QTextDocumentFragment::fromHtml(compact->compactButton()->toolTip()).toPlainText(),
              QStringLiteral("新しいバージョンをダウンロードしてインストールします（今は 1.2.0）"));

    // Builds the message box for the release alert against current version "1.2.0".
    const auto box =
        MessageBoxAlerts::messageBox(UpdateChecker::releaseAlert(*checker->availableRelease(), "1.2.0"));
    // These are the object names QMessageBox gives its main and informative labels. Each must be
    // plain text with external links off.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        SCOPED_TRACE(name);
        const auto* label = box->findChild<QLabel*>(QString::fromLatin1(name));
        ASSERT_NE(label, nullptr);
        EXPECT_EQ(label->textFormat(), Qt::PlainText);
        EXPECT_FALSE(label->openExternalLinks());
    }
    // Each note appears in the informative text with a "・" prefix.
    EXPECT_NE(box->informativeText().toStdString().find("・" + note), std::string::npos);
}

// Hundreds of notes scroll in the alert, whose buttons stay on the screen; a very long version is
// shortened in its middle, in the alert and in the banner's title, clear of the buttons.
TEST_F(UpdateNoticeTest, ManyNotesAndALongVersionStayOnTheScreen) {
    // "2." followed by 604 ones has no space, so no line break can split it. The 300 notes are
    // numbered 0 to 299.
    const std::string version = "2." + std::string(604, '1');
    std::string notes;
    for (int i = 0; i < 300; ++i) {
        // Joins the notes as JSON strings, with a comma before every one but the first.
        notes += (i > 0 ? ",\"" : "\"") + std::to_string(i) + "：再生中の音切れを修正しました\"";
    }
    server.serveJson("/feed.json", R"({"version":")" + version +
                                       R"(","url":"https://e.org/u.tar","notes":[)" + notes + "]}");
    findRelease();

    const auto box =
        MessageBoxAlerts::messageBox(UpdateChecker::releaseAlert(*checker->availableRelease(), "1.2.0"));
    box->show();
    QApplication::processEvents();
    const QRect screen = box->screen()->availableGeometry();
    // The whole box fits the available screen height, and all three buttons lie inside it.
    EXPECT_LE(box->frameGeometry().height(), screen.height());
    ASSERT_EQ(box->buttons().size(), 3);
    for (const QAbstractButton* button : box->buttons()) {
        SCOPED_TRACE(button->text().toStdString());
        EXPECT_TRUE(button->isVisible());
        EXPECT_TRUE(screen.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())));
    }
    // The notes sit in a QScrollArea. A scroll maximum above zero means they are taller than the
    // viewport.
    const auto* notesArea = box->findChild<QScrollArea*>();
    ASSERT_NE(notesArea, nullptr);
    EXPECT_GT(notesArea->verticalScrollBar()->maximum(), 0) << "the notes scroll";
    EXPECT_TRUE(box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"))
                    ->text()
                    .contains(QStringLiteral("・299：再生中の音切れを修正しました")));
    // The version, which no line break can split, is shortened in its middle rather than cut off.
    const auto* message = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    ASSERT_NE(message, nullptr);
    // Eliding brings the label's minimum width within its actual width.
    EXPECT_LE(message->minimumSizeHint().width(), message->width());
    // The start of the version, the ellipsis and the fixed ending are all kept, so the cut falls
    // in the middle.
    EXPECT_TRUE(message->text().startsWith(QStringLiteral("Corvane 2.1"))) << message->text().toStdString();
    EXPECT_TRUE(message->text().contains(QChar(0x2026)));
    EXPECT_TRUE(message->text().endsWith(QStringLiteral("が公開されています")));
    EXPECT_TRUE(writeSnapshot(*box, "update-alert-many-notes"));
    box->close();

    QWidget window;
    auto* notice = new UpdateNotice(*checker, *installer, false, Theme::Metrics(), &window);
    (new QVBoxLayout(&window))->addWidget(notice);
    // In a 900 px window the elided title fits its contents rect and ends left of the skip button.
    // The update button also stays inside the window.
    window.resize(900, 80);
    window.show();
    QApplication::processEvents();
    const QLabel* title = notice->titleLabel();
    const QString shown = notice->shownTitle();
    EXPECT_TRUE(shown.startsWith(QStringLiteral("Corvane 2.1"))) << shown.toStdString();
    EXPECT_TRUE(shown.endsWith(QStringLiteral(" が公開されています"))) << shown.toStdString();
    EXPECT_TRUE(shown.contains(QChar(0x2026)));
    EXPECT_LE(title->fontMetrics().horizontalAdvance(shown), title->contentsRect().width());
    EXPECT_LT(title->geometry().right(), notice->skipButton()->geometry().left());
    EXPECT_LE(notice->updateButton()->mapTo(&window, QPoint(notice->updateButton()->width(), 0)).x(),
              window.width());
    EXPECT_TRUE(writeSnapshot(window, "update-notice-long-version"));
}

// Text that wraps at its spaces is shown whole, wrapped, whatever its words are made of: a note of
// groups of digits is not shortened in its middle.
TEST(UpdateAlert, NotesThatWrapAreShownWhole) {
    // "Digits:" plus 80 copies of " 12345" is 487 characters with spaces to wrap at, so it must
    // appear whole. The empty tooltip shows it was not elided.
    std::string note = "Digits:";
    for (int i = 0; i < 80; ++i) {
        note += " 12345";
    }
    UpdateRelease digits = release;
    digits.notes = std::vector<std::string>{note};
    const auto box = MessageBoxAlerts::messageBox(UpdateChecker::releaseAlert(digits, "1.2.0"));
    box->show();
    QApplication::processEvents();
    const auto* notes = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    ASSERT_NE(notes, nullptr);
    EXPECT_TRUE(notes->text().contains(QString::fromStdString("・" + note))) << notes->text().toStdString();
    EXPECT_TRUE(notes->toolTip().isEmpty());
    EXPECT_TRUE(writeSnapshot(*box, "update-alert-digit-notes"));
}

// A version as long as a paragraph with hundreds of notes: the whole alert, its buttons included, stays
// on the screen, and Return and Escape still answer it.
TEST(UpdateAlert, ALongVersionAndManyNotesKeepTheWholeAlertOnTheScreen) {
    UpdateRelease wordy = release;
    wordy.version = "2.0";
    // Growing by " preview", 8 characters at a time, from 3 characters stops at 2003 after 250
    // rounds.
    while (wordy.version.size() < 2000) {
        wordy.version += " preview";
    }
    wordy.notes = std::vector<std::string>{};
    for (int i = 0; i < 300; ++i) {
        wordy.notes->push_back(std::to_string(i) + "：再生中の音切れを修正しました");
    }
    // Return should pick button 0 and Escape button 1. Each key gets a fresh box because the
    // keypress closes it.
    for (const auto& [key, answer] : {std::pair{Qt::Key_Return, 0}, std::pair{Qt::Key_Escape, 1}}) {
        SCOPED_TRACE(answer);
        const auto box = MessageBoxAlerts::messageBox(UpdateChecker::releaseAlert(wordy, "1.2.0"));
        box->show();
        QApplication::processEvents();
        const QRect screen = box->screen()->availableGeometry();
        EXPECT_TRUE(screen.contains(box->frameGeometry()))
            << box->frameGeometry().y() << " + " << box->frameGeometry().height();
        ASSERT_EQ(box->buttons().size(), 3);
        for (const QAbstractButton* button : box->buttons()) {
            SCOPED_TRACE(button->text().toStdString());
            EXPECT_TRUE(button->isVisible());
            EXPECT_TRUE(screen.contains(QRect(button->mapToGlobal(QPoint(0, 0)), button->size())));
        }
        if (answer == 0) {
            EXPECT_TRUE(writeSnapshot(*box, "update-alert-long-version"));
        }
        // Sends the key to the focused child when there is one, otherwise to the box itself.
        QWidget* focus = box->focusWidget() != nullptr ? box->focusWidget() : box.get();
        QTest::keyClick(focus, key);
        EXPECT_FALSE(box->isVisible());
        ASSERT_NE(box->clickedButton(), nullptr);
        EXPECT_EQ(box->clickedButton(), box->buttons()[answer]) << box->clickedButton()->text().toStdString();
    }
}

TEST_F(UpdateNoticeTest, TheCheckCommandIsDisabledWhileChecking) {
    server.serve("/feed.json",
                 LocalFeedServer::slowly(R"({"version":"1.0","url":"https://e.org/u.tar"})", 4, 20ms));
    QMenu menu;
    UpdateCommands::add(menu, *checker);
    // Exactly two actions are added: the check command, then the auto-check toggle, which starts
    // out checked.
    ASSERT_EQ(menu.actions().size(), 2);
    QAction* check = menu.actions()[0];
    QAction* automatic = menu.actions()[1];
    EXPECT_EQ(check->text(), QStringLiteral("アップデートを確認…"));
    EXPECT_EQ(automatic->text(), QStringLiteral("アップデートを自動で確認"));
    EXPECT_TRUE(automatic->isChecked());

    check->trigger();
    ASSERT_TRUE(waitUntil([&] { return checker->state() == UpdateChecker::State::checking(); }));
    EXPECT_FALSE(check->isEnabled());
    // Version 1.0 is older than the current 1.2.0, so the check ends up to date and the command is
    // enabled again.
    ASSERT_TRUE(waitUntil([&] { return checker->state() == UpdateChecker::State::upToDate(); }));
    EXPECT_TRUE(check->isEnabled());

    // Turning auto-check off stores TDUpdateAutoCheckDisabled as true and clears the scheduled
    // check. Turning it on again schedules a check at least 10 s out.
    automatic->trigger();
    EXPECT_FALSE(automatic->isChecked());
    EXPECT_EQ(UserDefaults::standard().value(QStringLiteral("TDUpdateAutoCheckDisabled")).toBool(), true);
    EXPECT_FALSE(checker->scheduledDelay());
    automatic->trigger();
    EXPECT_TRUE(automatic->isChecked());
    EXPECT_GE(checker->scheduledDelay().value_or(0ms), 10s);
}

// Pictures of the notice where it is shown: atop the mixer window, in the menu-bar panel, and the progress
// row of both forms.
TEST_F(UpdateNoticeTest, Snapshots) {
    findRelease();
    RoutingConfig config;
    auto controller = MixerTestSupport::PasslessController::create(config);
    // The RouterView takes ownership of the notice, so a raw pointer is kept for inspection.
    auto banner = std::make_unique<UpdateNotice>(*checker, *installer, false, Theme::Metrics());
    UpdateNotice* bannerNotice = banner.get();
    RouterView router(controller, controller->meters(), UserDefaults::standard(), std::move(banner));
    router.resize(900, 420);
    router.show();
    QApplication::processEvents();
    // The banner sits at the top of the mixer view, with its update button inside its width.
    EXPECT_EQ(bannerNotice->y(), 0);
    EXPECT_TRUE(bannerNotice->banner()->isVisible());
    EXPECT_LT(bannerNotice->updateButton()->geometry().right(), bannerNotice->width());
    EXPECT_TRUE(writeSnapshot(router, "update-notice-mixer-banner"));

    auto compact = std::make_unique<UpdateNotice>(*checker, *installer, true, Theme::Metrics());
    UpdateNotice* compactNotice = compact.get();
    // The compact notice is moved into the menu-bar panel; the other environment callbacks are
    // inert stubs.
    MenuBarContent panel(controller, controller->meters(), false,
                         MenuBarContent::Environment{
                             .openMixer = [] {},
                             .setLaunchAtLogin = [](bool) {},
                             .launchAtLogin = [] { return false; },
                             .updateNotice = std::move(compact),
                         });
    panel.show();
    QApplication::processEvents();
    EXPECT_TRUE(compactNotice->compactButton()->isVisible());
    EXPECT_TRUE(writeSnapshot(panel, "update-notice-panel-compact"));

    // The progress rows, as the download shows them.
    const QByteArray package = UpdateSigning::shared().package(
        {{"opt/corvane/VERSION", "2.0\n"}, {"opt/corvane/blob", incompressible(400000)}}, "TEAMA");
    // 400000 bytes in 8192-byte pieces 40 ms apart is about 49 pieces, roughly 2 s, so the
    // download is still running past 30 percent.
    server.serve(
        "/slow.tar",
        LocalFeedServer::slowly(UpdateSigning::shared().archive({{"Corvane-2.0.pkg", package}}), 8192, 40ms));
    installer->install(releaseOf("2.0", server.url("/slow.tar").toStdString()));
    ASSERT_TRUE(waitUntil([&] { return installer->phase().fraction > 0.3; }));
    QApplication::processEvents();
    EXPECT_TRUE(bannerNotice->progressRow()->isVisible());
    EXPECT_TRUE(writeSnapshot(router, "update-notice-mixer-progress"));
    EXPECT_TRUE(writeSnapshot(panel, "update-notice-panel-progress"));
    // Stops the download before the fixture tears down the server and the installer.
    installer->cancel();
}

} // namespace
