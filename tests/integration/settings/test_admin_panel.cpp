// The administrator panel against a real qel-testserver started with an administrator: listing,
// searching, blocking with a reason and unblocking, badges and deleting, as the server then has
// them; a blocked account refused at sign-in; the administrator's own account out of reach; and a
// user who is not an administrator, who never sees the panel and whom the server refuses.

#include "app_fixture.h"
#include "await_task.h"
#include "screen_host.h"
#include "test_shots.h"
#include "test_server.h"

#include "api/admin_api.h"
#include "api/auth_api.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "net/api_error.h"
#include "screens/admin/admin_panel_screen.h"
#include "screens/admin/admin_user_list.h"
#include "screens/common/choice_list.h"
#include "screens/common/error_texts.h"
#include "screens/settings/settings_screen.h"
#include "theme/app_theme.h"

#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;
using qel::test::clickButton;
using qel::test::ScreenHost;

namespace {

// Drives the panel through its own methods and through real clicks, then compares what it shows
// with a second reading fetched straight from the server. One server with its three accounts
// serves the whole class, so what one test changes is still there for the next. The tests that
// need a window call openAs for a fresh root, session and host, and cleanup takes these down
// again. Steps that open a dialog are coroutines: a test starts one, answers the dialog, then
// awaits the task or polls until the result shows.
QJsonObject accountOf(const QList<QJsonObject>& users, const QString& id)
{
    for (const QJsonObject& u : users) {
        if (u.value(QStringLiteral("id")).toString() == id)
            return u;
    }
    // No match gives an empty object, so isEmpty() on the result means the account is gone. Its
    // fields then read as undefined, which is neither true nor JSON null.
    return {};
}

}  // namespace

