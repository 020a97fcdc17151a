#pragma once

#include "history_view/history_element.h"
#include "history_view/message_row.h"
#include "history_view/text_block.h"

#include <QPainterPath>
#include <QPixmap>

#include <memory>

namespace qel {

enum class MessageForm { text, file, photo, voice, videoNote };

// The form a row takes: its attachment's kind decides, compared as exact text; every kind
// without a form of its own ("image", "video", "audio", "file", unknown ones) is a file card.
MessageForm formOf(const MessageRow& row);

// A direct-chat message: the row with its bubble (own on the right, the peer's on the left),
// the reaction button, the reply preview, the time-and-status line and the reaction pills.
// What stands inside the bubble comes from the subclass of each form.
class MessageElement : public HistoryElement {
public:
    explicit MessageElement(MessageRow row);

    QString id() const override { return _row.id; }
    std::optional<QDate> day() const override;
    const MessageRow& row() const { return _row; }
    virtual MessageForm form() const = 0;

    // Takes a new state of the row; false (and nothing taken) when the row now needs another
    // form, so the source replaces the element with `makeMessageElement`. A change of the search
    // mark alone keeps the layout.
    bool setRow(MessageRow row);

protected:
    // The row was replaced by one of the same form.
    virtual void rowChanged() {}
    // The bubble's inner part, laid out for at most `maxWidth`.
    virtual QSizeF layoutContent(qreal maxWidth) = 0;
    virtual void dropContent() {}
    virtual void paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const = 0;
    virtual HitResult hitContent(const QPointF& pos) const;
    virtual int textPositionInContent(const QPointF&) const { return 0; }
    // Nothing on the element moves or follows the pointer under `ctx`: it may be painted from a
    // picture of itself, made once while it stays laid out.
    virtual bool isStill(const PaintContext&) const { return false; }
    // The picture fills the bubble and the time lies over it.
    virtual bool fillsBubble() const { return false; }

    const MessageRow& data() const { return _row; }

private:
    qreal layout(const LayoutContext& ctx) override;
    void dropGeometry() override;
    void paintLaidOut(QPainter& p, const PaintContext& ctx) const override;
    HitResult hitLaidOut(const QPointF& pos) const override;
    int textPositionLaidOut(const QPointF& pos) const override;

    void layoutTimeRow();
    void paintParts(QPainter& p, const PaintContext& ctx, bool chromeCached) const;
    void paintPicture(QPainter& p, const PaintContext& ctx) const;
    void prepareLaidOut(const PaintContext& ctx, qreal dpr) const override;
    bool glows(const PaintContext& ctx) const;
    bool paintsFromPicture(const PaintContext& ctx) const;
    void ensurePicture(const PaintContext& ctx, qreal dpr) const;
    void paintBubble(QPainter& p, const PaintContext& ctx) const;
    QPen framePen() const;
    // The bubble's fill and frame as one picture: most frames of a scroll paint them unchanged.
    void paintChrome(QPainter& p) const;
    void paintReply(QPainter& p) const;
    void paintTimeRow(QPainter& p, const QRectF& rect, bool overlay) const;
    void paintPills(QPainter& p) const;
    void paintAuthor(QPainter& p) const;

    MessageRow _row;
    mutable std::optional<QDate> _day;

    struct Geometry {
        QRectF bubble;
        QPainterPath path;
        QRectF content;
        QRectF reply;
        QString replyAuthor;
        QString replySnippet;
        QRectF reactButton;
        QList<QRectF> pills;
        QRectF time;
        QRectF author;
        QString authorText;
        QString edited;
        QString clock;
        QString readClock;
        qreal editedWidth = 0;
        qreal clockWidth = 0;
        qreal readWidth = 0;
    };
    Geometry _geometry;

    struct Chrome {
        QPixmap picture;
        QSizeF size;
        SearchMark search = SearchMark::none;
        bool pinned = false;
        qreal dpr = 0;
    };
    mutable Chrome _chrome;

    struct Picture {
        QPixmap pixmap;
        QPoint origin;
        SearchMark search = SearchMark::none;
        qreal dpr = 0;
    };
    mutable Picture _picture;
};

// A text message, or what a row shows in place of one: the deleted placeholder and the
// "decrypting" line.
class TextMessageElement : public MessageElement {
public:
    using MessageElement::MessageElement;
    MessageForm form() const override { return MessageForm::text; }
    QString selectableText() const override;

protected:
    QSizeF layoutContent(qreal maxWidth) override;
    void rowChanged() override { _prepared = false; }
    bool isStill(const PaintContext& ctx) const override;
    void dropContent() override { _block.release(); }
    void paintContent(QPainter& p, const QRectF& rect, const PaintContext& ctx) const override;
    HitResult hitContent(const QPointF& pos) const override;
    int textPositionInContent(const QPointF& pos) const override;

private:
    bool _prepared = false;
    TextBlock _block;
};

std::unique_ptr<MessageElement> makeMessageElement(MessageRow row);

}  // namespace qel
