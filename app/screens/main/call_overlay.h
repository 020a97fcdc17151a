#pragma once

#include "media/call_service.h"
#include "shell/navigation.h"

#include <QPointer>
#include <QWidget>

namespace qel {

class QelAvatar;

// What the call overlay shows.
enum class CallOverlayState {
    nothing,
    incomingCard,   // a call rings in: the caller, "Отклонить" and "Принять"
    connectedPill,  // a connected call away from the calls section: its peer and duration
};

// The state for the call service's status, whether it knows the peer, and the section on screen
// (Section::calls only while a calls screen is what the user sees).
CallOverlayState callOverlayState(CallStatus status, bool hasPeer, Section section);

// The card of a call ringing in: the caller's avatar and label, "Входящий звонок", and the
// reject and accept buttons.
class IncomingCallCard : public QWidget {
    Q_OBJECT
public:
    static constexpr int kWidth = 380;
    static constexpr int kTop = 60;

    explicit IncomingCallCard(QWidget* parent = nullptr);
    void setCaller(const QString& label);
    QString caller() const { return _label; }
    QWidget* rejectButton() const { return _reject; }
    QWidget* acceptButton() const { return _accept; }

Q_SIGNALS:
    void rejectPressed();
    void acceptPressed();

protected:
    void paintEvent(QPaintEvent*) override;

private:
    QString _label;
    QelAvatar* _avatar;
    QWidget* _name;
    QWidget* _reject;
    QWidget* _accept;
};

// The pill of a connected call: a green dot, the peer's label, " • " and the duration. A tap leads
// to the calls section.
class ConnectedCallPill : public QWidget {
    Q_OBJECT
public:
    static constexpr int kTop = 64;
    static constexpr int kRight = 24;

    explicit ConnectedCallPill(QWidget* parent = nullptr);
    void setText(const QString& peerLabel, const QString& duration);
    QString text() const { return _text; }
    QSize sizeHint() const override;

Q_SIGNALS:
    void pressed();

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    QString _text;
};

// The global call overlay over the area of `area` (the main layout): the card and the pill live in
// `host`, the layer over the pages, so that a page pushed over the layout does not hide a call;
// each has a glow under it that lets the pointer through. Pure view: the layout tells it what to
// show and answers its buttons.
class CallOverlay : public QObject {
    Q_OBJECT
public:
    CallOverlay(QWidget* area, QWidget* host);
    ~CallOverlay() override;

    void show(CallOverlayState state, const QString& peerLabel, const QString& duration);
    CallOverlayState state() const { return _state; }
    IncomingCallCard* card() const { return _card; }
    ConnectedCallPill* pill() const { return _pill; }
    // What of it the keyboard reaches now: the card or the pill while shown, else none.
    QWidget* keyRegion() const;

Q_SIGNALS:
    void rejectPressed();
    void acceptPressed();
    void pillPressed();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void place();

    QPointer<QWidget> _area;
    QPointer<QWidget> _host;
    CallOverlayState _state = CallOverlayState::nothing;
    QPointer<IncomingCallCard> _card;
    QPointer<ConnectedCallPill> _pill;
    QPointer<QWidget> _cardGlow;
    QPointer<QWidget> _pillGlow;
};

}  // namespace qel
