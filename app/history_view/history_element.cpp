/*
 * Lays an element out on demand. Painting, preparing and hit testing all pass one check that runs
 * the subclass's layout when the geometry is missing or was built for another context, then call
 * the subclass's matching hook. The height has its own flag, so it can be asked again after the
 * geometry was dropped without a new layout.
 */
#include "history_view/history_element.h"

#include <cmath>

namespace qel {

void HistoryElement::ensureGeometry(const LayoutContext& ctx)
{
    if (_geometryValid && ctx == _ctx)
        return;
    // Rounded up so whole-pixel rows leave room for a fractional layout: 40.2 gives 41.
    _height = int(std::ceil(layout(ctx)));
    ++_layouts;
    _ctx = ctx;
    _heightValid = true;
    _geometryValid = true;
}

int HistoryElement::height(const LayoutContext& ctx)
{
    if (!hasHeightFor(ctx))
        ensureGeometry(ctx);
    return _height;
}

void HistoryElement::invalidateLayout()
{
    releaseGeometry();
    _heightValid = false;
}

void HistoryElement::releaseGeometry()
{
    if (!_geometryValid)
        return;
    dropGeometry();
    _geometryValid = false;
}

void HistoryElement::paint(QPainter& p, const PaintContext& ctx)
{
    ensureGeometry(ctx.layout);
    paintLaidOut(p, ctx);
}

void HistoryElement::prepare(const PaintContext& ctx, qreal dpr)
{
    ensureGeometry(ctx.layout);
    prepareLaidOut(ctx, dpr);
}

HitResult HistoryElement::hitTest(const QPointF& pos, const LayoutContext& ctx)
{
    ensureGeometry(ctx);
    return hitLaidOut(pos);
}

int HistoryElement::textPositionAt(const QPointF& pos, const LayoutContext& ctx)
{
    ensureGeometry(ctx);
    return textPositionLaidOut(pos);
}

HitResult HistoryElement::hitLaidOut(const QPointF&) const
{
    return HitResult::of(HitPart::row);
}

int HistoryElement::textPositionLaidOut(const QPointF&) const
{
    return 0;
}

}  // namespace qel
