// The sign-in, registration, verification, password reset and onboarding screens against a real
// qel-testserver: the input checks (exact texts, nothing sent), the server's answers and the
// navigation, the digit boxes, and results that arrive after a screen has gone.

#include "app_fixture.h"
#include "await_task.h"
#include "test_server.h"

#include "data/account.h"
#include "screens/auth/login_screen.h"
#include "screens/auth/onboarding_screens.h"
#include "screens/auth/password_reset_dialog.h"
#include "screens/auth/register_screen.h"
#include "screens/auth/verify_email_screen.h"
#include "screens/legal/legal_documents.h"
#include "screens/register_screens.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/qel_button.h"
#include "widgets/qel_overlay.h"

#include <QApplication>
#include <QClipboard>
#include <QDir>
#include <QTemporaryDir>
#include <QLabel>
#include <QPushButton>
#include <QTextBrowser>
#include <QVBoxLayout>
#include <QtTest>

#include <memory>

using namespace qel;

namespace {

// A window with a page stack whose first page is a plain stand-in, so that a screen pushed on
// top can be left and the stand-in shows what lies below. The screens navigate through its
// navigator, which knows every page.
struct Host {
    QWidget window;
    PageStack* stack;
    Navigator nav;
    ScreenContext ctx;
    explicit Host(AppRoot& root) : stack(new PageStack), nav(stack), ctx{root, nav}
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(stack);
        nav.setSessionSource([&root] { return root.session(); });
        registerScreens(ctx);
        stack->push(makeStandInPage(QStringLiteral("Below")));
        window.resize(900, 900);
        window.show();
        window.activateWindow();
    }
    template<typename T>
    T* push(T* page)
    {
        stack->push(page);
        return page;
    }
    QString top() const { return stack->top()->objectName(); }
};

QString boxesText(VerifyEmailScreen* s)
{
    QString out;
    for (int i = 0; i < 6; ++i)
        out += s->box(i)->text().isEmpty() ? QStringLiteral(".") : s->box(i)->text();
    return out;
}

int focusedBox(VerifyEmailScreen* s)
{
    for (int i = 0; i < 6; ++i)
        if (s->box(i)->hasFocus())
            return i;
    return -1;
}

void paste(QWidget* field, const QString& text)
{
    QGuiApplication::clipboard()->setText(text);
    QTest::keySequence(field, QKeySequence::Paste);
}

}  // namespace

