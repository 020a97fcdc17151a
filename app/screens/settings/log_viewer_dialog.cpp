/*
 * Shows the entries of the log service as coloured lines in a read-only text field, with a row of
 * chips that narrows them to one level. The constructor builds the widgets once; what depends on
 * the log is written by rebuild(), which runs at the end of construction, after a change of filter
 * and after clearing. It takes the entries anew and updates the list, the counts, the chips and
 * the path line together, so they agree with each other. Entries logged in between appear at the
 * next rebuild. Copying bypasses the view and takes the whole log from the service.
 */
#include "screens/settings/log_viewer_dialog.h"
#include "base/words.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "widgets/plain_tooltip.h"
#include "widgets/qel_labels.h"
#include "widgets/qel_overlay.h"
#include "widgets/text_label.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPlainTextEdit>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTextCursor>
#include <QVBoxLayout>

#include <functional>

namespace qel {

namespace {

constexpr QRgb kErrorRed = 0xFFFF8A80;
constexpr QRgb kLightBlue = 0xFF81D4FA;

struct Chip {
    QString label;
    std::optional<LogLevel> level;
    QRgb colour;
};

// The order here is the order on screen, and _chips uses the same index. The first row has no
// level, meaning no filter, and no label, because rebuild() writes one with the total. Warnings,
// info and debug entries have no chip and are seen with the filter off. The loops below and the
// _chips array count five, so a new row needs all of them changed.
const Chip kChips[] = {
    {QString(), std::nullopt, palette::violet},
    {QStringLiteral("Ошибки"), LogLevel::error, kErrorRed},
    {QStringLiteral("Сеть (WS/HTTP)"), LogLevel::net, kLightBlue},
    {QStringLiteral("Шифрование"), LogLevel::crypto, palette::violet},
    {QStringLiteral("Звонки"), LogLevel::call, palette::green},
};

}  // namespace

// One filter chip: selected, its colour is a faint fill and the border, the label white and bold.
class LogFilterChip : public QWidget {
public:
    LogFilterChip(QRgb colour, std::function<void()> onTap) : _colour(colour), _onTap(std::move(onTap))
    {
        setCursor(Qt::PointingHandCursor);
        setFixedHeight(30);
    }
    void set(const QString& label, bool selected)
    {
        _label = label;
        _selected = selected;
        // Bold text is wider, so the width is measured in the font of the new state and changes
        // with selection. The 26 pixels are the side padding: a label 60 pixels wide gives a chip
        // of 86.
        setFixedWidth(QFontMetrics(font(selected)).horizontalAdvance(label) + 26);
        update();
    }
    QString label() const { return _label; }
    bool isSelected() const { return _selected; }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // A one-pixel pen is centred on its path, so the box is drawn in by half a pixel: the
        // 30-pixel height runs from 0.5 to 29.5 and the border fills whole pixels instead of being
        // cut at the edge.
        const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        p.setPen(QPen(_selected ? color(_colour) : color(0xFF3A3D4A), 1));
        p.setBrush(_selected ? withAlpha(_colour, 40) : color(0xFF14161F));
        p.drawRoundedRect(box, 15, 15);
        p.setFont(font(_selected));
        p.setPen(_selected ? QColor(Qt::white) : color(palette::textMuted));
        p.drawText(box, Qt::AlignCenter, _label);
    }
    // The tap counts on release and inside the chip, so a press can be called off by dragging
    // away.
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()))
            _onTap();
    }

private:
    static QFont font(bool selected) { return themeFont(FontFamily::dmSans, 12, selected ? 700 : 500); }
    QRgb _colour;
    std::function<void()> _onTap;
    QString _label;
    bool _selected = false;
};

// Info and debug share the grey after the switch. They are listed rather than left to a default,
// so a compiler that checks enum switches can point out a newly added level.
QRgb LogViewerDialog::levelColour(LogLevel level)
{
    switch (level) {
    case LogLevel::error: return kErrorRed;
    case LogLevel::warn: return palette::amber;
    case LogLevel::net: return kLightBlue;
    case LogLevel::crypto: return palette::violet;
    case LogLevel::call: return palette::green;
    case LogLevel::info:
    case LogLevel::debug: break;
    }
    return palette::grey;
}

