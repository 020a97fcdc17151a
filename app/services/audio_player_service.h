#pragma once

#include <QList>
#include <QObject>
#include <QRect>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

struct AudioTrack {
    QString id;
    QString title;
    QString artist;
    bool isVoice = false;  // a voice note of a chat, not music
    bool operator==(const AudioTrack&) const = default;
};

// An observable boolean: `changed` fires on every change of the value.
class BoolNotifier : public QObject {
    Q_OBJECT
public:
    bool value() const { return _value; }
    void setValue(bool v)
    {
        if (v == _value)
            return;
        _value = v;
        Q_EMIT changed(v);
    }
Q_SIGNALS:
    void changed(bool value);

private:
    bool _value = false;
};

// The process-wide music player: its queue, the island session and the floating island mode of
// the main window. `changed` fires on every change of its state.
class AudioPlayerService : public QObject {
    Q_OBJECT
public:
    static AudioPlayerService& instance();

    BoolNotifier& floatingModeNotifier() { return _floatingMode; }

    bool isPlaying() const { return _playing; }
    bool isIslandVisible() const { return _islandVisible; }
    bool isFloatingDesktopMode() const { return _floatingMode.value(); }
    std::optional<AudioTrack> currentTrack() const;

    // Starts an island session with `queue` at `index`.
    void playQueue(QList<AudioTrack> queue, int index = 0);
    void togglePlay();
    void next();
    void close();
    QCoro::Task<> stopForExit();

    QCoro::Task<> enterFloatingDesktopMode(bool hideFromTaskbar = false, bool hiddenFromCloseOrMinimize = false);
    QCoro::Task<> exitFloatingDesktopMode(bool keepHiddenToTray = false);

    void resetForTests();

Q_SIGNALS:
    void changed();

private:
    AudioPlayerService() = default;

    QList<AudioTrack> _queue;
    int _index = 0;
    bool _playing = false;
    bool _islandVisible = false;
    BoolNotifier _floatingMode;
    bool _modeChanging = false;
    bool _hiddenFromCloseOrMinimize = false;
    bool _wasMaximized = false;
    std::optional<QRect> _savedBounds;
};

}  // namespace qel
