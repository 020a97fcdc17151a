/*
 * Plays a queue of tracks through one playback channel and keeps the state the island shows. Calls
 * that pick a track set the queue and index first, then startCurrent spawns playCurrent, which
 * finds a source and hands it to the channel. The channel's signals come back to update position,
 * length and state, and a completion or failure may move the index and start again. Because starts
 * suspend, _playToken marks the newest one and _audioEpoch tells whether audio from memory was
 * dropped meanwhile. After a start, seek or end, a quiet time holds back late events of the old
 * source.
 */
#include "media/audio_player_service.h"

#include "base/app_paths.h"
#include "base/spawn.h"
#include "desktop/desktop_window_service.h"
#include "media/playback_channel.h"

#include <QDebug>
#include <QDir>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QUrl>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

namespace qel {

using std::chrono::milliseconds;

namespace {

const QString kFilePrefix = QStringLiteral("qel_audio_");

bool startsWith(const QByteArray& bytes, qsizetype offset, const char* magic)
{
    // mid() cuts short at the end of the data, so a short array simply does not match.
    return bytes.mid(offset, qsizetype(qstrlen(magic))) == magic;
}

// Writes audio held in memory where the back end can open it, unless a file of that name and
// length is there already. None on success, else why not.
std::optional<PlaybackFailure> writeAudioFile(const QString& folder, const QString& path, const QByteArray& bytes)
{
    // This function runs on a worker thread, so it works on its arguments alone and returns the
    // failure instead of throwing.
    if (!AppPaths::ensurePrivateDir(folder))
        return PlaybackFailure{PlaybackFailure::Kind::folderUnavailable, QDir::toNativeSeparators(folder)};
    const QFileInfo existing(path);
    if (existing.isFile() && existing.size() == bytes.size())
        return std::nullopt;
    // QSaveFile writes to a temporary file and renames it on commit, so a failed write leaves no
    // half file under this path for the length check to meet later.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit())
        return PlaybackFailure{PlaybackFailure::Kind::notWritten, file.errorString()};
    QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner);
    return std::nullopt;
}

}  // namespace

// The content decides before the title: bytes that start with "ID3" give mp3 even when the title
// ends in ".flac". A voice note's title is not consulted at all.
QString detectAudioExtension(const QByteArray& bytes, const QString& title, bool isVoice)
{
    // Twelve bytes reach the end of "WAVE" at offset 8 and also cover the direct reads of bytes 0
    // and 1 below.
    if (bytes.size() >= 12) {
        if (startsWith(bytes, 0, "RIFF") && startsWith(bytes, 8, "WAVE"))
            return QStringLiteral("wav");
        if (startsWith(bytes, 0, "fLaC"))
            return QStringLiteral("flac");
        if (startsWith(bytes, 0, "OggS"))
            return QStringLiteral("ogg");
        if (startsWith(bytes, 4, "ftyp"))
            return QStringLiteral("m4a");
        // Without a tag, an MPEG frame opens with eleven set bits: 0xFF, then a byte whose top
        // three bits are set, such as 0xFB.
        if (startsWith(bytes, 0, "ID3") || (quint8(bytes[0]) == 0xFF && (quint8(bytes[1]) & 0xE0) == 0xE0))
            return QStringLiteral("mp3");
    }
    if (!isVoice) {
        const qsizetype dot = title.lastIndexOf(QLatin1Char('.'));
        // A dot at the very end has no extension after it, so "song." falls through to the
        // default.
        if (dot >= 0 && dot < title.size() - 1) {
            const QString extension = title.mid(dot + 1).toLower();
            static const QStringList known = {QStringLiteral("mp3"), QStringLiteral("wav"),  QStringLiteral("flac"),
                                              QStringLiteral("aac"), QStringLiteral("ogg"),  QStringLiteral("m4a"),
                                              QStringLiteral("opus"), QStringLiteral("wma")};
            if (known.contains(extension))
                return extension;
        }
    }
    return isVoice ? QStringLiteral("m4a") : QStringLiteral("mp3");
}

