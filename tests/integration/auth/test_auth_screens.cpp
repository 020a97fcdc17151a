// The sign-in, registration, verification, password reset and onboarding screens against a real
// qel-testserver: the input checks (exact texts, nothing sent), the server's answers and the
// navigation, the digit boxes, and results that arrive after a screen has gone.

#include "app_fixture.h"
#include "test_shots.h"
#include "await_task.h"
#include "test_server.h"

#include "api/auth_api.h"
#include "data/account.h"
#include "data/stored_session.h"
#include "screens/common/error_texts.h"
#include "screens/auth/login_screen.h"
#include "screens/auth/onboarding_screens.h"
#include "screens/auth/password_reset_dialog.h"
#include "screens/auth/register_screen.h"
#include "screens/auth/verify_email_screen.h"
#include "screens/legal/legal_documents.h"
#include "screens/register_screens.h"
#include "shell/messenger_app.h"
#include "shell/navigation.h"
#include "shell/toolkit_translations.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "theme/app_theme.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"
#include "widgets/qel_message_box.h"
#include "widgets/qel_overlay.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollArea>
#include <QScrollBar>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QTest>

#include <memory>

using namespace qel;

namespace {

// A window with a page stack whose first page is a plain stand-in, so that a screen pushed on
// top can be left and the stand-in shows what lies below. The screens navigate through its
// navigator, which knows every page.
struct Host {
    // Declaration order matters here: the navigator is built from the stack and the context from
    // the navigator, so each must come after what it uses. The layout makes the stack a child of
    // the window, so the window deletes it. The host keeps a reference to the root in its session
    // source and therefore has to be gone before the root is closed.
    QWidget window;
    PageStack* stack;
    Navigator nav;
    ScreenContext ctx;
    explicit Host(AppRoot& root) : stack(new PageStack), nav(stack), ctx{root, nav}
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(stack);
        // Looks the session up at each call instead of taking it now: most tests sign in after the
        // host is built, and the navigator has to see the session that exists at the moment of
        // navigating.
        nav.setSessionSource([&root] { return root.session(); });
        // The routes must be known before a screen navigates or a test calls nav.make; the screens
        // leave for the next page by route.
        registerScreens(ctx);
        // Counts as depth 1. A screen pushed by a test is therefore at depth 2, and a verification
        // page opened on top of that screen at depth 3, which is what the depth checks below count
        // on.
        stack->push(makeStandInPage(QStringLiteral("Below")));
        window.resize(900, 900);
        window.show();
        // Keyboard focus needs an active window. Activation arrives from the platform later, so
        // tests that look at the focus also wait with qWaitForWindowActive.
        window.activateWindow();
    }
    template<typename T>
    T* push(T* page)
    {
        // Hands back the same pointer with its concrete type, so a test can reach the fields of
        // the screen. Use it only while the page is on the stack: a successful sign-in or
        // confirmation replaces the page.
        stack->push(page);
        return page;
    }
    // Pages are told apart by object name, such as "LoginScreen", so a test can ask what is on top
    // without keeping a pointer to a page that may have been replaced.
    QString top() const { return stack->top()->objectName(); }
};

QString boxesText(VerifyEmailScreen* s)
{
    // One character per box, with a dot for an empty one, so "12...7" means digits in boxes 0, 1
    // and 5. A box holding two characters would make the string longer than six and fail the
    // comparison.
    QString out;
    for (int i = 0; i < 6; ++i)
        out += s->box(i)->text().isEmpty() ? QStringLiteral(".") : s->box(i)->text();
    return out;
}

int focusedBox(VerifyEmailScreen* s)
{
    // Gives the index from 0 to 5, or -1 when the focus is elsewhere. A widget in an inactive
    // window does not report focus, so the window has to be active before this is asked.
    for (int i = 0; i < 6; ++i)
        if (s->box(i)->hasFocus())
            return i;
    return -1;
}

void paste(QWidget* field, const QString& text)
{
    // Goes through the clipboard and the platform's paste shortcut, so the field handles it as a
    // user's paste, which setText would bypass. The clipboard keeps the text afterwards.
    QGuiApplication::clipboard()->setText(text);
    QTest::keySequence(field, QKeySequence::Paste);
}

// The colour at `point` of `w` (in its coordinates, which may lie outside it) as its window shows it.
QColor shownAt(QWidget* w, QPoint point)
{
    // The whole window is grabbed, not the widget alone: a focus ring is painted outside the
    // control's own rectangle, and a grab of the control would end at its edge. mapTo turns a
    // point such as (-3, 20) into window coordinates.
    QWidget* window = w->window();
    return window->grab().toImage().pixelColor(w->mapTo(window, point));
}

int distance(const QColor& a, const QColor& b)
{
    // Adds up the differences of the three channels and ignores alpha: 0 for equal colours, 765
    // between black and white. The tests take less than 60 as the same colour, which leaves room
    // for blended edges, and more than 150 or 300 as a different one.
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

// The lowest edge, in `area`'s coordinates, of what `area` shows: its visible cards and the
// visible widgets that hold no other visible widget, shadows and other decorations left out.
int lowestEdge(QWidget* area)
{
    // Stays 0 when nothing in the area is visible, which then counts as content that fits.
    int bottom = 0;
    for (QWidget* w : area->findChildren<QWidget*>()) {
        // isVisibleTo asks whether the widget would show if the area did, so the answer does not
        // depend on the area being on screen. Widgets transparent for the mouse are taken for
        // decorations, whose extent must not count as content.
        if (!w->isVisibleTo(area) || w->testAttribute(Qt::WA_TransparentForMouseEvents))
            continue;
        const QList<QWidget*> inner = w->findChildren<QWidget*>(Qt::FindDirectChildrenOnly);
        // Containers with visible children are skipped because a layout may stretch them well past
        // their content; their children are measured instead. A card counts although it has
        // children, since its padding and border below the last child have to be visible too.
        const bool leaf = std::none_of(inner.begin(), inner.end(), [area](QWidget* c) { return c->isVisibleTo(area); });
        if (leaf || qobject_cast<QelCard*>(w))
            bottom = qMax(bottom, w->mapTo(area, QPoint(0, w->height())).y());
    }
    return bottom;
}

// A scroll area shows its bar exactly when its content reaches below the viewport, and at the end
// of the bar the lowest widget is in view.
// Counts the paints of a widget.
class PaintCount : public QObject {
public:
    // Watches without owning: Qt drops the filter when this object is destroyed, so it may live on
    // the stack of a function while the widget lives on.
    explicit PaintCount(QWidget* w) { w->installEventFilter(this); }
    int count = 0;

protected:
    bool eventFilter(QObject*, QEvent* e) override
    {
        // Only looks at the event. Returning false passes it on, so the widget still paints;
        // returning true would swallow the paint.
        count += e->type() == QEvent::Paint ? 1 : 0;
        return false;
    }
};

// Waits until no widget under `top` moves or resizes any more: a slow machine lays out in several
// rounds, and a check between two of them would see a passing state of the layout. A round ends
// with a paint of `top`, which comes after the layouts asked for before it.
void settleLayouts(QWidget* top, int quietRounds = 3)
{
    // A snapshot of the position and size of the top widget and all its descendants. A hidden
    // widget gives an empty rectangle, so showing or hiding one counts as a change, and an added
    // or removed widget changes the length of the list.
    const auto geometry = [top] {
        QList<QRect> all{top->geometry()};
        for (QWidget* w : top->findChildren<QWidget*>())
            all.append(w->isVisible() ? w->geometry() : QRect());
        return all;
    };
    PaintCount paints(top);
    QList<QRect> last = geometry();
    int quiet = 0;
    // Ends after quietRounds equal snapshots in a row. If rounds 1 and 2 still move something and
    // rounds 3, 4 and 5 do not, it stops after round 5. The limit of 200 keeps a layout that never
    // rests from hanging the test.
    for (int round = 0; round < 200 && quiet < quietRounds; ++round) {
        // Read before the update is asked for, so that the wait below sees the paint of this round
        // and not one that was counted earlier.
        const int painted = paints.count;
        // update() only schedules a paint; it is delivered while qWaitFor runs the event loop,
        // together with the layout requests that are waiting there.
        top->update();
        // No paint within five seconds, for instance because the window is not shown: the wait is
        // given up without a failure, and the caller's checks judge the layout as it stands.
        if (!QTest::qWaitFor([&] { return paints.count > painted; }, 5000))
            return;
        const QList<QRect> now = geometry();
        // One difference starts the count again, so quiet rounds on both sides of a late change do
        // not add up.
        quiet = now == last ? quiet + 1 : 0;
        last = now;
    }
}

void checkScrolling(QScrollArea* scroll)
{
    QScrollBar* bar = scroll->verticalScrollBar();
    const int viewport = scroll->viewport()->height();
    // Measured in the coordinates of the scrolled widget, so the value does not depend on how far
    // the area is scrolled at the moment. It can be compared directly with the height of the
    // viewport.
    const int bottom = lowestEdge(scroll->widget());
    // A failed QVERIFY here leaves only this helper, not the test that called it. The test is
    // marked as failed all the same, and the caller goes on with its next statement.
    if (!bar->isVisible()) {
        QVERIFY2(bottom <= viewport, qPrintable(QStringLiteral("cut off: %1 > %2").arg(bottom).arg(viewport)));
        return;
    }
    // The opposite fault: a bar that is visible although the content ends inside the viewport.
    // With a viewport of 500 and a lowest edge of 480 this fails, with a lowest edge of 540 it
    // passes.
    QVERIFY2(bottom > viewport, qPrintable(QStringLiteral("a scroll bar for content that fits: %1 <= %2").arg(bottom).arg(viewport)));
    const int shown = bar->value();
    bar->setValue(bar->maximum());
    // The lowest edge minus the scroll value is where that edge lies in the viewport. With an edge
    // at 540 and a viewport of 500 the bar has to reach at least 40, or the last widget could not
    // be scrolled into view.
    QVERIFY(bottom - bar->value() <= viewport);
    // Put back where it was, so that later checks and the saved picture show the page as it
    // opened.
    bar->setValue(shown);
}

}  // namespace

