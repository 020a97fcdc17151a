#pragma once

#include <QObject>
#include <QPromise>
#include <QString>
#include <QTimer>
#include <QUrl>

#include <QCoro/QCoroTask>

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>

class QAudioOutput;
class QMediaPlayer;

namespace qel {

// Why a source was not played, as a kind; `detail` is what the words about it name (a path, the
// system's reason). The islands and screens say it in the user's words; what the back end said
// goes to the log.
struct PlaybackFailure {
    enum class Kind {
        undecodable,        // the back end found nothing it can play in it
        network,            // an address that did not load
        accessDenied,       // a file the back end may not read
        notOpened,          // no answer from the back end within the open's time
        froze,              // playback stopped moving and a reload did not help
        missingFile,        // detail: the path
        noSource,           // the track names no file, bytes or address
        folderUnavailable,  // detail: the folder for audio written from bytes
        notWritten,         // detail: why the audio file could not be written
        notSeekable,        // detail: why (a seek only)
        other,              // detail: the error's own words
    };
    Kind kind = Kind::undecodable;
    QString detail;

    bool operator==(const PlaybackFailure&) const = default;
};

// A source that could not be opened, decoded or moved in.
class PlaybackError : public std::runtime_error {
public:
    explicit PlaybackError(PlaybackFailure failure);
    const PlaybackFailure& failure() const { return _failure; }

private:
    PlaybackFailure _failure;
};

// Decides from the positions seen while playback should run whether it froze: the GStreamer back
// end now and then stops moving after a seek, or never reports the end of a source.
class StallWatch {
public:
    static constexpr std::chrono::milliseconds kStallAfter{2000};
    // A freeze this close to the known length counts as the end of the source.
    static constexpr std::chrono::milliseconds kEndMargin{1500};

    enum class Verdict { moving, ended, frozen };

    void restart(std::chrono::milliseconds position, std::chrono::milliseconds now);
    // One sample: the position, the known length (zero when unknown) and the time on a steady clock.
    Verdict sample(std::chrono::milliseconds position, std::chrono::milliseconds duration,
                   std::chrono::milliseconds now);

private:
    std::chrono::milliseconds _position{-1};
    std::chrono::milliseconds _since{0};
};

// The one audio channel of the player over Qt Multimedia: plays a file or an address to the default
// output and reports what happens as position, length, state and completion events. Its
// watchdogs turn a frozen playback into a reload at the last position and a freeze at the very end
// into a completion. A source that starts later than its beginning loads paused and moves to its
// start before any sound goes out.
class PlaybackChannel : public QObject {
    Q_OBJECT
public:
    enum class State { stopped, playing, paused, completed };
    static constexpr std::chrono::milliseconds kPollInterval{250};
    static constexpr std::chrono::milliseconds kOpenTimeout{15000};

    explicit PlaybackChannel(QObject* parent = nullptr);
    ~PlaybackChannel() override;

    // Plays `source` from `from`. Completes once the back end has opened it; raises PlaybackError
    // when it cannot be opened or decoded. A later play() or stop() ends the wait without an error.
    QCoro::Task<> play(QUrl source, std::chrono::milliseconds from = std::chrono::milliseconds::zero());
    void pause();
    // False when the back end does not take it up.
    bool resume();
    // Stops and lets go of the source, so that no file stays open.
    void stop();
    // Goes on from `position`, playing or paused as before. Raises PlaybackError when the source
    // cannot seek.
    void seek(std::chrono::milliseconds position);
    void setVolume(double volume);

    bool isPaused() const;
    // False after a stop or the end of a source: nothing to seek in until the next play.
    bool hasSource() const;
    std::chrono::milliseconds position() const;

Q_SIGNALS:
    void positionChanged(std::chrono::milliseconds position);
    void durationChanged(std::chrono::milliseconds duration);
    void stateChanged(qel::PlaybackChannel::State state);
    void completed();
    // The source failed while it played (the stream broke, or it froze and a reload did not help);
    // the back end's own words are in the log.
    void failed(const qel::PlaybackFailure& failure);

private:
    void onStatus(int status);
    void onState(int state);
    void onError(int error, const QString& detail);
    // Writes what the back end said to the log and answers the failure.
    PlaybackFailure logged(PlaybackFailure::Kind kind, const QString& detail) const;
    PlaybackFailure undecodable();
    void poll();
    void settle(std::optional<PlaybackFailure> error);
    // Wakes the open that waits, once.
    void wake();
    void recover();
    // Lets go of the player there is and makes the one for the next source.
    void newPlayer();
    // Opens the current source again, to go on from `at`, playing or paused.
    void reopen(std::chrono::milliseconds at, bool playing);
    void load(const QUrl& source);
    // A source that starts at its beginning plays at once; one that starts later stays paused
    // until it has loaded and stands there.
    void startWhenLoaded(std::chrono::milliseconds at, bool playing);
    // Once the source has loaded and can seek: moves it to where it starts, and plays if asked.
    void takeStart();
    // A loaded source that cannot seek plays from its beginning.
    void dropStartIfUnseekable();

    QMediaPlayer* _player = nullptr;
    QAudioOutput* _output = nullptr;
    float _volume = 1.0F;
    QTimer _poll;
    StallWatch _watch;
    QUrl _source;
    quint64 _generation = 0;
    bool _opening = false;
    std::optional<PlaybackFailure> _openError;
    // The wait of the open in progress. A future rather than a signal: a wake that arrives
    // together with the time-out must not reach a wait that has already ended.
    std::shared_ptr<QPromise<void>> _openWait;
    // The first failure the back end told for the current source.
    std::optional<PlaybackFailure> _lastError;
    std::chrono::milliseconds _lastPosition{-1};
    int _recoveries = 0;
    // The source is being opened again: the back end's own steps meanwhile are not reported.
    bool _reopening = false;
    quint64 _reopens = 0;
    // Where a source that loads paused starts, and whether it plays from there.
    std::optional<std::chrono::milliseconds> _startAt;
    // From handing a source over until the back end has loaded it.
    bool _loading = false;
    bool _playWhenLoaded = false;
};

}  // namespace qel

Q_DECLARE_METATYPE(qel::PlaybackFailure)
