// The excluded-apps pane: which running applications it offers, which chosen files name applications
// (desktop entries that are valid, hidden, of another type, unreadable), and the pane on a live
// controller: excluding from the pull-down and from the file chooser, lifting an exclusion, the order
// and look of the rows (pictured under build/snapshots).
#include "TandrelApp/Shell/ExcludedAppsModel.h"
#include "TandrelApp/Shell/ExcludedAppsView.h"

#include <filesystem>
#include <fstream>

#include <QDialogButtonBox>
#include <QFileDialog>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QTreeView>
#include <gtest/gtest.h>

#include "ShellTestSupport.h"
#include "Support/Snapshots.h"
#include "TandrelApp/Routing/RoutingController.h"
#include "TandrelApp/Shell/QtTranslations.h"
#include "TandrelApp/Shell/SettingsTab.h"
#include "TandrelApp/Shell/TandrelApp.h"
#include "TandrelApp/Support/UserDefaults.h"

namespace {

namespace fs = std::filesystem;
namespace Model = ExcludedAppsModel;

// Creates missing parent folders first. The stream is a temporary, so the file is written and
// closed before the next statement reads it.
void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A minimal valid application entry; `extra` lines go after Exec, still inside the [Desktop Entry]
// group.
std::string entry(const std::string& name, const std::string& extra = "") {
    return "[Desktop Entry]\nType=Application\nName=" + name + "\nExec=/usr/bin/true\n" + extra;
}

// Candidates are the running apps minus the excluded ones, in running order. An excluded
// identifier that is not running, like org.example.zzz, changes nothing.
TEST(ExcludedAppsModel, CandidatesAreTheRunningAppsNotYetExcludedInTheirOrder) {
    const std::vector<CaptureTargetProvider::AppInfo> running{
        {"org.example.a", "Alpha"}, {"org.example.b", "Beta"}, {"org.example.c", "Gamma"}};
    EXPECT_EQ(Model::candidates(running, {}), running);
    EXPECT_EQ(Model::candidates(running, {"org.example.b", "org.example.zzz"}),
              (std::vector<CaptureTargetProvider::AppInfo>{{"org.example.a", "Alpha"},
                                                           {"org.example.c", "Gamma"}}));
    EXPECT_TRUE(Model::candidates(running, {"org.example.c", "org.example.a", "org.example.b"}).empty());
}

TEST(ExcludedAppsModel, OnlyReadableVisibleApplicationEntriesNameAnApplication) {
    QTemporaryDir folder;
    const fs::path dir = folder.path().toStdString();
    write(dir / "org.example.editor.desktop", entry("Editor"));
    write(dir / "hidden.desktop", entry("Hidden", "Hidden=true\n"));
    write(dir / "link.desktop", "[Desktop Entry]\nType=Link\nName=Site\nURL=https://example.org\n");
    write(dir / "untyped.desktop", "[Desktop Entry]\nName=Untyped\n");
    write(dir / "nogroup.desktop", "Type=Application\nName=No group\n");
    write(dir / "notes.txt", entry("Notes"));
    // A folder whose name ends in .desktop must not be read as an entry.
    fs::create_directories(dir / "folder.desktop");
    fs::create_directories(dir / "Games");
    write(dir / "sub dir" / "org.example.mail.desktop", entry("Mail", "NoDisplay=true\n"));
    // create_symlink(target, link): dangling.desktop points at gone.desktop, which is never
    // written.
    fs::create_symlink(dir / "gone.desktop", dir / "dangling.desktop");

    const auto path = [&dir](const char* name) {
        return (dir / name).string();
    };
    EXPECT_EQ(Workspace::applicationIdentifier(path("org.example.editor.desktop")), "org.example.editor");
    EXPECT_EQ(Workspace::applicationIdentifier((dir / "sub dir" / "org.example.mail.desktop").string()),
              "org.example.mail")
        << "an entry kept out of menus is still an application";
    // Each is rejected for a different reason: hidden, not an application, no Type, no group
    // header, wrong extension, a folder, a broken link, no file at all.
    for (const char* other :
         {"hidden.desktop", "link.desktop", "untyped.desktop", "nogroup.desktop", "notes.txt",
          "folder.desktop", "Games", "dangling.desktop", "missing.desktop"}) {
        EXPECT_EQ(Workspace::applicationIdentifier(path(other)), std::nullopt) << other;
    }

    // Non-applications are dropped, and the rest keep the order they were chosen in.
    EXPECT_EQ(Model::chosenIdentifiers(
                  {path("link.desktop"), path("org.example.editor.desktop"), path("Games"),
                   (dir / "sub dir" / "org.example.mail.desktop").string(), path("dangling.desktop")}),
              (std::vector<std::string>{"org.example.editor", "org.example.mail"}));
}

// Running applications, and a folder of installed ones the workspace reads names and icons from.
constexpr const char* kAppsProfile = R"({"devices": [
    {"uid": "shell.speakers", "name": "Speakers", "outputStreams": [2]}],
  "applications": [
    {"bundleID": "org.example.browser", "name": "Browser"},
    {"bundleID": "org.example.player", "name": "Music Player"},
    {"bundleID": "qorvix.tandrel.shell-test", "name": "Corvane"}]})";