// Replaces everything but ASCII letters, digits, "_" and "-", so an id cannot bring a path
// separator into the name. Id "a/b:1" with no bytes and a plain title becomes
// "qel_audio_a_b_1.mp3".
QString temporaryAudioFileName(const AudioTrack& track)
{
    QString safe = track.id;
    for (QChar& c : safe) {
        const char16_t u = c.unicode();
        const bool allowed = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!allowed)
            c = QLatin1Char('_');
    }
    return kFilePrefix + safe + QLatin1Char('.') + detectAudioExtension(track.bytes.value_or(QByteArray()), track.title, track.isVoice);
}

// ---------------------------------------------------------------- construction

AudioPlayerService::AudioPlayerService(DesktopWindowService& desktop, TaskGroup& steps, QString audioFolder)
    : _desktop(desktop), _steps(steps), _audioFolder(std::move(audioFolder)), _random(QRandomGenerator::system()->generate())
{
    _inactivity.setSingleShot(true);
    _inactivity.setInterval(kInactivityTimeout);
    connect(&_inactivity, &QTimer::timeout, this, [this] {
        // An open volume island holds off the collapse. The timer is single shot, so it runs again
        // only after the next resetInactivityTimer().
        if (_isVolumeOpen || _isCollapsed)
            return;
        _isCollapsed = true;
        notify();
    });
    // The floating mode is read from the window service and not stored here, so its change has to
    // be passed on to this object's listeners.
    connect(&_desktop.floatingModeNotifier(), &BoolNotifier::changed, this, [this] { notify(); });
    // Left behind by a run that did not end in order.
    removeAudioFiles();
}

AudioPlayerService::~AudioPlayerService()
{
    // The channel stops before the files are removed, because Windows can refuse to delete a file
    // that is still open.
    ++_playToken;
    stopChannel();
    removeAudioFiles();
}

PlaybackChannel& AudioPlayerService::channel()
{
    // Made on the first playback: a session that plays nothing never opens the sound device.
    if (!_channel) {
        _channel = new PlaybackChannel(this);
        connect(_channel, &PlaybackChannel::positionChanged, this, &AudioPlayerService::onPosition);
        connect(_channel, &PlaybackChannel::durationChanged, this, &AudioPlayerService::onDuration);
        connect(_channel, &PlaybackChannel::stateChanged, this, [this](PlaybackChannel::State s) { onState(int(s)); });
        connect(_channel, &PlaybackChannel::completed, this, &AudioPlayerService::onCompleted);
        connect(_channel, &PlaybackChannel::failed, this, &AudioPlayerService::onFailedWhilePlaying);
        // Volume and mute may have been set before there was a channel, when they were only
        // stored.
        _channel->setVolume(_isMuted ? 0.0 : _volume);
    }
    return *_channel;
}

void AudioPlayerService::stopChannel()
{
    // Goes past channel() on purpose: stopping must not create a channel.
    if (_channel)
        _channel->stop();
}

