#pragma once

#include "export/export_service.h"
#include "models/app_user.h"
#include "models/records.h"
#include "screens/chat/attachment_composer.h"
#include "screens/chat/in_chat_search.h"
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
class QVBoxLayout;

namespace qel {

class ChatComposer;
class ChatHistory;
class ChatSource;
class ChatTopBar;
class FileDrop;
class HistoryView;
class MediaController;
class Session;

// The screen of one direct conversation: the top bar with the peer's presence, search, call and
// menu; the in-chat search; the banners of undecryptable messages and of a changed key; the
// history; the composer with attachments and voice notes, and dropped files. It observes the
// session's history of the chat and asks it to act; the composer's attachments, the bubbles'
// media and the search are pieces of their own that it wires to the history.
class ChatScreen : public QWidget {
    Q_OBJECT
public:
    // As the navigation makes it: args "peer" (an AppUser), "embedded", optional "messageId".
    ChatScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent = nullptr);
    ~ChatScreen() override;

    const AppUser& peer() const { return _peer; }
    bool isSavedMessages() const { return _peer.isSavedMessages(); }
    ChatHistory& history() const { return *_history; }
    ChatSource* source() const { return _source; }
    HistoryView* historyView() const { return _view; }
    ChatComposer* composer() const { return _composer; }
    ChatTopBar* topBar() const { return _topBar; }
    bool isLoading() const;
    // "Сообщений пока нет" in place of the history: loaded, and nothing in it.
    bool showsEmptyNotice() const;
    bool showsDecryptBanner() const;
    bool showsKeyChangeBanner() const;
    QWidget* decryptBanner() const { return _decryptBanner; }
    bool isDragging() const;
    bool isUploading() const { return _attachments->isUploading(); }
    // The message the composer answers; none when it writes a new one.
    const std::optional<QString>& replyTo() const { return _replyTo; }

    // Brings the message into view once it is listed (a search hit or a notification opened the
    // chat on it); an empty id does nothing.
    void showMessage(const QString& messageId);

    // Pickers; tests hand in their own. The open picker gets the request's title only.
    void setOpenFileChooser(SavePathChooser chooser) { _attachments->setOpenFileChooser(std::move(chooser)); }
    void setSavePathChooser(SavePathChooser chooser);

    // What the user does, as the screen's controls do it.
    QCoro::Task<> send();
    AttachmentComposer& attachments() const { return *_attachments; }
    MediaController& media() const { return *_media; }
    QCoro::Task<> pickAndSendFile() { return _attachments->pickAndSendFile(); }
    QCoro::Task<> sendFiles(QStringList paths) { return _attachments->sendFiles(std::move(paths)); }
    QCoro::Task<> startVoiceRecording() { return _attachments->startVoiceRecording(); }
    QCoro::Task<> sendVoiceRecording() { return _attachments->sendVoiceRecording(); }
    QCoro::Task<> cancelVoiceRecording() { return _attachments->cancelVoiceRecording(); }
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
    InChatSearch& search() const { return *_search; }
    bool isSearchOpen() const { return _search->isOpen(); }
    void setSearchOpen(bool open) { _search->setOpen(open); }
    QLineEdit* searchField() { return _search->field(); }
    QString searchCounterText() const { return _search->counterText(); }
    // The rows of the hits the window holds.
    QList<int> searchMatches() const;
    int searchIndex() const { return _search->index(); }
    void navigateSearch(int step) { _search->navigate(step); }
    // The search runs off the event loop; this ends when the hits of the current query are in.
    QCoro::Task<> searchSettled() { return _search->settled(); }

    QMenu* actionsMenu();

protected:
    void showEvent(QShowEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    ChatScreen(std::shared_ptr<Session> session, Navigator& nav, const route_args::Chat& chat, QWidget* parent);
    ChatScreen(std::shared_ptr<Session> session, Navigator& nav, AppUser peer, bool embedded, QWidget* parent);
    void snack(const QString& text, int ms = 4000);
    void updateBanners();
    void onHistoryLoading(bool loading);
    void syncBody();
    // On screen (a section or a page over it hides the chat): its messages are read as they come
    // and announce nothing while the window is in front.
    void setOnScreen(bool onScreen);
    void onContextMenu(int row);
    // The message in view, the chat read around it first when the window does not hold it.
    QCoro::Task<> bringIntoView(QString messageId);
    // To the newest messages (after a send), reading them first when the window is elsewhere.
    void toEnd();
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
    QWidget* _decryptBanner = nullptr;
    QWidget* _keyBanner = nullptr;
    QStackedWidget* _body;
    HistoryView* _view;
    ChatSource* _source;
    ChatComposer* _composer;
    QMenu* _menu = nullptr;
    bool _viewed = false;
    class CenteredNotice* _emptyNotice = nullptr;

    MediaController* _media;
    AttachmentComposer* _attachments;
    FileDrop* _drop;
    InChatSearch* _search;
    SavePathChooser _savePath;  // of the export; the media have their own copy
    std::optional<QString> _replyTo;
    QString _shownMessage;  // to bring into view once listed
};

}  // namespace qel
