#pragma once

#include "widgets/paint_helpers.h"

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

    void setLabel(const QString& label);
    void setOnPressed(std::function<void()> onPressed) { _onPressed = std::move(onPressed); }
    void setLoading(bool loading);
    void setShowArrow(bool show);
    void setSecondary(bool secondary);
    void setIcon(const QString& materialName);
    void setButtonHeight(qreal height);
    void setButtonWidth(std::optional<qreal> width);  // none: the full available width

    bool isLoading() const { return _isLoading; }
    bool isHovered() const { return _hover.target(); }
    QString label() const { return _label; }

    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    void updateCursor();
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
    QTimer _spin;
    int _spinAngle = 0;
};

}  // namespace qel