milliseconds AudioPlayerService::now()
{
    // The steady clock does not jump when the system time is set, so a quiet time keeps its
    // length.
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

bool AudioPlayerService::quiet() const
{
    return now() < _ignoreEventsUntil;
}

// Returns a copy, which stays valid when the queue changes while a coroutine is suspended. An
// empty queue or an index outside it gives nothing, so callers need no range check.
std::optional<AudioTrack> AudioPlayerService::currentTrack() const
{
    if (_currentIndex < 0 || _currentIndex >= _queue.size())
        return std::nullopt;
    return _queue.at(_currentIndex);
}

// The length reported by the channel wins over the one that came with the track. Zero means
// unknown.
milliseconds AudioPlayerService::duration() const
{
    if (_currentDuration > milliseconds::zero())
        return _currentDuration;
    if (const auto track = currentTrack())
        return track->duration;
    return milliseconds::zero();
}

bool AudioPlayerService::isFloatingDesktopMode() const
{
    return _desktop.isFloatingDesktopMode();
}

BoolNotifier& AudioPlayerService::floatingModeNotifier()
{
    return _desktop.floatingModeNotifier();
}

bool AudioPlayerService::keepsFloatingIsland() const
{
    const auto track = currentTrack();
    return _isIslandVisible && track && !track->isVoice;
}

void AudioPlayerService::setPosition(milliseconds p)
{
    // Sets and announces the position without asking quiet(), so starts, seeks and stops get
    // through while the channel's own reports are held back.
    _position = p;
    Q_EMIT positionChanged(p);
}

// ---------------------------------------------------------------- player events

void AudioPlayerService::onPosition(milliseconds p)
{
    // Positions of the source before a start or a seek must not move the new position back.
    if (quiet())
        return;
    if (p < milliseconds::zero())
        p = milliseconds::zero();
    // Without a known length there is no upper bound to apply.
    if (_currentDuration > milliseconds::zero() && p > _currentDuration)
        p = _currentDuration;
    setPosition(p);
}

void AudioPlayerService::onDuration(milliseconds d)
{
    if (d <= milliseconds::zero())
        return;
    _currentDuration = d;
    // Only a changed length is stored and passed to the listener, so repeated reports of the same
    // value do not call it again.
    if (_currentIndex >= 0 && _currentIndex < _queue.size() && _queue[_currentIndex].duration != d) {
        _queue[_currentIndex].duration = d;
        const QString id = _queue[_currentIndex].id;
        if (_durationOwner && _durationListener) {
            // The listener runs from a copy, as it may replace or clear itself during the call.
            // The id was copied for a like reason: the call may change the queue.
            const DurationListener listener = _durationListener;
            listener(id, d);
        }
    }
    notify();
}

// Mirrors the channel's state into _isPlaying. Moving on to another track is left to
// onCompleted().
void AudioPlayerService::onState(int state)
{
    const auto s = PlaybackChannel::State(state);
    // playCurrent() sets _isPlaying before the channel lets go of the old source. Without this
    // check that late stop would show the new track as paused.
    if (s == PlaybackChannel::State::stopped && _isPlaying && quiet())
        return;  // the stop belongs to the previous source
    const bool playing = s == PlaybackChannel::State::playing;
    const bool completed = s == PlaybackChannel::State::completed;
    if (completed) {
        _ignoreEventsUntil = now() + kEndQuietTime;
        setPosition(milliseconds::zero());
    }
    // A completion is announced even when _isPlaying does not change.
    if (playing != _isPlaying || completed) {
        _isPlaying = playing;
        notify();
    }
}

void AudioPlayerService::onCompleted()
{
    _ignoreEventsUntil = now() + kEndQuietTime;
    setPosition(milliseconds::zero());
    onTrackCompleted();
}

void AudioPlayerService::onFailedWhilePlaying(const PlaybackFailure& failure)
{
    if (const auto track = currentTrack())
        handleFailure(*track, failure);
}

void AudioPlayerService::handleFailure(const AudioTrack& failed, const PlaybackFailure& failure)
{
    qDebug().noquote() << "Playback failed:" << PlaybackError(failure).what();
    _lastError = failure;
    _isPlaying = false;
    notify();
    // A track of a playlist that cannot be played is skipped, until every track of the queue
    // failed one after the other.
    const bool inPlaylist = _currentPlaylistId && _queue.size() >= 2 && !failed.isVoice;
    // Only a fresh start or a successful play sets this back to zero. In a queue of three the
    // first two failures in a row skip on and the third ends the run.
    ++_failuresInRow;
    if (inPlaylist && _failuresInRow < _queue.size()) {
        // At the end of a queue without repeat or shuffle nothing follows, and the failure is
        // reported below without a skipped title.
        if (const auto index = following(true)) {
            Q_EMIT playbackFailed(failure, failed.title);
            _currentIndex = *index;
            // afterSkip keeps _lastError and the failure count, without which a queue of broken
            // tracks on repeat would go round forever.
            startCurrent(milliseconds::zero(), Start::afterSkip);
            return;
        }
    }
    Q_EMIT playbackFailed(failure, std::nullopt);
}

// ---------------------------------------------------------------- queue movement

int AudioPlayerService::drawShuffled()
{
    // value() gives a default track for an index outside the queue, so this read needs no check.
    const QString currentId = _queue.value(_currentIndex).id;
    auto candidates = [&] {
        QList<int> out;
        for (int i = 0; i < _queue.size(); ++i) {
            // Tracks are compared by id, so a second entry with the current id is not drawn
            // either.
            if (_queue[i].id != currentId && _unplayed.contains(_queue[i].id))
                out << i;
        }
        return out;
    };
    QList<int> pick = candidates();
    if (pick.isEmpty()) {
        // A new round: every track once more, the one playing now last of all.
        resetShuffleRound();
        pick = candidates();
    }
    if (pick.isEmpty())
        return _currentIndex;  // every track bears the current id
    // Both bounds are inclusive, hence the minus one.
    std::uniform_int_distribution<int> draw(0, int(pick.size()) - 1);
    return pick[draw(_random)];
}

void AudioPlayerService::resetShuffleRound()
{
    _unplayed.clear();
    for (const AudioTrack& t : _queue)
        _unplayed.insert(t.id);
}

void AudioPlayerService::markPlayed(const QString& trackId)
{
    _unplayed.remove(trackId);
}

void AudioPlayerService::setShuffleSeed(quint32 seed)
{
    // The same seed and the same queue repeat the same draws.
    _random.seed(seed);
}

// Chooses the next index without moving to it, though a shuffled draw may begin a new round.
// `fromCompletion` separates a track that ended or failed from the user pressing next: a lone
// track on repeat restarts on next but not at its own end.
std::optional<int> AudioPlayerService::following(bool fromCompletion)
{
    const int n = int(_queue.size());
    if (n == 0)
        return std::nullopt;
    if (fromCompletion) {
        const auto track = currentTrack();
        // A voice note, or one track started alone, ends where it is; repeat does not apply.
        if ((track && track->isVoice) || (n == 1 && !_currentPlaylistId))
            return std::nullopt;
    }
    // Shuffle comes before repeat and starts a new round when one is used up, so a shuffled queue
    // of two or more does not run out.
    if (_isShuffle && n >= 2)
        return drawShuffled();
    if (_isRepeat)
        return (_currentIndex + 1) % n;
    if (_currentIndex + 1 < n)
        return _currentIndex + 1;
    return std::nullopt;
}

void AudioPlayerService::stopStep()
{
    // _isPlaying goes down before the channel stops, so onState() sees no change in the stop that
    // follows and does not notify a second time.
    _isPlaying = false;
    setPosition(milliseconds::zero());
    stopChannel();
    notify();
}

void AudioPlayerService::onTrackCompleted()
{
    if (_queue.isEmpty())
        return;
    if (const auto track = currentTrack(); track && track->isVoice) {
        // A voice note that has been heard leaves the island with it: nothing is left to control.
        _isIslandVisible = false;
        _isVolumeOpen = false;
        cancelInactivity();
        stopStep();
        return;
    }
    if (const auto index = following(true)) {
        _currentIndex = *index;
        startCurrent();
    } else {
        stopStep();
    }
}

void AudioPlayerService::next()
{
    if (_queue.isEmpty())
        return;
    if (const auto index = following(false)) {
        _currentIndex = *index;
        startCurrent();
    } else {
        // Nothing follows: playback stops at zero but the index stays, so the next play starts
        // this last track again.
        _isPlaying = false;
        setPosition(milliseconds::zero());
        stopChannel();
    }
    resetInactivityTimer();
    notify();
}

void AudioPlayerService::previous()
{
    if (_queue.isEmpty())
        return;
    // Early in a track this goes to the one before, later it restarts the current one. It follows
    // the queue's order even with shuffle on.
    if (_position < kRestartThreshold) {
        const int n = int(_queue.size());
        // Adding n keeps the remainder from going negative: from index 0 of 3 it gives 2, the last
        // track.
        _currentIndex = (_currentIndex - 1 + n) % n;
        startCurrent();
    } else {
        seekTo(milliseconds::zero());
    }
    resetInactivityTimer();
    notify();
}

// ---------------------------------------------------------------- starting a track

void AudioPlayerService::startCurrent(milliseconds startPosition, Start kind)
{
    _steps.spawn(playCurrent(startPosition, kind), QStringLiteral("start a track"));
}

// Starts the current track: first the visible state, then the source, then the channel. Other
// methods can run at each co_await, so the token and track are checked again after it.
QCoro::Task<> AudioPlayerService::playCurrent(milliseconds startPosition, Start kind)
{
    const std::optional<AudioTrack> started = currentTrack();
    if (!started)
        co_return;
    // Taking a new token makes every earlier start that is still suspended give up when it wakes.
    const int token = ++_playToken;
    if (kind == Start::fresh) {
        _lastError.reset();
        _failuresInRow = 0;
    }
    _isPlaying = true;
    // The quiet time begins before the position is set, so reports of the old source cannot
    // overwrite it.
    _ignoreEventsUntil = now() + kStartQuietTime;
    setPosition(startPosition);
    _currentDuration = started->duration;
    markPlayed(started->id);
    notify();

    auto overtaken = [this, token, id = started->id] {
        // The id is compared as well as the token, because the queue can change without a new
        // start, as when a track is removed during a pause.
        const auto current = currentTrack();
        return _playToken != token || !current || current->id != id;
    };
    PlaybackFailure failure;
    try {
        QUrl source;
        // A local file is preferred, then bytes in memory, then the address. currentAudioFile()
        // follows the same order.
        if (started->filePath && !started->filePath->isEmpty()) {
            const QString path = *started->filePath;
            if (!QFileInfo::exists(path))
                throw PlaybackError({PlaybackFailure::Kind::missingFile, path});
            source = QUrl::fromLocalFile(path);
        } else if (started->bytes && !started->bytes->isEmpty()) {
            // The worker gets copies, so it touches neither this object nor the queue while they
            // may change.
            const QString folder = _audioFolder;
            const QString path = audioFileFor(*started);
            const QByteArray bytes = *started->bytes;
            const int epoch = _audioEpoch;
            QFuture<std::optional<PlaybackFailure>> writing = QtConcurrent::run(writeAudioFile, folder, path, bytes);
            const std::optional<PlaybackFailure> written = co_await writing;
            // Checked before the write's own result: after a close neither a failure nor a source
            // is wanted any more.
            if (epoch != _audioEpoch) {
                // Closed meanwhile: what was just written must not stay.
                QFile::remove(path);
                co_return;
            }
            if (written)
                throw PlaybackError(*written);
            source = QUrl::fromLocalFile(path);
        } else if (started->url && !started->url->isEmpty()) {
            source = QUrl(*started->url);
        } else {
            throw PlaybackError({PlaybackFailure::Kind::noSource, {}});
        }
        if (overtaken())
            co_return;
        co_await channel().play(source, startPosition);
        if (overtaken())
            co_return;
        // The track did start, so the count of failures in a row begins anew.
        _failuresInRow = 0;
        co_return;
    } catch (const PlaybackError& e) {
        failure = e.failure();
    } catch (const std::exception& e) {
        failure = {PlaybackFailure::Kind::other, QString::fromUtf8(e.what())};
    }
    // A newer start or a close has taken over, and the failure of this one must not skip a track
    // or show a notice.
    if (_playToken != token)
        co_return;
    handleFailure(*started, failure);
}

// ---------------------------------------------------------------- controls

void AudioPlayerService::togglePlay()
{
    _steps.spawn(togglePlayStep(), QStringLiteral("play or pause"));
}

QCoro::Task<> AudioPlayerService::togglePlayAndWait()
{
    co_await togglePlayStep();
}

// Pauses, resumes or starts, in that order of choice. The spawned call and the awaited one both
// come here, so they behave alike.
QCoro::Task<> AudioPlayerService::togglePlayStep()
{
    if (!currentTrack())
        co_return;
    if (_isPlaying) {
        if (_channel)
            _channel->pause();
        _isPlaying = false;
        // While paused, an expanded island stays open instead of collapsing by itself.
        cancelInactivity();
        notify();
        co_return;
    }
    _lastError.reset();
    if (!_isIslandVisible) {
        // Played again after a close or the end of a voice note: the island comes back with it,
        // as with any other start.
        _isIslandVisible = true;
        _isCollapsed = true;
    }
    // Resuming needs a paused channel and a position above zero. If resume() refuses, the track is
    // started anew from the same position below.
    if (_position > milliseconds::zero() && _channel && _channel->isPaused() && _channel->resume()) {
        _isPlaying = true;
        resetInactivityTimer();
        notify();
        co_return;
    }
    // _position may come from a seek made while stopped, and playback then begins there.
    co_await playCurrent(_position);
    resetInactivityTimer();
}

void AudioPlayerService::seekTo(milliseconds target)
{
    _steps.spawn(seekStep(target), QStringLiteral("seek"));
}

QCoro::Task<> AudioPlayerService::seekToAndWait(milliseconds target)
{
    co_await seekStep(target);
}

QCoro::Task<> AudioPlayerService::seekStep(milliseconds target)
{
    if (!currentTrack())
        co_return;
    // The target is kept within the track: with a length of 180 s, −5 s becomes 0 and 200 s
    // becomes 180 s. An unknown length sets no upper limit.
    if (target < milliseconds::zero())
        target = milliseconds::zero();
    if (_currentDuration > milliseconds::zero() && target > _currentDuration)
        target = _currentDuration;
    // Reports from before the jump may still arrive, and without the quiet time they would pull
    // the slider back.
    _ignoreEventsUntil = now() + kStartQuietTime;
    setPosition(target);
    resetInactivityTimer();
    notify();
    // Stopped or ended: the position is all there is, and the next play starts from it.
    if (!_channel || !_channel->hasSource())
        co_return;
    try {
        _channel->seek(target);
    } catch (const PlaybackError& e) {
        qDebug().noquote() << "Seek refused:" << e.what();
    }
}

void AudioPlayerService::setVolume(double value)
{
    _volume = qBound(0.0, value, 1.0);
    // Anything up to 0.01 counts as muted: 0.005 is stored as the volume, but the channel gets 0.
    _isMuted = _volume <= 0.01;
    if (_channel)
        _channel->setVolume(_isMuted ? 0.0 : _volume);
    resetInactivityTimer();
    notify();
}

void AudioPlayerService::toggleMute()
{
    _isMuted = !_isMuted;
    // Unmuting at a volume near zero would still sound silent, so 0.05 becomes 0.5.
    if (!_isMuted && _volume < 0.1)
        _volume = 0.5;
    if (_channel)
        _channel->setVolume(_isMuted ? 0.0 : _volume);
    resetInactivityTimer();
    notify();
}

void AudioPlayerService::toggleShuffle()
{
    _isShuffle = !_isShuffle;
    if (_isShuffle) {
        // Switching on begins a new round in which the current track counts as played. Switching
        // off leaves the set alone, since it is only read for a shuffled draw.
        resetShuffleRound();
        if (const auto track = currentTrack())
            markPlayed(track->id);
    }
    resetInactivityTimer();
    notify();
}

void AudioPlayerService::toggleRepeat()
{
    _isRepeat = !_isRepeat;
    resetInactivityTimer();
    notify();
}

// ---------------------------------------------------------------- the island

void AudioPlayerService::expand()
{
    // Cleared before the timer is reset, as the timer starts only for an island that is not
    // collapsed.
    _isCollapsed = false;
    resetInactivityTimer();
    notify();
}

void AudioPlayerService::collapse()
{
    _isCollapsed = true;
    _isVolumeOpen = false;
    cancelInactivity();
    notify();
}

void AudioPlayerService::toggleVolumeIsland()
{
    _isVolumeOpen = !_isVolumeOpen;
    resetInactivityTimer();
    notify();
}

void AudioPlayerService::pauseInactivity()
{
    // Holds until some later action calls resetInactivityTimer().
    cancelInactivity();
}

void AudioPlayerService::resetInactivityTimer()
{
    // Stopping first gives each action the full interval again. A hidden or collapsed island has
    // nothing to collapse, so its timer stays off.
    cancelInactivity();
    if (_isIslandVisible && !_isCollapsed)
        _inactivity.start();
}

void AudioPlayerService::cancelInactivity()
{
    _inactivity.stop();
}

// ---------------------------------------------------------------- filling the queue

void AudioPlayerService::playTrack(AudioTrack track)
{
    _queue = {std::move(track)};
    // Without a playlist id, following() lets this single track end instead of repeating it.
    _currentPlaylistId.reset();
    _currentIndex = 0;
    _position = milliseconds::zero();
    _currentDuration = _queue.first().duration;
    _isIslandVisible = true;
    _isCollapsed = true;
    // The round is filled before the start, and playCurrent() then takes the started track out of
    // it. The other way round it could be drawn again in the same round.
    resetShuffleRound();
    startCurrent();
    resetInactivityTimer();
}

void AudioPlayerService::playPlaylist(QString playlistId, QList<AudioTrack> tracks, int startIndex)
{
    // An empty list leaves whatever is playing as it was.
    if (tracks.isEmpty())
        return;
    _currentPlaylistId = std::move(playlistId);
    _queue = std::move(tracks);
    // An index outside the list is moved to the nearest end: −1 becomes 0, and 9 in a list of
    // three becomes 2.
    _currentIndex = qBound(0, startIndex, int(_queue.size()) - 1);
    _position = milliseconds::zero();
    _currentDuration = _queue[_currentIndex].duration;
    _isIslandVisible = true;
    _isCollapsed = true;
    resetShuffleRound();
    startCurrent();
    resetInactivityTimer();
}

// Takes over an edited playlist while it plays, and ignores changes to other playlists. The
// current track is found again by id, so moving it changes the index but does not interrupt the
// sound.
void AudioPlayerService::syncPlaylistQueue(const QString& playlistId, QList<AudioTrack> tracks)
{
    if (!_currentPlaylistId || *_currentPlaylistId != playlistId)
        return;
    // Copied before the queue is replaced, since the index means nothing in the new list.
    const std::optional<AudioTrack> current = currentTrack();
    QSet<QString> before;
    for (const AudioTrack& t : std::as_const(_queue))
        before.insert(t.id);
    _queue = std::move(tracks);
    // Tracks new to the queue have not played in this round; removed ones leave it.
    QSet<QString> unplayed;
    for (const AudioTrack& t : std::as_const(_queue)) {
        // With A played and B not, a new list A, B, C leaves B and C to be drawn.
        if (!before.contains(t.id) || _unplayed.contains(t.id))
            unplayed.insert(t.id);
    }
    _unplayed = unplayed;
    if (!_queue.isEmpty()) {
        // A result equal to the queue's size means that the current track is gone or that there
        // was none.
        const int found = current ? int(std::find_if(_queue.cbegin(), _queue.cend(),
                                                     [&](const AudioTrack& t) { return t.id == current->id; })
                                        - _queue.cbegin())
                                  : int(_queue.size());
        if (found < _queue.size())
            _currentIndex = found;
        else if (_currentIndex >= _queue.size())
            _currentIndex = 0;
    } else {
        _currentIndex = 0;
        _isPlaying = false;
        _isIslandVisible = false;
        setPosition(milliseconds::zero());
        stopChannel();
    }
    notify();
}

void AudioPlayerService::handleTrackRemoved(const QString& trackId)
{
    const auto it = std::find_if(_queue.cbegin(), _queue.cend(), [&](const AudioTrack& t) { return t.id == trackId; });
    if (it == _queue.cend())
        return;
    const int removed = int(it - _queue.cbegin());
    _queue.removeAt(removed);
    _unplayed.remove(trackId);
    if (_queue.isEmpty()) {
        // An emptied queue has nothing to control, so this ends like a close by the user,
        // temporary files included.
        close();
        return;
    }
    if (removed == _currentIndex) {
        // The next track has moved into the removed one's place. If the last was removed, the
        // index goes to the first: removing index 2 of 3 gives 0.
        if (_currentIndex >= _queue.size())
            _currentIndex = 0;
        if (_isPlaying) {
            startCurrent();
            // playCurrent() notifies by itself once it sets the new state.
            return;
        }
        _position = milliseconds::zero();
        _currentDuration = _queue[_currentIndex].duration;
    } else if (removed < _currentIndex) {
        // An earlier track is gone, so the same current track now sits one place lower: 2 becomes
        // 1.
        --_currentIndex;
    }
    notify();
}

void AudioPlayerService::handlePlaylistRemoved(const QString& playlistId)
{
    if (_currentPlaylistId && *_currentPlaylistId == playlistId)
        close();
}

// ---------------------------------------------------------------- ending

void AudioPlayerService::dropAudioFromMemory()
{
    // A write still running in playCurrent() sees the changed epoch when it ends and deletes its
    // file.
    ++_audioEpoch;
    // A track that had nothing but its bytes could not be played again: it leaves the queue with
    // them, so that a play after the close finds what can play or nothing at all.
    const std::optional<AudioTrack> current = currentTrack();
    QList<AudioTrack> kept;
    for (AudioTrack& t : _queue) {
        t.bytes.reset();
        if ((t.filePath && !t.filePath->isEmpty()) || (t.url && !t.url->isEmpty()))
            kept.append(std::move(t));
        else
            _unplayed.remove(t.id);
    }
    _queue = std::move(kept);
    const auto at = current ? std::find_if(_queue.cbegin(), _queue.cend(), [&](const AudioTrack& t) { return t.id == current->id; })
                            : _queue.cend();
    // When the current track was dropped, the index points at the first one kept. With an empty
    // queue, 0 is harmless because currentTrack() checks the range.
    _currentIndex = at != _queue.cend() ? int(at - _queue.cbegin()) : 0;
}

QString AudioPlayerService::audioFileFor(const AudioTrack& track) const
{
    return QDir(_audioFolder).filePath(temporaryAudioFileName(track));
}

// Gives the path only for a track that plays from memory, and nothing for one with its own file or
// only an address. It does not check that the file has been written.
QString AudioPlayerService::currentAudioFile() const
{
    const std::optional<AudioTrack> current = currentTrack();
    if (!current || (current->filePath && !current->filePath->isEmpty()) || !current->bytes || current->bytes->isEmpty())
        return {};
    return audioFileFor(*current);
}

void AudioPlayerService::removeAudioFiles()
{
    QDir folder(_audioFolder);
    // An empty path must stop here, as QDir would take it for the current directory and files
    // there could be deleted.
    if (_audioFolder.isEmpty() || !folder.exists())
        return;
    for (const QString& name : folder.entryList({kFilePrefix + QLatin1Char('*')}, QDir::Files | QDir::Hidden | QDir::System))
        folder.remove(name);
}

void AudioPlayerService::close()
{
    // Raised first, so that a start still waiting can neither play nor report a failure after the
    // close.
    ++_playToken;
    _isPlaying = false;
    _isIslandVisible = false;
    _isVolumeOpen = false;
    _lastError.reset();
    _ignoreEventsUntil = now() + kEndQuietTime;
    setPosition(milliseconds::zero());
    stopChannel();
    cancelInactivity();
    // The epoch has to change before the folder is cleared: a write that ends after the clearing
    // is then removed by playCurrent().
    dropAudioFromMemory();
    removeAudioFiles();
    // A switch into the floating mode that is still under way has to be undone too.
    if (_desktop.isFloatingDesktopMode() || _desktop.isEnteringFloatingDesktopMode()) {
        // Read before the exit begins, so that a window hidden by closing or minimizing stays
        // hidden.
        const bool keepHidden = _desktop.isHiddenFromCloseOrMinimize();
        _steps.spawn(_desktop.exitFloatingDesktopMode(keepHidden), QStringLiteral("leave the floating island"));
    }
    notify();
}

// Ends playback like close(), but spawns no step and does not notify, since the application is
// going down. The floating mode is dropped by a direct call instead of an awaited exit.
void AudioPlayerService::stopForExit()
{
    ++_playToken;
    _isPlaying = false;
    _isIslandVisible = false;
    _isVolumeOpen = false;
    _lastError.reset();
    _desktop.dropFloatingModeForExit();
    cancelInactivity();
    stopChannel();
    dropAudioFromMemory();
    removeAudioFiles();
}

QCoro::Task<> AudioPlayerService::enterFloatingDesktopMode(bool hideFromTaskbar, bool hiddenFromCloseOrMinimize)
{
    co_await _desktop.enterFloatingDesktopMode(hideFromTaskbar, hiddenFromCloseOrMinimize);
}

QCoro::Task<> AudioPlayerService::exitFloatingDesktopMode(bool keepHiddenToTray)
{
    co_await _desktop.exitFloatingDesktopMode(keepHiddenToTray);
}

void AudioPlayerService::setDurationListener(QObject* owner, DurationListener listener)
{
    // There is room for one listener, and a later call replaces the earlier one.
    _durationOwner = owner;
    _durationListener = std::move(listener);
}

void AudioPlayerService::clearDurationListener(QObject* owner)
{
    // Only the present owner can clear the listener, so an object that was replaced and goes away
    // later does not remove its successor's.
    if (_durationOwner == owner) {
        _durationOwner = nullptr;
        _durationListener = {};
    }
}

}  // namespace qel
