#pragma once

#include "widgets/paint_helpers.h"

#include <QMargins>
#include <QWidget>

#include <functional>
#include <optional>

class QVBoxLayout;

namespace qel {

// A rounded card with a gradient fill and a soft shadow; raised while highlighted or hovered.
class QelCard : public QWidget {
    Q_OBJECT
public:
    explicit QelCard(QWidget* child = nullptr, QWidget* parent = nullptr);

    void setChild(QWidget* child);
    void setPadding(const QMargins& padding);
    void setMargin(const QMargins& margin);
    void setRadius(qreal radius) { _radius = radius; update(); }
    void setHighlighted(bool on);
    void setHoverable(bool on);
    void setOnTap(std::function<void()> onTap);
    void setAccentColor(std::optional<QColor> accent) { _accent = accent; update(); }

    bool isHovered() const { return _isHovered; }
    // How far the card's shadows reach past its bounds: a parent leaves this much room around it.
    QMargins shadowMargins() const;

    // The same picture for lists that paint their rows; `raised` 0..1 is the hover look.
    static void paintCard(QPainter& p, const QRectF& rect, qreal radius, qreal raised, bool highlighted,
                          const QColor& accent = color(palette::violet));

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void updateHoverHandling();
    void updateShadowReach();
    QRectF box() const;
    void paintShadows(QPainter& p) const;
    static void paintShadowsOf(QPainter& p, const QRectF& box, qreal radius, qreal raised, bool highlighted,
                               QColor accent);
    static void paintBody(QPainter& p, const QRectF& box, qreal radius, qreal raised, bool highlighted,
                          const QColor& accent);
    QVBoxLayout* _layout;
    QWidget* _child = nullptr;
    QMargins _padding{16, 16, 16, 16};
    QMargins _margin;
    qreal _radius = 18;
    bool _highlighted = false;
    bool _hoverable = false;
    bool _isHovered = false;
    std::function<void()> _onTap;
    std::optional<QColor> _accent;
    Animated01 _raise;
    OutsidePainter* _shadow = nullptr;
};

}  // namespace qel
