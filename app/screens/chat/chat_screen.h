#pragma once

#include "export/export_service.h"
#include "models/app_user.h"
#include "models/records.h"
#include "screens/screen_context.h"
#include "shell/navigation.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>
#include <memory>
#include <optional>

class QLabel;
class QLineEdit;
class QMenu;
class QStackedWidget;
class QTimer;
class QVBoxLayout;

namespace qel {

class ChatComposer;
class ChatHistory;
class ChatSource;
class ChatTopBar;
class HistoryView;
class QelIconBox;
class Session;
class VoiceNoteRecorder;
struct HitResult;

// The screen of one direct conversation: the top bar with the peer's presence, search, call and
// menu; the in-chat search; the banners of undecryptable messages and of a changed key; the
// history; the composer with attachments and voice notes, and dropped files. It observes the
// session's history of the chat and asks it to act; the media of the bubbles are fetched,
// saved and played from here.
class ChatScreen : public QWidget {
    Q_OBJECT
public:
    // As the navigation makes it: args "peer" (an AppUser), "embedded", optional "messageId".
    ChatScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent = nullptr);
    // Over the root's current session.
    ChatScreen(ScreenContext context, AppUser peer, bool embedded, QWidget* parent = nullptr);
    ~ChatScreen() override;

    const AppUser& peer() const { return _peer; }
    bool isSavedMessages() const { return _peer.isSavedMessages(); }
    ChatHistory& history() const { return *_history; }
    ChatSource* source() const { return _source; }
    HistoryView* historyView() const { return _view; }
    ChatComposer* composer() const { return _composer; }
    ChatTopBar* topBar() const { return _topBar; }
    bool isLoading() const;
    bool showsDecryptBanner() const;
    bool showsKeyChangeBanner() const;
    QWidget* decryptBanner() const { return _decryptBanner; }
    bool isDragging() const { return _isDragging; }
    bool isUploading() const { return _uploads > 0; }
    // The message the composer answers; none when it writes a new one.
    const std::optional<QString>& replyTo() const { return _replyTo; }

    // Brings the message into view once it is listed (a search hit or a notification opened the
    // chat on it); an empty id does nothing.
    void showMessage(const QString& messageId);

    // Pickers; tests hand in their own. The open picker gets the request's title only.
    void setOpenFileChooser(SavePathChooser chooser) { _openFile = std::move(chooser); }
    void setSavePathChooser(SavePathChooser chooser) { _savePath = std::move(chooser); }

    // What the user does, as the screen's controls do it.
    QCoro::Task<> send();
    QCoro::Task<> pickAndSendFile();
    QCoro::Task<> sendFiles(QStringList paths);
    QCoro::Task<> startVoiceRecording();
    QCoro::Task<> sendVoiceRecording();
    QCoro::Task<> cancelVoiceRecording();
    QCoro::Task<> showMessageOptions(int row);
    QCoro::Task<> showReactionPicker(int row);
    void toggleReaction(int row, const QString& emoji);
    void startReply(int row);
    void cancelReply();
    QCoro::Task<> editMessage(int row);
    QCoro::Task<> confirmDeleteMessage(int row);
    QCoro::Task<> saveToFavorites(QString plaintext);
    QCoro::Task<> resetEncryptionSession();
    QCoro::Task<> exportChat();
    void acknowledgeKeyChange();
    // Media of a bubble: its control pressed, a save asked for.
    void mediaControl(int row, int control);
    QCoro::Task<> saveAttachment(MediaAttachment attachment);

    // In-chat search.
    bool isSearchOpen() const { return _searchOpen; }
    void setSearchOpen(bool open);
    QLineEdit* searchField();
    QString searchCounterText() const;
    const QList<int>& searchMatches() const { return _matches; }
    int searchIndex() const { return _searchIndex; }
    void navigateSearch(int step);
    // The search runs off the event loop; this ends when the hits of the current query are in.
    QCoro::Task<> searchSettled();

    QMenu* actionsMenu();

Q_SIGNALS:
    void searchFinished();

protected:
    void resizeEvent(QResizeEvent*) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragLeaveEvent(QDragLeaveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    ChatScreen(std::shared_ptr<Session> session, Navigator& nav, AppUser peer, bool embedded, QWidget* parent);
    bool stillShown() const;
    void snack(const QString& text, int ms = 4000);
    void updateBanners();
    void updateUploading();
    void onHistoryLoading(bool loading);
    void runSearch(const QString& query, bool jump = true);
    void applySearch();
    void jumpToMatch(int position);
    QCoro::Task<> uploadAndSendFile(QByteArray bytes, QString fileName);
    QCoro::Task<> sendPlaintext(QString plaintext, bool fromComposer);
    QCoro::Task<> fetchPicture(MediaAttachment attachment);
    QCoro::Task<> playAttachment(MediaAttachment attachment, bool isMine);
    void followPlayer();
    void toggleVideoNote(const MediaAttachment& attachment);
    void stopRing(const QString& mediaId);
    // The ring's state as the three sets below hold it.
    void showRing(const QString& mediaId);
    void onContextMenu(int row);
    void layoutOverlay();
    // Puts a widget made late into the column, under the lowest of `above` that is there.
    void insertBelow(QWidget* widget, std::initializer_list<QWidget*> above);

    ScreenContext _ctx;
    AppUser _peer;
    bool _embedded;
    std::shared_ptr<Session> _session;
    ChatHistory* _history;

    QVBoxLayout* _column;
    ChatTopBar* _topBar;
    QWidget* _searchBar = nullptr;
    QLineEdit* _searchField = nullptr;
    QLabel* _searchCounter = nullptr;
    QelIconBox* _searchUp = nullptr;
    QelIconBox* _searchDown = nullptr;
    QWidget* _decryptBanner = nullptr;
    QWidget* _keyBanner = nullptr;
    QStackedWidget* _body;
    HistoryView* _view;
    ChatSource* _source;
    QWidget* _replyBar = nullptr;
    QLabel* _replyLabel = nullptr;
    ChatComposer* _composer;
    QWidget* _dropOverlay = nullptr;
    QMenu* _menu = nullptr;
    bool _viewed = false;

    std::unique_ptr<VoiceNoteRecorder> _recorder;
    SavePathChooser _openFile;
    SavePathChooser _savePath;
    int _uploads = 0;
    bool _isDragging = false;
    std::optional<QString> _replyTo;
    QString _shownMessage;  // to bring into view once listed

    bool _searchOpen = false;
    QList<int> _matches;
    int _searchIndex = 0;
    quint64 _searchGeneration = 0;
    bool _searchRunning = false;

    QString _playingMediaId;
    QSet<QString> _busyMedia;
    QHash<QString, QByteArray> _mediaBytes;  // fetched for play or save while the screen lives
    QHash<QString, QTimer*> _rings;          // running video-note rings
    QHash<QString, qreal> _ringProgress;
    QSet<QString> _mutedNotes;  // video notes whose speaker icon is off
};

}  // namespace qel
