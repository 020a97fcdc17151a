#pragma once

#include "models/iso_time.h"

#include <QImage>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>

namespace qel {

// The reactions offered, in this order.
const QStringList& reactionEmoji();

// The panel of a sheet that rises from the bottom edge: the surface colour, upper corners
// rounded.
class SheetPanel : public QWidget {
    Q_OBJECT
public:
    explicit SheetPanel(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent*) override;
};

// What the options sheet of a message offers.
struct MessageOptions {
    IsoTime sentAt;
    std::optional<IsoTime> readAt;
    bool canReply = false;
    bool canCopy = false;
    bool canSave = false;
    bool canEdit = false;
    bool canDelete = false;
    bool canResend = false;  // a send that failed
    bool canDiscard = false;  // ... and can be dropped here
};

struct OptionsChoice {
    enum class Action { none, react, reply, copy, save, edit, remove, resend, discard };
    Action action = Action::none;
    QString emoji;
};

// The sheets and dialogs of the chat. Each closes before it gives its answer.
QCoro::Task<OptionsChoice> showMessageOptions(QWidget* context, MessageOptions options);
// The emoji tapped, none when the picker was dismissed; `chosen` stand on a light circle.
QCoro::Task<std::optional<QString>> pickReaction(QWidget* context, QStringList chosen);
// The new text trimmed, none when cancelled.
QCoro::Task<std::optional<QString>> askEditedText(QWidget* context, QString current);
QCoro::Task<bool> confirmDeleteForEveryone(QWidget* context);
enum class AttachmentChoice { none, photo, file };
QCoro::Task<AttachmentChoice> showAttachmentSheet(QWidget* context);
// The whole picture fitted in the viewer; the wheel zooms it around the pointer (up to five
// times), a drag pans a zoomed picture, a double click fits it again.
class PicturePanel : public QWidget {
public:
    explicit PicturePanel(QImage image);
    qreal zoom() const { return _zoom; }
    QPointF pan() const { return _pan; }

protected:
    void paintEvent(QPaintEvent*) override;
    void wheelEvent(QWheelEvent* e) override;
    void mousePressEvent(QMouseEvent* e) override;
    void mouseMoveEvent(QMouseEvent* e) override;
    void mouseReleaseEvent(QMouseEvent* e) override;
    void mouseDoubleClickEvent(QMouseEvent* e) override;

private:
    QRectF fittedRect() const;
    QRectF shownRect() const;  // fitted, zoomed and panned
    void clampPan();

    QImage _image;
    qreal _zoom = 1.0;
    QPointF _pan;
    std::optional<QPointF> _dragFrom;
};

// The picture over a dark backdrop; "Скачать оригинал" calls `save` and closes it.
void showPictureViewer(QWidget* context, const QImage& image, std::function<void()> save);

// "HH:mm, 16 дек." in local time.
QString sheetTimeText(const IsoTime& time);

}  // namespace qel
