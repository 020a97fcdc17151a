/*
 * Builds pages by route name and keeps them on a stack whose last widget is the one on screen. The
 * navigator turns a route and its arguments into a page through a registered factory, stamps the
 * page with its route, and hands it to the stack. Pages that leave the stack are marked as retired
 * and deleted later, and coroutine guards read that mark together with stack membership to decide
 * whether a waiting page may go on. Conversation and section requests touch no page here; they go
 * out as signals.
 */
#include "shell/navigation.h"

#include "models/app_user.h"
#include "models/records.h"
#include "theme/app_theme.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_labels.h"

#include <QLabel>
#include <QPointer>
#include <QVBoxLayout>

namespace qel {

namespace {
const char* const kRouteProperty = "qelRoute";
const char* const kRetiredProperty = "qelRetired";
}

void PageStack::push(QWidget* page)
{
    addWidget(page);
    setCurrentWidget(page);
}

void PageStack::replaceAll(QWidget* page)
{
    // The new page goes on first, so the stack is never empty in between. It is the last widget,
    // so the loop can keep taking off index 0 until one is left.
    push(page);
    while (count() > 1)
        remove(widget(0));
}

void PageStack::remove(QWidget* page)
{
    // Null and a page that is not on this stack both give -1 and are left alone.
    if (indexOf(page) < 0)
        return;
    // Qt only takes the page out of the layout here and does not delete it; it stays a child of
    // the stack until its deferred deletion.
    removeWidget(page);
    retirePage(page);
}

bool PageStack::pop()
{
    if (count() <= 1)
        return false;
    remove(widget(count() - 1));
    // The page below is chosen explicitly instead of leaving the choice to Qt. With three pages,
    // index 2 goes, the count becomes 2 and index 1 is shown.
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

namespace route_args {

namespace {
const QString kEmbedded = QStringLiteral("embedded");
const QString kDesktop = QStringLiteral("desktop");
const QString kPeer = QStringLiteral("peer");
const QString kMessageId = QStringLiteral("messageId");
const QString kChannel = QStringLiteral("channel");
const QString kUserId = QStringLiteral("userId");
const QString kEmail = QStringLiteral("email");
const QString kPushed = QStringLiteral("pushed");
}  // namespace

QVariantMap Section::toArgs() const
{
    return {{kEmbedded, embedded}, {kDesktop, desktop}};
}

Section Section::from(const QVariantMap& args, bool embeddedWhenAbsent)
{
    // Only `embedded` follows the caller's default; an absent `desktop` reads as false.
    return {args.value(kEmbedded, embeddedWhenAbsent).toBool(), args.value(kDesktop).toBool()};
}

QVariantMap Chat::toArgs() const
{
    return {{kPeer, QVariant::fromValue(peer)}, {kMessageId, messageId}, {kEmbedded, embedded}};
}

Chat Chat::from(const QVariantMap& args)
{
    return {args.value(kPeer).value<AppUser>(), args.value(kMessageId).toString(), args.value(kEmbedded, true).toBool()};
}

QVariantMap Channel::toArgs() const
{
    return {{kChannel, QVariant::fromValue(channel)}, {kEmbedded, embedded}};
}

Channel Channel::from(const QVariantMap& args)
{
    return {args.value(kChannel).value<ChannelInfo>(), args.value(kEmbedded, true).toBool()};
}

QVariantMap VerifyEmail::toArgs() const
{
    return {{kUserId, userId}, {kEmail, email}};
}

VerifyEmail VerifyEmail::from(const QVariantMap& args)
{
    return {args.value(kUserId).toString(), args.value(kEmail).toString()};
}

QVariantMap Profile::toArgs() const
{
    return {{kPushed, pushed}};
}

Profile Profile::from(const QVariantMap& args)
{
    return {args.value(kPushed).toBool()};
}

}  // namespace route_args

Navigator::Navigator(PageStack* stack, QObject* parent) : QObject(parent), _stack(stack) {}

void Navigator::registerPage(const QString& route, Factory factory)
{
    // A route lives in one table at a time, so the last registration wins. make() looks in the
    // plain factories first, and an entry left there would hide a session factory.
    _sessionFactories.remove(route);
    _factories.insert(route, std::move(factory));
}

void Navigator::registerPage(const QString& route, SessionFactory factory)
{
    _factories.remove(route);
    _sessionFactories.insert(route, std::move(factory));
}

QWidget* Navigator::make(const QString& route, const Args& args, Session* session)
{
    QWidget* page = nullptr;
    if (const auto it = _factories.constFind(route); it != _factories.cend()) {
        page = (*it)(args);
    } else if (const auto sit = _sessionFactories.constFind(route); sit != _sessionFactories.cend()) {
        // The source is asked only when the caller named no session; without either, the factory
        // is not called.
        if (!session && _sessionSource)
            session = _sessionSource();
        if (session)
            page = (*sit)(*session, *this, args);
    }
    // Covers an unknown route, a missing session and a factory that returned null, so the callers
    // get a page to stamp and push in each case.
    if (!page)
        page = makeStandInPage(route);
    page->setProperty(kRouteProperty, route);
    return page;
}

void Navigator::push(const QString& route, const Args& args)
{
    _stack->push(make(route, args));
}

void Navigator::replaceAll(const QString& route, const Args& args)
{
    _stack->replaceAll(make(route, args));
}

void Navigator::replace(QWidget* page, const QString& route, const Args& args)
{
    // Pushing first keeps the stack filled and makes the new page current before the old one goes.
    // If `page` is no longer on the stack, the new page is simply added on top.
    _stack->push(make(route, args));
    _stack->remove(page);
}

void Navigator::close(QWidget* page)
{
    // A page covered by another one stays where it is, and pop() keeps the last page of the stack.
    if (_stack->top() == page)
        _stack->pop();
}

QString Navigator::topRoute() const
{
    QWidget* top = _stack->top();
    return top ? top->property(kRouteProperty).toString() : QString();
}

QString Navigator::routeForUser(const AppUser* user)
{
    // The display name is asked for before the username, and a null user starts there too. A user
    // with a display name but an empty username gets the username step.
    if (!user || !user->displayName || user->displayName->isEmpty())
        return routes::setDisplayName;
    if (user->username && !user->username->isEmpty())
        return routes::main;
    return routes::setUsername;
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
    // The name is shown literally, even if it contains something that looks like markup.
    label->setTextFormat(Qt::PlainText);
    label->setFont(themeFont(FontFamily::manrope, 20, 700, -0.25));
    label->setStyleSheet(QStringLiteral("color: #F5F6FB; background: transparent;"));
    column->addWidget(label, 0, Qt::AlignHCenter);
    column->addStretch();
    content->setAttribute(Qt::WA_TranslucentBackground);
    page->setChild(content);
    return page;
}

bool pageStillShown(const QPointer<QWidget>& page)
{
    if (!page)
        return false;
    // Climbs from the page to the nearest stack. A retired widget on the way ends it with false;
    // otherwise the direct child of that stack must still be in its layout, since a removed page
    // keeps its parent for a while. A page merely covered by another still counts as shown.
    for (QWidget* w = page.data(); w; w = w->parentWidget()) {
        if (w->property(kRetiredProperty).toBool())
            return false;
        if (auto* stack = qobject_cast<PageStack*>(w->parentWidget()))
            return stack->indexOf(w) >= 0;
    }
    // No stack above and no retired mark: the page counts as shown.
    return true;
}

Guard whileShown(QWidget* page)
{
    // The condition holds a QPointer, so it can still be asked after the page has been deleted.
    return Guard(page, [page = QPointer<QWidget>(page)] { return pageStillShown(page); });
}

void retirePage(QWidget* page)
{
    if (!page)
        return;
    // The mark works at once, while deleteLater waits for the event loop, so code of the page that
    // is still running can return first.
    page->setProperty(kRetiredProperty, true);
    page->hide();
    page->deleteLater();
}

void Navigator::openChat(const AppUser& peer, const QString& messageId)
{
    Q_EMIT chatRequested(peer, messageId);
}

void Navigator::openChannel(const ChannelInfo& channel)
{
    Q_EMIT channelRequested(channel);
}

void Navigator::closeConversation()
{
    Q_EMIT conversationCloseRequested();
}

void Navigator::showSection(Section section)
{
    Q_EMIT sectionRequested(section);
}

void Navigator::setSelection(const QString& peerId, const QString& channelId)
{
    if (peerId == _selectedPeerId && channelId == _selectedChannelId)
        return;
    // Both ids are stored before the signal, so a slot that reads the selection back sees the new
    // one.
    _selectedPeerId = peerId;
    _selectedChannelId = channelId;
    Q_EMIT selectionChanged(peerId, channelId);
}

}  // namespace qel
