#pragma once

#include "screens/lists/chats_list_model.h"
#include "shell/navigation.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

class QLabel;
class QListView;
class QStackedWidget;

namespace qel {

class BoolNotifier;
class CenteredNotice;
class ConversationList;
class QelModal;
class QelSearchBar;
class Session;

enum class LoadFailure { expired, unreachable, other };
// What the error view makes of a load's failure text: an expired session ("401", "Сессия
// истекла"), a server out of reach (a socket failure's own words), or anything else.
LoadFailure classifyLoadFailure(const QString& text);

// The chats section: the notes row, the channels and groups, the friends and the hits of the
// local message search, with the category chips, the create and join dialogs, the personal
// invite link and the view of a failed load. It shows the session's conversation list.
class ChatsListView : public QWidget {
    Q_OBJECT
public:
    enum class Body { loading, list, empty, error };

    ChatsListView(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent = nullptr);
    ~ChatsListView() override;

    // The link to the user's profile: the invite base address, "/u/" and the username ("qel"
    // when there is none).
    static QString inviteLink(const AppUser* user);
    static QString inviteBaseAddress();

    // Friends and channels from the server.
    QCoro::Task<> loadAll();
    // The search field's handler: filters at once, then asks the local store for hits.
    QCoro::Task<> onSearchChanged(QString text);
    void setCategory(ChatCategory category);
    void activateRow(int row);
    void copyInviteLink();
    QelModal* showCreateChannelDialog(bool isChannel);
    QelModal* showJoinChannelDialog();

    ChatsListModel* model() const { return _model; }
    QListView* listView() const { return _list; }
    QelSearchBar* searchBar() const { return _search; }
    ChatCategory category() const { return _model->category(); }
    Body body() const;
    CenteredNotice* errorView() const { return _errorView; }
    // The line over the list that says the rows are not fresh; empty while hidden.
    QString staleNotice() const;

private:
    QWidget* buildHeader();
    QWidget* buildChips();
    QWidget* buildEmptyState();
    void syncLists();
    void syncState();
    void syncPresence();
    void showErrorView(const QString& text);
    QCoro::Task<> signInAgain();
    // The end of a create or join request: the dialog closes, the list reloads, the channel
    // opens; on failure the dialog stays with its button ready again.
    static QCoro::Task<> finishDialog(std::shared_ptr<Session> session, QPointer<Navigator> nav, QPointer<QelModal> modal,
                                      QCoro::Task<ChannelInfo> request, QString buttonName);

    Navigator& _nav;
    std::shared_ptr<Session> _session;  // the rows and their data objects live with it
    ChatsListModel* _model;
    QelSearchBar* _search = nullptr;
    QList<QWidget*> _chips;
    QLabel* _stale = nullptr;
    QStackedWidget* _body = nullptr;
    QListView* _list = nullptr;
    QWidget* _listPage = nullptr;
    QWidget* _spinner = nullptr;
    QWidget* _empty = nullptr;
    CenteredNotice* _errorView = nullptr;
    BoolNotifier* _connected = nullptr;
};

}  // namespace qel
