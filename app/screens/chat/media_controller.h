#pragma once

#include "export/export_service.h"
#include "history_view/history_element.h"
#include "models/records.h"
#include "net/transfer.h"
#include "screens/chat/media_states.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QHash>
#include <QObject>
#include <QPointer>
#include <QSet>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>

class QTimer;
class QWidget;

namespace qel {

class Session;

// The attachments of one screen's bubbles on the way in: pictures fetched, decrypted and
// decoded off the event loop as they are first shown, with "Повторить" after a failure; every
// fetch shows its progress on the bubble and can be stopped there, keeping nothing; voice
// notes and audio files played through the player, whose state the bubbles follow; saving
// through the save dialog; the full-screen picture; video notes' rings. Lives as long as the
// screen it reports to.
class MediaController : public QObject {
    Q_OBJECT
public:
    MediaController(std::shared_ptr<Session> session, QWidget* screen);
    ~MediaController() override;

    // What the screen's source shows of each attachment.
    MediaStates& states() { return _states; }
    // Tests hand in their own.
    void setSavePathChooser(SavePathChooser chooser) { _savePath = std::move(chooser); }

    // A bubble's control pressed; `isMine` names the author in the player.
    void control(const MediaAttachment& attachment, bool isMine, MediaControl control);
    QCoro::Task<> fetchPicture(MediaAttachment attachment);
    QCoro::Task<> play(MediaAttachment attachment, bool isMine);
    QCoro::Task<> save(MediaAttachment attachment);
    // The full-screen view of a photo whose picture is there.
    void openPicture(const MediaAttachment& attachment);

private:
    void snack(const QString& text);
    void followPlayer();
    void toggleVideoNote(const MediaAttachment& attachment);
    void stopRing(const QString& mediaId);
    // The ring's state as the three sets below hold it.
    void showRing(const QString& mediaId);
    // A fetch of `mediaId` whose progress the bubbles show and whose cancel they offer;
    // `failedMark` keeps a photo's failed state under the ring.
    TransferHandle beginTransfer(const QString& mediaId, bool failedMark = false);
    void onProgress(const QString& mediaId, const Transfer* transfer);

    std::shared_ptr<Session> _session;
    QPointer<QWidget> _screen;
    MediaStates _states;
    SavePathChooser _savePath;

    QString _playingMediaId;
    QSet<QString> _busy;
    QHash<QString, QByteArray> _bytes;  // fetched for play or save while the screen lives
    QHash<QString, TransferHandle> _transfers;  // running fetches
    // A running video-note ring: its progress follows the time since it started, its timer
    // only repaints.
    struct Ring {
        QTimer* repaint = nullptr;
        QElapsedTimer clock;
        qreal from = 0;  // the progress it started at
        qint64 runMs = 0;
        qreal progress() const;
    };
    QHash<QString, Ring> _rings;
    QHash<QString, qreal> _ringProgress;
    QSet<QString> _muted;  // video notes whose speaker icon is off
};

}  // namespace qel
