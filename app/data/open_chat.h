#pragma once

#include <QObject>
#include <QString>

namespace qel {

// The chat on screen, in one place: the chat screen tells it, and whoever must know reads it.
// Notifications stay quiet for it, its messages do not count as unread, and its history reports
// them read once its rows have been shown. Owned by the session: nothing is open at first, and
// nothing is open once the session has ended.
class OpenChat : public QObject {
    Q_OBJECT
public:
    using QObject::QObject;

    // The peer of the chat on screen; empty while none is.
    const QString& peerId() const { return _peerId; }
    bool isOpen(const QString& peerId) const { return !peerId.isEmpty() && peerId == _peerId; }
    // Open, and its rows have been painted since it came on screen.
    bool isViewed(const QString& peerId) const { return isOpen(peerId) && _viewed; }

    // The chat with `peerId` came on screen; one open before is not open any more.
    void open(const QString& peerId);
    // It left the screen. Nothing changes when another chat came on screen meanwhile.
    void close(const QString& peerId);
    // Its rows were painted (the first time after it opened counts).
    void markViewed(const QString& peerId);

Q_SIGNALS:
    // Another chat is open, or none (`peerId` empty).
    void changed(const QString& peerId);
    // The open chat's rows were shown for the first time since it opened.
    void viewed(const QString& peerId);

private:
    QString _peerId;
    bool _viewed = false;
};

}  // namespace qel
