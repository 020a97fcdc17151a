#include "media/audio_player_service.h"

#include "base/spawn.h"
#include "desktop/desktop_window_service.h"

namespace qel {

AudioPlayerService::AudioPlayerService(DesktopWindowService& desktop, TaskGroup& steps) : _desktop(desktop), _steps(steps) {}

std::optional<AudioTrack> AudioPlayerService::currentTrack() const
{
    if (_index < 0 || _index >= _queue.size())
        return std::nullopt;
    return _queue.at(_index);
}

bool AudioPlayerService::keepsFloatingIsland() const
{
    const auto track = currentTrack();
    return _islandVisible && track && !track->isVoice;
}

void AudioPlayerService::playQueue(QList<AudioTrack> queue, int index)
{
    _queue = std::move(queue);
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
    _index = (_index + 1) % int(_queue.size());
    Q_EMIT changed();
}

void AudioPlayerService::close()
{
    _playing = false;
    _islandVisible = false;
    Q_EMIT changed();
    if (_desktop.isFloatingDesktopMode())
        _steps.spawn(_desktop.exitFloatingDesktopMode(_desktop.isHiddenFromCloseOrMinimize()), QStringLiteral("leave the island"));
}

void AudioPlayerService::stopForExit()
{
    _playing = false;
    _islandVisible = false;
    _desktop.dropFloatingModeForExit();
    Q_EMIT changed();
}

}  // namespace qel
