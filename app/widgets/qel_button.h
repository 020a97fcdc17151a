#pragma once

#include "widgets/paint_helpers.h"
#include "widgets/qel_spinner.h"

#include <QTimer>
#include <QWidget>

#include <functional>
#include <optional>

namespace qel {

// The pill button: primary (violet gradient) or secondary (tinted), with a spinner while busy.
class QelButton : public QWidget {
    Q_OBJECT
public:
    explicit QelButton(QString label, std::function<void()> onPressed = {}, QWidget* parent = nullptr);

    // Above and below the pill, inside the widget: room for the lift on hover. Gaps measured from
    // the pill are this much smaller between widgets.
    static constexpr int kRoom = 4;

    void setLabel(const QString& label);
    void setOnPressed(std::function<void()> onPressed) { _onPressed = std::move(onPressed); }
    void setLoading(bool loading);
    void setShowArrow(bool show);
    void setSecondary(bool secondary);
    void setIcon(const QString& materialName);
    void setButtonHeight(qreal height);
    void setButtonWidth(std::optional<qreal> width);  // none: the full available width

    // What a click does: runs the action unless the button is busy.
    void press();

    bool isLoading() const { return _isLoading; }
    bool isHovered() const { return _hover.target(); }
    QString label() const { return _label; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void focusInEvent(QFocusEvent*) override;
    void focusOutEvent(QFocusEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void updateCursor();
    // The pill inside the widget, lifted while hovered.
    QRectF pill() const;
    // The width the label, icon and arrow need with the padding around them.
    qreal contentWidth() const;
    void paintGlow(QPainter& p) const;
    QString _label;
    std::function<void()> _onPressed;
    bool _isLoading = false;
    bool _showArrow = false;
    bool _secondary = false;
    QString _icon;
    qreal _height = 52;
    std::optional<qreal> _width;
    bool _pressed = false;
    Animated01 _hover;
    SpinnerTurn _spin{12, [this] { update(); }};
};

}  // namespace qel