// One test server is shared by all tests and keeps its accounts between them, while the data
// folder and the program root are made anew for each test. Names on the server therefore have to
// be unique over the whole run: most come from fresh(), and the fixed ones each belong to a single
// test that runs once. A test that needs another server starts its own and points the program to
// it with useServer.
class TestAuthScreens : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    // Holds the stores of the program for one test. useServer makes a new root over the same
    // folder, which is how a restart of the program is imitated. Assigning a new folder in init
    // removes the old one.
    std::unique_ptr<QTemporaryDir> dir;
    // Not reset between tests, because the shared server still knows the accounts of the earlier
    // ones.
    int counter = 0;

    std::unique_ptr<AppRoot> root;
    // Refers to the root, so it is dropped before the root is closed or replaced, both in
    // useServer and in cleanup.
    std::unique_ptr<Host> spareHost;

    // A context for screens made outside any window.
    ScreenContext spare()
    {
        // Built on first use, since only a few tests make screens without a window of their own.
        // It then serves the rest of the test. The context given out is valid as long as this host
        // is.
        if (!spareHost)
            spareHost = std::make_unique<Host>(*root);
        return spareHost->ctx;
    }
    // The program talks to `address` from now on, with the stores it had.
    void useServer(const QString& address)
    {
        // The order is binding: first the spare host that refers to the root, then the root, and
        // only then a new root over the same folder, so that two roots do not hold the same stores
        // at once. A Host of the test itself must be made after this call or be gone before it.
        spareHost.reset();
        test::closeRoot(root);
        root = test::makeRoot(dir->path(), address);
    }
    // Needs a session; the pointer is not checked. Call it after a sign-in or openSession.
    const AppUser& user() { return root->session()->account().user(); }

    // Asking is itself a request to the server and is counted like the others. The callers below
    // take their own reads out of the result. A missing value reads as 0.
    double requestCount() { return server->stats().value(QStringLiteral("requests")).toDouble(); }
    // Requests the client sent since `before` (the two stats reads left out).
    int sentSince(double before) { return int(requestCount() - before - 1); }
    // The wake-up request of a sign-in screen opened after `before` was read has reached the
    // server: the count grew by more than the reads of it.
    bool wokeUp(double before)
    {
        // Each poll adds one read to the count, so the allowance grows with it. With 10 read
        // before, the first poll gives 11, and 1 > 1 is false; once the wake-up has arrived the
        // second gives 13, and 3 > 2 is true. Without this wait the wake-up could land between two
        // later reads and look like a request caused by a key press.
        int reads = 0;
        return QTest::qWaitFor([&] { return requestCount() - before > ++reads; });
    }
    // A request sent now through the program's own client comes back after the answers to those
    // it sent before to the same server (which holds each for the same time).
    void earlierAnswersIn()
    {
        // The id belongs to no account, so a refusal is expected and swallowed; only the moment of
        // the answer matters. Awaiting it runs the event loop, which also delivers the earlier
        // answers to whatever is left of their screens.
        try {
            test::await(root->auth().resendCode(QStringLiteral("nobody")));
        } catch (const std::exception&) {
        }
    }

    // With the counter at 4, fresh("signin") gives "signin5". Latin letters and digits only, so
    // the result also passes the login rule of the screens.
    QString fresh(const char* stem) { return QStringLiteral("%1%2").arg(QLatin1String(stem)).arg(++counter); }

    // An account that is registered but not confirmed.
    QString registerUnverified(const QString& login, const QString& password = QStringLiteral("password123"))
    {
        // Sent straight to the server and not through the program's client, so the root gets no
        // session or stored data from it. The request is still counted by the server, so make the
        // account before reading the count.
        const TestReply r = server->request("POST", QStringLiteral("/auth/register"),
                                            QJsonObject{{"login", login}, {"email", login + QStringLiteral("@example.test")},
                                                        {"password", password}});
        // Empty when the server refused, because the reply then holds no id. Callers that depend
        // on the account check for that.
        return r.object().value(QStringLiteral("user_id")).toString();
    }

    // Pictures for looking at, only when QEL_TEST_SHOTS names a folder to put them in.
    void shoot(QWidget* w, const QString& name) { test::saveShot(w, name); }


    // Brings `app` to `state` (see screensFitOrScroll) and returns the page or dialog shown.
    QWidget* stage(const QString& state, MessengerApp& app)
    {
        // The app must be ready and show the sign-in page, since the states of sign-in and reset
        // work on the page that is on top. A null result means that the state could not be
        // reached, and the caller fails the test on it.
        Navigator& nav = app.navigator();
        const auto top = [&app] { return app.pages()->top(); };
        if (state.startsWith(QLatin1String("register"))) {
            nav.push(routes::registration);
            auto* r = qobject_cast<RegisterScreen*>(top());
            if (state == QLatin1String("register-tab")) {
                // Reached with Tab from the last field and ticked with Space.
                settleLayouts(r);  // the page has its final size
                r->confirmField()->setFocus();
                QTest::keyClick(r->confirmField(), Qt::Key_Tab);
                // If Tab went elsewhere, Space would press some other control and the picture
                // would show a state nobody asked for.
                if (!r->consentBox()->hasFocus())
                    return nullptr;
                QTest::keyClick(r->consentBox(), Qt::Key_Space);
            }
            if (state == QLatin1String("register-error")) {
                r->loginField()->setText(QStringLiteral("new_user"));
                r->emailField()->setText(QStringLiteral("new@example.test"));
                r->passwordField()->setText(QStringLiteral("Secret-pass1"));
                r->confirmField()->setText(QStringLiteral("Secret-pass1"));
                qel::test::await(r->submit());  // not agreed: a two-line message
            }
            return r;
        }
        if (state.startsWith(QLatin1String("verify"))) {
            // The page needs a real unconfirmed account: the error state compares against its
            // code, and the notice state has the server send a new one.
            const QString login = fresh("shot");
            const QString id = registerUnverified(login);
            nav.push(routes::verifyEmail, {{QStringLiteral("userId"), id}, {QStringLiteral("email"), login + QStringLiteral("@example.test")}});
            auto* v = qobject_cast<VerifyEmailScreen*>(top());
            if (state == QLatin1String("verify-error")) {
                // Picks a code that is surely wrong: 000000, or 111111 if the server happened to
                // issue 000000. The paste completes all six boxes, which starts the check without
                // a button.
                paste(v->box(0), server->lastCode(id) == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000"));
                if (!QTest::qWaitFor([v] { return !v->isVerifying(); }, 5000))
                    return nullptr;
            } else if (state == QLatin1String("verify-info")) {
                // A resend during the countdown does nothing, so it has to run out first. With a
                // second set to 10 ms in initTestCase the 60 seconds take about 0.6 s, well inside
                // the limit.
                if (!QTest::qWaitFor([v] { return v->cooldown() == 0; }, 5000))
                    return nullptr;
                qel::test::await(v->resend());
            }
            return v;
        }
        if (state.startsWith(QLatin1String("name")) || state.startsWith(QLatin1String("username"))) {
            // The onboarding steps work on the signed-in user, so a session is opened before
            // either page is made. The display name given here is what the preview on the username
            // page shows.
            test::openSession(*root, server->createUser(fresh("shot"), {}, QStringLiteral("password123"), QStringLiteral("Елена")));
            // Tells the two apart although both contain the word: "username" does not start with
            // "name".
            if (state.startsWith(QLatin1String("name"))) {
                nav.replaceAll(routes::setDisplayName);
                // Fetched after replaceAll, because top() is evaluated anew and now gives the page
                // just made. The same holds for the other pages staged here.
                auto* d = qobject_cast<SetDisplayNameScreen*>(top());
                if (state == QLatin1String("name-error"))
                    qel::test::await(d->submit(false));
                return d;
            }
            nav.replaceAll(routes::setUsername);
            auto* s = qobject_cast<SetUsernameScreen*>(top());
            if (state == QLatin1String("username-taken")) {
                // The name must belong to another account, or the server would have no reason to
                // refuse it. The owner is made directly on the server, so the open session stays
                // that of the first user.
                const QString taken = fresh("taken");
                if (!server->createUser(fresh("owner"), {}, QStringLiteral("password123"), QStringLiteral("O"), taken).isValid())
                    return nullptr;
                s->usernameField()->setText(taken);
                qel::test::await(s->submit());
            } else {
                s->usernameField()->setText(QStringLiteral("Elena_E2E"));
            }
            return s;
        }
        auto* login = qobject_cast<LoginScreen*>(top());
        // The reason matters: the focus is given as if Tab had brought it, so the picture shows
        // the keyboard's focus ring.
        if (state == QLatin1String("login-tab"))
            login->submitButton()->setFocus(Qt::TabFocusReason);
        // Both states do the same here. For the offline one the caller has already pointed the
        // program to an address where no server runs, so the same submit ends with the text for a
        // missing connection.
        if (state == QLatin1String("login-error") || state == QLatin1String("login-offline")) {
            login->identifierField()->setText(fresh("nobody"));
            login->passwordField()->setText(QStringLiteral("password123"));
            qel::test::await(login->submit());
        }
        if (!state.startsWith(QLatin1String("reset")))
            return login;
        // The code step is reached only for an account the server knows. The plain error state
        // needs the opposite, an unknown one, so that asking for the code is refused and the
        // dialog stays at its first step.
        const bool codeStep = state.startsWith(QLatin1String("reset-code"));
        login->identifierField()->setText(codeStep ? server->createUser(fresh("shot")).login : fresh("nobody"));
        login->showForgotPasswordDialog();
        // The dialog is a child of the window and not a page on the stack, so it is looked up
        // there. It is returned instead of the page, which makes the caller apply the dialog
        // checks.
        auto* d = app.findChild<PasswordResetDialog*>();
        // The first action asks the server for a code. It ends at the code step for a known
        // account and with the error row for an unknown one.
        if (state != QLatin1String("reset"))
            qel::test::await(d->primaryAction());
        if (state == QLatin1String("reset-code-error")) {
            // Three characters fail the dialog's own check of the code length, so the error
            // appears without the server.
            d->codeField()->setText(QStringLiteral("123"));
            qel::test::await(d->primaryAction());
        }
        return d;
    }

    // The dialog is as tall as its content up to the window, scrolls only beyond that, and its
    // error row sits below the title, as tall as its text.
    void checkDialog(PasswordResetDialog* d)
    {
        auto* scroll = d->findChild<QScrollArea*>(QStringLiteral("DialogScroll"));
        QWidget* modal = d->parentWidget();
        // A dialog that scrolls must already have used all the height it may take, which leaves 48
        // pixels of the window free: in a modal 600 high it has to be 552. A lower dialog with a
        // bar would scroll although it could still grow.
        if (scroll->verticalScrollBar()->isVisible())
            QCOMPARE(d->height(), modal->height() - 48);
        checkScrolling(scroll);
        auto* row = d->findChild<QWidget*>(QStringLiteral("ErrorRow"));
        // The row is hidden while there is no error, and its geometry would then say nothing.
        if (row->isVisible()) {
            auto* title = d->findChild<QWidget*>(QStringLiteral("DialogTitle"));
            // Both edges are mapped into the dialog, since title and row may have different
            // parents and their own coordinates could not be compared.
            QVERIFY(title->mapTo(d, QPoint(0, title->height())).y() <= row->mapTo(d, QPoint(0, 0)).y());
            auto* text = row->findChild<QLabel*>(QStringLiteral("ErrorText"));
            // The number of lines follows from the height of the label. With a line spacing of 18
            // a label 36 high has two lines, and the row may then be at most 2 * 18 + 24 = 60
            // high. A row stretched by the layout would exceed that.
            const int lines = qRound(double(text->height()) / QFontMetrics(text->font()).lineSpacing());
            QVERIFY2(row->height() <= lines * QFontMetrics(text->font()).lineSpacing() + 24,
                     qPrintable(QStringLiteral("row %1 for %2 lines").arg(row->height()).arg(lines)));
        }
        // The main button's label is never cut.
        const QFontMetricsF fm(themeFont(FontFamily::manrope, 13.5, 700, 0.1));
        // The width of the label in this font plus 36 for the space at its sides. The font has to
        // be the one the button draws with; if the button's font changes, change it here too.
        QVERIFY(d->primaryButton()->width() >= fm.horizontalAdvance(d->primaryButton()->label()) + 36);
    }

private Q_SLOTS:
    void initTestCase()
    {
        // Texts and theme are installed before any widget exists, so every screen made by the
        // tests is built with them.
        installToolkitTranslations();
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        // A failure here makes Qt Test skip all test functions, so none of them runs without a
        // server.
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
        // A second of the countdown lasts 10 ms, so its 60 seconds pass in about 0.6 s. The
        // setting is static and holds for all screens made afterwards, so a test that changes it
        // has to put 10 back.
        VerifyEmailScreen::setSecondForTests(10);
    }

    void init()
    {
        // The tests after one that lost the server would fail for its reason, each in its own way.
        QVERIFY2(server->isRunning(), qPrintable(QStringLiteral("the test server is down: ") + server->errorString()));
        // An empty folder for each test, also for each data row: no token, account record or
        // preference of the test before can sign the program in or change a result.
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
    }

    void cleanup()
    {
        // Runs after failed tests as well. The spare host goes first because it refers to the root
        // that is closed next.
        spareHost.reset();
        test::closeRoot(root);
    }

    // ------------------------------------------------------------ sign-in

    void cleanIdentifier_data()
    {
        QTest::addColumn<QString>("raw");
        QTest::addColumn<QString>("clean");
        QTest::newRow("username with @ and spaces") << "  @alice  " << "alice";
        QTest::newRow("address with leading @") << "@a@b.ru" << "@a@b.ru";
        QTest::newRow("@ then spaces") << "@  bob " << "bob";
        QTest::newRow("plain") << " bob " << "bob";
        QTest::newRow("address") << "a@b.ru" << "a@b.ru";
    }
    void cleanIdentifier()
    {
        QFETCH(QString, raw);
        QFETCH(QString, clean);
        QCOMPARE(LoginScreen::cleanIdentifier(raw), clean);
    }

    void loginChecksSendNothing_data()
    {
        // The identifier is checked before the password, so with both empty its message wins.
        // Lengths are counted after cleaning for the identifier, where "@ab" leaves two
        // characters, but on the raw text for the password, where seven spaces count as seven.
        QTest::addColumn<QString>("identifier");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("error");
        QTest::newRow("both empty") << "" << "" << "Введите логин или email";
        QTest::newRow("blank") << "   " << "password123" << "Введите логин или email";
        QTest::newRow("@ab is two characters") << "@ab" << "password123" << "Введите логин или email";
        QTest::newRow("7 characters") << "alice" << "1234567" << "Пароль минимум 8 символов";
        QTest::newRow("7 spaces untrimmed count as 7") << "alice" << "       " << "Пароль минимум 8 символов";
    }
    void loginChecksSendNothing()
    {
        QFETCH(QString, identifier);
        QFETCH(QString, password);
        QFETCH(QString, error);
        Host host(*root);
        const double opened = requestCount();
        auto* s = host.push(new LoginScreen(host.ctx));
        // The screen sends a wake-up request as it opens. It has to be in the count before the
        // count is read below, or it would look like a request sent by the Return key.
        QVERIFY(wokeUp(opened));
        s->identifierField()->setText(identifier);
        s->passwordField()->setText(password);
        const double before = requestCount();
        QTest::keyClick(s->passwordField(), Qt::Key_Return);
        // Compared without waiting: the checks run inside the key press, and an answer from the
        // server could not be here yet.
        QCOMPARE(s->error(), std::optional<QString>(error));
        QVERIFY(s->findChild<QWidget*>(QStringLiteral("ErrorBox"))->isVisible());
        QVERIFY(!s->isLoading());
        QCOMPARE(sentSince(before), 0);
    }

    void loginServerAnswers_data()
    {
        // The kind says which account is made first, and %1 in the typed text stands for its
        // login. An empty error marks the rows that leave the sign-in screen.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("page");
        QTest::addColumn<QString>("error");
        QTest::newRow("wrong password") << "verified" << "%1" << "wrongpass1" << "LoginScreen" << "Неверный логин, почта или пароль";
        QTest::newRow("unknown account") << "none" << "%1" << "password123" << "LoginScreen" << "Неверный логин, почта или пароль";
        QTest::newRow("signed in as @name") << "verified" << "  @%1 " << "password123" << "SetDisplayNameScreen" << "";
        QTest::newRow("complete profile") << "complete" << "%1" << "password123" << "MainLayout" << "";
        QTest::newRow("unconfirmed e-mail") << "unverified" << "%1" << "password123" << "VerifyEmailScreen" << "";
        // Seven spaces and one letter make exactly the minimum of 8. A client that trimmed the
        // password would be left with one character and fail its own length check.
        QTest::newRow("untrimmed password") << "spaces" << "%1" << "       x" << "SetDisplayNameScreen" << "";
    }
    void loginServerAnswers()
    {
        QFETCH(QString, kind);
        QFETCH(QString, typed);
        QFETCH(QString, password);
        QFETCH(QString, page);
        QFETCH(QString, error);
        const QString login = fresh("signin");
        // The kind "none" matches no branch, so the login stays unknown to the server. A
        // "complete" account has a display name and a username, which is why its sign-in goes
        // straight to the main layout.
        if (kind == QLatin1String("verified"))
            QVERIFY(server->createUser(login).isValid());
        else if (kind == QLatin1String("complete"))
            QVERIFY(server->createUser(login, {}, QStringLiteral("password123"), QStringLiteral("Анна"), login).isValid());
        else if (kind == QLatin1String("spaces"))
            QVERIFY(server->createUser(login, {}, QStringLiteral("       x")).isValid());
        else if (kind == QLatin1String("unverified"))
            QVERIFY(!registerUnverified(login).isEmpty());
        Host host(*root);
        auto* s = host.push(new LoginScreen(host.ctx));
        s->identifierField()->setText(typed.arg(login));
        s->passwordField()->setText(password);
        QTest::mouseClick(s->submitButton(), Qt::LeftButton);
        // The request has been started by the click and its answer is still to come, so the
        // loading state can be seen here without waiting.
        QVERIFY(s->isLoading());
        QVERIFY(s->submitButton()->isLoading());
        // The page is asked first on purpose. After a successful sign-in the screen has been
        // replaced, and the short circuit keeps its pointer from being used then.
        QTRY_VERIFY_WITH_TIMEOUT(host.top() != QLatin1String("LoginScreen") || !s->isLoading(), 10000);
        QCOMPARE(host.top(), page);
        if (page == QLatin1String("LoginScreen")) {
            QCOMPARE(s->error(), std::optional<QString>(error));
        } else if (page == QLatin1String("VerifyEmailScreen")) {
            auto* v = qobject_cast<VerifyEmailScreen*>(host.stack->top());
            // The page gets what was typed at sign-in, here the login, because the address behind
            // the account is not known to the screen.
            QCOMPARE(v->email, login);
            QCOMPARE(host.stack->depth(), 3);  // the sign-in screen stays below, filled in
            QCOMPARE(s->identifierField()->text(), login);
            QVERIFY(!s->isLoading());
            QVERIFY(!s->error());
        } else {
            QCOMPARE(host.stack->depth(), 1);  // no way back to the sign-in screen
        }
    }

    void enterTwiceSendsOneRequest()
    {
        const QString login = fresh("twice");
        QVERIFY(server->createUser(login).isValid());
        Host host(*root);
        const double opened = requestCount();
        auto* s = host.push(new LoginScreen(host.ctx));
        QVERIFY(wokeUp(opened));
        s->identifierField()->setText(login);
        // A wrong password keeps the sign-in screen on the stack, so its pointer can still be used
        // after the answer.
        s->passwordField()->setText(QStringLiteral("wrongpass1"));
        const double before = requestCount();
        // The first press starts the request and marks the screen as loading; the two that follow
        // find it loading and are ignored. Both the key and the button are tried, since they are
        // separate ways into the same submit.
        QTest::keyClick(s->passwordField(), Qt::Key_Return);
        QTest::keyClick(s->passwordField(), Qt::Key_Return);
        QTest::mouseClick(s->submitButton(), Qt::LeftButton);
        QTRY_VERIFY(!s->isLoading());
        QCOMPARE(sentSince(before), 1);
    }

    // A server that answers late: the screens are gone by then and nothing happens.
    void lateAnswersAreDropped()
    {
        // 800 ms leave ample time to start a request and leave the screen before its answer comes.
        TestServer slow({QStringLiteral("--delay-ms"), QStringLiteral("800")});
        QVERIFY(slow.isRunning());
        const TestUser u = slow.createUser(QStringLiteral("slowpoke"));
        QVERIFY(u.isValid());
        // registerUnverified would make the account on the shared server, so the request is sent
        // to the slow one directly.
        const QString pending = [&] {
            const TestReply r = slow.request("POST", QStringLiteral("/auth/register"),
                                             QJsonObject{{"login", "slowreg"}, {"email", "slowreg@example.test"},
                                                         {"password", "password123"}});
            return r.object().value(QStringLiteral("user_id")).toString();
        }();
        // Before the host is made, because this replaces the root that the host refers to.
        useServer(slow.address());
        Host host(*root);
        // The steps of onboarding belong to a session (opened first: the late sign-ins below
        // replace it).
        test::openSession(*root, u);
        {
            auto* d = host.push(new SetDisplayNameScreen(host.ctx));
            d->nameField()->setText(QStringLiteral("Медленный"));
            QTest::mouseClick(d->submitButton(), Qt::LeftButton);
            // Proves that the request is really under way. If a check had refused the input, there
            // would be no late answer and the test would pass without testing anything. The blocks
            // below do the same for their screens.
            QVERIFY(d->isLoading());
            QVERIFY(host.stack->pop());
        }
        {
            auto* n = host.push(new SetUsernameScreen(host.ctx));
            n->usernameField()->setText(QStringLiteral("slow_one"));
            QTest::mouseClick(n->submitButton(), Qt::LeftButton);
            QVERIFY(n->isLoading());
            QVERIFY(host.stack->pop());
        }
        {
            auto* s = host.push(new LoginScreen(host.ctx));
            s->identifierField()->setText(QStringLiteral("slowpoke"));
            s->passwordField()->setText(QStringLiteral("password123"));
            QTest::keyClick(s->passwordField(), Qt::Key_Return);
            QVERIFY(s->isLoading());
            QVERIFY(host.stack->pop());
        }
        {
            auto* r = host.push(new RegisterScreen(host.ctx));
            r->loginField()->setText(QStringLiteral("slowreg2"));
            r->emailField()->setText(QStringLiteral("slowreg2@example.test"));
            r->passwordField()->setText(QStringLiteral("password123"));
            r->confirmField()->setText(QStringLiteral("password123"));
            // Without the consent the screen would refuse to send, and no answer would be on its
            // way.
            r->consentBox()->setChecked(true);
            QTest::mouseClick(r->submitButton(), Qt::LeftButton);
            QVERIFY(r->isLoading());
            QVERIFY(host.stack->pop());
        }
        {
            auto* v = host.push(new VerifyEmailScreen(host.ctx, pending, QStringLiteral("slowreg@example.test")));
            // The right code, so that the late answer is a success and would open the next page if
            // the screen still acted on it. Pasting starts the check at once.
            paste(v->box(0), slow.lastCode(pending));
            QVERIFY(v->isVerifying());
            QVERIFY(host.stack->pop());
        }
        // Five answers are still due here. The request made now comes back after them, so the
        // checks below see their effect, if there is any.
        earlierAnswersIn();
        // An answer that was still acted on would have pushed a page or replaced the stack, so
        // depth and top page together show that none was.
        QCOMPARE(host.stack->depth(), 1);
        QCOMPARE(host.top(), QStringLiteral("Below"));
    }

    void legalLinksOpenTheDocuments()
    {
        Host host(*root);
        auto* s = host.push(new LoginScreen(host.ctx));
        // In the order of the links: link 0 opens the policy, link 1 the agreement, link 2 the
        // consent. Both lists must keep that order, since the loop uses one index for link, title
        // and text.
        const QStringList titles{LegalDocuments::policyTitle(), LegalDocuments::agreementTitle(), LegalDocuments::consentTitle()};
        const QStringList texts{LegalDocuments::privacyPolicy(), LegalDocuments::userAgreement(), LegalDocuments::personalDataConsent()};
        for (int i = 0; i < 3; ++i) {
            QTest::mouseClick(s->findChild<QPushButton*>(QStringLiteral("LegalLink%1").arg(i)), Qt::LeftButton);
            auto* modal = host.window.findChild<QelModal*>();
            QVERIFY(modal);
            QCOMPARE(modal->findChild<QLabel*>(QStringLiteral("DocumentTitle"))->text(), titles[i]);
            QCOMPARE(modal->findChild<QTextBrowser*>(QStringLiteral("DocumentText"))->toPlainText(), texts[i]);
            if (i == 0)
                shoot(&host.window, QStringLiteral("legal_document"));
            // The second document is closed with the icon and the other two with the button, so
            // both ways are tried.
            QTest::mouseClick(modal->findChild<QPushButton*>(i == 1 ? QStringLiteral("CloseIcon") : QStringLiteral("CloseButton")),
                              Qt::LeftButton);
            // The old dialog has to be gone before the next round, or findChild could return it
            // instead of the new one.
            QTRY_VERIFY(!host.window.findChild<QelModal*>());
        }
        // showDocument ends when the dialog closes, also by a press outside it.
        bool ended = false;
        // The captures live in the lambda object and not in the coroutine, so the lambda has to
        // stay alive until the coroutine has ended. Calling a temporary lambda here would leave it
        // with dangling references.
        auto run = [&]() -> QCoro::Task<> {
            co_await LegalDocuments::showDocument(s, QStringLiteral("T"), QStringLiteral("text"));
            ended = true;
        };
        // Runs up to the co_await, where the dialog is open and the coroutine waits. The task is
        // kept in a variable so that it lives until the dialog has closed.
        auto task = run();
        QVERIFY(!ended);
        // A point in the corner of the overlay, outside the document in its middle.
        QTest::mouseClick(host.window.findChild<QelModal*>(), Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(ended);
    }

    void legalTextsCarryBuildSettings()
    {
        for (const QString& t : {LegalDocuments::personalDataConsent(), LegalDocuments::userAgreement(), LegalDocuments::privacyPolicy()}) {
            // A document that failed to load would be empty or very short. The second check finds
            // any marker that was not replaced by its setting.
            QVERIFY(t.size() > 1500);
            QVERIFY2(!t.contains(QLatin1String("{{")), "a placeholder was left unfilled");
        }
        QVERIFY(LegalDocuments::personalDataConsent().contains(
            QStringLiteral("согласие на обработку персональных данных, принимаю условия сервиса и политику обработки персональных данных")));
        QCOMPARE(LegalDocuments::fillOperatorData(QStringLiteral("{{OPERATOR_NAME}}")).isEmpty(), false);
    }

    // ------------------------------------------------------------ verification

    void digitBoxes_data()
    {
        // Boxes are numbered from 0. The focus expected is the box after the last digit entered,
        // but at most the last one, and a code is sent when the entry completes all six. Six
        // digits pasted into any box count as a whole code and fill the boxes from the first.
        QTest::addColumn<QString>("start");   // the six boxes, "." for an empty one
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("action");  // "type:x", "paste:x" or "erase"
        QTest::addColumn<QString>("boxes");
        QTest::addColumn<int>("focus");       // the box that has the focus afterwards
        QTest::addColumn<bool>("sent");
        // A complete code leaves the focus on the last box, so that Backspace corrects it.
        QTest::newRow("type a digit") << "......" << 0 << "type:1" << "1....." << 1 << false;
        QTest::newRow("letters are dropped") << "......" << 0 << "type:a" << "......" << 0 << false;
        QTest::newRow("a letter stays where it is typed") << "1....." << 1 << "type:a" << "1....." << 1 << false;
        QTest::newRow("a letter after a digit") << "12...." << 1 << "type:x" << "12...." << 1 << false;
        // The boxes already hold a full code, so this row makes sure that sending depends on a
        // digit being entered and not just on the boxes being full.
        QTest::newRow("a letter in a complete code sends nothing") << "123456" << 5 << "type:a" << "123456" << 5 << false;
        QTest::newRow("sixth digit sends") << "12345." << 5 << "type:6" << "123456" << 5 << true;
        // A digit in the last box looks like the end of the entry, but boxes 2 to 4 are empty. The
        // focus goes to the first of them and a message asks for the complete code; nothing is
        // sent.
        QTest::newRow("last box alone goes to the first gap") << "12...." << 5 << "type:7" << "12...7" << 2 << false;
        QTest::newRow("paste six into any box") << "......" << 3 << "paste:123456" << "123456" << 5 << true;
        QTest::newRow("paste with separators") << "......" << 2 << "paste:12-34-56" << "123456" << 5 << true;
        QTest::newRow("paste spaced") << "......" << 0 << "paste: 1 2 3 4 5 6 " << "123456" << 5 << true;
        QTest::newRow("paste eight") << "......" << 0 << "paste:12345678" << "123456" << 5 << true;
        // Fewer than six digits are placed from the box that got them: 1 to 4 go into boxes 1 to
        // 4, and the focus moves to box 5. In the next row box 4 takes the 7 and box 5 the 8, and
        // the 9 has no box left and is dropped.
        QTest::newRow("paste four into box 1") << "......" << 1 << "paste:1234" << ".1234." << 5 << false;
        QTest::newRow("paste three into box 4") << "......" << 4 << "paste:789" << "....78" << 5 << false;
        QTest::newRow("second digit moves on") << "3....." << 0 << "type:4" << "34...." << 2 << false;
        // The digit already in the box and the pasted ones are read together: 9 and 12345 make
        // 912345, which is six digits and so a whole code. The digit that was there is not
        // overwritten.
        QTest::newRow("existing digit counts first") << "9....." << 0 << "paste:12345" << "912345" << 5 << true;
        QTest::newRow("erase moves left") << "12...." << 1 << "erase" << "1....." << 0 << false;
        QTest::newRow("erase first stays") << "1....." << 0 << "erase" << "......" << 0 << false;
    }
    void digitBoxes()
    {
        QFETCH(QString, start);
        QFETCH(int, index);
        QFETCH(QString, action);
        QFETCH(QString, boxes);
        QFETCH(int, focus);
        QFETCH(bool, sent);
        Host host(*root);
        // The server knows no such user, so a code that is sent comes back as "user not found".
        // That shows the request was made, and no account is touched.
        auto* v = host.push(new VerifyEmailScreen(host.ctx, QStringLiteral("no-such-user"), QStringLiteral("x@example.test")));
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        for (int i = 0; i < 6; ++i)
            if (start[i] != u'.')
                v->box(i)->setText(QString(start[i]));
        v->box(index)->setFocus();
        // The cursor goes behind a digit already in the box. Backspace then erases it, and a typed
        // digit comes second, as the row that turns 3 and 4 into "34" expects.
        v->box(index)->end(false);
        QTRY_VERIFY(v->box(index)->hasFocus());
        const double before = requestCount();
        // The number given to mid is the length of the prefix, 5 for "type:" and 6 for "paste:".
        // What follows is used as it is, including spaces.
        if (action.startsWith(QLatin1String("type:")))
            QTest::keyClicks(v->box(index), action.mid(5));
        else if (action.startsWith(QLatin1String("paste:")))
            paste(v->box(index), action.mid(6));
        else
            QTest::keyClick(v->box(index), Qt::Key_Backspace);
        QCOMPARE(boxesText(v), boxes);
        QCOMPARE(focusedBox(v), focus);
        // Waits for the answer when something was sent, so the request is in the count and its
        // error on the screen before both are checked.
        QTRY_VERIFY(!v->isVerifying());
        QCOMPARE(sentSince(before), sent ? 1 : 0);
        if (sent)
            QCOMPARE(v->error(), std::optional<QString>(QStringLiteral("user not found")));
        else if (index == 5 && action == QLatin1String("type:7"))
            QCOMPARE(v->error(), std::optional<QString>(QStringLiteral("Введите 6-значный код полностью")));
    }

    void verifyAnswers()
    {
        const QString login = fresh("verify");
        const QString id = registerUnverified(login);
        Host host(*root);
        auto* v = host.push(new VerifyEmailScreen(host.ctx, id, login + QStringLiteral("@example.test")));
        QVERIFY(v->findChild<QLabel*>(QStringLiteral("Explanation"))->text().endsWith(QStringLiteral("\n") + login + QStringLiteral("@example.test")));
        // Typing works from the moment the page appears.
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        QTRY_COMPARE(focusedBox(v), 0);
        // Typed into whatever has the focus and not into a given box, since it is the focus set by
        // the page that is being tested.
        QTest::keyClicks(QApplication::focusWidget(), QStringLiteral("4"));
        QCOMPARE(boxesText(v), QStringLiteral("4....."));
        // The button with boxes still missing digits; the focus stays in the boxes.
        QTest::mouseClick(v->verifyButton(), Qt::LeftButton);
        QCOMPARE(v->error(), std::optional<QString>(QStringLiteral("Введите 6-значный код полностью")));
        // Box 0 holds the 4, so box 1 is the first one empty and gets the focus for the missing
        // digits.
        QCOMPARE(focusedBox(v), 1);
        // A digit left here would count as the first of the pasted ones, and the boxes would not
        // show the code that was pasted.
        v->box(0)->clear();
        const QString right = server->lastCode(id);
        QString wrong = right;
        // Differs from the right code in the first digit only: 012345 becomes 112345. The
        // correction further down then has to replace just that digit and the erased last one.
        wrong[0] = right[0] == u'0' ? u'1' : u'0';
        // A manual press while the automatic one runs sends nothing more.
        const double before = requestCount();
        paste(v->box(0), wrong);
        QVERIFY(v->isVerifying());
        // Tried with the mouse and with the key. Both find the check running, so the count below
        // has to show the single request of the paste.
        QTest::mouseClick(v->verifyButton(), Qt::LeftButton);
        QTest::keyClick(v->verifyButton(), Qt::Key_Return);
        QTRY_VERIFY(!v->isVerifying());
        QCOMPARE(sentSince(before), 1);
        QCOMPARE(v->error(), std::optional<QString>(QStringLiteral("Неверный код подтверждения")));
        QCOMPARE(boxesText(v), wrong);  // the digits stay for correction
        // The focus stayed on the last box: Backspace corrects from the end, and the refusal goes
        // with the digit it was about.
        QCOMPARE(focusedBox(v), 5);
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backspace);
        QCOMPARE(boxesText(v), wrong.left(5) + QStringLiteral("."));
        QCOMPARE(focusedBox(v), 4);
        QVERIFY(!v->error());
        v->box(0)->setFocus();
        // Selected so that the right digit replaces the wrong one. Next to it, it would count as a
        // second digit and move on to the next box.
        v->box(0)->selectAll();
        QTest::keyClicks(v->box(0), right.left(1));
        // This box was emptied by Backspace, so filling it completes the code and sends it. For
        // the code 012345 the boxes went from 112345 over 11234. and 01234. to 012345.
        QTest::keyClicks(v->box(5), right.mid(5, 1));
        QTRY_COMPARE_WITH_TIMEOUT(host.top(), QStringLiteral("SetDisplayNameScreen"), 10000);
        QCOMPARE(host.stack->depth(), 1);
        QVERIFY(root->session());
    }

    void resendCooldown()
    {
        const QString login = fresh("resend");
        const QString id = registerUnverified(login);
        // A second of full length while this page is made, so that the start of the countdown at
        // 60 can still be seen. At 10 ms it could have moved on before the first check.
        VerifyEmailScreen::setSecondForTests(1000);
        Host host(*root);
        auto* v = host.push(new VerifyEmailScreen(host.ctx, id, login));
        VerifyEmailScreen::setSecondForTests(10);
        QCOMPARE(v->cooldown(), 60);
        QCOMPARE(v->resendButton()->text(), QStringLiteral("Отправить код снова (60 c)"));
        QVERIFY(!v->resendButton()->isEnabled());
        // The countdown follows the clock, so a late tick may show a later second than 59.
        QTRY_VERIFY_WITH_TIMEOUT(v->cooldown() < 60, 5000);
        QVERIFY(v->cooldown() > 0);
        // The number is read from the screen and not assumed, so the label is compared with
        // whatever second the countdown has reached.
        QCOMPARE(v->resendButton()->text(), QStringLiteral("Отправить код снова (%1 c)").arg(v->cooldown()));
        // A resend during the countdown sends nothing.
        const double before = requestCount();
        // Awaited to its end, so a request it might have sent would be in the count by the next
        // read.
        qel::test::await(v->resend());
        QCOMPARE(sentSince(before), 0);

        // A second host whose page counts in seconds of 10 ms; the first keeps its slow countdown.
        Host fast(*root);
        auto* w = fast.push(new VerifyEmailScreen(fast.ctx, id, login));
        // The event loop is held up for longer than the countdown's minute: the first tick after
        // it ends the countdown, however few ticks came.
        QTest::qSleep(60 * 10 + 10);
        QCoreApplication::processEvents();
        QCOMPARE(w->cooldown(), 0);
        QCOMPARE(w->resendButton()->text(), QStringLiteral("Отправить код снова"));
        QVERIFY(w->resendButton()->isEnabled());
        const QString old = server->lastCode(id);
        // The new countdown runs three seconds, long enough to be seen running however late the check comes.
        VerifyEmailScreen::setSecondForTests(50);
        QTest::mouseClick(w->resendButton(), Qt::LeftButton);
        QVERIFY(w->isResending());
        QVERIFY(!w->resendButton()->isEnabled());
        QTRY_VERIFY(!w->isResending());
        VerifyEmailScreen::setSecondForTests(10);
        QCOMPARE(w->info(), std::optional<QString>(QStringLiteral("Новый код подтверждения отправлен на почту")));
        QVERIFY(w->cooldown() > 0);
        QVERIFY(!server->lastCode(id).isEmpty());
        Q_UNUSED(old);
        // A refused code shows its error beside the notice, which stays.
        paste(w->box(0), server->lastCode(id) == QLatin1String("000000") ? QStringLiteral("111111") : QStringLiteral("000000"));
        QTRY_VERIFY(!w->isVerifying());
        QVERIFY(w->error());
        QCOMPARE(w->info(), std::optional<QString>(QStringLiteral("Новый код подтверждения отправлен на почту")));
        QVERIFY(w->findChild<QWidget*>(QStringLiteral("InfoBox"))->isVisible());
        QVERIFY(w->findChild<QWidget*>(QStringLiteral("ErrorBox"))->isVisible());
        // A failed resend leaves the countdown at zero.
        QTRY_COMPARE(w->cooldown(), 0);
        // For an id the server does not know, so that the resend is refused. The countdown has to
        // run out first, since a resend during it would not reach the server.
        auto* gone = fast.push(new VerifyEmailScreen(fast.ctx, QStringLiteral("nobody"), login));
        QTRY_COMPARE(gone->cooldown(), 0);
        qel::test::await(gone->resend());
        QCOMPARE(gone->error(), std::optional<QString>(QStringLiteral("user not found")));
        // Checked after the refusal: a countdown started by a failed resend would keep the user
        // from trying again for a minute although no code was sent.
        QCOMPARE(gone->cooldown(), 0);
        QVERIFY(!gone->info());
    }

    // ------------------------------------------------------------ registration

    void registerChecksSendNothing_data()
    {
        // The checks run in the order of the form, and the first that fails gives the message:
        // length of the login, its characters, the address, length of the password, the repeated
        // password, the consent. Each row passes the checks before its own, so only one message
        // can be meant.
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<bool>("agreed");
        QTest::addColumn<QString>("error");
        const QString pw = QStringLiteral("password123");
        // Trimmed, " a-" has two characters and also a hyphen. The length is checked first, so its
        // message is the one shown.
        QTest::newRow("short login beats bad characters") << " a-" << "a@b.ru" << pw << pw << true << "Логин должен быть не менее 3 символов";
        QTest::newRow("inner space") << "ab c" << "a@b.ru" << pw << pw << true << "Логин может содержать только латиницу, цифры и \"_\"";
        QTest::newRow("hyphen") << "ab-c" << "a@b.ru" << pw << pw << true << "Логин может содержать только латиницу, цифры и \"_\"";
        QTest::newRow("cyrillic") << "абв" << "a@b.ru" << pw << pw << true << "Логин может содержать только латиницу, цифры и \"_\"";
        QTest::newRow("no @") << "ab_1" << "ab.ru" << pw << pw << true << "Введите корректный email адрес";
        QTest::newRow("no dot") << "ab_1" << "a@bru" << pw << pw << true << "Введите корректный email адрес";
        QTest::newRow("short password") << "ab_1" << "a@b.ru" << "1234567" << "1234567" << true << "Пароль должен быть не менее 8 символов";
        QTest::newRow("mismatch") << "ab_1" << "a@b.ru" << pw << "password124" << true << "Пароли не совпадают";
        // A space at the end makes the two passwords differ. They are compared as typed, because
        // spaces are a valid part of a password.
        QTest::newRow("untrimmed mismatch") << "ab_1" << "a@b.ru" << pw << pw + " " << true << "Пароли не совпадают";
        QTest::newRow("no consent") << "ab_1" << "a@b.ru" << pw << pw << false << "Необходимо дать согласие на обработку персональных данных";
    }
    void registerChecksSendNothing()
    {
        QFETCH(QString, login);
        QFETCH(QString, email);
        QFETCH(QString, password);
        QFETCH(QString, confirm);
        QFETCH(bool, agreed);
        QFETCH(QString, error);
        Host host(*root);
        auto* r = host.push(new RegisterScreen(host.ctx));
        r->loginField()->setText(login);
        r->emailField()->setText(email);
        r->passwordField()->setText(password);
        r->confirmField()->setText(confirm);
        r->consentBox()->setChecked(agreed);
        const double before = requestCount();
        QTest::mouseClick(r->submitButton(), Qt::LeftButton);
        // Compared right after the click, without waiting: the message comes from the screen's own
        // checks and not from the server.
        QCOMPARE(r->error(), std::optional<QString>(error));
        QCOMPARE(sentSince(before), 0);
    }

    void registerServerAnswers()
    {
        QVERIFY(server->createUser(QStringLiteral("taken_one")).isValid());
        Host host(*root);
        auto* r = host.push(new RegisterScreen(host.ctx));
        r->loginField()->setText(QStringLiteral("taken_one"));
        r->emailField()->setText(QStringLiteral("other@example.test"));
        r->passwordField()->setText(QStringLiteral("password123"));
        r->confirmField()->setText(QStringLiteral("password123"));
        r->consentBox()->setChecked(true);
        QTest::mouseClick(r->submitButton(), Qt::LeftButton);
        QVERIFY(r->submitButton()->isLoading());
        QTRY_VERIFY(!r->isLoading());
        QVERIFY(r->error());
        QCOMPARE(host.top(), QStringLiteral("RegisterScreen"));
        // Capitals and spaces around the address: sent and shown trimmed and in lower case.
        r->loginField()->setText(QStringLiteral("new_one"));
        r->emailField()->setText(QStringLiteral("  New.One@Example.TEST "));
        QTest::mouseClick(r->submitButton(), Qt::LeftButton);
        QTRY_COMPARE(host.top(), QStringLiteral("VerifyEmailScreen"));
        auto* v = qobject_cast<VerifyEmailScreen*>(host.stack->top());
        QCOMPARE(v->email, QStringLiteral("new.one@example.test"));
        QVERIFY(!v->userId.isEmpty());
        QCOMPARE(host.stack->depth(), 3);
        QVERIFY(!r->isLoading());
    }

    void passwordStrength_data()
    {
        QTest::addColumn<QString>("password");
        QTest::addColumn<int>("strength");
        QTest::addColumn<QRgb>("colour");
        // One point each for a length of at least 8, a capital, a digit and a symbol. A Cyrillic
        // letter also earns the symbol point, so "Пароль12" gets all four and "пароль", too short
        // and without capital or digit, gets one.
        QTest::newRow("empty") << "" << 0 << palette::overlaySurface;
        QTest::newRow("8 lower-case") << "abcdefgh" << 1 << palette::error;
        QTest::newRow("8 lower-case and a digit") << "abcdefgh1" << 2 << palette::connecting;
        QTest::newRow("cyrillic earns the symbol point") << "пароль" << 1 << palette::error;
        QTest::newRow("cyrillic capital") << "Пароль12" << 4 << palette::online;
        // Two Cyrillic letters earn the symbol point only. The letter Ё gives no capital point,
        // unlike П in the row above; the test holds that difference in place.
        QTest::newRow("Ё is no capital") << "Ёж" << 1 << palette::error;
        QTest::newRow("all four") << "Abcdef1!" << 4 << palette::online;
        QTest::newRow("three") << "Abcdefg1" << 3 << palette::online;
    }
    void passwordStrength()
    {
        QFETCH(QString, password);
        QFETCH(int, strength);
        QFETCH(QRgb, colour);
        // A screen without a window is enough, since the strength and the colours are asked for
        // directly and nothing has to be painted.
        RegisterScreen r(spare());
        r.passwordField()->setText(password);
        QCOMPARE(r.passwordStrength(), strength);
        const auto colours = r.meterColours();
        // The meter fills from the left and all filled parts share one colour. With a strength of
        // 2 parts 0 and 1 have the row's colour, and parts 2 and 3 the colour of an empty one.
        for (int i = 0; i < 4; ++i)
            QCOMPARE(colours[size_t(i)].rgba(), i < strength ? colour : palette::overlaySurface);
    }

    // ------------------------------------------------------------ onboarding

    void displayNameStep_data()
    {
        // The name and the bio are saved by separate requests, which is why a name with a bio
        // needs two. An empty bio is left out, and skipping sends neither.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("bio");
        QTest::addColumn<bool>("skip");
        QTest::addColumn<QString>("error");
        QTest::addColumn<int>("requests");
        QTest::newRow("spaces only") << "   " << "" << false << "Введите имя" << 0;
        QTest::newRow("name, no bio") << " Анна " << "" << false << "" << 1;
        QTest::newRow("name and bio") << "Анна" << " о себе " << false << "" << 2;
        QTest::newRow("skip sends nothing") << "" << "" << true << "" << 0;
    }
    void displayNameStep()
    {
        QFETCH(QString, name);
        QFETCH(QString, bio);
        QFETCH(bool, skip);
        QFETCH(QString, error);
        QFETCH(int, requests);
        const TestUser u = server->createUser(fresh("step1"));
        // Before the count is read, so that nothing sent while the session opens is taken for a
        // request of the step.
        test::openSession(*root, u);
        Host host(*root);
        auto* d = host.push(new SetDisplayNameScreen(host.ctx));
        d->nameField()->setText(name);
        d->bioField()->setText(bio);
        const double before = requestCount();
        // The two buttons have different types, and the conditional operator needs a common one,
        // hence the cast.
        QTest::mouseClick(skip ? static_cast<QWidget*>(d->skipButton()) : d->submitButton(), Qt::LeftButton);
        if (!error.isEmpty()) {
            QCOMPARE(d->error(), std::optional<QString>(error));
            QCOMPARE(sentSince(before), 0);
            // The page stays after an error, so there is no next page to wait for.
            return;
        }
        QTRY_COMPARE(host.top(), QStringLiteral("SetUsernameScreen"));
        QCOMPARE(host.stack->depth(), 2);  // step 1 left the stack: the stand-in is below
        QCOMPARE(sentSince(before), requests);
        // Checked on the account of the session and not on the screen, which has left the stack by
        // now. Both values are stored trimmed.
        if (!skip)
            QCOMPARE(user().displayName, std::optional<QString>(name.trimmed()));
        if (!bio.trimmed().isEmpty())
            QCOMPARE(user().bio, std::optional<QString>(bio.trimmed()));
    }

    void bioCounterStopsAtSeventy()
    {
        SetDisplayNameScreen d(spare());
        QCOMPARE(d.bioCounter()->text(), QStringLiteral("0 / 70"));
        d.bioField()->insert(QString(12, u'б'));  // keyClicks types ASCII only
        QCOMPARE(d.bioCounter()->text(), QStringLiteral("12 / 70"));
        // 12 characters are in the field and 80 more are typed, 92 in all. The field stops at 70,
        // so only 58 of them are taken.
        QTest::keyClicks(d.bioField(), QString(80, u'x'));
        QCOMPARE(d.bioField()->text().size(), 70);
        QCOMPARE(d.bioCounter()->text(), QStringLiteral("70 / 70"));
    }

    void usernameRule_data()
    {
        // The rows mark both ends of the range, 3 and 20 pass while 2 and 21 do not. Spaces at the
        // ends are trimmed before the check, a space inside is a character that is not allowed.
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        QTest::newRow("two") << "ab" << false;
        QTest::newRow("three") << "abc" << true;
        QTest::newRow("twenty") << QString(20, u'a') << true;
        QTest::newRow("twenty-one") << QString(21, u'a') << false;
        QTest::newRow("capitals") << "Alex_1" << true;
        QTest::newRow("hyphen") << "al-ex" << false;
        QTest::newRow("cyrillic") << "алекс" << false;
        QTest::newRow("inner space") << "al ex" << false;
        QTest::newRow("surrounding spaces") << "  alex  " << true;
    }
    void usernameRule()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        SetUsernameScreen s(spare());
        s.usernameField()->setText(text);
        // Lower case is applied while typing, but the spaces stay in the field: "  alex  " is
        // shown as it was typed and is still valid.
        QCOMPARE(s.usernameField()->text(), text.toLower());  // what will be saved
        QCOMPARE(s.hasValidUsername(), valid);
        QCOMPARE(s.showsCheckMark(), valid);
        const double before = requestCount();
        if (!valid) {
            // submit is called directly because the screen has no window to click in. An invalid
            // name ends in the screen's own check, as the unchanged request count shows.
            qel::test::await(s.submit());
            QCOMPARE(s.error(), std::optional<QString>(QStringLiteral("Юзернейм от 3 до 20 символов: латиница, цифры и \"_\"")));
            QCOMPARE(sentSince(before), 0);
            // Every edit clears the error.
            s.usernameField()->setText(text + QStringLiteral("x"));
            QVERIFY(!s.error());
        }
    }

    void usernameStep()
    {
        const TestUser taken = server->createUser(fresh("owner"), {}, QStringLiteral("password123"), QStringLiteral("O"),
                                                  QStringLiteral("taken_name"));
        QVERIFY(taken.isValid());
        const TestUser u = server->createUser(fresh("step2"), {}, QStringLiteral("password123"), QStringLiteral("Вера"));
        test::openSession(*root, u);
        Host host(*root);
        auto* s = host.push(new SetUsernameScreen(host.ctx));
        QCOMPARE(s->previewName(), QStringLiteral("Вера"));
        // Three spaces leave nothing after trimming, so the preview falls back to its placeholder
        // in place of a bare @.
        s->usernameField()->setText(QStringLiteral("   "));
        QCOMPARE(s->handlePreview()->text(), QStringLiteral("@юзернейм"));
        // Typed with capitals: the field, the preview and the tick show what will be saved.
        s->usernameField()->setText(QStringLiteral("Taken_Name"));
        QCOMPARE(s->handlePreview()->text(), QStringLiteral("@taken_name"));
        // The tick stands for the form of the name only. That the name is taken is not known
        // before the server has answered.
        QVERIFY(s->showsCheckMark());
        QTest::keyClick(s->usernameField(), Qt::Key_Return);
        // While the name is being saved, both ways of skipping are locked, so the page cannot be
        // left for the main layout before the answer is in.
        QVERIFY(s->isLoading());
        QVERIFY(!s->skipButton()->isEnabled());
        QVERIFY(!s->skipAction()->isEnabled());
        QTRY_VERIFY(!s->isLoading());
        QCOMPARE(s->error(), std::optional<QString>(QStringLiteral("Этот @username уже занят")));
        // No tick for a name the server called taken, also when it is typed again.
        QVERIFY(!s->showsCheckMark());
        // One letter more makes it a different name, so the tick comes back. The next entry is the
        // refused name again once it is trimmed and in lower case, and the tick goes without a new
        // request.
        s->usernameField()->setText(QStringLiteral("taken_namex"));
        QVERIFY(s->showsCheckMark());
        s->usernameField()->setText(QStringLiteral(" TAKEN_name "));
        QVERIFY(!s->showsCheckMark());
        s->usernameField()->setText(QStringLiteral(" Vera_1 "));
        QVERIFY(s->showsCheckMark());
        QTest::mouseClick(s->submitButton(), Qt::LeftButton);
        QTRY_COMPARE(host.top(), QStringLiteral("MainLayout"));
        QCOMPARE(host.stack->depth(), 1);
        QCOMPARE(user().username, std::optional<QString>(QStringLiteral("vera_1")));
        // Skipping also leaves the main layout alone on the stack.
        Host other(*root);
        auto* t = other.push(new SetUsernameScreen(other.ctx));
        QTest::mouseClick(t->skipAction(), Qt::LeftButton);
        // Compared without waiting, because skipping sends nothing and the navigation happens
        // within the click.
        QCOMPARE(other.top(), QStringLiteral("MainLayout"));
        QCOMPARE(other.stack->depth(), 1);
        // No user at all: the preview names "Пользователь".
        qel::test::await(root->signOut());
        SetUsernameScreen anonymous(spare());
        QCOMPARE(anonymous.previewName(), QStringLiteral("Пользователь"));
    }

    // ------------------------------------------------------------ password reset

    void resetChecksSendNothing_data()
    {
        // The code is counted after trimming, so "12345 " has five characters. The checks go from
        // the code over the password length to the repeat, and each row passes those before its
        // own.
        QTest::addColumn<QString>("code");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("repeat");
        QTest::addColumn<QString>("error");
        QTest::newRow("five characters") << "12345" << "newpass12" << "newpass12" << "Код должен содержать 6 цифр";
        QTest::newRow("six with a space at the end") << "12345 " << "newpass12" << "newpass12" << "Код должен содержать 6 цифр";
        QTest::newRow("seven-character password") << "123456" << "1234567" << "1234567" << "Пароль минимум 8 символов";
        QTest::newRow("mismatch") << "123456" << "newpass12" << "newpass13" << "Пароли не совпадают";
    }
    void resetChecksSendNothing()
    {
        QFETCH(QString, code);
        QFETCH(QString, password);
        QFETCH(QString, repeat);
        QFETCH(QString, error);
        const TestUser u = server->createUser(fresh("reset"));
        Host host(*root);
        auto* login = host.push(new LoginScreen(host.ctx));
        login->identifierField()->setText(QStringLiteral("  ") + u.login);
        // The dialog takes over what stands in the sign-in field, trimmed. It opens on top of the
        // page, so it is found in the window and not on the stack.
        login->showForgotPasswordDialog();
        auto* d = host.window.findChild<PasswordResetDialog*>();
        QVERIFY(d);
        QCOMPARE(d->identifierField()->text(), u.login);
        QCOMPARE(d->title(), QStringLiteral("Сброс пароля"));
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        // The server has to accept the login before the dialog moves on, so this step needs an
        // account that exists.
        QTRY_VERIFY(d->isCodeStep());
        QCOMPARE(d->title(), QStringLiteral("Новый пароль"));
        d->codeField()->setText(code);
        d->passwordField()->setText(password);
        d->repeatField()->setText(repeat);
        const double before = requestCount();
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        // Compared right after the click. The checks of the code step run before anything is sent,
        // which the request count confirms.
        QCOMPARE(d->error(), std::optional<QString>(error));
        QCOMPARE(sentSince(before), 0);
    }

    void resetFlow()
    {
        const TestUser u = server->createUser(fresh("forgot"));
        Host host(*root);
        auto* login = host.push(new LoginScreen(host.ctx));
        login->identifierField()->setText(QStringLiteral(" @") + u.login);
        login->showForgotPasswordDialog();
        auto* d = host.window.findChild<PasswordResetDialog*>();
        QCOMPARE(d->identifierField()->text(), QStringLiteral("@") + u.login);  // only trimmed
        d->identifierField()->setText(QStringLiteral("  "));
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QCOMPARE(d->error(), std::optional<QString>(QStringLiteral("Укажите логин или email")));
        d->identifierField()->setText(QStringLiteral("no_such_account"));
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QVERIFY(d->isBusy());
        QTRY_VERIFY(!d->isBusy());
        QVERIFY(d->error());
        QVERIFY(!d->isCodeStep());
        // The user must read a message and not the name of the exception that carried it.
        QVERIFY(!d->error()->contains(QLatin1String("ApiException")));
        d->identifierField()->setText(QStringLiteral("@") + u.login);
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QTRY_VERIFY(d->isCodeStep());
        QVERIFY(!d->error());
        // A six-letter code passes the check and the server refuses it.
        d->codeField()->setText(QStringLiteral("abcdef"));
        // Spaces at both ends and inside. The same text has to survive the dialog, the server and
        // the sign-in at the end of the test, so trimming at any one of these places would show.
        d->passwordField()->setText(QStringLiteral("  new pass "));
        d->repeatField()->setText(QStringLiteral("  new pass "));
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QTRY_VERIFY(!d->isBusy());
        QVERIFY(d->error());
        // Back keeps the typed values.
        QTest::mouseClick(d->secondaryButton(), Qt::LeftButton);
        QVERIFY(!d->isCodeStep());
        QVERIFY(!d->error());
        // Going forward again asks the server for a code once more. That is why the code is read
        // from the server only after this step: it is then the latest one.
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QTRY_VERIFY(d->isCodeStep());
        QCOMPARE(d->passwordField()->text(), QStringLiteral("  new pass "));
        d->codeField()->setText(server->lastCode(u.id));
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        // The dialog closes itself after success. From here on its pointer must not be used; the
        // results are read from the sign-in page.
        QTRY_VERIFY(!host.window.findChild<PasswordResetDialog*>());
        // The login was entered with an @ and arrives without it. The password is filled in as
        // typed and stays masked.
        QCOMPARE(login->identifierField()->text(), u.login);
        QCOMPARE(login->passwordField()->text(), QStringLiteral("  new pass "));
        QCOMPARE(login->passwordField()->echoMode(), QLineEdit::Password);
        auto* snack = host.window.findChild<QelSnackBar*>();
        QVERIFY(snack);
        QCOMPARE(snack->text(), QStringLiteral("Пароль успешно изменён! Вы можете войти."));
        QCOMPARE(snack->durationMs(), 4000);
        QCOMPARE(snack->background().rgba(), 0xFF38393Fu);
        // The filled-in fields sign in at once, with the untrimmed password.
        QTest::mouseClick(login->submitButton(), Qt::LeftButton);
        // Signing in with the new password shows that the server really took it, beyond what the
        // notice says.
        QTRY_COMPARE(host.top(), QStringLiteral("SetDisplayNameScreen"));
    }

    void resetCancelAndLateAnswer()
    {
        TestServer slow({QStringLiteral("--delay-ms"), QStringLiteral("800")});
        QVERIFY(slow.isRunning());
        useServer(slow.address());
        Host host(*root);
        auto* login = host.push(new LoginScreen(host.ctx));
        login->identifierField()->setText(QStringLiteral("someone"));
        login->showForgotPasswordDialog();
        auto* d = host.window.findChild<PasswordResetDialog*>();
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QVERIFY(d->isBusy());
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);  // inert while busy
        QTest::mouseClick(d->secondaryButton(), Qt::LeftButton);  // "Отмена" works while busy
        QTRY_VERIFY(!host.window.findChild<PasswordResetDialog*>());
        // The answer to the request for a code comes in after the dialog has gone. It must neither
        // open the dialog again nor change the page.
        earlierAnswersIn();
        QVERIFY(!host.window.findChild<QelModal*>());
        QCOMPARE(host.top(), QStringLiteral("LoginScreen"));
    }

    // ------------------------------------------------------------ end to end

    void registerVerifyOnboardAndSignInAgain()
    {
        // A server of its own, restarted below: the one the other tests share stays up.
        TestServer own;
        QVERIFY2(own.isRunning(), qPrintable(own.errorString()));
        useServer(own.address());
        {
            Host host(*root);
            host.stack->replaceAll(host.nav.make(routes::login));
            auto* login = qobject_cast<LoginScreen*>(host.stack->top());
            QVERIFY(login);
            QTest::mouseClick(login->findChild<QelButton*>(QStringLiteral("RegisterButton")), Qt::LeftButton);
            auto* r = qobject_cast<RegisterScreen*>(host.stack->top());
            QVERIFY(r);
            r->loginField()->setText(QStringLiteral("e2e_user"));
            r->emailField()->setText(QStringLiteral("E2E@Example.test"));
            // Typed key by key and not set, so the path from the keyboard to the fields is tried
            // as well.
            QTest::keyClicks(r->passwordField(), QStringLiteral("Secret-pass1"));
            QTest::keyClicks(r->confirmField(), QStringLiteral("Secret-pass1"));
            QTest::mouseClick(r->consentBox(), Qt::LeftButton);
            QTest::mouseClick(r->submitButton(), Qt::LeftButton);
            QTRY_COMPARE(host.top(), QStringLiteral("VerifyEmailScreen"));
            auto* v = qobject_cast<VerifyEmailScreen*>(host.stack->top());
            // Taken from the server's record, since no mail is read in the tests. The id comes
            // from the page, which got it from the answer to the registration.
            const QString code = own.lastCode(v->userId);
            QCOMPARE(code.size(), 6);
            v->box(0)->setFocus();
            QTest::keyClicks(v->box(0), code.left(1));
            for (int i = 1; i < 6; ++i) {
                // No focus is set inside the loop, so this holds only if the digit typed before
                // moved the focus on by itself.
                QVERIFY(v->box(i)->hasFocus() || i == 0);
                QTest::keyClicks(v->box(i), code.mid(i, 1));
            }
            QTRY_COMPARE_WITH_TIMEOUT(host.top(), QStringLiteral("SetDisplayNameScreen"), 10000);
            QCOMPARE(host.stack->depth(), 1);
            auto* d = qobject_cast<SetDisplayNameScreen*>(host.stack->top());
            // insert is used because the key simulation types ASCII only. Like typing it counts as
            // an edit, which setText does not.
            d->nameField()->insert(QStringLiteral("Елена"));
            d->bioField()->insert(QStringLiteral("Люблю шифрование"));
            QTest::mouseClick(d->submitButton(), Qt::LeftButton);
            QTRY_COMPARE(host.top(), QStringLiteral("SetUsernameScreen"));
            auto* s = qobject_cast<SetUsernameScreen*>(host.stack->top());
            QCOMPARE(s->previewName(), QStringLiteral("Елена"));
            QTest::keyClicks(s->usernameField(), QStringLiteral("Elena_E2E"));
            QTest::keyClick(s->usernameField(), Qt::Key_Return);
            QTRY_COMPARE(host.top(), QStringLiteral("MainLayout"));
            // The host ends with this block. It has to, because useServer below closes the root it
            // refers to.
            QCOMPARE(host.stack->depth(), 1);
        }
        // A restart of the server and of the process state, then a fresh sign-in.
        QVERIFY2(own.restart(), qPrintable(own.errorString()));
        // Ends the session of the first part, so that the sign-in below is a real one and not a
        // stored session taken up again.
        qel::test::await(root->signOut());
        // The address is asked for again after the restart and not remembered from before it.
        useServer(own.address());
        Host host(*root);
        host.stack->replaceAll(host.nav.make(routes::login));
        auto* login = qobject_cast<LoginScreen*>(host.stack->top());
        login->identifierField()->setText(QStringLiteral(" @e2e_user "));  // the server signs in by login or e-mail
        login->passwordField()->setText(QStringLiteral("Secret-pass1"));
        QTest::keyClick(login->passwordField(), Qt::Key_Return);
        // The profile is complete on the server, so neither onboarding page appears. The names and
        // the bio checked below come from the server's answer, not from the screens of the first
        // part.
        QTRY_COMPARE_WITH_TIMEOUT(host.top(), QStringLiteral("MainLayout"), 10000);
        QCOMPARE(user().displayName, std::optional<QString>(QStringLiteral("Елена")));
        QCOMPARE(user().username, std::optional<QString>(QStringLiteral("elena_e2e")));
        QCOMPARE(user().bio, std::optional<QString>(QStringLiteral("Люблю шифрование")));
    }

    // The secret store refuses the token (a folder stands where its new file would be made): the
    // user is signed in all the same and reads at once, over whatever page follows, that the next
    // start asks to sign in again; the user's record is kept. A token an earlier user left is
    // never paired with this user's record: it goes when it can (the new token only would grow
    // the file past what is read back), and when it cannot, the record stays the earlier one's.
    void signInTheDeviceCannotKeep_data()
    {
        QTest::addColumn<bool>("confirm");
        QTest::addColumn<QString>("earlier");  // "" none, "goes" removable, "stays" not removable
        QTest::newRow("signed in") << false << QString();
        QTest::newRow("e-mail confirmed") << true << QString();
        QTest::newRow("signed in over a token that goes") << false << QStringLiteral("goes");
        QTest::newRow("signed in over a token that stays") << false << QStringLiteral("stays");
    }
    void signInTheDeviceCannotKeep()
    {
        QFETCH(bool, confirm);
        QFETCH(QString, earlier);
        const QString login = fresh("unkept");
        // An unconfirmed account is needed for the row that signs in by confirming the address;
        // the other rows use one that can sign in with its password.
        const QString userId = confirm ? registerUnverified(login) : server->createUser(login).id;
        QVERIFY(!userId.isEmpty());
        const QString secretsPath = root->paths().appSupportDir + QStringLiteral("/secrets.json");
        AppUser before;
        before.id = QStringLiteral("earlier-user");
        // Saved before the store is blocked below, since this write has to succeed.
        if (!earlier.isEmpty())
            QVERIFY(qel::test::await(StoredSession::save(root->preferences(), root->secrets(), QStringLiteral("t"), before)));
        if (earlier == QStringLiteral("goes")) {
            // The file filled to the byte: a one-letter token leaves room only for itself.
            QVERIFY(qel::test::await(root->secrets().write(QStringLiteral("padding"), QString())));
            // The empty entry is written first so that its own key and punctuation are part of the
            // measured size. Each x then adds one byte: if the limit were 1000 and the file 180
            // long, 820 of them would fill it exactly.
            const qint64 size = QFileInfo(secretsPath).size();
            QVERIFY(qel::test::await(root->secrets().write(QStringLiteral("padding"), QString(SecretStore::kMaxFileBytes - size, u'x'))));
            QCOMPARE(QFileInfo(secretsPath).size(), SecretStore::kMaxFileBytes);
        } else {
            // Makes a folder where the temporary file would go. The folder inside keeps it from
            // being empty, so it cannot simply be removed or replaced. With this in place the
            // store can write nothing at all, so a token that is already there cannot be taken out
            // either.
            QVERIFY(QDir().mkpath(secretsPath + QStringLiteral(".tmp/inside")));
        }
        {
            Host host(*root);
            if (confirm) {
                // The verification page is made from its route with the arguments the screens use,
                // as the first page on the stack.
                host.stack->replaceAll(host.nav.make(routes::verifyEmail, route_args::VerifyEmail{userId, login}.toArgs()));
                auto* v = qobject_cast<VerifyEmailScreen*>(host.stack->top());
                QVERIFY(v);
                const QString code = server->lastCode(userId);
                QCOMPARE(code.size(), 6);
                for (int i = 0; i < 6; ++i)
                    QTest::keyClicks(v->box(i), code.mid(i, 1));
            } else {
                host.stack->replaceAll(host.nav.make(routes::login));
                auto* s = qobject_cast<LoginScreen*>(host.stack->top());
                QVERIFY(s);
                s->identifierField()->setText(login);
                s->passwordField()->setText(QStringLiteral("password123"));
                QTest::keyClick(s->passwordField(), Qt::Key_Return);
            }
            QTRY_COMPARE_WITH_TIMEOUT(host.top(), QStringLiteral("SetDisplayNameScreen"), 10000);
            // The sign-in has worked although its token could not be stored: the session lives in
            // memory and belongs to the new user.
            QCOMPARE(user().id, userId);
            // Looked up in the window and not in a page, since the notice has to outlast the
            // change of page. Exactly one may be there.
            const QList<QelSnackBar*> bars = host.window.findChildren<QelSnackBar*>();
            QCOMPARE(bars.size(), 1);
            QCOMPARE(bars.first()->text(), kSignInNotKeptText);
            QVERIFY(bars.first()->isNotice() && bars.first()->isVisible());
        }
        // The next start.
        useServer(server->address());
        const StoredSession stored = qel::test::await(root->loadStoredSession());
        // A missing token is a normal state and must not be reported as a store that cannot be
        // read.
        QVERIFY(!stored.unreadable);
        QVERIFY(stored.user);
        if (earlier == QStringLiteral("stays")) {
            // Token and record are both the earlier user's. The new user's id beside this token
            // would be the mixed pair that must not occur.
            QCOMPARE(stored.token, std::optional<QString>(QStringLiteral("t")));
            QCOMPARE(stored.user->id, before.id);
        } else {
            QVERIFY(!stored.token);
            QCOMPARE(stored.user->id, userId);
        }
    }

    void backLeavesTheVerificationPage()
    {
        Host host(*root);
        auto* v = host.push(new VerifyEmailScreen(host.ctx, QStringLiteral("u"), QStringLiteral("e")));
        // The page has two ways back, the button for changing the address and the arrow. Each is
        // tried on a page of its own, since the first press removes the page.
        QTest::mouseClick(v->findChild<QPushButton*>(QStringLiteral("ChangeEmailButton")), Qt::LeftButton);
        QCOMPARE(host.top(), QStringLiteral("Below"));
        auto* w = host.push(new VerifyEmailScreen(host.ctx, QStringLiteral("u"), QStringLiteral("e")));
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("BackButton")), Qt::LeftButton);
        QCOMPARE(host.top(), QStringLiteral("Below"));
    }

    // ------------------------------------------------------------ messages, focus, look

    // A message goes when an input it is about changes, and stays while others change.
    void messagesGoWithTheirCause_data()
    {
        QTest::addColumn<QString>("screen");
        QTest::addColumn<QStringList>("fill");  // "ObjectName=text"
        QTest::addColumn<QString>("error");
        QTest::addColumn<QString>("unrelated");  // an input whose change keeps the message
        QTest::addColumn<QString>("cause");      // the input whose change clears it
        // Everything the registration asks for except the consent, so that its message is the
        // first to appear. Rows that need another message change one of the fields.
        const QStringList valid{"LoginField=ab_1", "EmailField=a@b.ru", "PasswordField=password123", "ConfirmField=password123"};
        QTest::newRow("sign-in identifier") << "login" << QStringList{} << "Введите логин или email" << "PasswordField" << "IdentifierField";
        QTest::newRow("sign-in password") << "login" << QStringList{"IdentifierField=alice"} << "Пароль минимум 8 символов"
                                          << "IdentifierField" << "PasswordField";
        QTest::newRow("consent ticked") << "register" << valid << "Необходимо дать согласие на обработку персональных данных"
                                        << "LoginField" << "ConsentBox";
        // The field appears twice in the list. The entries are applied in order, so the later text
        // stands.
        QTest::newRow("confirmation") << "register" << (QStringList(valid) << "ConfirmField=password124") << "Пароли не совпадают"
                                      << "EmailField" << "ConfirmField";
        QTest::newRow("name typed") << "name" << QStringList{} << "Введите имя" << "BioField" << "NameField";
        // The code field exists from the start, although it is not shown at this step. A change to
        // it must not clear a message about the identifier.
        QTest::newRow("reset identifier") << "reset" << QStringList{} << "Укажите логин или email" << "ResetCodeField"
                                          << "ResetIdentifierField";
    }
    void messagesGoWithTheirCause()
    {
        QFETCH(QString, screen);
        QFETCH(QStringList, fill);
        QFETCH(QString, error);
        QFETCH(QString, unrelated);
        QFETCH(QString, cause);
        Host host(*root);
        QWidget* page = nullptr;
        // The screens have no common type with submit and error, so the test calls them through
        // these two functions and runs the same steps for all four.
        std::function<QCoro::Task<>()> submit;
        std::function<std::optional<QString>()> shown;
        if (screen == QLatin1String("register")) {
            auto* r = host.push(new RegisterScreen(host.ctx));
            page = r;
            submit = [r] { return r->submit(); };
            shown = [r] { return r->error(); };
        } else if (screen == QLatin1String("name")) {
            auto* d = host.push(new SetDisplayNameScreen(host.ctx));
            page = d;
            submit = [d] { return d->submit(false); };
            shown = [d] { return d->error(); };
        } else {
            auto* login = host.push(new LoginScreen(host.ctx));
            page = login;
            submit = [login] { return login->submit(); };
            shown = [login] { return login->error(); };
            if (screen == QLatin1String("reset")) {
                login->showForgotPasswordDialog();
                auto* d = host.window.findChild<PasswordResetDialog*>();
                page = d;
                submit = [d] { return d->primaryAction(); };
                shown = [d] { return d->error(); };
            }
        }
        for (const QString& entry : fill)
            page->findChild<QLineEdit*>(entry.section(u'=', 0, 0))->setText(entry.section(u'=', 1));
        qel::test::await(submit());
        QCOMPARE(shown(), std::optional<QString>(error));
        const auto change = [page](const QString& name) {
            QWidget* input = page->findChild<QWidget*>(name);
            // A text field gets one more letter, which changes it whatever it held. Anything else,
            // here the consent box, is clicked.
            if (auto* field = qobject_cast<QLineEdit*>(input))
                field->setText(field->text() + QStringLiteral("x"));
            else
                QTest::mouseClick(input, Qt::LeftButton);
        };
        change(unrelated);
        // Still shown after the other input changed. Without this step, a screen that clears its
        // message on any change would pass as well.
        QCOMPARE(shown(), std::optional<QString>(error));
        change(cause);
        QVERIFY(!shown());
        // The text is gone, and the box around it has to be hidden too, or an empty frame would
        // stay on the page. The dialog has a row of its own name for this.
        QVERIFY(!page->findChild<QWidget*>(screen == QLatin1String("reset") ? QStringLiteral("ErrorRow") : QStringLiteral("ErrorBox"))
                     ->isVisibleTo(page));
    }

    // Tab reaches the controls, and the one that has the focus shows the theme's ring around it.
    void focusRingOnKeyboardFocus_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("consent box") << "ConsentBox";
        QTest::newRow("primary button") << "SubmitButton";
        QTest::newRow("text button") << "SignInButton";
        QTest::newRow("back arrow") << "BackButton";
        QTest::newRow("links of the consent") << "ConsentSentence";
    }
    void focusRingOnKeyboardFocus()
    {
        QFETCH(QString, name);
        Host host(*root);
        auto* r = host.push(new RegisterScreen(host.ctx));
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        auto* w = r->findChild<QWidget*>(name);
        QVERIFY(w->focusPolicy() & Qt::TabFocus);
        const QPoint onRing(-3, w->height() / 2);  // 3 outside the left edge
        // The focus is put elsewhere first and the same spot measured without the ring. Otherwise
        // a background that resembles the ring's colour would pass for a ring.
        r->loginField()->setFocus();
        QTRY_VERIFY(r->loginField()->hasFocus());
        QVERIFY(distance(shownAt(w, onRing), color(focusRing::colour)) > 150);
        // Given with the reason of the Tab key, because the ring belongs to keyboard focus. A wide
        // tolerance below allows for its soft edge, and the message names the colour that was
        // found.
        w->setFocus(Qt::TabFocusReason);
        QTRY_VERIFY(w->hasFocus());
        const QColor ring = shownAt(w, onRing);
        QVERIFY2(distance(ring, color(focusRing::colour)) < 60, qPrintable(ring.name()));
    }

    // Tab on the sign-in form goes the way it is filled in: login, password, then "Забыли пароль?"
    // (drawn above the password field), the sign-in button and the rest; Shift+Tab walks back.
    void signInTabOrder()
    {
        Host host(*root);
        auto* s = host.push(new LoginScreen(host.ctx));
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        QTRY_VERIFY(s->findChild<QLineEdit*>(QStringLiteral("IdentifierField"))->hasFocus());
        const QStringList expected{QStringLiteral("IdentifierField"), QStringLiteral("PasswordField"),
                                   QStringLiteral("ForgotPasswordLink"), QStringLiteral("SubmitButton"),
                                   QStringLiteral("RegisterButton"), QStringLiteral("LegalLink0")};
        QStringList path;
        for (int i = 0; i < expected.size(); ++i) {
            // The name is noted before Tab is pressed, so the path begins with the field the page
            // focuses by itself. The last Tab then goes one step past the list.
            path << QApplication::focusWidget()->objectName();
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
        }
        QCOMPARE(path, expected);
        // Undoes that extra step and returns to the last entry. The five presses in the loop below
        // then lead from the sixth entry to the first.
        QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget()->objectName(), expected.last());
        for (int i = 0; i < expected.size() - 1; ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab);
        QCOMPARE(QApplication::focusWidget()->objectName(), expected.first());
    }

    void consentBoxTicksFromTheKeyboard()
    {
        Host host(*root);
        auto* r = host.push(new RegisterScreen(host.ctx));
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        QAbstractButton* box = r->consentBox();
        // A point on the line of the tick. It is measured unticked first, so that the white found
        // afterwards can only come from the tick.
        const QPoint onTick(10, 16);
        QVERIFY(distance(shownAt(box, onTick), Qt::white) > 300);
        box->setFocus(Qt::TabFocusReason);
        QTest::keyClick(box, Qt::Key_Space);
        QVERIFY(box->isChecked());
        QVERIFY2(distance(shownAt(box, onTick), Qt::white) < 60, "the ticked box shows no tick");
        // Near the corner, beside the tick, where the fill of the ticked box shows.
        QVERIFY(distance(shownAt(box, QPoint(4, 4)), color(palette::violet)) < 60);
    }

    // Qt's own texts are in Russian too: the text fields' context menu, the file dialogs.
    void toolkitTextsAreRussian()
    {
        QLineEdit field;
        // Qt gives this menu to the caller, who has to delete it. The text of an action carries
        // its shortcut behind a tab, so only the part before the tab is compared.
        std::unique_ptr<QMenu> menu(field.createStandardContextMenu());
        QCOMPARE(menu->actions().constFirst()->text().section(u'\t', 0, 0), QStringLiteral("&Отменить действие"));
    }

    // Each screen as the program shows it, in the largest and the smallest window: whatever does
    // not fit scrolls and nothing else does, dialogs grow to their content. With QEL_TEST_SHOTS set
    // each is also saved as a picture.
    void screensFitOrScroll_data()
    {
        QTest::addColumn<QString>("state");
        QTest::addColumn<QSize>("size");
        // 18 states in two sizes make 36 rows. The names are read by stage, which goes by their
        // beginnings, so a new state needs a branch there as well.
        for (const char* state : {"login", "login-error", "login-offline", "login-tab", "register", "register-error", "register-tab", "verify", "verify-error", "verify-info",
                                  "name", "name-error", "username", "username-taken", "reset", "reset-error", "reset-code",
                                  "reset-code-error"})
            for (const QSize size : {QSize(1280, 750), QSize(960, 600)})
                QTest::addRow("%s %dx%d", state, size.width(), size.height()) << QString::fromLatin1(state) << size;
    }
    void screensFitOrScroll()
    {
        QFETCH(QString, state);
        QFETCH(QSize, size);
        // No server on the port: the sign-in fails with the longer text of a missing connection.
        std::optional<TestServer> gone;
        if (state == QLatin1String("login-offline")) {
            // The server is started to get a real address and then stopped, so the port is known
            // and nobody listens on it. The object is kept to the end of the test. The root is
            // replaced before the app is made, since the app refers to it.
            gone.emplace();
            QVERIFY(gone->stop());
            useServer(gone->address());
        }
        // The app has a navigator of its own, so the screens are registered with that one and not
        // with that of a Host.
        MessengerApp app(*root, [this](Navigator& nav) { registerScreens(ScreenContext{*root, nav}); });
        app.resize(size);
        app.show();
        app.activateWindow();
        QVERIFY(QTest::qWaitForWindowActive(&app));
        // The app first decides which page to start with. Staging a state earlier could be undone
        // by that decision.
        QTRY_VERIFY(app.isReady());
        QWidget* page = stage(state, app);
        QVERIFY(page);
        // Geometry is compared from here on, so the layouts have to be at rest first.
        settleLayouts(&app);
        if (!qEnvironmentVariableIsEmpty("QEL_TEST_SHOTS"))
            QTest::qWait(400);  // animations end before the picture
        if (auto* dialog = qobject_cast<PasswordResetDialog*>(page)) {
            checkDialog(dialog);
        } else {
            checkScrolling(page->findChild<QScrollArea*>(QStringLiteral("FormScroll")));
            if (state == QLatin1String("login")) {
                // The way to registration is in view without scrolling, in the smallest window too.
                QWidget* viewport = page->findChild<QScrollArea*>(QStringLiteral("FormScroll"))->viewport();
                auto* registration = page->findChild<QWidget*>(QStringLiteral("RegisterButton"));
                QVERIFY(registration->mapTo(viewport, QPoint(0, registration->height())).y() <= viewport->height());
            }
        }
        // No message is squeezed below the height of its text.
        for (auto* box : page->findChildren<QelMessageBox*>()) {
            // A hidden box may have any height. A visible one needs the height its wrapped text
            // takes at the present width, or lines would be cut off.
            if (box->isVisible())
                QVERIFY2(box->height() >= box->heightForWidth(box->width()),
                         qPrintable(QStringLiteral("%1 of %2").arg(box->height()).arg(box->heightForWidth(box->width()))));
        }
        shoot(&app, QStringLiteral("%1-%2x%3").arg(state).arg(size.width()).arg(size.height()));
    }
};

// Makes a QApplication, which the widgets need, and runs the slots of the class as tests. The moc
// file is included below because the class with Q_OBJECT is defined in this source file and not in
// a header.
QTEST_MAIN(TestAuthScreens)
#include "test_auth_screens.moc"