class TestAdminPanel : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    // Holds a numbered subdirectory for each root that openAs makes, and is removed with its
    // contents when the test object goes.
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<ScreenHost> host;
    TestUser admin;
    TestUser carol;
    TestUser dave;
    // Raised before use, so the first root lives in "root1" and the next in "root2"; no session
    // starts on files an earlier one stored.
    int counter = 0;

    // Reading the count is itself a request to the server. With n read before a step that sends
    // nothing, the reading after it gives n + 1, so the tests below expect a difference of 1.0,
    // not 0. No other request, serverUsers() included, may come between the two readings.
    double requests() { return server->stats().value(QStringLiteral("requests")).toDouble(); }

    // Replaces whatever is open. The host goes before the root because its window, navigator and
    // screens were built over that root; the new host can be made once the session is open, since
    // the screens work on it.
    void openAs(const TestUser& user)
    {
        host.reset();
        test::closeRoot(root);
        root = test::makeRoot(dir.filePath(QStringLiteral("root%1").arg(++counter)), server->address());
        test::openSession(*root, user);
        host = std::make_unique<ScreenHost>(*root);
    }

    AdminPanelScreen* openPanel()
    {
        auto* panel = host->push(new AdminPanelScreen(host->ctx));
        // On failure QTRY_VERIFY leaves its function with a bare return, which a function
        // returning a pointer can't have, so it sits in a void lambda. After a timeout the failure
        // is recorded and the panel is returned all the same. Loading also ends when the server
        // refuses, so callers check the view themselves.
        [&] { QTRY_VERIFY(!panel->isLoading()); }();
        return panel;
    }

    // Goes past the client under test, with the administrator's own token, so it works whichever
    // user the window is signed in as.
    QList<QJsonObject> serverUsers()
    {
        QList<QJsonObject> out;
        for (const QJsonValue& v : server->request("GET", QStringLiteral("/admin/users"), {}, admin.token).array())
            out << v.toObject();
        return out;
    }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();  // the fonts and the look the program has
        // The name given to the server is the login of the first account created below; that is
        // what makes chief the administrator.
        server = std::make_unique<TestServer>(QStringList{QStringLiteral("--admin"), QStringLiteral("chief")});
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
        admin = server->createUser(QStringLiteral("chief"), {}, QStringLiteral("password123"), QStringLiteral("Главный"),
                                   QStringLiteral("chief"));
        carol = server->createUser(QStringLiteral("carol"), QStringLiteral("carol@mail.test"), QStringLiteral("password123"),
                                   QStringLiteral("Кэрол"), QStringLiteral("carol_c"));
        dave = server->createUser(QStringLiteral("dave"), QStringLiteral("dave@other.test"));
        QVERIFY(admin.isValid() && carol.isValid() && dave.isValid());
    }

    // Qt Test runs this after each test function, also when a check has ended it early. A test
    // that opened nothing leaves both pointers empty, so closeRoot has to accept an empty root, as
    // it does in the first openAs.
    void cleanup()
    {
        host.reset();
        test::closeRoot(root);
    }

    void cleanupTestCase() { server.reset(); }

    void accountsAsRowsReadThem()
    {
        // The objects go from bare to full to show the fallbacks: the name is the display name,
        // else the login, else a dash, and a display name of JSON null counts as absent. Where
        // there is no username its place in the details line stays empty, which leaves the two
        // spaces before the bullet.
        const QJsonObject none{{"id", "1"}};
        const QJsonObject loginOnly{{"id", "2"}, {"login", "solo"}, {"display_name", QJsonValue::Null}, {"email", "s@x.test"}};
        const QJsonObject full{{"id", "3"},       {"login", "anna"},       {"display_name", "Анна"}, {"username", "anna_k"},
                               {"email", "a@x"}, {"is_banned", true},     {"ban_reason", "Спам"}};
        const QJsonObject bannedNoReason{{"id", "4"}, {"login", "x"}, {"is_banned", true}};
        QCOMPARE(AdminPanelScreen::shownName(none), QStringLiteral("—"));
        QCOMPARE(AdminPanelScreen::shownName(loginOnly), QStringLiteral("solo"));
        QCOMPARE(AdminPanelScreen::shownName(full), QStringLiteral("Анна"));
        QCOMPARE(AdminPanelScreen::detailsLine(none), QStringLiteral("Логин: @—  • Нет почты"));
        QCOMPARE(AdminPanelScreen::detailsLine(loginOnly), QStringLiteral("Логин: @solo  • s@x.test"));
        QCOMPARE(AdminPanelScreen::detailsLine(full), QStringLiteral("Логин: @anna (@anna_k) • a@x"));
        QCOMPARE(AdminPanelScreen::reasonLine(full), std::optional<QString>(QStringLiteral("Причина: Спам")));
        QCOMPARE(AdminPanelScreen::reasonLine(bannedNoReason), std::nullopt);
        // The query as the field gives it, blanks already gone.
        const std::pair<const char*, bool> queries[] = {{"", true},       {"anna", true},  {"ANNA", true}, {"анна", true},
                                                        {"anna_k", true}, {"@x", true},    {"zzz", false}};
        // One account is matched against each query: case is ignored in Latin and Cyrillic, login,
        // display name, username and e-mail are all searched, and an empty query matches. "@x"
        // hits through the address "a@x".
        for (const auto& [query, hit] : queries)
            QVERIFY2(AdminPanelScreen::matches(full, QString::fromUtf8(query)) == hit, query);
    }

    void administratorListsSearchesBlocksAndUnblocks()
    {
        openAs(admin);
        SettingsScreen* settings = host->push(new SettingsScreen(host->ctx, false));
        QVERIFY(settings->showsAdminSection());
        settings->openAdminPanel();
        // The panel is looked for at once, so openAdminPanel has to push it before returning. The
        // cast gives null if some other page is on top.
        auto* panel = qobject_cast<AdminPanelScreen*>(host->stack->top());
        QVERIFY(panel);
        QTRY_COMPARE(panel->view(), AdminPanelScreen::View::list);
        QCOMPARE(panel->users().size(), serverUsers().size());

        // The panel trims the query and ignores its case: "  CAROL " finds the one account carol.
        panel->setQuery(QStringLiteral("  CAROL "));
        QCOMPARE(panel->shownUsers().size(), 1);
        panel->setQuery(QStringLiteral("other.test"));  // by e-mail
        // value(0) gives an empty object when nothing matched, so a missed search fails the
        // comparison instead of reading past the end of the list.
        QCOMPARE(panel->shownUsers().value(0).value(QStringLiteral("id")).toString(), dave.id);
        panel->setQuery(QStringLiteral("nobody-like-this"));
        QCOMPARE(panel->view(), AdminPanelScreen::View::empty);
        panel->setQuery(QStringLiteral("carol"));
        QCOMPARE(panel->view(), AdminPanelScreen::View::list);

        // The block button of Carol's row opens the dialog, with the reason filled in.
        QListView* list = panel->list();
        // Row 0 is Carol's because the search set just above leaves her alone in the list; without
        // it the click would hit another account. The button is an area that the delegate works
        // out from the row's rectangle, and visualRect is in viewport coordinates, so the click
        // goes to the viewport.
        const QRect row = list->visualRect(list->model()->index(0, 0));
        QTest::mouseClick(list->viewport(), Qt::LeftButton, {},
                          AdminUserDelegate::actionRect(row, AdminUserDelegate::Action::ban).center());
        DialogPanel* dialog = host->dialog(QStringLiteral("BanDialog"));
        QVERIFY(dialog);
        QCOMPARE(dialog->title(), QStringLiteral("Заблокировать carol?"));
        auto* reason = dialog->findChild<QLineEdit*>(QStringLiteral("BanReasonField"));
        QCOMPARE(reason->text(), QStringLiteral("Нарушение правил сообщества"));
        // The blanks around the reason are dropped before it is sent: the server is found to hold
        // "Спам" further down.
        reason->setText(QStringLiteral("  Спам  "));
        QVERIFY(clickButton(dialog, QStringLiteral("Заблокировать")));
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Пользователь заблокирован")));
        // The snack bar and the reloaded list are waited for separately, as neither tells that the
        // other has come.
        QTRY_VERIFY(accountOf(panel->users(), carol.id).value(QStringLiteral("is_banned")).toBool());
        QCOMPARE(accountOf(serverUsers(), carol.id).value(QStringLiteral("ban_reason")).toString(), QStringLiteral("Спам"));
        QCOMPARE(panel->query(), QStringLiteral("carol"));  // the search survives the reload

        // Blocked: refused at sign-in with the server's words, and every request of her session refused.
        try {
            test::await(root->auth().login(QStringLiteral("carol"), carol.password));
            QFAIL("a blocked account signed in");
        } catch (const ApiError& e) {
            QCOMPARE(e.kind(), ApiError::Kind::forbidden);
            QCOMPARE(apiErrorText(e), QStringLiteral("account is banned"));
        }
        QVERIFY(server->request("GET", QStringLiteral("/me"), {}, carol.token).status >= 400);

        // Unblocking asks without a reason and sends none.
        spawn(panel->toggleBan(accountOf(panel->users(), carol.id)));
        dialog = host->dialog(QStringLiteral("BanDialog"));
        QCOMPARE(dialog->title(), QStringLiteral("Разблокировать carol?"));
        QVERIFY(!dialog->findChild<QLineEdit*>(QStringLiteral("BanReasonField")));
        // The confirmation opens on its button: Enter confirms.
        QVERIFY(dialog->mainAction());
        // The window's focusWidget is the child that has the focus or would get it on activation,
        // so this holds even where the test window is not the active one.
        QCOMPARE(dialog->window()->focusWidget(), dialog->mainAction());
        QTest::keyClick(dialog->window()->focusWidget(), Qt::Key_Return);
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Пользователь разблокирован")));
        QTRY_VERIFY(!accountOf(panel->users(), carol.id).value(QStringLiteral("is_banned")).toBool());
        // isNull is true for a JSON null alone, so the field must be present and cleared; a
        // missing field or account would fail here.
        QVERIFY(accountOf(serverUsers(), carol.id).value(QStringLiteral("ban_reason")).isNull());
        test::await(root->auth().login(QStringLiteral("carol"), carol.password));

        // An emptied reason goes as the empty text, and the row then shows no reason line.
        spawn(panel->toggleBan(accountOf(panel->users(), carol.id)));
        dialog = host->dialog(QStringLiteral("BanDialog"));
        QCOMPARE(dialog->window()->focusWidget(), dialog->mainAction());
        auto* emptied = dialog->findChild<QLineEdit*>(QStringLiteral("BanReasonField"));
        emptied->clear();
        QTest::keyClick(emptied, Qt::Key_Return);  // from the field as well
        QTRY_VERIFY(accountOf(panel->users(), carol.id).value(QStringLiteral("is_banned")).toBool());
        QCOMPARE(AdminPanelScreen::reasonLine(accountOf(panel->users(), carol.id)), std::nullopt);
        // "Отмена" changes nothing.
        QCoro::Task<> cancelled = panel->toggleBan(accountOf(panel->users(), carol.id));
        const double before = requests();
        QVERIFY(clickButton(host->dialog(QStringLiteral("BanDialog")), QStringLiteral("Отмена")));
        test::await(std::move(cancelled));  // the whole step: a request would have been answered
        QCOMPARE(requests() - before, 1.0);
    }

    // In a window of 960 x 600 every choice of the badge dialog is read whole or ends in "…",
    // never cut off at the list's edge.
    void badgeChoicesFitANarrowWindow()
    {
        openAs(admin);
        host->window.resize(960, 600);
        AdminPanelScreen* panel = openPanel();
        QCoro::Task<> choosing = panel->setBadge(accountOf(panel->users(), dave.id));
        DialogPanel* dialog = host->dialog(QStringLiteral("BadgeDialog"));
        QVERIFY(dialog);
        auto* list = dialog->findChild<ChoiceList*>();
        QTRY_VERIFY(list->isVisible());
        test::saveShot(&host->window, QStringLiteral("badge_dialog_960"));
        // visualRect is in viewport coordinates, so a right edge beyond the viewport's would mean
        // a row wider than the part that can be seen.
        const QModelIndex first = list->model()->index(0, 0);
        QVERIFY(list->visualRect(first).right() <= list->viewport()->rect().right());
        // Where no visible button reads "Отмена", the dialog is dismissed and the comma expression
        // yields true. Either way it closes, which the awaited task below needs in order to end.
        QVERIFY(clickButton(dialog, QStringLiteral("Отмена")) || (dialog->dismiss(), true));
        test::await(std::move(choosing));
    }

    void badgesAndDeleting()
    {
        const TestUser erin = server->createUser(QStringLiteral("erin"));
        openAs(admin);
        AdminPanelScreen* panel = openPanel();
        // Each choice is awaited to its end, a request it sends answered and the list shown anew.
        std::optional<QCoro::Task<>> choosing;
        const auto chooseBadge = [&](const QString& value) {
            choosing.emplace(panel->setBadge(accountOf(panel->users(), dave.id)));
            DialogPanel* dialog = host->dialog(QStringLiteral("BadgeDialog"));
            QVERIFY(dialog);
            ChoiceList* list = dialog->findChild<ChoiceList*>();
            QVERIFY(!list->showsRadio());
            QCOMPARE(list->items().size(), 4);
            // Choosing a row is the whole answer here: no button follows, and the task awaited in
            // chosen() runs to its end from it.
            list->choose(list->rowOf(value));
        };
        const auto chosen = [&] {
            if (choosing)
                test::await(std::move(*choosing));
            // The task has been moved from by now, so the optional is emptied and a second
            // chosen() in a row does nothing.
            choosing.reset();
        };
        chooseBadge(QStringLiteral("star"));
        chosen();
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Значок пользователя обновлён")));
        QTRY_COMPARE(accountOf(panel->users(), dave.id).value(QStringLiteral("badge")).toString(), QStringLiteral("star"));

        // The badge it has already, and removing none: nothing is sent.
        double before = requests();
        chooseBadge(QStringLiteral("star"));
        chosen();
        QCOMPARE(requests() - before, 1.0);
        chooseBadge(QStringLiteral("none"));
        chosen();
        // Removing a badge that exists does reach the server, which then gives null for it. This
        // wait also makes the account in the panel the one without a badge, which the next choice
        // of "none" depends on.
        QTRY_VERIFY(accountOf(panel->users(), dave.id).value(QStringLiteral("badge")).isNull());
        before = requests();
        chooseBadge(QStringLiteral("none"));
        chosen();
        QCOMPARE(requests() - before, 1.0);

        spawn(panel->deleteUser(accountOf(panel->users(), erin.id)));
        DialogPanel* dialog = host->dialog(QStringLiteral("DeleteDialog"));
        QCOMPARE(dialog->title(), QStringLiteral("Удалить аккаунт навсегда?"));
        const QList<QLabel*> labels = dialog->findChildren<QLabel*>();
        QVERIFY(std::any_of(labels.cbegin(), labels.cend(), [](const QLabel* l) {
            return l->text() == QStringLiteral("Вы уверены, что хотите принудительно удалить аккаунт \"erin\"? Это действие "
                                               "необратимо: вся переписка, ключи и данные будут удалены.");
        }));
        QVERIFY(clickButton(dialog, QStringLiteral("Удалить навсегда")));
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Аккаунт успешно удалён")));
        QTRY_VERIFY(accountOf(panel->users(), erin.id).isEmpty());
        QVERIFY(accountOf(serverUsers(), erin.id).isEmpty());
        // Signing in past the client shows the login itself is gone, not just the row in the list.
        QCOMPARE(server->request("POST", QStringLiteral("/auth/login"), QJsonObject{{"login", "erin"}, {"password", erin.password}}).status,
                 401);

        // A refused action shows in red and the list stays as it was.
        QCOMPARE(server->request("POST", QStringLiteral("/__test/fail-next"),
                                 QJsonObject{{"path", QStringLiteral("/admin/users/") + dave.id}, {"status", 500}})
                     .status,
                 200);
        const qsizetype listed = panel->users().size();
        spawn(panel->deleteUser(accountOf(panel->users(), dave.id)));
        QVERIFY(clickButton(host->dialog(QStringLiteral("DeleteDialog")), QStringLiteral("Удалить навсегда")));
        QTRY_VERIFY(host->snacks().contains(QStringLiteral("Ошибка: injected failure")));
        QCOMPARE(panel->users().size(), listed);
        QVERIFY(!accountOf(serverUsers(), dave.id).isEmpty());
    }

    void ownAccountIsOutOfReach()
    {
        openAs(admin);
        AdminPanelScreen* panel = openPanel();
        const QJsonObject own = accountOf(panel->users(), admin.id);
        QVERIFY(panel->isOwnAccount(own));
        // A delegate of its own, told whose account is the user's, shows which buttons of a row
        // are live: badges may be changed on one's own account, blocking and deleting not.
        AdminUserDelegate delegate(admin.id, nullptr);
        QVERIFY(!delegate.isEnabled(own, AdminUserDelegate::Action::ban));
        QVERIFY(!delegate.isEnabled(own, AdminUserDelegate::Action::remove));
        QVERIFY(delegate.isEnabled(own, AdminUserDelegate::Action::badge));
        QVERIFY(delegate.isEnabled(accountOf(panel->users(), carol.id), AdminUserDelegate::Action::ban));
        const double before = requests();
        // Both calls are awaited with nobody to answer a dialog, so each has to end by itself for
        // the administrator's own account.
        test::await(panel->toggleBan(own));
        test::await(panel->deleteUser(own));
        QVERIFY(!host->dialog(QStringLiteral("BanDialog")) && !host->dialog(QStringLiteral("DeleteDialog")));
        QCOMPARE(requests() - before, 1.0);
        QVERIFY(!accountOf(serverUsers(), admin.id).value(QStringLiteral("is_banned")).toBool());
    }

    void aUserWhoIsNoAdministrator()
    {
        const TestUser frank = server->createUser(QStringLiteral("frank"));
        openAs(frank);
        SettingsScreen* settings = host->push(new SettingsScreen(host->ctx, false));
        QVERIFY(!settings->showsAdminSection());
        // Reached anyway, the panel shows the server's refusal and offers to try again.
        AdminPanelScreen* panel = openPanel();
        QCOMPARE(panel->view(), AdminPanelScreen::View::error);
        QCOMPARE(panel->errorLine(), QStringLiteral("Ошибка: forbidden"));
        QVERIFY(clickButton(panel, QStringLiteral("Повторить")));
        // Checked without waiting: the retry has to switch the view to loading within the click.
        // Otherwise the wait below could be met by the first refusal still on show.
        QCOMPARE(panel->view(), AdminPanelScreen::View::loading);
        QTRY_COMPARE(panel->view(), AdminPanelScreen::View::error);
        try {
            // Calls the API directly in this user's session, so the refusal comes from the server
            // and not from a hidden button.
            test::await(root->session()->adminApi().adminBanUser(dave.id, true, QStringLiteral("x")));
            QFAIL("a user who is no administrator banned someone");
        } catch (const ApiError& e) {
            QCOMPARE(e.status(), 403);
        }
        QVERIFY(!accountOf(serverUsers(), dave.id).value(QStringLiteral("is_banned")).toBool());
    }
};

// Makes a main with a QApplication, which widgets need. The moc file is included after it because
// the Q_OBJECT class is declared in this source file and not in a header.
QTEST_MAIN(TestAdminPanel)
#include "test_admin_panel.moc"
