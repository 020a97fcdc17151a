/*
 * Holds the state of an icon button whose colours follow an optional colour, the active flag and
 * the hover animation. The appearance setters store their value and repaint at once, while a new
 * box size refits the widget.
 */
#pragma once

#include "widgets/paint_helpers.h"

#include <QWidget>

#include <functional>
#include <optional>

namespace qel {

// A square icon button with a hairline border; tinted while active or hovered.
class QelIconBox : public QWidget {
    Q_OBJECT
public:
    explicit QelIconBox(QString icon, std::function<void()> onTap = {}, QWidget* parent = nullptr);

    void setIcon(const QString& icon) { _icon = icon; update(); }
    void setIconStyle(IconStyle style) { _style = style; update(); }
    void setTooltipText(const QString& tooltip);
    void setOnTap(std::function<void()> onTap);
    void setColor(std::optional<QColor> c) { _color = c; update(); }
    void setBoxSize(qreal size);
    void setIconSize(qreal size) { _iconSize = size; update(); }
    void setActive(bool active) { _active = active; update(); }

    // Reads the target set on enter and leave, not the blend value that painting uses.
    bool isHovered() const { return _hover.target(); }
    QColor currentIconColor() const;

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    QString _icon;
    IconStyle _style = IconStyle::rounded;
    // Empty makes the box inert: no tap, no Tab stop, no hand cursor.
    std::function<void()> _onTap;
    // Without a value the palette's own colours apply.
    std::optional<QColor> _color;
    qreal _size = 34;
    qreal _iconSize = 18;
    bool _active = false;
    Animated01 _hover;
};

}  // namespace qel
