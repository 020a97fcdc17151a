#pragma once

#include "screens/screen_context.h"

#include <QJsonObject>
#include <QList>
#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <optional>

class QLabel;
class QListView;
class QStackedWidget;

namespace qel {

class AdminUserModel;
class QelSearchBar;

// Every account of the server for an administrator: search, block or unblock with a reason,
// delete for good, give a badge. The panel checks no rights: each list and action is a request
// the server may refuse, and its refusal shows as an error. An administrator's own account has
// no block or delete.
class AdminPanelScreen : public QWidget {
    Q_OBJECT
public:
    explicit AdminPanelScreen(ScreenContext context, QWidget* parent = nullptr);
    ~AdminPanelScreen() override;

    QCoro::Task<> loadUsers();
    QCoro::Task<> toggleBan(QJsonObject user);
    QCoro::Task<> deleteUser(QJsonObject user);
    QCoro::Task<> setBadge(QJsonObject user);
    // Every change of the search field.
    void setQuery(const QString& text);

    enum class View { loading, error, empty, list };
    View view() const;
    bool isLoading() const { return _loading > 0; }
    std::optional<QString> error() const { return _error; }
    const QList<QJsonObject>& users() const { return _users; }
    QList<QJsonObject> shownUsers() const;
    QString query() const { return _query; }
    QString errorLine() const;
    QListView* list() const { return _list; }
    QelSearchBar* searchBar() const { return _search; }
    bool isOwnAccount(const QJsonObject& user) const;

    // How a row reads an account object.
    static bool matches(const QJsonObject& user, const QString& query);
    static QString shownName(const QJsonObject& user);
    static QString detailsLine(const QJsonObject& user);
    static std::optional<QString> reasonLine(const QJsonObject& user);

private:
    void refreshView();
    // Awaits an action's request: on success a snack bar and a reload, on failure a red one.
    QCoro::Task<> finishAction(QCoro::Task<> request, QString done);
    void snack(const QString& text, bool failure);

    ScreenContext _ctx;
    int _loading = 0;  // fetches under way
    std::optional<QString> _error;
    QList<QJsonObject> _users;
    QString _query;
    QString _ownId;

    QelSearchBar* _search;
    QStackedWidget* _views;
    QLabel* _errorText;
    QListView* _list;
    AdminUserModel* _model;
};

}  // namespace qel
