#include "Platform/System/Desktop/Alerts.h"

#include <algorithm>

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

// An explanation taller than half the screen (a release with hundreds of notes, a tool's long output) would
// push the buttons off the screen: it scrolls in an area of that height instead. A shorter one is left as
// the box lays it out. Comes last, as the box lays itself out afresh when it is given more to show.
void fitInformativeTextOnScreen(QMessageBox& box) {
    auto* label = box.findChild<QLabel*>(QStringLiteral("qt_msgbox_informativelabel"));
    auto* grid = qobject_cast<QGridLayout*>(box.layout());
    const QScreen* screen = box.screen();
    if (label == nullptr || grid == nullptr || screen == nullptr || grid->indexOf(label) < 0) {
        return;
    }
    const int room = screen->availableGeometry().height() / 2;
    // The box gives the explanation the width it asks for, or more.
    const int width = label->sizeHint().width();
    if (label->heightForWidth(width) <= room) {
        return;
    }
    int row = 0;
    int column = 0;
    int rows = 0;
    int columns = 0;
    grid->getItemPosition(grid->indexOf(label), &row, &column, &rows, &columns);
    grid->removeWidget(label);
    auto* area = new QScrollArea;
    area->setFrameShape(QFrame::NoFrame);
    area->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    area->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    area->setWidgetResizable(true);
    area->setWidget(label);
    area->setMinimumWidth(width + area->verticalScrollBar()->sizeHint().width());
    area->setFixedHeight(room);
    grid->addWidget(area, row, column, rows, columns);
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
    fitInformativeTextOnScreen(*box);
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
