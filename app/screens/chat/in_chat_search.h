#pragma once

#include <QList>
#include <QSet>
#include <QStringList>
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
// arrows, and the hits, which the local store finds beside the event loop over the whole chat
// (not only what is in memory). The screen marks the hits it reports and brings a hit into view
// when asked, reading the chat around it when it is far back.
class InChatSearch : public QObject {
    Q_OBJECT
public:
    struct Hooks {
        // The ids of the messages that match, in the chat's order.
        std::function<QCoro::Task<QStringList>(QString query)> find;
        // The hits and the current one (empty: none) to mark.
        std::function<void(const QSet<QString>& matches, const QString& current)> mark;
        // Brings a message into view.
        std::function<void(const QString& messageId)> jump;
        // Puts the bar, made when first needed, into the screen (hidden).
        std::function<void(QWidget* bar)> place;
    };
    InChatSearch(Hooks hooks, QObject* parent = nullptr);

    bool isOpen() const { return _open; }
    // Opening shows the bar with the field focused; closing clears the query and the hits.
    void setOpen(bool open);
    QLineEdit* field();
    QString counterText() const;
    // The ids of the hits, oldest first.
    const QStringList& matches() const { return _matches; }
    int index() const { return _index; }
    // The next (+1) or previous (-1) hit, going round.
    void navigate(int step);
    // The chat gained texts (the server's answer opened): the hits are found again, the view
    // stays where it is.
    void rerun();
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
    QStringList _matches;
    int _index = 0;
    quint64 _generation = 0;
    bool _running = false;
};

}  // namespace qel
