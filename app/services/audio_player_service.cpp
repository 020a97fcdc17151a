/*
 * Keeps the play queue and moves the main window in and out of a small floating island. Session
 * changes are announced through changed(). The two mode coroutines work on the window obtained
 * from DesktopWindowService and share _savedBounds and _wasMaximized, so that leaving can restore
 * the earlier geometry; _modeChanging turns away a second transition while one is waiting.
 * Entering sets the floating flag before the window shrinks, and leaving clears it after the
 * window steps are done.
 */
#include "services/audio_player_service.h"

#include "services/desktop_window_service.h"
#include "services/window_control.h"

#include <QDebug>
#include <QPointer>

#include <QCoro/QCoroTimer>

#include <chrono>

namespace qel {

using namespace std::chrono_literals;

AudioPlayerService& AudioPlayerService::instance()
{
    static AudioPlayerService* service = new AudioPlayerService();
    return *service;
}

std::optional<AudioTrack> AudioPlayerService::currentTrack() const
{
    if (_index < 0 || _index >= _queue.size())
        return std::nullopt;
    return _queue.at(_index);
}

void AudioPlayerService::playQueue(QList<AudioTrack> queue, int index)
{
    _queue = std::move(queue);
    // With three tracks an index of 7 becomes 2 and -1 becomes 0; an empty queue gets 0, which
    // currentTrack reports as no track.
    _index = _queue.isEmpty() ? 0 : qBound(0, index, int(_queue.size() - 1));
    _playing = !_queue.isEmpty();
    _islandVisible = !_queue.isEmpty();
    Q_EMIT changed();
}

void AudioPlayerService::togglePlay()
{
    if (!currentTrack())
        return;
    _playing = !_playing;
    Q_EMIT changed();
}

void AudioPlayerService::next()
{
    if (_queue.isEmpty())
        return;
    // Wraps at the end: with three tracks, index 2 goes to 0. A paused player stays paused.
    _index = (_index + 1) % int(_queue.size());
    Q_EMIT changed();
}

void AudioPlayerService::close()
{
    _playing = false;
    _islandVisible = false;
    if (isFloatingDesktopMode()) {
        // QCoro starts the coroutine at once and it runs on after its task is dropped; it emits
        // changed() itself when it completes the transition.
        auto leave = exitFloatingDesktopMode(_hiddenFromCloseOrMinimize);
        Q_UNUSED(leave);
        return;
    }
    Q_EMIT changed();
}

QCoro::Task<> AudioPlayerService::stopForExit()
{
    _playing = false;
    _islandVisible = false;
    _floatingMode.setValue(false);
    Q_EMIT changed();
    co_return;
}

QCoro::Task<> AudioPlayerService::enterFloatingDesktopMode(bool hideFromTaskbar, bool hiddenFromCloseOrMinimize)
{
    if (_modeChanging)
        co_return;
    auto& desktop = DesktopWindowService::instance();
    if (isFloatingDesktopMode()) {
        // Already floating: the tray wish is only ever added, since a later call with false must
        // not cancel it; close() hands it to exitFloatingDesktopMode.
        _hiddenFromCloseOrMinimize = _hiddenFromCloseOrMinimize || hiddenFromCloseOrMinimize;
        if (hideFromTaskbar)
            co_await desktop.setSkipTaskbar(true);
        co_return;
    }
    _modeChanging = true;
    _hiddenFromCloseOrMinimize = hiddenFromCloseOrMinimize;
    QPointer<AudioPlayerService> self(this);
    try {
        WindowControl* w = desktop.windowControl();
        _wasMaximized = false;
        if (w && w->isMinimized()) {
            w->restore();
            co_await QCoro::sleepFor(60ms);
        } else if (w && w->isMaximized()) {
            _wasMaximized = true;
            w->unmaximize();
            co_await QCoro::sleepFor(120ms);
        } else if (w) {
            const QRect b = w->bounds();
            // Bounds are remembered only when they look like a normal window; a 560 by 56 island
            // or a window parked at -10000 or beyond leaves the earlier ones in place.
            if (b.width() >= 900 && b.height() >= 550 && b.left() > -10000 && b.top() > -10000)
                _savedBounds = b;
        }
        if (hideFromTaskbar)
            co_await desktop.setSkipTaskbar(true);
        _floatingMode.setValue(true);
        Q_EMIT changed();
        co_await QCoro::sleepFor(16ms);
        w = desktop.windowControl();
        if (w) {
            w->setAlwaysOnTop(true);
            w->setMinimumSize(QSize(360, 52));
            w->setResizable(false);
            const QRect screen = w->screenArea();
            // Half of the width of 560 lies left of the centre: on a screen from 0 to 1919 the
            // centre is 959 and the island starts at 679.
            w->setBounds(QRect(screen.center().x() - 280, screen.top(), 560, 56));
        }
        co_await desktop.setFloatingIslandMode(true);
    } catch (const std::exception& e) {
        qDebug() << "[AudioPlayerService] enterFloatingDesktopMode error:" << e.what();
    }
    _modeChanging = false;
}

QCoro::Task<> AudioPlayerService::exitFloatingDesktopMode(bool keepHiddenToTray)
{
    if (!isFloatingDesktopMode() || _modeChanging)
        co_return;
    _modeChanging = true;
    auto& desktop = DesktopWindowService::instance();
    try {
        if (keepHiddenToTray)
            co_await desktop.hideToTrayDirectly();
        co_await desktop.setFloatingIslandMode(false);
        if (WindowControl* w = desktop.windowControl()) {
            w->setAlwaysOnTop(false);
            w->setResizable(true);
            w->setMinimumSize(QSize(960, 600));
            const QRect screen = w->screenArea();
            // Saving accepts 900 by 550 but restoring needs 960 by 600, the minimum just set; a
            // saved 920 by 580 window comes back centred at 1280 by 750.
            if (_savedBounds && _savedBounds->width() >= 960 && _savedBounds->height() >= 600 && !_wasMaximized) {
                w->setBounds(*_savedBounds);
            } else {
                QRect centred(0, 0, 1280, 750);
                centred.moveCenter(screen.center());
                w->setBounds(centred);
            }
        }
        if (!keepHiddenToTray) {
            co_await desktop.setSkipTaskbar(false);
            if (_wasMaximized) {
                co_await QCoro::sleepFor(40ms);
                if (WindowControl* w = desktop.windowControl())
                    w->maximize();
            }
        }
    } catch (const std::exception& e) {
        qDebug() << "[AudioPlayerService] exitFloatingDesktopMode error:" << e.what();
    }
    // Also reached after a caught exception, so a failed step does not leave later transitions
    // blocked.
    _wasMaximized = false;
    _hiddenFromCloseOrMinimize = false;
    _modeChanging = false;
    _floatingMode.setValue(false);
    Q_EMIT changed();
}

void AudioPlayerService::resetForTests()
{
    _queue.clear();
    _index = 0;
    _playing = false;
    _islandVisible = false;
    _floatingMode.setValue(false);
    _modeChanging = false;
    _hiddenFromCloseOrMinimize = false;
    _wasMaximized = false;
    _savedBounds.reset();
}

}  // namespace qel
