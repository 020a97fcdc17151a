#pragma once

#include "desktop/player_control.h"

#include <QList>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

class DesktopWindowService;
class TaskGroup;

struct AudioTrack {
    QString id;
    QString title;
    QString artist;
    bool isVoice = false;  // a voice note of a chat, not music
    bool operator==(const AudioTrack&) const = default;
};

// The music player of one session: its queue and the island session. `changed` fires on every
// change of its state. Closing the island leaves the window's floating island mode.
class AudioPlayerService : public QObject, public PlayerControl {
    Q_OBJECT
public:
    AudioPlayerService(DesktopWindowService& desktop, TaskGroup& steps);

    bool isPlaying() const { return _playing; }
    bool isIslandVisible() const override { return _islandVisible; }
    bool hasTrack() const override { return currentTrack().has_value(); }
    bool keepsFloatingIsland() const override;
    std::optional<AudioTrack> currentTrack() const;

    // Starts an island session with `queue` at `index`.
    void playQueue(QList<AudioTrack> queue, int index = 0);
    void togglePlay() override;
    void next() override;
    void close();
    void stopForExit();

Q_SIGNALS:
    void changed();

private:
    DesktopWindowService& _desktop;
    TaskGroup& _steps;
    QList<AudioTrack> _queue;
    int _index = 0;
    bool _playing = false;
    bool _islandVisible = false;
};

}  // namespace qel
