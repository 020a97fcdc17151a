#pragma once

#include "models/records.h"
#include "shell/navigation.h"
#include "widgets/qel_composer_field.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QStackedWidget;

namespace qel {

class ChannelFeed;
class ChannelHistorySource;
class HistoryView;
class QelIconBox;
class QelModal;
class Session;
class VoiceNoteRecorder;

// One channel or group: its posts with the senders' names, the post pinned on this device, and
// for members who may post a composer for text and files. Posts of other members come live.
class ChannelScreen : public QWidget {
    Q_OBJECT
public:
    // "channel" (ChannelInfo): the channel or group shown.
    ChannelScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent = nullptr);
    ~ChannelScreen() override;

    const ChannelInfo& channel() const { return _channel; }
    bool canPost() const { return _channel.canPost(); }

    QCoro::Task<> sendMessage();
    QCoro::Task<> uploadAndSendFile(QByteArray bytes, QString fileName);
    // The dropped items one after another; only for members who may post.
    QCoro::Task<> dropFiles(QList<QUrl> urls);
    void togglePinMessage(const QString& messageId);
    void scrollToMessage(const QString& messageId);
    QCoro::Task<> saveToFavorites(QString content);
    void copyInviteCode();
    QelModal* showMessageOptions(const QString& messageId);
    QelModal* showChannelInfo();
    QelModal* showAttachmentMenu();
    // Voice notes: recorded from the default microphone, posted as an attachment.
    QCoro::Task<> startVoiceRecording();
    QCoro::Task<> sendVoiceRecording();
    QCoro::Task<> cancelVoiceRecording();

    // What the screen shows, for tests.
    ChannelFeed* feed() const { return _feed; }
    HistoryView* historyView() const { return _history; }
    ComposerField* composer() const { return _composer; }
    enum class Area { loading, error, list, empty };
    Area area() const;
    QString areaText() const;
    // The pinned banner's line; empty while it is hidden.
    QString pinnedBannerText() const;
    bool isUploading() const { return _uploads > 0; }
    bool isDragging() const { return _isDragging; }
    bool isRecording() const;
    int recordSeconds() const;
    // The send button shows (else the microphone button).
    bool showsSendButton() const;

protected:
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    QWidget* buildHeader();
    QWidget* buildComposer();
    void syncArea();
    void syncPinned();
    void syncComposer();
    void setUploading(bool started);
    void setDragging(bool dragging);
    void pickAndSendFile(bool mediaOnly);
    QCoro::Task<> fetchPhoto(QString messageId, MediaAttachment attachment);
    // Uploads the bytes and posts their descriptor; raises what fails.
    QCoro::Task<> postUpload(QByteArray bytes, QString mime, QString fileName);

    Navigator& _nav;
    std::shared_ptr<Session> _session;
    ChannelInfo _channel;
    ChannelFeed* _feed = nullptr;
    ChannelHistorySource* _source = nullptr;
    int _uploads = 0;
    bool _isDragging = false;
    std::unique_ptr<VoiceNoteRecorder> _recorder;

    QWidget* _pinnedBanner = nullptr;
    QLabel* _pinnedLine = nullptr;
    QString _pinnedText;
    QWidget* _unpinButton = nullptr;
    QStackedWidget* _areaStack = nullptr;
    QLabel* _errorLabel = nullptr;
    HistoryView* _history = nullptr;
    QWidget* _emptyCard = nullptr;
    ComposerField* _composer = nullptr;
    QelIconBox* _attachButton = nullptr;
    QWidget* _sendButton = nullptr;
    QelIconBox* _micButton = nullptr;
    QStackedWidget* _composerStack = nullptr;
    QLabel* _recordClock = nullptr;
    QWidget* _dropOverlay = nullptr;
};

}  // namespace qel