LogViewerDialog::LogViewerDialog(LogService& log, QWidget* context)
    : DialogPanel(QStringLiteral("Системный журнал логов"), QStringLiteral("terminal"), palette::violet, 650), _log(log), _context(context)
{
    setObjectName(QStringLiteral("LogViewerDialog"));
    _pill = new QelBadgePill(QString(), color(palette::violet));
    _pill->setObjectName(QStringLiteral("LogCountPill"));
    titleRow()->addWidget(_pill, 0, Qt::AlignVCenter);

    auto* area = new QWidget;
    area->setFixedSize(650, 440);
    auto* column = new QVBoxLayout(area);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(10);

    auto* chipsRow = new QWidget;
    auto* chips = new QHBoxLayout(chipsRow);
    chips->setContentsMargins(0, 0, 0, 0);
    chips->setSpacing(8);
    for (int i = 0; i < 5; ++i) {
        // Copied into a local so that the lambda keeps this chip's level by value and does not
        // depend on the loop index.
        const std::optional<LogLevel> level = kChips[i].level;
        _chips[i] = new LogFilterChip(kChips[i].colour, [this, level] { setFilter(level); });
        chips->addWidget(_chips[i]);
    }
    chips->addStretch();
    // Five chips fit the dialog's width (the window is never narrower).
    chipsRow->setFixedHeight(32);
    column->addWidget(chipsRow);

    // The page order matters: page 0 is the list and page 1 the empty note. rebuild() switches by
    // these indexes and showsEmptyNote() reads them.
    _listStack = new QStackedWidget;
    _listStack->setObjectName(QStringLiteral("LogPanel"));
    _listStack->setStyleSheet(QStringLiteral("#LogPanel { background: #0A0B10; border: 1px solid %1; border-radius: 12px; }")
                                  .arg(color(palette::hairline).name(QColor::HexArgb)));
    _list = new QPlainTextEdit;
    _list->setObjectName(QStringLiteral("LogList"));
    _list->setReadOnly(true);
    _list->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    _list->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    _list->setFont(themeFont(FontFamily::jetBrainsMono, 11.5));
    _list->setFrameShape(QFrame::NoFrame);
    _list->setStyleSheet(QStringLiteral("QPlainTextEdit { background: transparent; color: %1; padding: 6px; }")
                             .arg(color(palette::textSecondary).name()));
    _listStack->addWidget(_list);
    auto* empty = makeText(QStringLiteral("Нет записей в журнале"), 13, 500, palette::textMuted);
    empty->setObjectName(QStringLiteral("LogEmpty"));
    empty->setAlignment(Qt::AlignCenter);
    _listStack->addWidget(empty);
    column->addWidget(_listStack, 1);

    _file = makeText(QString(), 11.5, 400, palette::textDim, FontFamily::jetBrainsMono);
    _file->setObjectName(QStringLiteral("LogFile"));
    // The horizontal size hint is ignored, so a long path cannot widen the column.
    _file->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    column->addWidget(_file);
    content()->addWidget(area);

    addTextAction(QStringLiteral("Очистить"), [this] { spawn(clearLogs(), QStringLiteral("LogViewer.clear")); }, kErrorRed,
                  QStringLiteral("delete"));
    addTextAction(QStringLiteral("Скопировать всё"), [this] { copyAll(); }, palette::lilac, QStringLiteral("content_copy"));
    addTextAction(QStringLiteral("Закрыть"), [this] { dismiss(); });
    // Comes last because it writes to the pill, the chips, the list and the file label, which must
    // exist by then.
    rebuild();
}

// Tapping the chip that is already selected returns early and does not read the log again.
void LogViewerDialog::setFilter(std::optional<LogLevel> level)
{
    if (level == _filter)
        return;
    _filter = level;
    rebuild();
}