// Each test gets a temporary folder of installed applications, registered with the shared
// workspace. It holds one entry with its own icon and one without.
class ExcludedAppsPane : public ::testing::Test {
protected:
    void SetUp() override {
        applications = fs::path(installed.path().toStdString()) / "applications";
        // Workspace::shared() is process-wide, so TearDown clears these folders again.
        Workspace::shared().setApplicationDirectories({applications.string()});
        // An installed application with an icon of its own.
        QImage icon(64, 64, QImage::Format_ARGB32);
        icon.fill(Qt::transparent);
        QPainter painter(&icon);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setBrush(QColor(0x30, 0x7a, 0xf0));
        painter.setPen(Qt::NoPen);
        painter.drawRoundedRect(4, 4, 56, 56, 14, 14);
        painter.setBrush(Qt::white);
        painter.drawEllipse(20, 20, 24, 24);
        painter.end();
        // The icon sits outside the applications folder, and the entry names it by absolute path.
        const fs::path iconPath = fs::path(installed.path().toStdString()) / "recorder.png";
        icon.save(QString::fromStdString(iconPath.string()));
        write(applications / "org.example.recorder.desktop",
              entry("Voice Recorder", "Icon=" + iconPath.string() + "\n"));
        write(applications / "org.example.editor.desktop", entry("Editor"));
    }
    // Waits for the first reconcile before building the pane, so the pane starts from a settled
    // controller. The pane's chooser callback ignores its parent and returns `chosen`, so tests
    // decide what the file dialog picks.
    void start(bool autoDiscovers) {
        controller = RoutingController::create(RoutingConfig{}, false, autoDiscovers);
        QCoro::waitFor(controller->waitForReconcile());
        pane = std::make_unique<ExcludedAppsView>(controller, [this](QWidget&) { return chosen; });
        // Width set, height kept as the pane chose it; tests expect 440.
        pane->resize(520, pane->height());
        pane->show();
    }
    void TearDown() override {
        // The pane goes first, while the controller it shows is still alive.
        pane.reset();
        if (controller) {
            QCoro::waitFor(controller->waitForReconcile());
        }
        controller.reset();
        Workspace::shared().setApplicationDirectories({});
    }

    std::vector<QString> rowNames() const {
        std::vector<QString> out;
        for (const auto* row : pane->rows()) {
            out.push_back(row->name());
        }
        return out;
    }
    std::vector<QString> runningMenuTitles() const {
        // Rebuilt before reading, so the titles reflect the current running and excluded apps.
        pane->fillRunningMenu();
        std::vector<QString> out;
        for (const QAction* action : pane->runningMenu().actions()) {
            out.push_back(action->text());
        }
        return out;
    }

    // Declared first so the profile's speakers and running applications exist before any
    // controller or pane is made.
    ShellEnvironment environment{kAppsProfile};
    QTemporaryDir installed;
    fs::path applications;
    std::shared_ptr<RoutingController> controller;
    std::unique_ptr<ExcludedAppsView> pane;
    // Empty stands for a cancelled chooser.
    std::vector<std::string> chosen;
};

