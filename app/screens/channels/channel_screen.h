#pragma once

#include "history_view/history_element.h"
#include "models/records.h"
#include "shell/navigation.h"
#include "widgets/qel_composer_field.h"

#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

class QLabel;
class QStackedWidget;

namespace qel {

class AttachmentComposer;
class ChannelFeed;
class ChannelHistorySource;
class ChatComposer;
class FileDrop;
class HistoryView;
class MediaController;
class QelModal;
class Session;

// One channel or group: its posts with the senders' names, the post pinned on this device, and
// for members who may post the chat's composer for text, files and voice notes. Posts of other
// members come live; their attachments play, open and save as in a direct chat.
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
    // "Группа • 3 участника": the line of the information sheet.
    QString infoKindLine() const;
    QCoro::Task<> showAttachmentMenu();
    // Voice notes: recorded from the default microphone, posted as an attachment.
    QCoro::Task<> startVoiceRecording();
    QCoro::Task<> sendVoiceRecording();
    QCoro::Task<> cancelVoiceRecording();

    // What the screen shows, for tests.
    ChannelFeed* feed() const { return _feed; }
    HistoryView* historyView() const { return _history; }
    ChannelHistorySource* source() const { return _source; }
    // The composer's field; none for a member who may not post.
    ComposerField* composer() const;
    ChatComposer* composerRow() const { return _composer; }
    MediaController& media() const { return *_media; }
    AttachmentComposer& attachments() const { return *_attachments; }
    enum class Area { loading, error, list, empty };
    Area area() const;
    QString areaText() const;
    // The pinned banner's line; empty while it is hidden.
    QString pinnedBannerText() const;
    bool isUploading() const;
    bool isDragging() const;
    bool isRecording() const;
    int recordSeconds() const;
    // The send button shows (else the microphone button).
    bool showsSendButton() const;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    QCoro::Task<> refreshInfo(std::shared_ptr<Session> session);
    void applyListedInfo();
    QWidget* buildHeader();
    QWidget* buildComposer();
    void syncArea();
    void syncPinned();
    void mediaControl(int row, MediaControl control);

    Navigator& _nav;
    std::shared_ptr<Session> _session;
    ChannelInfo _channel;
    ChannelFeed* _feed = nullptr;
    MediaController* _media = nullptr;
    ChannelHistorySource* _source = nullptr;
    AttachmentComposer* _attachments = nullptr;
    FileDrop* _drop = nullptr;

    QWidget* _pinnedBanner = nullptr;
    QLabel* _pinnedLine = nullptr;
    QString _pinnedText;
    QWidget* _unpinButton = nullptr;
    QStackedWidget* _areaStack = nullptr;
    QLabel* _errorLabel = nullptr;
    HistoryView* _history = nullptr;
    QWidget* _emptyCard = nullptr;
    ChatComposer* _composer = nullptr;
    QPointer<QLabel> _subtitle;
    QPointer<QLabel> _infoKind;  // in the information sheet while it is open
};

}  // namespace qel
