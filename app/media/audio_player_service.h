#pragma once

#include "base/bool_notifier.h"
#include "desktop/player_control.h"
#include "media/playback_channel.h"
#include "tags/audio_track.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QTimer>

#include <QCoro/QCoroTask>

#include <chrono>
#include <functional>
#include <optional>
#include <random>

namespace qel {

class DesktopWindowService;
class PlaybackChannel;
class TaskGroup;

// The extension a file of audio held in memory gets, from its first bytes, else from the track's
// title (music only), else "mp3" for music and "m4a" for a voice note.
QString detectAudioExtension(const QByteArray& bytes, const QString& title, bool isVoice);
// "qel_audio_" + the track id with every character outside a-z, A-Z, 0-9, "_" and "-" made "_",
// "." and the extension.
QString temporaryAudioFileName(const AudioTrack& track);

// The player of one session: the user's music from playlists and the voice notes and audio
// attachments of chats, one track at a time, with its queue, shuffle, repeat, volume and mute,
// and the state of the music island (shown, collapsed, volume panel open). `changed` fires after
// every operation that changes what a view shows; the playback position goes out on its own
// signal a few times a second, so that only time displays follow it.
//
// Audio that exists only in memory is written to the owner-only `audioFolder` to be played; those
// files and the bytes themselves go when the player closes, stops for the exit or is destroyed.
class AudioPlayerService : public QObject, public PlayerControl {
    Q_OBJECT
public:
    using milliseconds = std::chrono::milliseconds;
    // Called with a track id and the length that playback reported for it.
    using DurationListener = std::function<void(const QString& trackId, milliseconds duration)>;

    static constexpr double kDefaultVolume = 0.85;
    static constexpr milliseconds kInactivityTimeout{12000};
    // Before this time after a start or seek, and after an end or a close, stale player events are
    // dropped.
    static constexpr milliseconds kStartQuietTime{250};
    static constexpr milliseconds kEndQuietTime{300};
    // `previous` below this position goes to the previous track, from it on to the start.
    static constexpr milliseconds kRestartThreshold{4000};

    AudioPlayerService(DesktopWindowService& desktop, TaskGroup& steps, QString audioFolder);
    ~AudioPlayerService() override;

    // --- what views read
    std::optional<AudioTrack> currentTrack() const;
    const QList<AudioTrack>& queue() const { return _queue; }
    int currentIndex() const { return _currentIndex; }
    bool isPlaying() const { return _isPlaying; }
    // The last known playback position (also the resume point); `positionChanged` follows it.
    milliseconds position() const { return _position; }
    // The reported length of the current track, else its stored one, else zero.
    milliseconds duration() const;
    double volume() const { return _volume; }
    bool isMuted() const { return _isMuted; }
    bool isCollapsed() const { return _isCollapsed; }
    bool isVolumeOpen() const { return _isVolumeOpen; }
    bool isIslandVisible() const override { return _isIslandVisible; }
    bool isRepeat() const { return _isRepeat; }
    bool isShuffle() const { return _isShuffle; }
    const std::optional<QString>& currentPlaylistId() const { return _currentPlaylistId; }
    // Why the current track did not play; none while it plays or before it starts.
    const std::optional<PlaybackFailure>& lastError() const { return _lastError; }
    // The file in `audioFolder` the current track plays from when it is held in memory (a
    // recovery opens it again); empty when it plays from elsewhere.
    QString currentAudioFile() const;
    bool isFloatingDesktopMode() const;
    BoolNotifier& floatingModeNotifier();
    DesktopWindowService& desktop() const { return _desktop; }

    // PlayerControl, for the window and the tray.
    bool hasTrack() const override { return currentTrack().has_value(); }
    bool keepsFloatingIsland() const override;

    // --- playing
    // One track alone: a voice note or an audio attachment of a chat. The island shows as a notch.
    void playTrack(AudioTrack track);
    // A playlist from `startIndex` (clamped); the queue is a copy of `tracks`.
    void playPlaylist(QString playlistId, QList<AudioTrack> tracks, int startIndex);
    // A changed playlist replaces the queue when it is the one playing; playback goes on.
    void syncPlaylistQueue(const QString& playlistId, QList<AudioTrack> tracks);
    void handleTrackRemoved(const QString& trackId);
    void handlePlaylistRemoved(const QString& playlistId);

