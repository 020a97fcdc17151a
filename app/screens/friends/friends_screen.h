#pragma once

#include "models/app_user.h"
#include "models/records.h"
#include "screens/friends/people_list.h"
#include "shell/navigation.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

class QLabel;
class QListView;
class QStackedWidget;

namespace qel {

class CenteredNotice;
class QelSearchBar;
class QelTextController;
class Session;

// The friends section: the friend list with presence, the user search with friend requests, and
// the incoming and outgoing requests with their answers. Lists and requests are the session's;
// both sides of a request see it change while the screen is open.
class FriendsScreen : public QWidget {
    Q_OBJECT
public:
    // "embedded" (bool, default true): inside the wide main layout, with a header of its own.
    FriendsScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent = nullptr);
    ~FriendsScreen() override;

    // Tabs: 0 friends, 1 search, 2 requests. Choosing the friends or the requests tab reloads it.
    void selectTab(int index);
    int tabIndex() const { return _tabIndex; }
    // 0 incoming, 1 outgoing.
    void selectRequestsView(int index);
    int requestsView() const { return _requestsView; }
    void refresh();

    // The search bar's rule: blank clears, two characters (counted before trimming) search.
    void onSearchTextChanged(const QString& text);
    QCoro::Task<> performSearch(QString query);
    QCoro::Task<> sendFriendRequest(AppUser user);
    QCoro::Task<> respondRequest(FriendRequestInfo request, bool accept);
    QCoro::Task<> cancelOutgoingRequest(FriendRequestInfo request);
    void openChatWith(const AppUser& user);

    // What the screen shows, for tests.
    PeopleModel* friendsModel() const { return _friendsModel; }
    PeopleModel* resultsModel() const { return _resultsModel; }
    PeopleModel* incomingModel() const { return _incomingModel; }
    PeopleModel* outgoingModel() const { return _outgoingModel; }
    QListView* listOf(PersonCard card) const;
    QelSearchBar* searchBar() const { return _searchBar; }
    QelSearchBar* friendFilterBar() const { return _filterBar; }
    const QList<AppUser>& searchResults() const { return _searchResults; }
    bool isSearching() const { return _runningSearches > 0; }
    std::optional<QString> searchError() const { return _searchError; }
    // "Друзья" and "Заявки" with their counts as the segment bar shows them.
    QString segmentText(int index) const;
    // The text a section shows in place of its list (spinner: "…"), or empty when the list shows.
    QString friendsPlaceholder() const;
    QString requestsPlaceholder(int view) const;

private:
    QWidget* buildHeader(bool embedded);
    QWidget* buildFriendsTab();
    QWidget* buildSearchTab();
    QWidget* buildRequestsTab();
    QListView* makeList(PeopleModel* model);
    void onTriggered(PersonCard card, int row, PersonButton button);
    // The lists' rows and the page each tab shows; the ...State ones only the page, so that a
    // load starting or ending (the live refresh, every few seconds) refills no list.
    void syncFriends();
    void syncFriendsState();
    void syncRequests();
    void syncRequestsState();
    void syncSearch();
    void syncPresence();
    void syncSegments();

    Navigator& _nav;
    std::shared_ptr<Session> _session;
    int _tabIndex = 0;
    int _requestsView = 0;
    QString _friendFilter;
    QList<AppUser> _searchResults;
    int _runningSearches = 0;
    quint64 _searchSeq = 0;
    quint64 _appliedSearch = 0;
    std::optional<QString> _searchError;

    PeopleModel* _friendsModel;
    PeopleModel* _resultsModel;
    PeopleModel* _incomingModel;
    PeopleModel* _outgoingModel;
    QWidget* _segments = nullptr;
    QStackedWidget* _tabs = nullptr;
    QelSearchBar* _filterBar = nullptr;
    QStackedWidget* _friendsBody = nullptr;
    CenteredNotice* _friendsNotice = nullptr;
    QelSearchBar* _searchBar = nullptr;
    QelTextController* _searchController = nullptr;
    QWidget* _searchSpinner = nullptr;
    QLabel* _searchErrorLabel = nullptr;
    QStackedWidget* _searchBody = nullptr;
    QList<QWidget*> _requestChips;
    QStackedWidget* _requestsBody[2] = {nullptr, nullptr};
    CenteredNotice* _requestsNotice[2] = {nullptr, nullptr};
};

}  // namespace qel
