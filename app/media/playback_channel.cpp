/*
 * Plays one source at a time through Qt's media player and turns the back end's loose reports into
 * one awaited open followed by signals for state, position, completion and failure. play() loads
 * the source into a fresh player and waits until a status report, an error or a timeout settles
 * the open. A generation number, raised by play() and stop(), makes waits and timers of an earlier
 * source give up. While the player runs, a poll timer reports the position and feeds the stall
 * watch, which can end playback or reload the source where it froze. A start position is held back
 * until the source is loaded and seekable.
 */
#include "media/playback_channel.h"

#include "base/log_service.h"
#include "media/gstreamer_sinks.h"

#include <QAudioOutput>
#include <QDebug>
#include <QMediaPlayer>

#include <QTimer>

#include <QCoro/QCoroFuture>

#include <string>
#include <utility>

namespace qel {

using std::chrono::milliseconds;

namespace {

// Monotonic, so a change of the system's wall clock cannot look like a stall or hide one.
milliseconds steadyNow()
{
    return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

constexpr int kMaxRecoveries = 2;
const QString kPlaybackChannelTag = QStringLiteral("PlaybackChannel");

// A failure without detail gives just "playback failed (kind N)", N being the enum's number;
// failures made by logged() read like that, while those thrown by seek() carry a detail.
std::string describe(const PlaybackFailure& failure)
{
    std::string text = "playback failed (kind " + std::to_string(int(failure.kind)) + ")";
    if (!failure.detail.isEmpty())
        text += ": " + failure.detail.toStdString();
    return text;
}

QMediaPlayer* makePlayer(QObject* parent)
{
    // Before the back end makes its first audio sink.
    prepareAudioSinks();
    return new QMediaPlayer(parent);
}

}  // namespace

// The base class is initialised before the member, so describe() reads `failure` while it is still
// whole and the move comes after.
PlaybackError::PlaybackError(PlaybackFailure failure) : std::runtime_error(describe(failure)), _failure(std::move(failure)) {}

// ---------------------------------------------------------------- StallWatch

void StallWatch::restart(milliseconds position, milliseconds now)
{
    _position = position;
    _since = now;
}

// Any change of position, backwards too, restarts the window and counts as moving. An unchanged
// position stays "moving" until kStallAfter has passed since the last change, and then gives one
// verdict per window rather than one per call.
StallWatch::Verdict StallWatch::sample(milliseconds position, milliseconds duration, milliseconds now)
{
    if (position != _position) {
        restart(position, now);
        return Verdict::moving;
    }
    if (now - _since < kStallAfter)
        return Verdict::moving;
    _since = now;  // the next verdict gets a fresh window
    // An unknown duration (zero) cannot tell an end from a freeze, so such a stall is frozen. With
    // a known one, standing within kEndMargin of it, or beyond it, is the end.
    if (duration > milliseconds::zero() && position >= duration - kEndMargin)
        return Verdict::ended;
    return Verdict::frozen;
}

// ---------------------------------------------------------------- PlaybackChannel

PlaybackChannel::PlaybackChannel(QObject* parent) : QObject(parent)
{
    _poll.setInterval(kPollInterval);
    connect(&_poll, &QTimer::timeout, this, &PlaybackChannel::poll);
    // Makes a player without a source right away, so the other methods can use `_player` and
    // `_output` without a null check.
    newPlayer();
}

PlaybackChannel::~PlaybackChannel()
{
    _player->stop();
}

// Replaces the player and its output and wires the new pair to this channel. This can run inside
// poll(), through recover() and reopen(), so the old objects go by deleteLater() instead of being
// deleted on the spot. The volume lives in `_volume` and is carried over.
void PlaybackChannel::newPlayer()
{
    if (_player) {
        // It may be reporting right now.
        _player->disconnect(this);
        _player->stop();
        _player->deleteLater();
        _output->deleteLater();  // after the player that plays through it
    }
    _player = makePlayer(this);
    _output = new QAudioOutput(this);
    _output->setVolume(_volume);
    _player->setAudioOutput(_output);
    connect(_player, &QMediaPlayer::mediaStatusChanged, this, [this](QMediaPlayer::MediaStatus s) { onStatus(int(s)); });
    connect(_player, &QMediaPlayer::playbackStateChanged, this, [this](QMediaPlayer::PlaybackState s) { onState(int(s)); });
    connect(_player, &QMediaPlayer::errorOccurred, this,
            [this](QMediaPlayer::Error error, const QString& text) { onError(int(error), text); });
    // The back end tells whether a source can seek together with its load.
    connect(_player, &QMediaPlayer::seekableChanged, this, [this] { takeStart(); });
    // A reload opens the same source again, so its duration is not announced a second time.
    connect(_player, &QMediaPlayer::durationChanged, this, [this](qint64 ms) {
        if (!_reopening)
            Q_EMIT durationChanged(milliseconds(ms));
    });
}

QCoro::Task<> PlaybackChannel::play(QUrl source, milliseconds from)
{
    const quint64 generation = ++_generation;
    _source = source;
    _opening = true;
    _openError.reset();
    _lastError.reset();
    _recoveries = 0;
    _reopening = false;
    _loading = false;
    // Below any real position, so the first poll reports even position 0.
    _lastPosition = milliseconds(-1);
    wake();  // an earlier open that still waits is over
    auto wait = std::make_shared<QPromise<void>>();
    wait->start();
    _openWait = wait;
    QTimer::singleShot(kOpenTimeout, this, [this, generation] {
        if (generation == _generation)
            settle(logged(PlaybackFailure::Kind::notOpened, QStringLiteral("the source did not open in %1 s").arg(kOpenTimeout.count() / 1000)));
    });
    load(source);
    startWhenLoaded(from, true);
    // A report that arrived during the two calls above may have settled the open already; then
    // there is nothing to wait for. The local `wait` keeps the promise alive after wake() has let
    // go of it.
    if (_opening && generation == _generation) {
        QFuture<void> opened = wait->future();
        co_await opened;
    }
    if (generation != _generation)
        co_return;  // overtaken by another source or a stop
    if (_openError) {
        const PlaybackFailure failure = *_openError;
        throw PlaybackError(failure);
    }
}

// Ends the open with success (no error) or a failure. The first result counts: `_opening` is
// cleared before the player is stopped, so a report caused by that stop cannot settle the open
// again.
void PlaybackChannel::settle(std::optional<PlaybackFailure> error)
{
    if (!_opening)
        return;
    _opening = false;
    _openError = std::move(error);
    if (_openError)
        _player->stop();  // the back end stays "playing" after a failed open otherwise
    wake();
}

void PlaybackChannel::wake()
{
    // Emptied before finishing, so a second wake() finds nothing and a promise is finished once.
    if (const std::shared_ptr<QPromise<void>> wait = std::exchange(_openWait, nullptr))
        wait->finish();
}

void PlaybackChannel::load(const QUrl& source)
{
    // Each source gets a player of its own. The back end hands its reports over through the event
    // queue, and a player kept from the source before would take that source's last reports (its
    // end, its stop) for the new one's: the track after it skipped, or silence.
    newPlayer();
    // Set before setSource(), because a status may be reported from within that call and
    // onStatus() ignores a load it was not told of.
    _loading = true;
    _player->setSource(source);
}

// Playing from 0 starts at once. With a start of, say, 30000 ms the player is paused instead, and
// takeStart() later seeks and then plays, so the beginning is not heard first.
void PlaybackChannel::startWhenLoaded(milliseconds at, bool playing)
{
    _playWhenLoaded = playing;
    _startAt.reset();
    if (at > milliseconds::zero())
        _startAt = at;
    if (playing && !_startAt)
        _player->play();
    else
        _player->pause();
}

// Called when the load finishes, when seekability changes and from seek(); whichever call first
// finds all three conditions met does the seek. The exchange clears `_startAt`, so the later calls
// do nothing.
void PlaybackChannel::takeStart()
{
    if (_loading || !_startAt || !_player->isSeekable())
        return;
    const milliseconds at = *std::exchange(_startAt, std::nullopt);
    _player->setPosition(at.count());
    _watch.restart(at, steadyNow());
    if (_playWhenLoaded)
        _player->play();
}

// Gives up the start position of a loaded source that cannot seek; it then plays from its
// beginning instead of staying paused for good.
void PlaybackChannel::dropStartIfUnseekable()
{
    if (_loading || !_startAt || _player->isSeekable())
        return;
    _startAt.reset();
    if (_playWhenLoaded)
        _player->play();
}

void PlaybackChannel::pause()
{
    // Without this, a start still pending in takeStart() would begin to play despite the pause.
    _playWhenLoaded = false;
    _player->pause();
}

// True when the player is playing on return, or when it will play once its pending start is
// reached; false when play() did not bring it into the playing state.
bool PlaybackChannel::resume()
{
    if (_startAt) {
        _playWhenLoaded = true;  // plays once it stands at its start
        return true;
    }
    _playWhenLoaded = true;
    _player->play();
    return _player->playbackState() == QMediaPlayer::PlayingState;
}

void PlaybackChannel::stop()
{
    // A play() that still waits is woken at the end of this method, sees the newer generation and
    // returns without an error.
    ++_generation;
    _opening = false;
    _reopening = false;
    _loading = false;
    _startAt.reset();
    _poll.stop();
    _player->stop();
    _player->setSource(QUrl());
    wake();
}

// Throws PlaybackError without a source or when a loaded one cannot seek. During an open or a
// reload the position replaces the pending start, so the last of several seeks wins. A source at
// its end is let through even if it reports itself unseekable.
void PlaybackChannel::seek(milliseconds position)
{
    if (_player->source().isEmpty())
        throw PlaybackError({PlaybackFailure::Kind::notSeekable, QStringLiteral("no source")});
    _lastPosition = position;
    // The stall window starts anew at the target, so time spent standing before the seek does not
    // count against it.
    _watch.restart(position, steadyNow());
    if (_opening || _reopening || _startAt) {
        _startAt = position;  // no sound yet: it starts there
        takeStart();
        return;
    }
    if (!_player->isSeekable() && _player->mediaStatus() != QMediaPlayer::EndOfMedia)
        throw PlaybackError({PlaybackFailure::Kind::notSeekable, QStringLiteral("the source cannot seek")});
    _player->setPosition(position.count());
}

void PlaybackChannel::reopen(milliseconds at, bool playing)
{
    _reopening = true;
    load(_source);
    startWhenLoaded(at, playing);
    const quint64 generation = _generation;
    // A reload keeps the generation, so it needs a count of its own: if a second reload starts
    // before the first one's timer fires, that timer holds 1, finds 2 and leaves the second alone.
    const quint64 reopens = ++_reopens;
    QTimer::singleShot(kOpenTimeout, this, [this, generation, reopens] {
        if (generation != _generation || reopens != _reopens || !_reopening)
            return;
        _reopening = false;
        _loading = false;
        _startAt.reset();
        _poll.stop();
        _player->stop();
        Q_EMIT failed(logged(PlaybackFailure::Kind::notOpened, QStringLiteral("the source did not open again in %1 s").arg(kOpenTimeout.count() / 1000)));
    });
}

void PlaybackChannel::setVolume(double volume)
{
    _volume = float(volume);
    _output->setVolume(_volume);
}

bool PlaybackChannel::isPaused() const
{
    return _player->playbackState() == QMediaPlayer::PausedState;
}

bool PlaybackChannel::hasSource() const
{
    return !_player->source().isEmpty();
}

milliseconds PlaybackChannel::position() const
{
    return milliseconds(_player->position());
}

void PlaybackChannel::onStatus(int status)
{
    switch (QMediaPlayer::MediaStatus(status)) {
    case QMediaPlayer::LoadedMedia:
    case QMediaPlayer::BufferingMedia:
    case QMediaPlayer::BufferedMedia:
        // Buffering reports come again during playback; the exchange lets just the first one after
        // a load through. It also clears `_loading`, which takeStart() requires.
        if (!std::exchange(_loading, false))
            break;  // not the source just handed over
        _reopening = false;
        settle(std::nullopt);
        takeStart();
        if (_startAt)  // not seekable yet: it says so within this report, else it starts at its beginning
            QTimer::singleShot(0, this, &PlaybackChannel::dropStartIfUnseekable);
        break;
    case QMediaPlayer::EndOfMedia:
        settle(std::nullopt);  // a source shorter than the open
        _poll.stop();
        Q_EMIT stateChanged(State::completed);
        Q_EMIT completed();
        break;
    case QMediaPlayer::InvalidMedia:
        _loading = false;
        _startAt.reset();
        if (_opening) {
            settle(undecodable());
        } else if (!_player->source().isEmpty()) {
            _reopening = false;
            _poll.stop();
            _player->stop();
            Q_EMIT failed(undecodable());
        }
        break;
    default:
        break;
    }
}

void PlaybackChannel::onState(int state)
{
    const auto s = QMediaPlayer::PlaybackState(state);
    if (s == QMediaPlayer::PlayingState) {
        // Time spent paused must not count as a stall, so the window opens afresh whenever playing
        // begins.
        _watch.restart(position(), steadyNow());
        _poll.start();
    } else {
        _poll.stop();
    }
    // Playing is passed on during an open, since a start from 0 plays before the load is done; a
    // reload stays silent altogether, so listeners do not see it as a stop.
    if (_reopening || (_opening && s != QMediaPlayer::PlayingState))
        return;  // the back end's own steps while it opens or reloads a source
    switch (s) {
    case QMediaPlayer::PlayingState:
        Q_EMIT stateChanged(State::playing);
        break;
    case QMediaPlayer::PausedState:
        Q_EMIT stateChanged(State::paused);
        break;
    case QMediaPlayer::StoppedState:
        // The end of a source is reported as its completion.
        if (_player->mediaStatus() != QMediaPlayer::EndOfMedia)
            Q_EMIT stateChanged(State::stopped);
        break;
    }
}

// The detail goes to the log with the source's file name, not its whole URL; the returned failure
// carries the kind alone.
PlaybackFailure PlaybackChannel::logged(PlaybackFailure::Kind kind, const QString& detail) const
{
    Log::warn(kPlaybackChannelTag, QStringLiteral("%1: %2").arg(_source.fileName(), detail));
    return {kind, {}};
}

PlaybackFailure PlaybackChannel::undecodable()
{
    // An error the back end reported earlier for this source tells more than "undecodable" and is
    // already in the log.
    return _lastError ? *_lastError : logged(PlaybackFailure::Kind::undecodable, QStringLiteral("the back end found no media it can play"));
}

void PlaybackChannel::onError(int error, const QString& detail)
{
    // The back end's words ("Internal data stream error") say nothing to the user: they go to
    // the log, and the user reads what happened.
    PlaybackFailure::Kind kind = PlaybackFailure::Kind::undecodable;
    switch (QMediaPlayer::Error(error)) {
    case QMediaPlayer::NetworkError:
        kind = PlaybackFailure::Kind::network;
        break;
    case QMediaPlayer::AccessDeniedError:
        kind = PlaybackFailure::Kind::accessDenied;
        break;
    default:
        break;
    }
    const PlaybackFailure failure = logged(kind, detail);
    // The first error since play() is kept, as later ones may just follow from it.
    if (!_lastError)
        _lastError = failure;
    if (_opening) {
        settle(failure);
    } else if (!_player->source().isEmpty() && _player->playbackState() != QMediaPlayer::StoppedState) {
        _reopening = false;
        _loading = false;
        _startAt.reset();
        _poll.stop();
        _player->stop();
        Q_EMIT failed(failure);
    }
}

void PlaybackChannel::poll()
{
    const milliseconds p = position();
    if (p != _lastPosition) {
        // Progress earns back the full number of reloads, so separate freezes in a long source do
        // not add up.
        if (p > _lastPosition && !_reopening)
            _recoveries = 0;  // it moves again
        _lastPosition = p;
        Q_EMIT positionChanged(p);
    }
    // A source that is still loading stands still too and must not be judged frozen.
    if (_reopening || _opening)
        return;
    switch (_watch.sample(p, milliseconds(_player->duration()), steadyNow())) {
    case StallWatch::Verdict::moving:
        break;
    case StallWatch::Verdict::ended:
        qDebug().noquote() << "Playback froze at the end of its source; taken as its end";
        _poll.stop();
        _player->pause();
        // The same two signals as for EndOfMedia, which the back end did not report here.
        Q_EMIT stateChanged(State::completed);
        Q_EMIT completed();
        break;
    case StallWatch::Verdict::frozen:
        recover();
        break;
    }
}

void PlaybackChannel::recover()
{
    // Without progress in between, the first freeze raises the count to 1 and the second to 2,
    // each with a reload; the third fails.
    if (_recoveries >= kMaxRecoveries) {
        _poll.stop();
        _player->stop();
        Q_EMIT failed(logged(PlaybackFailure::Kind::froze, QStringLiteral("playback froze at %1 ms").arg(_lastPosition.count())));
        return;
    }
    ++_recoveries;
    qDebug().noquote() << "Playback froze at" << _lastPosition.count() << "ms; reloading the source";
    reopen(std::max(_lastPosition, milliseconds::zero()), true);
}

}  // namespace qel