// With nothing excluded, the placeholder shows and the pull-down offers every running app except
// the one carrying this program's own identifier.
TEST_F(ExcludedAppsPane, NothingExcludedShowsThePlaceholderAndOffersEveryRunningApp) {
    start(false);
    EXPECT_EQ(pane->height(), 440);
    EXPECT_TRUE(pane->emptyLabel().isVisible());
    EXPECT_EQ(pane->emptyLabel().text(), QStringLiteral("除外しているアプリはありません"));
    EXPECT_TRUE(pane->rows().empty());
    EXPECT_EQ(runningMenuTitles(), (std::vector<QString>{"Browser", "Music Player"}))
        << "this program is no candidate";
    bool explained = false;
    // Finds the explanation label by its marker; `explained` makes the test fail if no label
    // carries it.
    for (const QLabel* label : pane->findChildren<QLabel*>()) {
        if (label->text().contains(QStringLiteral("常に除外"))) {
            explained = true;
            EXPECT_TRUE(label->text().contains(QStringLiteral("（ファイルマネージャは常に除外）")))
                << "the file manager is named as in the other texts: " << label->text().toStdString();
        }
    }
    EXPECT_TRUE(explained);
}

TEST_F(ExcludedAppsPane, ExcludingFromThePullDownUntilNoCandidateIsLeft) {
    start(false);
    pane->fillRunningMenu();
    // Action 1 is Music Player, the second running candidate.
    pane->runningMenu().actions().at(1)->trigger();
    EXPECT_EQ(controller->excludedApps(), std::vector<std::string>{"org.example.player"});
    EXPECT_FALSE(pane->emptyLabel().isVisible());
    EXPECT_EQ(rowNames(), std::vector<QString>{"Music Player"});
    EXPECT_EQ(runningMenuTitles(), std::vector<QString>{"Browser"});

    // After Browser too is excluded, the menu holds a single disabled placeholder action.
    pane->runningMenu().actions().at(0)->trigger();
    EXPECT_EQ(runningMenuTitles(), std::vector<QString>{"追加できるアプリはありません"});
    EXPECT_FALSE(pane->runningMenu().actions().at(0)->isEnabled());
}

// iconText() returns the text with Qt's mnemonic ampersands resolved, so the check passes only if
// the name's ampersand is kept as a literal character.
TEST_F(ExcludedAppsPane, AnAmpersandInANameShowsInThePullDown) {
    start(false);
    ApplicationSpec duo;
    duo.bundleID = "org.example.duo";
    duo.name = "Tom & Jerry";
    // Added while the pane is already showing; fillRunningMenu then reads the new running set.
    environment.server().addApplication(duo);
    pane->fillRunningMenu();
    QStringList shown;
    for (const QAction* action : pane->runningMenu().actions()) {
        shown << action->iconText();
    }
    EXPECT_TRUE(shown.contains(QStringLiteral("Tom & Jerry"))) << shown.join(u'|').toStdString();
}

// Rows sort by shown name, with an unknown app shown by its identifier. The lowercase identifier
// lands between Editor and Voice Recorder, so the order is not by raw character codes, which would
// put 'o' after 'V'.
TEST_F(ExcludedAppsPane, RowsAreOrderedByNameAndNameUnknownAppsByTheirIdentifier) {
    start(false);
    for (const char* id :
         {"org.example.recorder", "org.example.zzz-unknown", "org.example.browser", "org.example.editor"}) {
        controller->excludeApp(id);
    }
    EXPECT_EQ(rowNames(),
              (std::vector<QString>{"Browser", "Editor", "org.example.zzz-unknown", "Voice Recorder"}));
    const auto rows = pane->rows();
    EXPECT_EQ(rows[2]->bundleID(), "org.example.zzz-unknown");
    // An unknown app gets a placeholder symbol; an installed one with an Icon line gets its image
    // and no symbol.
    EXPECT_EQ(rows[2]->iconSymbol(), "app.dashed");
    EXPECT_EQ(rows[3]->iconSymbol(), std::nullopt) << "the installed application's own icon";
    EXPECT_TRUE(writeSnapshot(*pane, QStringLiteral("excluded-apps-pane")));
}

