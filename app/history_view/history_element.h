#pragma once

#include <QDate>
#include <QMetaType>
#include <QPointF>
#include <QRectF>
#include <QString>
#include <QUrl>

#include <optional>

class QPainter;

namespace qel {

// What an element is laid out for. Bubble widths follow the pane the view sits in, so the
// width is the view's own, never the window's.
struct LayoutContext {
    int width = 0;
    qreal bubbleFraction = 0.75;  // widest bubble as a share of `width`
    bool operator==(const LayoutContext&) const = default;
};

// Positions [from, to) in an element's selectable text.
struct TextRange {
    int from = 0;
    int to = 0;
    bool isEmpty() const { return to <= from; }
    bool operator==(const TextRange&) const = default;
};

struct PaintContext {
    LayoutContext layout;
    TextRange selection;
    qreal flash = 0;      // 0..1: the "here it is" glow after a jump to this element
    qint64 clockMs = 0;   // drives spinners; the view ticks it only while one is on screen
    bool current = false;  // the keyboard's selection stands on it: the focus ring shows
};

enum class HitPart {
    none,            // outside every element
    row,             // the element's row beside its bubble
    bubble,
    text,
    link,
    replyPreview,
    reactionPill,
    reactionButton,
    mediaControl,
};

// `cancel` stops a running transfer (or drops an upload that failed); `retry` fetches again or
// sends a failed upload again.
enum class MediaControl { none, play, download, retry, open, mute, cancel };

// What lies under a point of an element, in that element's coordinates.
struct HitResult {
    HitPart part = HitPart::none;
    int textPosition = -1;  // text and link hits
    QUrl link;
    QString emoji;          // reaction pills
    MediaControl control = MediaControl::none;
    QString replyToId;
    QString tooltip;
    QRectF rect;

    static HitResult of(HitPart part, const QRectF& rect = {})
    {
        HitResult hit;
        hit.part = part;
        hit.rect = rect;
        return hit;
    }
    static HitResult media(MediaControl control, const QRectF& rect = {}, const QString& tooltip = {})
    {
        HitResult hit = of(HitPart::mediaControl, rect);
        hit.control = control;
        hit.tooltip = tooltip;
        return hit;
    }

    // Parts that act on a click instead of starting a selection.
    bool isControl() const
    {
        return part == HitPart::replyPreview || part == HitPart::reactionPill || part == HitPart::reactionButton ||
               part == HitPart::mediaControl;
    }
};

// One entry of the history: a plain object (no QObject, no widget) that lays itself out for a
// width, paints and answers hit tests. Its height is kept for the last layout context; its
// heavier geometry (text layouts, paths) can be dropped and is rebuilt on the next paint.
class HistoryElement {
public:
    virtual ~HistoryElement() = default;

    virtual QString id() const = 0;
    // The local day the element belongs to; the view puts a date separator above the first
    // element of each day. None for elements outside the timeline.
    virtual std::optional<QDate> day() const { return std::nullopt; }

    int height(const LayoutContext& ctx);
    bool hasHeightFor(const LayoutContext& ctx) const { return _heightValid && ctx == _ctx; }
    bool hasGeometry() const { return _geometryValid; }
    // How many times the element has been laid out.
    int layoutCount() const { return _layouts; }
    // Content changed: the next height or paint lays the element out anew.
    void invalidateLayout();
    // Far from the viewport: keep the height, free the rest.
    void releaseGeometry();

    void paint(QPainter& p, const PaintContext& ctx);
    // About to come into view: does ahead what its first paint under `ctx` would do, on a
    // device of pixel ratio `dpr`.
    void prepare(const PaintContext& ctx, qreal dpr);
    HitResult hitTest(const QPointF& pos, const LayoutContext& ctx);

    // The text a selection covers, exactly as the user sent it (plain text).
    virtual QString selectableText() const { return {}; }
    // The selectable-text position nearest to `pos`.
    int textPositionAt(const QPointF& pos, const LayoutContext& ctx);
    // Something on it moves by itself (a spinner); the view then keeps repainting it.
    virtual bool isAnimating() const { return false; }

protected:
    // Builds the geometry for `ctx` and gives the height.
    virtual qreal layout(const LayoutContext& ctx) = 0;
    virtual void dropGeometry() {}
    virtual void paintLaidOut(QPainter& p, const PaintContext& ctx) const = 0;
    virtual void prepareLaidOut(const PaintContext&, qreal) const {}
    virtual HitResult hitLaidOut(const QPointF& pos) const;
    virtual int textPositionLaidOut(const QPointF& pos) const;

private:
    void ensureGeometry(const LayoutContext& ctx);

    LayoutContext _ctx;
    int _height = 0;
    bool _heightValid = false;
    bool _geometryValid = false;
    int _layouts = 0;
};

}  // namespace qel

Q_DECLARE_METATYPE(qel::HitResult)
Q_DECLARE_METATYPE(qel::MediaControl)
