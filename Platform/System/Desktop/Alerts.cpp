#include "Platform/System/Desktop/Alerts.h"

#include <algorithm>
#include <map>

#include <QAbstractButton>
#include <QApplication>
#include <QCheckBox>
#include <QGridLayout>
#include <QIcon>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextDocument>
#include <QTextLayout>

namespace {

Alerts* replacement = nullptr;

constexpr const char* buttonIndexProperty = "alertButtonIndex";

// Alerts show what others wrote (a feed's release notes, a tool's output, names of applications and
// devices): as it stands, never as markup, links or keyboard shortcuts.
QString plain(const std::string& utf8) {
    return QString::fromStdString(utf8);
}

QString plainControlText(const std::string& utf8) {
    return plain(utf8).replace(QLatin1Char('&'), QStringLiteral("&&"));
}

QMessageBox::ButtonRole roleOf(const AlertSpec::Button& button, std::size_t index) {
    if (button.cancels) {
        return QMessageBox::RejectRole;
    }
    if (index == 0) {
        return button.destructive ? QMessageBox::DestructiveRole : QMessageBox::AcceptRole;
    }
    return QMessageBox::ActionRole;
}

void setIcon(QMessageBox& box, AlertSpec::Style style) {
    switch (style) {
    case AlertSpec::Style::warning:
        box.setIcon(QMessageBox::Warning);
        return;
    case AlertSpec::Style::critical:
        box.setIcon(QMessageBox::Critical);
        return;
    case AlertSpec::Style::informational:
        break;
    }
    if (const QIcon icon = QApplication::windowIcon(); !icon.isNull()) {
        box.setIconPixmap(icon.pixmap(64, 64));
    }
}

// How wide the box can grow on `screen`, as the message box sizes itself when it is shown: the screen's
// width less 480 pixels, 1000 at most, or the whole width of a screen up to 1024 pixels wide.
int widestBox(const QScreen& screen) {
    const int screenWidth = screen.availableGeometry().width();
    return screenWidth <= 1024 ? screenWidth : std::min(screenWidth - 480, 1000);
}

// A run of text that cannot be wrapped (a version of hundreds of digits, a long path) and is wider than
// the box can grow would be cut off at its edge: it is shortened in its middle with "…" instead, so both
// of its ends stay readable, and the whole text is shown on hover. Whether a run can be wrapped is judged
// by laying the text out as the label does, wrapped at its words: Qt's line-break rules alone find no
// break in runs such as "12345 12345", which the label wraps at their spaces. Two thirds of the widest
// box leave room for the icon and the margins.
void shortenUnbreakableRuns(QLabel& label, const QScreen& screen) {
    const QString text = label.text();
    const int room = widestBox(screen) * 2 / 3;
    // The label lays plain text out with its line feeds as line separators.
    QString laidOut = text;
    laidOut.replace(QLatin1Char('\r'), QLatin1Char(' ')).replace(QLatin1Char('\n'), QChar::LineSeparator);
    QTextLayout layout(laidOut, label.font());
    QTextOption option;
    option.setWrapMode(QTextOption::WordWrap);
    layout.setTextOption(option);
    const QFontMetrics metrics = label.fontMetrics();
    QString shown;
    bool shortened = false;
    layout.beginLayout();
    for (QTextLine line = layout.createLine(); line.isValid(); line = layout.createLine()) {
        line.setLineWidth(room);
        const QString part = text.mid(line.textStart(), line.textLength());
        if (line.naturalTextWidth() <= room) {
            shown += part;
            continue;
        }
        // A line wider than the box holds one run that cannot be wrapped, and the spaces after it.
        qsizetype end = part.size();
        while (end > 0 && part[end - 1].isSpace()) {
            --end;
        }
        shown += metrics.elidedText(part.first(end), Qt::ElideMiddle, room) + part.sliced(end);
        shortened = true;
    }
    layout.endLayout();
    if (shortened) {
        label.setText(shown);
        label.setToolTip(Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal));
    }
}