// A row first shows the bare identifier, takes the running app's name within 2 s of its start, and
// falls back to the identifier once the app quits.
TEST_F(ExcludedAppsPane, ARowTakesTheNameOfTheApplicationOnceItRuns) {
    start(false);
    controller->excludeApp("org.example.camera");
    ASSERT_EQ(rowNames(), std::vector<QString>{"org.example.camera"});
    ApplicationSpec camera;
    camera.bundleID = "org.example.camera";
    camera.name = "Camera";
    // The process id is kept so the same app can be removed again.
    const int pid = environment.server().addApplication(camera);
    ASSERT_TRUE(QTest::qWaitFor([this] { return rowNames() == std::vector<QString>{"Camera"}; }, 2000));
    environment.server().removeApplication(pid);
    EXPECT_TRUE(
        QTest::qWaitFor([this] { return rowNames() == std::vector<QString>{"org.example.camera"}; }, 2000));
}

TEST_F(ExcludedAppsPane, TheChooserOpensOnTheApplicationFoldersForApplicationEntries) {
    start(false);
    // Built without being run, so its settings can be read before it is shown.
    const auto chooser = ExcludedAppsView::makeChooser(*pane);
    EXPECT_EQ(chooser->fileMode(), QFileDialog::ExistingFiles) << "several at once";
    EXPECT_EQ(chooser->labelText(QFileDialog::Accept), QStringLiteral("除外に追加"));
    EXPECT_EQ(chooser->directory().absolutePath(), QString::fromStdString(applications.string()));
    EXPECT_EQ(chooser->nameFilters(), QStringList{QStringLiteral("アプリケーション (*.desktop)")});
    // Asks for Qt's own widget dialog, set before show(), so the snapshot captures a dialog Qt
    // drew.
    chooser->setOption(QFileDialog::DontUseNativeDialog);
    chooser->resize(640, 400);
    chooser->show();
    EXPECT_TRUE(writeSnapshot(*chooser, QStringLiteral("excluded-apps-chooser")));
    // Closes it without accepting, so nothing is excluded.
    chooser->reject();
}

