#pragma once

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <functional>

class QLabel;
class QLineEdit;
class QWidget;

namespace qel {

class QelIconBox;

// The search over one chat's messages: its bar with the field, the counter "n из m" and the
// arrows, and the hits, found beside the event loop. The screen gives it the rows' texts, shows
// the hits it reports and brings a row into view when asked.
class InChatSearch : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The searchable text of each row, in row order; empty for a row without one.
        std::function<QList<QString>()> texts;
        // The hits and the current one (-1: none) to mark.
        std::function<void(const QList<int>& matches, int current)> mark;
        // Brings a row into view.
        std::function<void(int row)> jump;
        // Puts the bar, made when first needed, into the screen (hidden).
        std::function<void(QWidget* bar)> place;
    };
    InChatSearch(Hooks hooks, QObject* parent = nullptr);

    bool isOpen() const { return _open; }
    // Opening shows the bar with the field focused; closing clears the query and the hits.
    void setOpen(bool open);
    QLineEdit* field();
    QString counterText() const;
    const QList<int>& matches() const { return _matches; }
    int index() const { return _index; }
    // The next (+1) or previous (-1) hit, going round.
    void navigate(int step);
    // The rows were made anew: the hits are found again over them, the view stays where it is.
    void rowsReset();
    // `count` rows were put in front of the others.
    void rowsPrepended(int count);
    // Ends when the hits of the current query are in.
    QCoro::Task<> settled();

Q_SIGNALS:
    void finished();
    void openChanged(bool open);

private:
    void run(const QString& query, bool jump);
    void apply();
    void jumpTo(int position);

    Hooks _hooks;
    QWidget* _bar = nullptr;
    QLineEdit* _field = nullptr;
    QLabel* _counter = nullptr;
    QelIconBox* _up = nullptr;
    QelIconBox* _down = nullptr;
    bool _open = false;
    QList<int> _matches;
    int _index = 0;
    quint64 _generation = 0;
    bool _running = false;
};

}  // namespace qel
