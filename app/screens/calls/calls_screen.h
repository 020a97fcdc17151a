#pragma once

#include "models/app_user.h"
#include "shell/navigation.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

class QListView;
class QStackedWidget;

namespace qel {

class CallHistoryModel;
class CallService;
class CallFilterChip;
class FriendsPickerSheet;
class InCallView;
class QelSearchBar;
class Session;

// The calls section: the signed-in user's call history with a filter and a search, and, while a
// call is under way, the full-screen view of that call. It keeps no call state: it shows what the
// call service holds and redraws whenever the service notifies. Embedded in the wide main layout
// it has no title bar and carries a "Новый звонок" button in its header.
class CallsScreen : public QWidget {
    Q_OBJECT
public:
    // The args: "embedded" (bool), as the main layout passes it.
    CallsScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent = nullptr);
    ~CallsScreen() override;

    bool embedded() const { return _embedded; }
    bool showsCallView() const;
    InCallView* callView() const { return _callView; }

    QString filter() const { return _filter; }
    void setFilter(const QString& key);
    QString query() const { return _query; }
    QelSearchBar* searchBar() const { return _search; }
    QListView* historyList() const { return _list; }
    CallHistoryModel* historyModel() const { return _model; }
    bool showsEmptyCard() const;

    // Asks for the friend list, then opens the sheet to pick whom to call (none when the screen
    // has gone meanwhile). The sheet, or none.
    QCoro::Task<FriendsPickerSheet*> showFriendsPicker();

private:
    QWidget* buildHistoryPage();
    QWidget* buildEmptyCard();
    void onCallServiceChanged();
    void redraw();
    void startCall(const AppUser& user);

    std::shared_ptr<Session> _session;
    QPointer<Navigator> _nav;
    bool _embedded;
    QPointer<CallService> _calls;
    QString _filter = QStringLiteral("all");
    QString _query;

    QStackedWidget* _views;
    QWidget* _historyPage;
    InCallView* _callView;
    QelSearchBar* _search = nullptr;
    QList<CallFilterChip*> _chips;
    QStackedWidget* _listOrEmpty = nullptr;
    QListView* _list = nullptr;
    CallHistoryModel* _model = nullptr;
    QWidget* _emptyCard = nullptr;
};

}  // namespace qel