// With Qt's translations, what Qt itself writes in the chooser, in the standard buttons and in an edit
// field's context menu is Japanese too.
TEST_F(ExcludedAppsPane, QtsOwnTextsAreJapanese) {
    // Installed before any window, as the application does.
    const QtTranslations japanese;
    ASSERT_TRUE(japanese.installed()) << "qt6-translations-l10n is installed by Scripts/setup";
    start(false);
    const auto chooser = ExcludedAppsView::makeChooser(*pane);
    chooser->show();
    // Lets the dialog finish building its child widgets before they are searched.
    QApplication::processEvents();
    QStringList buttonTitles;
    for (const QPushButton* button : chooser->findChildren<QPushButton*>()) {
        buttonTitles << button->text();
    }
    // Exactly two push buttons, in this order.
    EXPECT_EQ(buttonTitles, (QStringList{QStringLiteral("除外に追加"), QStringLiteral("キャンセル")}));
    // The file list's column headers must not be the English defaults.
    auto* files = chooser->findChild<QTreeView*>();
    ASSERT_NE(files, nullptr);
    QStringList columns;
    for (int column = 0; column < files->model()->columnCount(); ++column) {
        columns << files->model()->headerData(column, Qt::Horizontal).toString();
    }
    EXPECT_FALSE(columns.contains(QStringLiteral("Name")) || columns.contains(QStringLiteral("Size")))
        << columns.join(u'|').toStdString();
    EXPECT_TRUE(writeSnapshot(*chooser, QStringLiteral("excluded-apps-chooser-japanese")));
    chooser->reject();

    // A standalone button box and line edit check Qt's standard texts outside the chooser.
    QDialogButtonBox buttons(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    EXPECT_EQ(buttons.button(QDialogButtonBox::Cancel)->text(), QStringLiteral("キャンセル"));
    QLineEdit field;
    // createStandardContextMenu hands the menu to the caller, so unique_ptr deletes it.
    std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
    QStringList items;
    for (const QAction* action : menu->actions()) {
        items << action->iconText();
    }
    EXPECT_FALSE(items.contains(QStringLiteral("Copy")) || items.contains(QStringLiteral("Paste")))
        << items.join(u'|').toStdString();
}

TEST_F(ExcludedAppsPane, ChosenFilesExcludeEveryApplicationAmongThem) {
    start(false);
    // Two entries, the applications folder itself, and a repeat of the editor entry.
    chosen = {(applications / "org.example.recorder.desktop").string(),
              (applications / "org.example.editor.desktop").string(), applications.string(),
              (applications / "org.example.editor.desktop").string()};
    // Clicking runs the chooser callback, which returns `chosen`.
    pane->chooseButton().click();
    // The stored list reads editor before recorder, although recorder was chosen first.
    EXPECT_EQ(controller->excludedApps(),
              (std::vector<std::string>{"org.example.editor", "org.example.recorder"}))
        << "the folder is passed over, the repeated entry changes nothing";

    chosen.clear();
    // Called directly; with `chosen` empty, it behaves as a cancelled dialog.
    pane->chooseApps();
    EXPECT_EQ(controller->excludedApps().size(), 2u) << "a cancelled chooser changes nothing";
}

TEST_F(ExcludedAppsPane, ExcludingRemovesTheSourceAndLiftingItBringsARunningAppBack) {
    // Auto-discovery is on, so running applications become sources by themselves.
    start(true);
    const auto hasSource = [this](const std::string& bundleID) {
        // True if some source's kind is the application with this identifier.
        return std::ranges::any_of(controller->config().sources, [&bundleID](const SourceConfig& s) {
            return s.kind == SourceKind::application(bundleID);
        });
    };
    ASSERT_TRUE(hasSource("org.example.browser")) << "running applications are added by themselves";
    pane->fillRunningMenu();
    // Action 0 is Browser, first in running order.
    pane->runningMenu().actions().at(0)->trigger();
    EXPECT_FALSE(hasSource("org.example.browser"));
    ASSERT_EQ(pane->rows().size(), 1u);

    // Lifting the exclusion removes the row at once.
    pane->rows().front()->includeButton().click();
    EXPECT_TRUE(pane->rows().empty());
    EXPECT_TRUE(hasSource("org.example.browser")) << "added again at once while running apps are added";

    // With auto-adding off, the browser is excluded again to get a row to lift.
    controller->setAutoAddsRunningApps(false);
    controller->excludeApp("org.example.browser");
    pane->rows().front()->includeButton().click();
    EXPECT_FALSE(hasSource("org.example.browser")) << "with the switch off the row does not come back";
}

} // namespace

namespace {

// The saved tab key makes the settings window open on the excluded-apps pane. There the row shows
// the running app's name, and the pane keeps its 440 height.
TEST(ExcludedAppsInSettings, TheTabShowsTheExcludedApplications) {
    ShellEnvironment environment{kAppsProfile};
    UserDefaults::standard().set(settingsTabKey, QStringLiteral("excludedApps"));
    TandrelApp app{{"TandrelApp"}};
    app.launch();
    app.controller()->excludeApp("org.example.player");
    QWidget* window = app.windows().open(QStringLiteral("settings"));
    ASSERT_NE(window, nullptr);
    auto* pane = window->findChild<ExcludedAppsView*>();
    ASSERT_NE(pane, nullptr);
    ASSERT_EQ(pane->rows().size(), 1u);
    EXPECT_EQ(pane->rows().front()->name(), QStringLiteral("Music Player"));
    EXPECT_EQ(pane->height(), 440);
    EXPECT_TRUE(writeSnapshot(*window, QStringLiteral("settings-excluded-apps")));
    // Lets reconciling finish before the application is destroyed.
    QCoro::waitFor(app.controller()->waitForReconcile());
}

} // namespace