QCoro::Task<> LogViewerDialog::clearLogs()
{
    co_await guarded(this, _log.clear());
    rebuild();
}

void LogViewerDialog::copyAll()
{
    // The text comes from the service, so the filter does not narrow what is copied. The snack bar
    // goes to the settings screen and is skipped when that screen no longer exists.
    QGuiApplication::clipboard()->setText(_log.exportToString());
    if (_context)
        QelSnackBar::show(_context, QStringLiteral("Полный журнал логов скопирован в буфер обмена"));
}

QString LogViewerDialog::countPillText() const
{
    return words::count(_shown, QStringLiteral("событие"), QStringLiteral("события"), QStringLiteral("событий"));
}

QString LogViewerDialog::allChipLabel() const
{
    return _chips[0]->label();
}

QString LogViewerDialog::listText() const
{
    return _shown == 0 ? QString() : _list->toPlainText();
}

bool LogViewerDialog::showsEmptyNote() const
{
    return _listStack->currentIndex() == 1;
}

QString LogViewerDialog::fileLine() const
{
    // isHidden() reports the label's own hide state, so the answer is right even before the dialog
    // is on screen, where isVisible() would still be false. The text returned is the full path,
    // not the cut one.
    return _file->isHidden() ? QString() : _fileLine;
}

void LogViewerDialog::rebuild()
{
    const QList<LogEntry> entries = _log.logs();
    _total = int(entries.size());
    _list->clear();
    QTextCursor cursor(_list->document());
    QTextCharFormat tagFormat;
    tagFormat.setForeground(color(palette::grey));
    QTextCharFormat messageFormat;
    messageFormat.setForeground(color(palette::textSecondary));
    QTextCharFormat errorFormat;
    errorFormat.setForeground(color(kErrorRed));
    _shown = 0;
    for (const LogEntry& entry : entries) {
        if (_filter && entry.level != *_filter)
            continue;
        // The break goes before each entry but the first: three shown entries get two breaks and
        // no blank line trails. The same step counts the shown entries.
        if (_shown++ > 0)
            cursor.insertBlock();
        QTextCharFormat levelFormat;
        levelFormat.setForeground(color(levelColour(entry.level)));
        levelFormat.setFontWeight(QFont::Bold);
        cursor.insertText(QStringLiteral("[") + logLevelLabel(entry.level) + QStringLiteral("] "), levelFormat);
        cursor.insertText(QStringLiteral("[") + entry.tag + QStringLiteral("] "), tagFormat);
        cursor.insertText(entry.message, messageFormat);
        if (entry.err)
            cursor.insertText(QStringLiteral(" | Err: ") + *entry.err, errorFormat);
    }
    _listStack->setCurrentIndex(_shown == 0 ? 1 : 0);
    // Brings the view back to the top, since the text was replaced.
    _list->moveCursor(QTextCursor::Start);
    _pill->setLabel(countPillText());
    for (int i = 0; i < 5; ++i) {
        const QString label = i == 0 ? QStringLiteral("Все (%1)").arg(_total) : kChips[i].label;
        // Two empty optionals compare equal, so the first chip is the selected one when no filter
        // is set. Its label counts all entries whatever the filter, while the pill counts the
        // shown ones.
        _chips[i]->set(label, kChips[i].level == _filter);
    }
    const std::optional<QString> path = _log.logFilePath();
    const QString line = path ? QStringLiteral("Файл на диске: ") + *path : QString();
    _fileLine = line;
    _file->setToolTip(plainToolTip(line));
    // Cut against the fixed width of the area rather than the label's own width, which is not
    // settled before the first layout. The middle is dropped, so the start of the path and the
    // file name stay readable; the tooltip has it whole.
    _file->setText(_file->fontMetrics().elidedText(line, Qt::ElideMiddle, 650));
    _file->setVisible(path.has_value());
}

}  // namespace qel