class TestAuthScreens : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<QTemporaryDir> dir;
    int counter = 0;

    std::unique_ptr<AppRoot> root;
    std::unique_ptr<Host> spareHost;

    // A context for screens made outside any window.
    ScreenContext spare()
    {
        if (!spareHost)
            spareHost = std::make_unique<Host>(*root);
        return spareHost->ctx;
    }
    // The program talks to `address` from now on, with the stores it had.
    void useServer(const QString& address)
    {
        spareHost.reset();
        test::closeRoot(root);
        root = test::makeRoot(dir->path(), address);
    }
    const AppUser& user() { return root->session()->account().user(); }

    double requestCount() { return server->stats().value(QStringLiteral("requests")).toDouble(); }
    // Requests the client sent since `before` (the two stats reads left out).
    int sentSince(double before) { return int(requestCount() - before - 1); }

    QString fresh(const char* stem) { return QStringLiteral("%1%2").arg(QLatin1String(stem)).arg(++counter); }

    // An account that is registered but not confirmed.
    QString registerUnverified(const QString& login, const QString& password = QStringLiteral("password123"))
    {
        const TestReply r = server->request("POST", QStringLiteral("/auth/register"),
                                            QJsonObject{{"login", login}, {"email", login + QStringLiteral("@example.test")},
                                                        {"password", password}});
        return r.object().value(QStringLiteral("user_id")).toString();
    }

    // Pictures for looking at, only when QEL_TEST_SHOTS names a folder to put them in.
    void shoot(QWidget* w, const QString& name)
    {
        const QString shots = qEnvironmentVariable("QEL_TEST_SHOTS");
        if (shots.isEmpty() || !QDir().mkpath(shots))
            return;
        w->grab().save(shots + QLatin1Char('/') + name + QStringLiteral(".png"));
    }

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
        VerifyEmailScreen::setTickIntervalForTests(10);
    }

    void init()
    {
        dir = std::make_unique<QTemporaryDir>();
        root = test::makeRoot(dir->path(), server->address());
    }

    void cleanup()
    {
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
        auto* s = host.push(new LoginScreen(host.ctx));
        QTest::qWait(100);  // the wake-up request
        s->identifierField()->setText(identifier);
        s->passwordField()->setText(password);
        const double before = requestCount();
        QTest::keyClick(s->passwordField(), Qt::Key_Return);
        QCOMPARE(s->error(), std::optional<QString>(error));
        QVERIFY(s->findChild<QWidget*>(QStringLiteral("ErrorBox"))->isVisible());
        QVERIFY(!s->isLoading());
        QCOMPARE(sentSince(before), 0);
    }

    void loginServerAnswers_data()
    {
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
        QVERIFY(s->isLoading());
        QVERIFY(s->submitButton()->isLoading());
        QTRY_VERIFY_WITH_TIMEOUT(host.top() != QLatin1String("LoginScreen") || !s->isLoading(), 10000);
        QCOMPARE(host.top(), page);
        if (page == QLatin1String("LoginScreen")) {
            QCOMPARE(s->error(), std::optional<QString>(error));
        } else if (page == QLatin1String("VerifyEmailScreen")) {
            auto* v = qobject_cast<VerifyEmailScreen*>(host.stack->top());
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
        auto* s = host.push(new LoginScreen(host.ctx));
        QTest::qWait(100);
        s->identifierField()->setText(login);
        s->passwordField()->setText(QStringLiteral("wrongpass1"));
        const double before = requestCount();
        QTest::keyClick(s->passwordField(), Qt::Key_Return);
        QTest::keyClick(s->passwordField(), Qt::Key_Return);
        QTest::mouseClick(s->submitButton(), Qt::LeftButton);
        QTRY_VERIFY(!s->isLoading());
        QCOMPARE(sentSince(before), 1);
    }

    // A server that answers late: the screens are gone by then and nothing happens.
    void lateAnswersAreDropped()
    {
        TestServer slow({QStringLiteral("--delay-ms"), QStringLiteral("800")});
        QVERIFY(slow.isRunning());
        const TestUser u = slow.createUser(QStringLiteral("slowpoke"));
        QVERIFY(u.isValid());
        const QString pending = [&] {
            const TestReply r = slow.request("POST", QStringLiteral("/auth/register"),
                                             QJsonObject{{"login", "slowreg"}, {"email", "slowreg@example.test"},
                                                         {"password", "password123"}});
            return r.object().value(QStringLiteral("user_id")).toString();
        }();
        useServer(slow.address());
        Host host(*root);
        // The steps of onboarding belong to a session (opened first: the late sign-ins below
        // replace it).
        test::openSession(*root, u);
        {
            auto* d = host.push(new SetDisplayNameScreen(host.ctx));
            d->nameField()->setText(QStringLiteral("Медленный"));
            QTest::mouseClick(d->submitButton(), Qt::LeftButton);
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
            r->consentBox()->setChecked(true);
            QTest::mouseClick(r->submitButton(), Qt::LeftButton);
            QVERIFY(r->isLoading());
            QVERIFY(host.stack->pop());
        }
        {
            auto* v = host.push(new VerifyEmailScreen(host.ctx, pending, QStringLiteral("slowreg@example.test")));
            paste(v->box(0), slow.lastCode(pending));
            QVERIFY(v->isVerifying());
            QVERIFY(host.stack->pop());
        }
        QTest::qWait(2500);
        QCOMPARE(host.stack->depth(), 1);
        QCOMPARE(host.top(), QStringLiteral("Below"));
    }

    void legalLinksOpenTheDocuments()
    {
        Host host(*root);
        auto* s = host.push(new LoginScreen(host.ctx));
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
            QTest::mouseClick(modal->findChild<QPushButton*>(i == 1 ? QStringLiteral("CloseIcon") : QStringLiteral("CloseButton")),
                              Qt::LeftButton);
            QTRY_VERIFY(!host.window.findChild<QelModal*>());
        }
        // showDocument ends when the dialog closes, also by a press outside it.
        bool ended = false;
        auto run = [&]() -> QCoro::Task<> {
            co_await LegalDocuments::showDocument(s, QStringLiteral("T"), QStringLiteral("text"));
            ended = true;
        };
        auto task = run();
        QVERIFY(!ended);
        QTest::mouseClick(host.window.findChild<QelModal*>(), Qt::LeftButton, {}, QPoint(3, 3));
        QTRY_VERIFY(ended);
    }

    void legalTextsCarryBuildSettings()
    {
        for (const QString& t : {LegalDocuments::personalDataConsent(), LegalDocuments::userAgreement(), LegalDocuments::privacyPolicy()}) {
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
        QTest::addColumn<QString>("start");   // the six boxes, "." for an empty one
        QTest::addColumn<int>("index");
        QTest::addColumn<QString>("action");  // "type:x", "paste:x" or "erase"
        QTest::addColumn<QString>("boxes");
        QTest::addColumn<int>("focus");       // -1: no box; -2: not checked
        QTest::addColumn<bool>("sent");
        QTest::newRow("type a digit") << "......" << 0 << "type:1" << "1....." << 1 << false;
        QTest::newRow("letters are dropped") << "......" << 0 << "type:a" << "......" << -2 << false;
        QTest::newRow("sixth digit sends") << "12345." << 5 << "type:6" << "123456" << -1 << true;
        QTest::newRow("last box alone") << "......" << 5 << "type:7" << ".....7" << -1 << false;
        QTest::newRow("paste six into any box") << "......" << 3 << "paste:123456" << "123456" << 3 << true;
        QTest::newRow("paste with separators") << "......" << 2 << "paste:12-34-56" << "123456" << 2 << true;
        QTest::newRow("paste spaced") << "......" << 0 << "paste: 1 2 3 4 5 6 " << "123456" << 0 << true;
        QTest::newRow("paste eight") << "......" << 0 << "paste:12345678" << "123456" << 0 << true;
        QTest::newRow("paste four into box 1") << "......" << 1 << "paste:1234" << ".1234." << 5 << false;
        QTest::newRow("paste three into box 4") << "......" << 4 << "paste:789" << "....78" << 5 << false;
        QTest::newRow("second digit moves on") << "3....." << 0 << "type:4" << "34...." << 2 << false;
        QTest::newRow("existing digit counts first") << "9....." << 0 << "paste:12345" << "912345" << 0 << true;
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
        auto* v = host.push(new VerifyEmailScreen(host.ctx, QStringLiteral("no-such-user"), QStringLiteral("x@example.test")));
        QVERIFY(QTest::qWaitForWindowActive(&host.window));
        for (int i = 0; i < 6; ++i)
            if (start[i] != u'.')
                v->box(i)->setText(QString(start[i]));
        v->box(index)->setFocus();
        v->box(index)->end(false);
        QTRY_VERIFY(v->box(index)->hasFocus());
        const double before = requestCount();
        if (action.startsWith(QLatin1String("type:")))
            QTest::keyClicks(v->box(index), action.mid(5));
        else if (action.startsWith(QLatin1String("paste:")))
            paste(v->box(index), action.mid(6));
        else
            QTest::keyClick(v->box(index), Qt::Key_Backspace);
        QCOMPARE(boxesText(v), boxes);
        if (focus != -2)
            QCOMPARE(focusedBox(v), focus);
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
        // The button with boxes still empty.
        QTest::mouseClick(v->verifyButton(), Qt::LeftButton);
        QCOMPARE(v->error(), std::optional<QString>(QStringLiteral("Введите 6-значный код полностью")));
        const QString right = server->lastCode(id);
        QString wrong = right;
        wrong[0] = right[0] == u'0' ? u'1' : u'0';
        // A manual press while the automatic one runs sends nothing more.
        const double before = requestCount();
        paste(v->box(0), wrong);
        QVERIFY(v->isVerifying());
        QTest::mouseClick(v->verifyButton(), Qt::LeftButton);
        QTest::keyClick(v->verifyButton(), Qt::Key_Return);
        QTRY_VERIFY(!v->isVerifying());
        QCOMPARE(sentSince(before), 1);
        QCOMPARE(v->error(), std::optional<QString>(QStringLiteral("Неверный код подтверждения")));
        QCOMPARE(boxesText(v), wrong);  // the digits stay for correction
        shoot(&host.window, QStringLiteral("verify_email"));
        v->box(0)->setFocus();
        v->box(0)->selectAll();
        QTest::keyClicks(v->box(0), right.left(1));
        QTest::mouseClick(v->verifyButton(), Qt::LeftButton);
        QTRY_COMPARE_WITH_TIMEOUT(host.top(), QStringLiteral("SetDisplayNameScreen"), 10000);
        QCOMPARE(host.stack->depth(), 1);
        QVERIFY(root->session());
    }

    void resendCooldown()
    {
        const QString login = fresh("resend");
        const QString id = registerUnverified(login);
        VerifyEmailScreen::setTickIntervalForTests(1000);
        Host host(*root);
        auto* v = host.push(new VerifyEmailScreen(host.ctx, id, login));
        VerifyEmailScreen::setTickIntervalForTests(10);
        QCOMPARE(v->cooldown(), 60);
        QCOMPARE(v->resendButton()->text(), QStringLiteral("Отправить код снова (60 c)"));
        QVERIFY(!v->resendButton()->isEnabled());
        QTest::qWait(1100);
        QCOMPARE(v->cooldown(), 59);
        QCOMPARE(v->resendButton()->text(), QStringLiteral("Отправить код снова (59 c)"));
        // A resend during the countdown sends nothing.
        const double before = requestCount();
        qel::test::await(v->resend());
        QCOMPARE(sentSince(before), 0);

        Host fast(*root);
        auto* w = fast.push(new VerifyEmailScreen(fast.ctx, id, login));
        QTRY_COMPARE(w->cooldown(), 0);
        QCOMPARE(w->resendButton()->text(), QStringLiteral("Отправить код снова"));
        QVERIFY(w->resendButton()->isEnabled());
        const QString old = server->lastCode(id);
        QTest::mouseClick(w->resendButton(), Qt::LeftButton);
        QVERIFY(w->isResending());
        QVERIFY(!w->resendButton()->isEnabled());
        QTRY_VERIFY(!w->isResending());
        QCOMPARE(w->info(), std::optional<QString>(QStringLiteral("Новый код подтверждения отправлен на почту")));
        QVERIFY(w->cooldown() > 0);
        QVERIFY(!server->lastCode(id).isEmpty());
        Q_UNUSED(old);
        // A failed resend leaves the countdown at zero.
        QTRY_COMPARE(w->cooldown(), 0);
        auto* gone = fast.push(new VerifyEmailScreen(fast.ctx, QStringLiteral("nobody"), login));
        QTRY_COMPARE(gone->cooldown(), 0);
        qel::test::await(gone->resend());
        QCOMPARE(gone->error(), std::optional<QString>(QStringLiteral("user not found")));
        QCOMPARE(gone->cooldown(), 0);
        QVERIFY(!gone->info());
    }

    // ------------------------------------------------------------ registration

    void registerChecksSendNothing_data()
    {
        QTest::addColumn<QString>("login");
        QTest::addColumn<QString>("email");
        QTest::addColumn<QString>("password");
        QTest::addColumn<QString>("confirm");
        QTest::addColumn<bool>("agreed");
        QTest::addColumn<QString>("error");
        const QString pw = QStringLiteral("password123");
        QTest::newRow("short login beats bad characters") << " a-" << "a@b.ru" << pw << pw << true << "Логин должен быть не менее 3 символов";
        QTest::newRow("inner space") << "ab c" << "a@b.ru" << pw << pw << true << "Логин может содержать только латиницу, цифры и \"_\"";
        QTest::newRow("hyphen") << "ab-c" << "a@b.ru" << pw << pw << true << "Логин может содержать только латиницу, цифры и \"_\"";
        QTest::newRow("cyrillic") << "абв" << "a@b.ru" << pw << pw << true << "Логин может содержать только латиницу, цифры и \"_\"";
        QTest::newRow("no @") << "ab_1" << "ab.ru" << pw << pw << true << "Введите корректный email адрес";
        QTest::newRow("no dot") << "ab_1" << "a@bru" << pw << pw << true << "Введите корректный email адрес";
        QTest::newRow("short password") << "ab_1" << "a@b.ru" << "1234567" << "1234567" << true << "Пароль должен быть не менее 8 символов";
        QTest::newRow("mismatch") << "ab_1" << "a@b.ru" << pw << "password124" << true << "Пароли не совпадают";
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
        QTest::newRow("empty") << "" << 0 << palette::overlaySurface;
        QTest::newRow("8 lower-case") << "abcdefgh" << 1 << palette::error;
        QTest::newRow("8 lower-case and a digit") << "abcdefgh1" << 2 << palette::connecting;
        QTest::newRow("cyrillic earns the symbol point") << "пароль" << 1 << palette::error;
        QTest::newRow("cyrillic capital") << "Пароль12" << 4 << palette::online;
        QTest::newRow("Ё is no capital") << "Ёж" << 1 << palette::error;
        QTest::newRow("all four") << "Abcdef1!" << 4 << palette::online;
        QTest::newRow("three") << "Abcdefg1" << 3 << palette::online;
    }
    void passwordStrength()
    {
        QFETCH(QString, password);
        QFETCH(int, strength);
        QFETCH(QRgb, colour);
        RegisterScreen r(spare());
        r.passwordField()->setText(password);
        QCOMPARE(r.passwordStrength(), strength);
        const auto colours = r.meterColours();
        for (int i = 0; i < 4; ++i)
            QCOMPARE(colours[size_t(i)].rgba(), i < strength ? colour : palette::overlaySurface);
    }

    // ------------------------------------------------------------ onboarding

    void displayNameStep_data()
    {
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
        test::openSession(*root, u);
        Host host(*root);
        auto* d = host.push(new SetDisplayNameScreen(host.ctx));
        d->nameField()->setText(name);
        d->bioField()->setText(bio);
        const double before = requestCount();
        QTest::mouseClick(skip ? static_cast<QWidget*>(d->skipButton()) : d->submitButton(), Qt::LeftButton);
        if (!error.isEmpty()) {
            QCOMPARE(d->error(), std::optional<QString>(error));
            QCOMPARE(sentSince(before), 0);
            return;
        }
        QTRY_COMPARE(host.top(), QStringLiteral("SetUsernameScreen"));
        QCOMPARE(host.stack->depth(), 2);  // step 1 left the stack: the stand-in is below
        QCOMPARE(sentSince(before), requests);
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
        QTest::keyClicks(d.bioField(), QString(80, u'x'));
        QCOMPARE(d.bioField()->text().size(), 70);
        QCOMPARE(d.bioCounter()->text(), QStringLiteral("70 / 70"));
    }

    void usernameRule_data()
    {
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
        QCOMPARE(s.hasValidUsername(), valid);
        QCOMPARE(s.showsCheckMark(), valid);
        const double before = requestCount();
        if (!valid) {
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
        s->usernameField()->setText(QStringLiteral("   "));
        QCOMPARE(s->handlePreview()->text(), QStringLiteral("@юзернейм"));
        s->usernameField()->setText(QStringLiteral("Taken_Name"));
        QCOMPARE(s->handlePreview()->text(), QStringLiteral("@Taken_Name"));
        QTest::keyClick(s->usernameField(), Qt::Key_Return);
        QVERIFY(s->isLoading());
        QVERIFY(!s->skipButton()->isEnabled());
        QVERIFY(!s->skipAction()->isEnabled());
        QTRY_VERIFY(!s->isLoading());
        QCOMPARE(s->error(), std::optional<QString>(QStringLiteral("Этот @username уже занят")));
        shoot(&host.window, QStringLiteral("set_username"));
        s->usernameField()->setText(QStringLiteral(" Vera_1 "));
        QTest::mouseClick(s->submitButton(), Qt::LeftButton);
        QTRY_COMPARE(host.top(), QStringLiteral("MainLayout"));
        QCOMPARE(host.stack->depth(), 1);
        QCOMPARE(user().username, std::optional<QString>(QStringLiteral("vera_1")));
        // Skipping also leaves the main layout alone on the stack.
        Host other(*root);
        auto* t = other.push(new SetUsernameScreen(other.ctx));
        QTest::mouseClick(t->skipAction(), Qt::LeftButton);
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
        login->showForgotPasswordDialog();
        auto* d = host.window.findChild<PasswordResetDialog*>();
        QVERIFY(d);
        QCOMPARE(d->identifierField()->text(), u.login);
        QCOMPARE(d->title(), QStringLiteral("Сброс пароля"));
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QTRY_VERIFY(d->isCodeStep());
        QCOMPARE(d->title(), QStringLiteral("Новый пароль"));
        d->codeField()->setText(code);
        d->passwordField()->setText(password);
        d->repeatField()->setText(repeat);
        const double before = requestCount();
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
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
        QVERIFY(!d->error()->contains(QLatin1String("ApiException")));
        shoot(&host.window, QStringLiteral("password_reset_error"));
        d->identifierField()->setText(QStringLiteral("@") + u.login);
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QTRY_VERIFY(d->isCodeStep());
        QVERIFY(!d->error());
        // A six-letter code passes the check and the server refuses it.
        d->codeField()->setText(QStringLiteral("abcdef"));
        d->passwordField()->setText(QStringLiteral("  new pass "));
        d->repeatField()->setText(QStringLiteral("  new pass "));
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QTRY_VERIFY(!d->isBusy());
        QVERIFY(d->error());
        // Back keeps the typed values.
        QTest::mouseClick(d->secondaryButton(), Qt::LeftButton);
        QVERIFY(!d->isCodeStep());
        QVERIFY(!d->error());
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QTRY_VERIFY(d->isCodeStep());
        QCOMPARE(d->passwordField()->text(), QStringLiteral("  new pass "));
        d->codeField()->setText(server->lastCode(u.id));
        shoot(&host.window, QStringLiteral("password_reset_code"));
        QTest::mouseClick(d->primaryButton(), Qt::LeftButton);
        QTRY_VERIFY(!host.window.findChild<PasswordResetDialog*>());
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
        QTest::qWait(1500);
        QVERIFY(!host.window.findChild<QelModal*>());
        QCOMPARE(host.top(), QStringLiteral("LoginScreen"));
    }

    // ------------------------------------------------------------ end to end

    void registerVerifyOnboardAndSignInAgain()
    {
        {
            Host host(*root);
            host.stack->replaceAll(host.nav.make(routes::login));
            auto* login = qobject_cast<LoginScreen*>(host.stack->top());
            QVERIFY(login);
            shoot(&host.window, QStringLiteral("login"));
            QTest::mouseClick(login->findChild<QelButton*>(QStringLiteral("RegisterButton")), Qt::LeftButton);
            auto* r = qobject_cast<RegisterScreen*>(host.stack->top());
            QVERIFY(r);
            r->loginField()->setText(QStringLiteral("e2e_user"));
            r->emailField()->setText(QStringLiteral("E2E@Example.test"));
            QTest::keyClicks(r->passwordField(), QStringLiteral("Secret-pass1"));
            QTest::keyClicks(r->confirmField(), QStringLiteral("Secret-pass1"));
            QTest::mouseClick(r->consentBox(), Qt::LeftButton);
            shoot(&host.window, QStringLiteral("register"));
            QTest::mouseClick(r->submitButton(), Qt::LeftButton);
            QTRY_COMPARE(host.top(), QStringLiteral("VerifyEmailScreen"));
            auto* v = qobject_cast<VerifyEmailScreen*>(host.stack->top());
            shoot(&host.window, QStringLiteral("verify_email_empty"));
            const QString code = server->lastCode(v->userId);
            QCOMPARE(code.size(), 6);
            v->box(0)->setFocus();
            QTest::keyClicks(v->box(0), code.left(1));
            for (int i = 1; i < 6; ++i) {
                QVERIFY(v->box(i)->hasFocus() || i == 0);
                QTest::keyClicks(v->box(i), code.mid(i, 1));
            }
            QTRY_COMPARE_WITH_TIMEOUT(host.top(), QStringLiteral("SetDisplayNameScreen"), 10000);
            QCOMPARE(host.stack->depth(), 1);
            auto* d = qobject_cast<SetDisplayNameScreen*>(host.stack->top());
            d->nameField()->insert(QStringLiteral("Елена"));
            d->bioField()->insert(QStringLiteral("Люблю шифрование"));
            shoot(&host.window, QStringLiteral("set_display_name"));
            QTest::mouseClick(d->submitButton(), Qt::LeftButton);
            QTRY_COMPARE(host.top(), QStringLiteral("SetUsernameScreen"));
            auto* s = qobject_cast<SetUsernameScreen*>(host.stack->top());
            QCOMPARE(s->previewName(), QStringLiteral("Елена"));
            QTest::keyClicks(s->usernameField(), QStringLiteral("Elena_E2E"));
            QTest::keyClick(s->usernameField(), Qt::Key_Return);
            QTRY_COMPARE(host.top(), QStringLiteral("MainLayout"));
            QCOMPARE(host.stack->depth(), 1);
        }
        // A restart of the server and of the process state, then a fresh sign-in.
        QVERIFY(server->restart());
        qel::test::await(root->signOut());
        useServer(server->address());
        Host host(*root);
        host.stack->replaceAll(host.nav.make(routes::login));
        auto* login = qobject_cast<LoginScreen*>(host.stack->top());
        login->identifierField()->setText(QStringLiteral(" @e2e_user "));  // the server signs in by login or e-mail
        login->passwordField()->setText(QStringLiteral("Secret-pass1"));
        QTest::keyClick(login->passwordField(), Qt::Key_Return);
        QTRY_COMPARE_WITH_TIMEOUT(host.top(), QStringLiteral("MainLayout"), 10000);
        QCOMPARE(user().displayName, std::optional<QString>(QStringLiteral("Елена")));
        QCOMPARE(user().username, std::optional<QString>(QStringLiteral("elena_e2e")));
        QCOMPARE(user().bio, std::optional<QString>(QStringLiteral("Люблю шифрование")));
    }

    void backLeavesTheVerificationPage()
    {
        Host host(*root);
        auto* v = host.push(new VerifyEmailScreen(host.ctx, QStringLiteral("u"), QStringLiteral("e")));
        QTest::mouseClick(v->findChild<QPushButton*>(QStringLiteral("ChangeEmailButton")), Qt::LeftButton);
        QCOMPARE(host.top(), QStringLiteral("Below"));
        auto* w = host.push(new VerifyEmailScreen(host.ctx, QStringLiteral("u"), QStringLiteral("e")));
        QTest::mouseClick(w->findChild<QPushButton*>(QStringLiteral("BackButton")), Qt::LeftButton);
        QCOMPARE(host.top(), QStringLiteral("Below"));
    }
};

QTEST_MAIN(TestAuthScreens)
#include "test_auth_screens.moc"