    // Pause, resume, or start the current track (showing the island again after a close); returns
    // at once, the start runs on.
    void togglePlay() override;
    QCoro::Task<> togglePlayAndWait();
    void next() override;
    void previous();
    // Jumps within the current track; returns at once.
    void seekTo(milliseconds target);
    QCoro::Task<> seekToAndWait(milliseconds target);
    // At or below 0.01 counts as muted.
    void setVolume(double value);
    void toggleMute();
    void toggleShuffle();
    void toggleRepeat();
    // The draws of the shuffle come from this seed from now on (a random one at construction).
    void setShuffleSeed(quint32 seed);

    // --- the island
    void expand();
    void collapse();
    void toggleVolumeIsland();
    // The pointer is over the island: it does not collapse by itself.
    void pauseInactivity();
    // The island collapses 12 s from now unless something happens.
    void resetInactivityTimer();

    // Stops playback and hides the island; a floating window goes back (staying in the tray when it
    // went to the island by a close or minimise). Audio held in memory is dropped, and the tracks
    // that had no other source leave the queue with it.
    void close();
    // Silences everything before the program quits; no window work.
    void stopForExit();

    // --- the floating island window
    QCoro::Task<> enterFloatingDesktopMode(bool hideFromTaskbar = false, bool hiddenFromCloseOrMinimize = false);
    QCoro::Task<> exitFloatingDesktopMode(bool keepHiddenToTray = false);

    // The music screen learns lengths that playback finds. Replaces any earlier listener;
    // `owner` is never called after it is gone.
    void setDurationListener(QObject* owner, DurationListener listener);
    // Clears the listener only while it is still `owner`'s.
    void clearDurationListener(QObject* owner);

Q_SIGNALS:
    void changed();
    void positionChanged(std::chrono::milliseconds position);
    // A track could not be played. Emitted also when the queue moves on past it: `skipped` is then
    // the title of the track left out.
    void playbackFailed(const qel::PlaybackFailure& failure, const std::optional<QString>& skipped);

private:
    enum class Start { fresh, afterSkip };

    void notify() { Q_EMIT changed(); }
    PlaybackChannel& channel();
    void stopChannel();
    void setPosition(milliseconds p);
    QCoro::Task<> playCurrent(milliseconds startPosition, Start kind = Start::fresh);
    void startCurrent(milliseconds startPosition = milliseconds::zero(), Start kind = Start::fresh);
    QCoro::Task<> togglePlayStep();
    QCoro::Task<> seekStep(milliseconds target);
    void onPosition(milliseconds p);
    void onDuration(milliseconds d);
    void onState(int state);
    void onCompleted();
    void onFailedWhilePlaying(const PlaybackFailure& failure);
    // A start or the playback of `failed` went wrong: the error shows, and a playlist moves on.
    void handleFailure(const AudioTrack& failed, const PlaybackFailure& failure);
    void onTrackCompleted();
    void stopStep();
    // The index that follows the current one by the shuffle and repeat rules; none at the end.
    std::optional<int> following(bool fromCompletion);
    int drawShuffled();
    void resetShuffleRound();
    void markPlayed(const QString& trackId);
    void cancelInactivity();
    void dropAudioFromMemory();
    void removeAudioFiles();
    bool quiet() const;
    // Where audio held in memory is written to be played.
    QString audioFileFor(const AudioTrack& track) const;
    static milliseconds now();

    DesktopWindowService& _desktop;
    TaskGroup& _steps;
    const QString _audioFolder;
    PlaybackChannel* _channel = nullptr;
    std::mt19937 _random;

    QList<AudioTrack> _queue;
    int _currentIndex = 0;
    bool _isPlaying = false;
    milliseconds _position{0};
    milliseconds _currentDuration{0};
    double _volume = kDefaultVolume;
    bool _isMuted = false;
    bool _isCollapsed = false;
    bool _isVolumeOpen = false;
    bool _isIslandVisible = false;
    bool _isRepeat = false;
    bool _isShuffle = false;
    std::optional<QString> _currentPlaylistId;
    std::optional<PlaybackFailure> _lastError;
    int _playToken = 0;
    milliseconds _ignoreEventsUntil{0};
    QTimer _inactivity;
    // Tracks of the queue not yet played in this shuffle round, by id.
    QSet<QString> _unplayed;
    // Starts that failed one after the other; the queue stops moving on once all of them did.
    int _failuresInRow = 0;
    // Bumped whenever audio held in memory is dropped: a write that was under way is undone.
    int _audioEpoch = 0;
    QPointer<QObject> _durationOwner;
    DurationListener _durationListener;
};

}  // namespace qel
