#pragma once

#include <QHash>
#include <QObject>
#include <QPointer>
#include <QStackedWidget>
#include <QString>
#include <QVariantMap>

#include <functional>

namespace qel {

struct AppUser;

// The page stack: pages are pushed on top; replaceAll leaves the new page as the only one.
class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    using QStackedWidget::QStackedWidget;
    void push(QWidget* page);
    void replaceAll(QWidget* page);
    bool pop();  // false when only one page is left
    // Takes `page` off the stack (it is deleted later).
    void remove(QWidget* page);
    QWidget* top() const { return currentWidget(); }
    int depth() const { return count(); }

    // The stack that holds `context` (or that `context` is).
    static PageStack* of(QWidget* context);
};

// The names of the pages that the shell itself asks for.
namespace routes {
inline const QString login = QStringLiteral("login");
inline const QString registration = QStringLiteral("register");
inline const QString verifyEmail = QStringLiteral("verify-email");
inline const QString setDisplayName = QStringLiteral("onboarding/display-name");
inline const QString setUsername = QStringLiteral("onboarding/username");
inline const QString main = QStringLiteral("main");
}  // namespace routes

// How a page reaches another page: by the name the other page was registered under. Screens
// register their factories here, so neither the shell nor another screen constructs a screen's
// class. Each page carries its route as the "qelRoute" property.
class Navigator : public QObject {
    Q_OBJECT
public:
    using Args = QVariantMap;
    using Factory = std::function<QWidget*(const Args& args)>;

    explicit Navigator(PageStack* stack, QObject* parent = nullptr);

    void registerPage(const QString& route, Factory factory);
    bool knows(const QString& route) const { return _factories.contains(route); }
    // A new page of `route` (a stand-in page when none is registered).
    QWidget* make(const QString& route, const Args& args = {}) const;

    void push(const QString& route, const Args& args = {});
    // The page becomes the only one.
    void replaceAll(const QString& route, const Args& args = {});
    // The page takes the place of `page`, which leaves the stack.
    void replace(QWidget* page, const QString& route, const Args& args = {});
    // Takes `page` off when it is on top.
    void close(QWidget* page);
    bool pop() { return _stack->pop(); }

    PageStack* stack() const { return _stack; }
    QString topRoute() const;

    // The page for a signed-in user: the display-name step, the username step or the main layout.
    static QString routeForUser(const AppUser* user);

private:
    PageStack* _stack;
    QHash<QString, Factory> _factories;
};

// A placeholder page that names the screen it stands in for.
QWidget* makeStandInPage(const QString& screenName);

// True while `page` still exists and is on its page stack (a page taken off the stack counts as
// gone even before it is deleted). For a screen that waits inside its own coroutine.
bool pageStillShown(const QPointer<QWidget>& page);

}  // namespace qel
