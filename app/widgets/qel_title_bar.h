#pragma once

#include "widgets/paint_helpers.h"

#include <QPixmap>
#include <QWidget>

#include <functional>

namespace qel {

// One of the three window buttons of the title bar.
class WindowActionButton : public QWidget {
    Q_OBJECT
public:
    WindowActionButton(QString icon, qreal iconSize, QString label, std::function<void()> onTap, bool isDanger,
                       QWidget* parent = nullptr);
    void setIcon(const QString& icon, qreal iconSize, const QString& label);
    QString icon() const { return _icon; }
    bool isHovered() const { return _hover.target(); }
    QColor backgroundColor() const;
    QColor iconColor() const;

protected:
    void paintEvent(QPaintEvent*) override;
    void enterEvent(QEnterEvent*) override;
    void leaveEvent(QEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;

private:
    QString _icon;
    qreal _iconSize;
    std::function<void()> _onTap;
    bool _isDanger;
    Animated01 _hover;
};

// The area of the title bar that moves the window and toggles maximised on a double click.
class TitleDragArea : public QWidget {
    Q_OBJECT
public:
    using QWidget::QWidget;
    int toggles() const { return _toggles; }

protected:
    void mousePressEvent(QMouseEvent*) override;
    void mouseMoveEvent(QMouseEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void mouseDoubleClickEvent(QMouseEvent*) override;

private:
    QPointF _pressAt;
    bool _pressed = false;
    int _toggles = 0;
};

// The application's own title bar: logo, title, drag area and the window buttons.
class QelTitleBar : public QWidget {
    Q_OBJECT
public:
    static constexpr int kHeight = 38;

    explicit QelTitleBar(QString title = QStringLiteral("Qel"), QWidget* parent = nullptr);

    bool isMaximizedShown() const { return _isMaximized; }
    TitleDragArea* dragArea() const { return _drag; }
    WindowActionButton* minimizeButton() const { return _min; }
    WindowActionButton* maximizeButton() const { return _max; }
    WindowActionButton* closeButton() const { return _close; }
    bool logoLoaded() const { return !_logo.isNull(); }

    // Maximised <-> restored, decided by the state shown now.
    void toggleMaximized();

Q_SIGNALS:
    // The window buttons: whoever owns the window decides what closing and minimising mean.
    void minimizeRequested();
    void closeRequested();

protected:
    void paintEvent(QPaintEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void showEvent(QShowEvent*) override;

private:
    void setMaximizedShown(bool maximized);

    QString _title;
    QPixmap _logo;
    TitleDragArea* _drag;
    WindowActionButton* _min;
    WindowActionButton* _max;
    WindowActionButton* _close;
    bool _isMaximized = false;
    QWidget* _watched = nullptr;
};

}  // namespace qel
