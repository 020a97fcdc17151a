#include "shell/qt_window_control.h"

#include <QGuiApplication>
#include <QPainterPath>
#include <QRegion>
#include <QScreen>
#include <QWindow>

namespace qel {

void QtWindowControl::show()
{
    if (!_w)
        return;
    if (_w->isMinimized())
        _w->showNormal();
    else
        _w->show();
}

void QtWindowControl::hide() { if (_w) _w->hide(); }

void QtWindowControl::focus()
{
    if (!_w)
        return;
    _w->raise();
    _w->activateWindow();
}

void QtWindowControl::minimize() { if (_w) _w->showMinimized(); }

void QtWindowControl::restore()
{
    if (_w && _w->isMinimized())
        _w->showNormal();
}

void QtWindowControl::maximize() { if (_w) _w->showMaximized(); }
void QtWindowControl::unmaximize() { if (_w) _w->showNormal(); }

void QtWindowControl::destroy()
{
    if (!_w)
        return;
    // This close is the program's own: the window goes instead of asking what closing means.
    _w->setProperty(kClosingProperty, true);
    _w->close();
}

void QtWindowControl::setSkipTaskbar(bool skip)
{
    // X11 and Windows honour the tool-window hint as "no taskbar button"; elsewhere it is a no-op.
    setFlag(Qt::Tool, skip);
}

bool QtWindowControl::isVisible() const { return _w && _w->isVisible(); }
bool QtWindowControl::isMinimized() const { return _w && _w->isMinimized(); }
bool QtWindowControl::isMaximized() const { return _w && _w->isMaximized(); }
QRect QtWindowControl::bounds() const { return _w ? _w->geometry() : QRect(); }
void QtWindowControl::setBounds(const QRect& bounds) { if (_w) _w->setGeometry(bounds); }

QRect QtWindowControl::screenArea() const
{
    QScreen* s = _w && _w->screen() ? _w->screen() : QGuiApplication::primaryScreen();
    return s ? s->availableGeometry() : QRect(0, 0, 1280, 750);
}

void QtWindowControl::setMinimumSize(const QSize& size) { if (_w) _w->setMinimumSize(size); }

void QtWindowControl::setResizable(bool resizable)
{
    _resizable = resizable;
    if (_w)
        _w->setProperty("qelResizable", resizable);
}

void QtWindowControl::setAlwaysOnTop(bool onTop) { setFlag(Qt::WindowStaysOnTopHint, onTop); }

void QtWindowControl::setRoundedShape(bool rounded)
{
    if (!_w)
        return;
    _w->setProperty("qelRoundedShape", rounded);
    applyShape(_w);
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
    if (!_w || _w->windowFlags().testFlag(flag) == on)
        return;
    const bool visible = _w->isVisible();
    _w->setWindowFlag(flag, on);  // re-creates the native window: show it again
    if (visible)
        _w->show();
}

}  // namespace qel
