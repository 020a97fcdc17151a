#include "shell/qt_window_control.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QWindow>

namespace qel {

void QtWindowControl::show()
{
    if (!_window)
        return;
    if (_window->isMinimized())
        _window->showNormal();
    else
        _window->show();
}

void QtWindowControl::hide() { if (_window) _window->hide(); }

void QtWindowControl::focus()
{
    if (!_window)
        return;
    _window->raise();
    _window->activateWindow();
}

void QtWindowControl::minimize() { if (_window) _window->showMinimized(); }

void QtWindowControl::restore()
{
    if (_window && _window->isMinimized())
        _window->showNormal();
}

void QtWindowControl::maximize() { if (_window) _window->showMaximized(); }
void QtWindowControl::unmaximize() { if (_window) _window->showNormal(); }

void QtWindowControl::destroy()
{
    if (!_window)
        return;
    // This close is the program's own: the window goes instead of asking what closing means.
    _window->setProperty(kClosingProperty, true);
    _window->close();
}

void QtWindowControl::setSkipTaskbar(bool skip)
{
    // X11 and Windows honour the tool-window hint as "no taskbar button"; elsewhere it is a no-op.
    setFlag(Qt::Tool, skip);
}

bool QtWindowControl::isVisible() const { return _window && _window->isVisible(); }
bool QtWindowControl::isMinimized() const { return _window && _window->isMinimized(); }
bool QtWindowControl::isMaximized() const { return _window && _window->isMaximized(); }
QRect QtWindowControl::bounds() const { return _window ? _window->geometry() : QRect(); }
void QtWindowControl::setBounds(const QRect& bounds) { if (_window) _window->setGeometry(bounds); }

QRect QtWindowControl::screenArea() const
{
    QScreen* s = _window && _window->screen() ? _window->screen() : QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 1280, 750);
}

void QtWindowControl::setMinimumSize(const QSize& size) { if (_window) _window->setMinimumSize(size); }

void QtWindowControl::setResizable(bool resizable)
{
    _resizable = resizable;
    if (_window)
        _window->setProperty("qelResizable", resizable);
}

void QtWindowControl::setAlwaysOnTop(bool onTop) { setFlag(Qt::WindowStaysOnTopHint, onTop); }

void QtWindowControl::setRoundedShape(bool rounded)
{
    if (!_window)
        return;
    _window->setProperty("qelRoundedShape", rounded);
    applyShape(_window);
}

void QtWindowControl::applyShape(QWidget* window)
{
    if (!window->property("qelRoundedShape").toBool()) {
        window->clearMask();
        return;
    }
    QPainterPath pill;
    pill.addRoundedRect(QRectF(window->rect()), kIslandCornerRadius, kIslandCornerRadius);
    window->setMask(QRegion(pill.toFillPolygon().toPolygon()));
}

void QtWindowControl::setFlag(Qt::WindowType flag, bool on)
{
    if (!_window || _window->windowFlags().testFlag(flag) == on)
        return;
    const bool visible = _window->isVisible();
    _window->setWindowFlag(flag, on);  // re-creates the native window: show it again
    if (visible)
        _window->show();
}

}  // namespace qel
