#pragma once

#include <QStackedWidget>

#include <functional>

namespace qel {

// The page stack: pages are pushed on top; replaceAll leaves the new page as the only one.
class PageStack : public QStackedWidget {
    Q_OBJECT
public:
    using QStackedWidget::QStackedWidget;
    void push(QWidget* page);
    void replaceAll(QWidget* page);
    bool pop();  // false when only one page is left
    QWidget* top() const { return currentWidget(); }
    int depth() const { return count(); }

    // The stack that holds `context` (or that `context` is).
    static PageStack* of(QWidget* context);
};

// The factories of the start pages (the main layout is a stand-in page until it exists).
struct StartPages {
    std::function<QWidget*()> login;
    std::function<QWidget*()> setDisplayName;
    std::function<QWidget*()> setUsername;
    std::function<QWidget*()> mainLayout;

    static StartPages& instance();
};

// A placeholder page that names the screen it stands in for.
QWidget* makeStandInPage(const QString& screenName);

// The page for the signed-in user of ApiService: the display-name step, the username step or
// the main layout.
QWidget* pageForSignedInUser();

// After a successful sign-in or verification: the target becomes the only page.
void navigateAfterAuth(QWidget* context);

// The server rejected the session: the socket closes, the player stops, the stored token and
// user are cleared (so an offline restart does not reopen the rejected session) and the stack
// is replaced by the sign-in page. Repeated rejections leave exactly one sign-in page.
void forcedLogout(QWidget* context, std::function<void()> disconnectSocket);

}  // namespace qel