// How wide the box grows at least once its message wraps, as it sizes itself when shown: half the
// screen's width, 500 at most. Only a box wider than that wraps its message.
int narrowestWrappingBox(const QScreen& screen) {
    return std::min(screen.availableGeometry().width() / 2, 500);
}

// What the window manager's frame adds to the box's height, unknown before the box is shown: as much as
// Qt's dialogs assume of it when they place themselves.
constexpr int frameAllowance = 40;

// What the box's grid takes besides its texts: the margins, the spacing, the icon's column, and the rows
// of the buttons and the checkbox.
QSize sizeBesidesTexts(const QGridLayout& grid, const QWidget& message, const QWidget* notes) {
    int textRow = 0;
    int textColumn = 0;
    int span = 0;
    grid.getItemPosition(grid.indexOf(&message), &textRow, &textColumn, &span, &span);
    std::map<int, int> rowHeights;
    std::map<int, int> columnWidths;
    for (int i = 0; i < grid.count(); ++i) {
        QLayoutItem* item = grid.itemAt(i);
        const QWidget* widget = item->widget();
        if (widget != nullptr && widget->isHidden()) {
            continue;
        }
        const bool text = widget == &message || (notes != nullptr && widget == notes);
        int row = 0;
        int column = 0;
        int rows = 0;
        int columns = 0;
        grid.getItemPosition(i, &row, &column, &rows, &columns);
        if (rows == 1) {
            int& height = rowHeights[row];
            height = std::max(height, text ? 0 : item->sizeHint().height());
        }
        if (columns == 1) {
            int& width = columnWidths[column];
            // The checkbox shares the texts' column, which is what is left for them.
            width = std::max(width, column == textColumn ? 0 : item->sizeHint().width());
        }
    }
    const QMargins margins = grid.contentsMargins();
    QSize size(margins.left() + margins.right(), margins.top() + margins.bottom());
    for (const auto& [column, width] : columnWidths) {
        size.rwidth() += width;
    }
    for (const auto& [row, height] : rowHeights) {
        size.rheight() += height;
    }
    size += QSize(grid.horizontalSpacing() * std::max(int(columnWidths.size()) - 1, 0),
                  grid.verticalSpacing() * std::max(int(rowHeights.size()) - 1, 0));
    return size;
}

// Puts `label` in a scroll area of `height` in its place in the grid; the area is at least `width` wide
// besides its scroll bar.
void scrollInPlace(QGridLayout& grid, QLabel& label, int width, int height) {
    int row = 0;
    int column = 0;
    int rows = 0;
    int columns = 0;
    grid.getItemPosition(grid.indexOf(&label), &row, &column, &rows, &columns);
    grid.removeWidget(&label);
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setWidgetResizable(true);
    area->setWidget(&label);
    area->setMinimumWidth(width + area->verticalScrollBar()->sizeHint().width());
    area->setFixedHeight(height);
    grid.addWidget(area, row, column, rows, columns);
}

