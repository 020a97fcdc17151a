#include "shell/navigation.h"

#include "screens/auth/login_screen.h"
#include "screens/auth/onboarding_screens.h"
#include "services/api_service.h"
#include "services/audio_player_service.h"
#include "services/notification_service.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_labels.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace qel {

void PageStack::push(QWidget* page)
{
    addWidget(page);
    setCurrentWidget(page);
}

void PageStack::replaceAll(QWidget* page)
{
    push(page);
    while (count() > 1) {
        QWidget* below = widget(0);
        removeWidget(below);
        below->deleteLater();
    }
}

bool PageStack::pop()
{
    if (count() <= 1)
        return false;
    QWidget* topPage = widget(count() - 1);
    removeWidget(topPage);
    topPage->deleteLater();
    setCurrentIndex(count() - 1);
    return true;
}

PageStack* PageStack::of(QWidget* context)
{
    for (QWidget* w = context; w; w = w->parentWidget())
        if (auto* stack = qobject_cast<PageStack*>(w))
            return stack;
    return nullptr;
}

QWidget* makeStandInPage(const QString& screenName)
{
    auto* page = new QelAmbientBackdrop(0.95, 0.9);
    page->setObjectName(screenName);
    auto* content = new QWidget;
    auto* column = new QVBoxLayout(content);
    column->addStretch();
    auto* eyebrow = new QelEyebrow(QStringLiteral("QEL"));
    column->addWidget(eyebrow, 0, Qt::AlignHCenter);
    auto* label = new QLabel(screenName);
    label->setTextFormat(Qt::PlainText);
    label->setFont(themeFont(FontFamily::manrope, 20, 700, -0.25));
    label->setStyleSheet(QStringLiteral("color: #F5F6FB; background: transparent;"));
    column->addWidget(label, 0, Qt::AlignHCenter);
    column->addStretch();
    content->setAttribute(Qt::WA_TranslucentBackground);
    page->setChild(content);
    return page;
}

StartPages& StartPages::instance()
{
    static StartPages pages{
        [] { return static_cast<QWidget*>(new LoginScreen); },
        [] { return static_cast<QWidget*>(new SetDisplayNameScreen); },
        [] { return static_cast<QWidget*>(new SetUsernameScreen); },
        [] { return makeStandInPage(QStringLiteral("MainLayout")); },
    };
    return pages;
}

QWidget* pageForSignedInUser()
{
    const auto& user = ApiService::instance().user();
    auto& pages = StartPages::instance();
    if (!user || !user->displayName || user->displayName->isEmpty())
        return pages.setDisplayName();
    if (user->username && !user->username->isEmpty())
        return pages.mainLayout();
    return pages.setUsername();
}

void navigateAfterAuth(QWidget* context)
{
    if (PageStack* stack = PageStack::of(context))
        stack->replaceAll(pageForSignedInUser());
}

void forcedLogout(QWidget* context, std::function<void()> disconnectSocket)
{
    static bool running = false;
    QPointer<PageStack> stack = PageStack::of(context);
    if (disconnectSocket)
        disconnectSocket();
    AudioPlayerService::instance().close();
    NotificationService::instance().activeChatPeerId.reset();
    // Only one sign-in page however many rejections arrive in a row.
    if (stack && !(stack->depth() == 1 && stack->top()->property("qelSignInPage").toBool())) {
        QWidget* login = StartPages::instance().login();
        login->setProperty("qelSignInPage", true);
        stack->replaceAll(login);
    }
    if (running)
        return;
    running = true;
    auto clear = [](QPointer<PageStack>) -> QCoro::Task<> {
        try {
            co_await ApiService::instance().logout();
        } catch (...) {
        }
        running = false;
    };
    auto task = clear(stack);
    Q_UNUSED(task);
}

}  // namespace qel
