#pragma once

#include "base/log_service.h"
#include "screens/common/dialog_panel.h"

#include <QPointer>

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QPlainTextEdit;
class QStackedWidget;

namespace qel {

class QelBadgePill;

// The program's log: the in-memory entries with a filter by level, the whole log copied to the
// clipboard, clearing, and the log file's path. A snapshot: it reads the log again when a chip is
// tapped or the log is cleared.
class LogViewerDialog : public DialogPanel {
    Q_OBJECT
public:
    // Snack bars go to `context` (the settings screen).
    LogViewerDialog(LogService& log, QWidget* context);

    std::optional<LogLevel> filter() const { return _filter; }
    // Tapping a chip: a level, or none for all entries.
    void setFilter(std::optional<LogLevel> level);
    QCoro::Task<> clearLogs();
    void copyAll();

    int shownCount() const { return _shown; }
    QString countPillText() const;
    QString allChipLabel() const;
    // The listed lines as plain text ("" when the list is empty).
    QString listText() const;
    bool showsEmptyNote() const;
    // "Файл на диске: <path>", or "" when the log has no file.
    QString fileLine() const;
    QPlainTextEdit* listView() const { return _list; }

    static QRgb levelColour(LogLevel level);

private:
    void rebuild();

    LogService& _log;
    QPointer<QWidget> _context;
    std::optional<LogLevel> _filter;
    int _shown = 0;
    int _total = 0;

    QelBadgePill* _pill;
    class LogFilterChip* _chips[5];
    QStackedWidget* _listStack;
    QPlainTextEdit* _list;
    QLabel* _file;
    QString _fileLine;  // in full; the label shows it cut
};

}  // namespace qel