// Texts taller than the screen has room for (a release with hundreds of notes, a version as long as a
// paragraph, a tool's long output) would push the buttons off the screen: they scroll instead, each in an
// area of its own, so that the whole box, its frame included, stays on the screen. The explanation takes
// half the screen at most, and the message keeps at least half of the room when both are long. Texts that
// fit are left as the box lays them out. Comes last, as the box lays itself out afresh when it is given
// more to show.
void fitTextsOnScreen(QMessageBox& box) {
    auto* message = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_label"));
    auto* notes = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    const QScreen* screen = box.screen();
    if (message == nullptr || grid == nullptr || screen == nullptr || grid->indexOf(message) < 0) {
        return;
    }
    if (notes != nullptr && grid->indexOf(notes) < 0) {
        notes = nullptr;
    }
    const QSize besides = sizeBesidesTexts(*grid, *message, notes);
    // The narrowest the texts are laid out at once shown: the box is as wide as a wrapped message makes
    // it, and as the explanation asks, at least, and it is never wider than the screen allows.
    const int width = std::min(
        std::max(narrowestWrappingBox(*screen) - besides.width(), notes ? notes->sizeHint().width() : 0),
        widestBox(*screen) - besides.width());
    // Measured as the box lays a long message out: wrapped.
    message->setWordWrap(true);
    const int messageHeight = message->heightForWidth(width);
    const int notesHeight = notes != nullptr ? notes->heightForWidth(width) : 0;
    const int screenHeight = screen->availableGeometry().height();
    const int room =
        std::max(screenHeight - frameAllowance - besides.height(), 4 * box.fontMetrics().lineSpacing());
    const int notesWanted = std::min(notesHeight, screenHeight / 2);
    const int messageShown = messageHeight + notesWanted <= room
                                 ? messageHeight
                                 : std::min(messageHeight, room - std::min(notesWanted, room / 2));
    const int notesShown = std::min(notesWanted, room - messageShown);
    // An area at least that wide keeps the box wider than the narrowest wrapping box, so the box goes on
    // wrapping a message it no longer sees.
    if (messageShown < messageHeight) {
        scrollInPlace(*grid, *message, width, messageShown);
    }
    if (notesShown < notesHeight) {
        scrollInPlace(*grid, *notes, width, notesShown);
    }
}

} // namespace

Alerts& Alerts::shared() {
    static MessageBoxAlerts messageBoxes;
    return replacement != nullptr ? *replacement : messageBoxes;
}

void Alerts::setShared(Alerts* alerts) {
    replacement = alerts;
}

std::unique_ptr<QMessageBox> MessageBoxAlerts::messageBox(const AlertSpec& alert) {
    auto box = std::make_unique<QMessageBox>();
    box->setWindowTitle(QApplication::applicationDisplayName());
    setIcon(*box, alert.style);
    box->setTextFormat(Qt::PlainText);
    box->setText(plain(alert.message));
    box->setInformativeText(plain(alert.informativeText));
    // The box gives its explanation no format of its own, which would then show markup, and lets both
    // labels open links.
    for (const char* name : {"qt_msgbox_label", "qt_msgbox_informativelabel"}) {
        if (auto* label = box->findChild<QLabel*>(QLatin1String(name))) {
            label->setTextFormat(Qt::PlainText);
            label->setOpenExternalLinks(false);
            if (const QScreen* screen = box->screen()) {
                shortenUnbreakableRuns(*label, *screen);
            }
        }
    }
    std::vector<AlertSpec::Button> buttons = alert.buttons;
    if (buttons.empty()) {
        buttons.push_back({"OK", false, false});
    }
    for (std::size_t i = 0; i < buttons.size(); ++i) {
        QPushButton* button = box->addButton(plainControlText(buttons[i].title), roleOf(buttons[i], i));
        button->setProperty(buttonIndexProperty, static_cast<qulonglong>(i));
        if (i == 0) {
            box->setDefaultButton(button);
        }
        if (buttons[i].cancels) {
            box->setEscapeButton(button);
        }
    }
    if (alert.checkbox) {
        auto* checkbox = new QCheckBox(plainControlText(alert.checkbox->title));
        if (!alert.checkbox->toolTip.empty()) {
            checkbox->setToolTip(Qt::convertFromPlainText(plain(alert.checkbox->toolTip)));
        }
        checkbox->setChecked(alert.checkbox->checked);
        box->setCheckBox(checkbox);
    }
    fitTextsOnScreen(*box);
    return box;
}

AlertResponse MessageBoxAlerts::run(const AlertSpec& alert) {
    const auto box = messageBox(alert);
    box->exec();
    // Closed without a button (it has no escape button then): the default one.
    const QAbstractButton* clicked = box->clickedButton();
    AlertResponse response;
    response.button = clicked != nullptr ? clicked->property(buttonIndexProperty).toULongLong() : 0;
    response.checked = box->checkBox() != nullptr && box->checkBox()->isChecked();
    return response;
}
