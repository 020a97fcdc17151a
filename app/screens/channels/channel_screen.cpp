/*
 * Builds and drives the page of one channel or group: header, pinned banner, a stack of message
 * pages and, for those who may post, a composer. The feed taken from the session is the source of
 * truth. Its signals run syncArea() and syncPinned(), which work out the visible state anew from
 * the feed and can therefore be called at any time after construction. Typed text goes to the feed
 * through sendMessage(), attachments through a callback given to AttachmentComposer. Rows of the
 * history are posts first and uploads after them, so a row number from the view must be compared
 * with the post count before it is used.
 */
#include "screens/channels/channel_screen.h"
#include "base/words.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "data/channel_feed.h"
#include "data/channels.h"
#include "data/chat_history.h"
#include "e2ee/crypto_service.h"
#include "export/export_service.h"
#include "history_view/history_view.h"
#include "models/message_body.h"
#include "screens/channels/channel_history_source.h"
#include "screens/chat/attachment_composer.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/media_controller.h"
#include "screens/common/error_texts.h"
#include "screens/common/list_pieces.h"
#include "screens/common/step_failure.h"
#include "screens/lists/chats_list_model.h"
#include "shell/navigation.h"
#include "widgets/file_drop.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_spinner.h"
#include "widgets/text_label.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace qel {

namespace {

QString kindLine(const ChannelInfo& c)
{
    return c.isChannel ? QStringLiteral("Канал") : QStringLiteral("Группа");
}

// The round kind avatar: a megaphone for a channel, people for a group.
class KindAvatar : public QWidget {
public:
    KindAvatar(bool isChannel, int size) : _isChannel(isChannel) { setFixedSize(size, size); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        // Half a pixel in on each side, so the smoothed edge of the circle is not cut off by the
        // widget's border.
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QLinearGradient g = accentGradient(r, palette::indigo);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawEllipse(r);
        paintIcon(p, r, _isChannel ? QStringLiteral("campaign") : QStringLiteral("groups"), IconStyle::rounded,
                  r.width() * 0.5, Qt::white);
    }

private:
    bool _isChannel;
};

// A widget that runs `onTap` on a click anywhere on it.
class Tappable : public QWidget {
public:
    explicit Tappable(std::function<void()> onTap) : _onTap(std::move(onTap)) { setCursor(Qt::PointingHandCursor); }

protected:
    void mouseReleaseEvent(QMouseEvent* e) override
    {
        // A release outside the widget does not count, so a press can be called off by dragging
        // away. An empty `_onTap` is allowed and does nothing.
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    std::function<void()> _onTap;
};

// A filled bar with a painted background.
class Bar : public QWidget {
public:
    Bar(QRgb fill, QRgb stripe = 0) : _fill(fill), _stripe(stripe) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        // fromRgba() keeps the alpha byte, which QColor's plain QRgb constructor would drop. The
        // banner's 0xE6131626 has alpha 0xE6, 230 of 255, so about a tenth of the backdrop shows
        // through.
        p.fillRect(rect(), QColor::fromRgba(_fill));
        if (_stripe)
            p.fillRect(QRect(0, 0, 3, height()), QColor::fromRgba(_stripe));
    }

private:
    QRgb _fill;
    // Zero means no stripe; another value paints the three leftmost pixels over the fill.
    QRgb _stripe;
};

}  // namespace

// ---------------------------------------------------------------- screen

ChannelScreen::ChannelScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent)
    : QWidget(parent),
      _nav(nav),
      _session(session.shared_from_this()),
      _channel(route_args::Channel::from(args).channel)
{
    setObjectName(QStringLiteral("ChannelScreen"));
    // Set before anything else is built: the history source, the post callback and the signal
    // connections below all use this pointer.
    _feed = &_session->channelFeed(_channel.id);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(buildHeader());

    auto* backdrop = new QelAmbientBackdrop(0.45, 0.35);
    layout->addWidget(backdrop, 1);
    auto* body = new QWidget;
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The pinned banner.
    auto* banner = new Bar(0xE6131626, palette::violet);
    banner->setObjectName(QStringLiteral("PinnedBanner"));
    _pinnedBanner = banner;
    auto* bannerRow = new QHBoxLayout(banner);
    bannerRow->setContentsMargins(14, 6, 10, 6);
    bannerRow->setSpacing(10);
    auto* pinIcon = new QLabel;
    pinIcon->setFont(iconFont(IconStyle::rounded, 18));
    pinIcon->setText(iconText(QStringLiteral("push_pin")));
    pinIcon->setStyleSheet(QStringLiteral("color: %1;").arg(color(palette::lilac).name()));
    bannerRow->addWidget(pinIcon);
    // The pinned post is looked up at the tap and not captured here, because the pin can change
    // while the banner stands.
    auto* tapArea = new Tappable([this] {
        if (const ChannelMessage* pinned = _feed ? _feed->pinnedMessage() : nullptr)
            scrollToMessage(pinned->id);
    });
    auto* tapColumn = new QVBoxLayout(tapArea);
    tapColumn->setContentsMargins(0, 0, 0, 0);
    tapColumn->setSpacing(1);
    tapColumn->addWidget(makeText(QStringLiteral("Закреплённое сообщение"), 11.5, 700, palette::lilac));
    _pinnedLine = makeText(QString(), 13, 400, palette::textPrimary);
    _pinnedLine->setObjectName(QStringLiteral("PinnedLine"));
    tapColumn->addWidget(_pinnedLine);
    bannerRow->addWidget(tapArea, 1);
    // There is no separate unpin call: toggling the id that is pinned now takes the pin away.
    auto* unpin = new QelIconBox(QStringLiteral("close"), [this] {
        if (_feed && _feed->pinnedMessageId())
            togglePinMessage(*_feed->pinnedMessageId());
    });
    unpin->setObjectName(QStringLiteral("UnpinButton"));
    unpin->setTooltipText(QStringLiteral("Открепить"));
    unpin->setBoxSize(28);
    unpin->setIconSize(15);
    _unpinButton = unpin;
    bannerRow->addWidget(unpin);
    // Hidden until syncPinned(), at the end of the constructor, finds a pinned post.
    banner->hide();
    column->addWidget(banner);

    // The message area.
    _areaStack = new QStackedWidget;
    // The order of the addWidget() calls on this stack is a contract: 0 spinner, 1 error, 2
    // history, 3 empty card. syncArea() selects pages by these numbers and area() translates them
    // back, so a page put in between would break both.
    _areaStack->addWidget(new QelSpinner(28));
    _errorLabel = makeText(QString(), 14, 500, palette::error);
    _errorLabel->setObjectName(QStringLiteral("LoadError"));
    _errorLabel->setAlignment(Qt::AlignCenter);
    _errorLabel->setWordWrap(true);
    _areaStack->addWidget(_errorLabel);
    _history = new HistoryView;
    _history->setObjectName(QStringLiteral("ChannelHistory"));
    _history->setBackground(Qt::transparent);
    _history->setBubbleFraction(0.72);
    // Before the source: the first elements it makes already ask for their pictures.
    _media = new MediaController(_session, this);
    _source = new ChannelHistorySource(*_feed, _media->states(), _session->userId(), this);
    _history->setSource(_source);
    _areaStack->addWidget(_history);
    {
        auto* holder = new QWidget;
        auto* v = new QVBoxLayout(holder);
        v->addStretch();
        auto* inner = new QWidget;
        auto* c = new QVBoxLayout(inner);
        c->setSpacing(10);
        auto* icon = new QLabel;
        icon->setFont(iconFont(IconStyle::outlined, 48));
        icon->setText(iconText(_channel.isChannel ? QStringLiteral("campaign") : QStringLiteral("groups")));
        icon->setStyleSheet(QStringLiteral("color: %1;").arg(color(palette::lilac).name()));
        icon->setAlignment(Qt::AlignHCenter);
        c->addWidget(icon);
        QLabel* text = makeText(_channel.isChannel ? QStringLiteral("Публикаций пока нет")
                                                   : QStringLiteral("В группе пока нет сообщений"),
                                14, 600, palette::textSecondary);
        // areaText() finds the label by this name; change both together.
        text->setObjectName(QStringLiteral("EmptyText"));
        text->setAlignment(Qt::AlignHCenter);
        c->addWidget(text);
        auto* card = new QelCard(inner);
        card->setPadding(QMargins(32, 24, 32, 24));
        v->addWidget(card, 0, Qt::AlignHCenter);
        v->addStretch();
        // The page is the whole holder with its stretches, which keep the card in the middle, and
        // not the card alone.
        _emptyCard = holder;
        _areaStack->addWidget(holder);
    }
    column->addWidget(_areaStack, 1);
    // Must come before the AttachmentComposer below, which receives `_composer`. For a member who
    // may not post that pointer stays null and is passed on as null.
    column->addWidget(buildComposer());
    ChannelFeed* feed = _feed;
    // Captures the session and the feed, not `this`, so the callback reads no member of the
    // screen. An exception from post() is rethrown by co_await, so the return is reached only when
    // post() ended without one.
    auto post = [session = _session, feed](QString content) -> QCoro::Task<QString> {
        co_await feed->post(content);
        co_return QString();
    };
    AttachmentComposer::Rules rules;
    rules.skipsNonFiles = false;
    rules.photoPickerFilters = true;
    rules.recorderFailure = QStringLiteral("Ошибка записи голоса: ");
    _attachments = new AttachmentComposer(_session, _composer, this, rules, post);
    // Linked afterwards because the uploads belong to `_attachments`, which is made later than the
    // source. From here on the source can list them after the posts.
    _source->setUploads(&_attachments->uploads());
    connect(&_attachments->uploads(), &PendingUploads::inserted, this, [this] {
        // The page is switched first, so that the list is the current page when it is told to
        // scroll. With no posts yet, the first upload is what replaces the empty card.
        syncArea();
        _history->scrollToBottom();
    });
    // When the last upload leaves a feed without posts, the list has to give way to another page.
    // The scroll position is not touched here.
    connect(&_attachments->uploads(), &PendingUploads::removed, this, &ChannelScreen::syncArea);
    backdrop->setChild(body);

    // The overlay shows for every member; only those who may post send what they drop.
    _drop = new FileDrop(this, QStringLiteral("Перетащите файлы сюда для отправки"));
    connect(_drop, &FileDrop::dropped, this, [this](const QStringList& paths) {
        QList<QUrl> urls;
        for (const QString& path : paths)
            urls.append(QUrl::fromLocalFile(path));
        // Whether anything is sent is decided in dropFiles(), which checks the right to post.
        spawn(dropFiles(urls), QStringLiteral("dropped files"));
    });
    connect(_history, &HistoryView::mediaControlClicked, this, &ChannelScreen::mediaControl);
    connect(_history, &HistoryView::contextMenuRequested, this, [this](int index, const HitResult&, const QPoint&) {
        // Rows past the posts are uploads and have no post to show options for: with 5 posts and 1
        // upload, row 5 is the upload and opens nothing.
        if (index >= 0 && index < _feed->messages().size())
            showMessageOptions(_feed->messages()[index].id);
    });
    connect(_feed, &ChannelFeed::loadStateChanged, this, &ChannelScreen::syncArea);
    // The banner is read again along with the page, since pinnedMessage() is looked up in the feed
    // and its answer may change with the posts.
    connect(_feed, &ChannelFeed::reset, this, [this] {
        syncArea();
        syncPinned();
        _history->scrollToBottom();
    });
    connect(_feed, &ChannelFeed::inserted, this, [this] {
        syncArea();
        syncPinned();
        _history->scrollToBottom();
    });
    connect(_feed, &ChannelFeed::changed, this, &ChannelScreen::syncPinned);
    connect(_feed, &ChannelFeed::pinnedChanged, this, &ChannelScreen::syncPinned);
    // The feed comes from the session and may already hold posts, so both are run once by hand and
    // do not wait for a signal.
    syncArea();
    syncPinned();
    // Started after the connections: a QCoro task begins to run as soon as it is called, and a
    // signal sent during that first stretch must find its slots in place.
    session.steps().spawn(_feed->load(), QStringLiteral("channel posts"));
    // Members join without a word to the others: the count is asked for again on every visit
    // (and when the information sheet opens), and the list's answer updates this screen.
    connect(&session.channels(), &Channels::changed, this, &ChannelScreen::applyListedInfo);
    session.steps().spawn(refreshInfo(session.shared_from_this()), QStringLiteral("channel info"));
}

// A recording in progress goes with the screen, file and all.
ChannelScreen::~ChannelScreen() = default;

ComposerField* ChannelScreen::composer() const
{
    return _composer ? _composer->field() : nullptr;
}

bool ChannelScreen::isUploading() const
{
    return _attachments->isUploading();
}

bool ChannelScreen::isDragging() const
{
    return _drop->isDragging();
}

bool ChannelScreen::isRecording() const
{
    return _attachments->isRecording();
}

int ChannelScreen::recordSeconds() const
{
    return _attachments->recordSeconds();
}

// Splits the view's row at the post count. With 5 posts, row 7 is upload 7 - 5 = 2 and goes to the
// uploads, while row 4 is the last post. The sizes are signed, so a row of -1 fails the first test
// and is dropped by the second.
void ChannelScreen::mediaControl(int row, MediaControl control)
{
    if (row >= _feed->messages().size()) {
        _attachments->uploads().control(int(row - _feed->messages().size()), control);
        return;
    }
    if (row < 0)
        return;
    const ChannelMessage& m = _feed->messages()[row];
    // A post without an attachment is ignored. The second argument tells whether the post is our
    // own; without the check for an empty user id, a post with an empty sender id would pass as
    // ours.
    if (const std::optional<MediaAttachment> a = MessageBody::parse(m.content).attachment)
        _media->control(*a, !_session->userId().isEmpty() && m.senderId == _session->userId(), control);
}

QWidget* ChannelScreen::buildHeader()
{
    auto* header = new Bar(0xFF0E1017);
    header->setFixedHeight(62);
    auto* row = new QHBoxLayout(header);
    row->setContentsMargins(10, 8, 12, 8);
    row->setSpacing(10);
    // The main layout decides what closing means: the stage empties, or the page goes.
    auto* back = new QelIconBox(QStringLiteral("arrow_back"), [this] { _nav.closeConversation(); });
    back->setObjectName(QStringLiteral("BackButton"));
    row->addWidget(back);
    auto* title = new Tappable([this] { showChannelInfo(); });
    title->setObjectName(QStringLiteral("ChannelTitle"));
    auto* titleRow = new QHBoxLayout(title);
    titleRow->setContentsMargins(0, 0, 0, 0);
    titleRow->setSpacing(10);
    titleRow->addWidget(new KindAvatar(_channel.isChannel, 38));
    auto* names = new QVBoxLayout;
    names->setSpacing(1);
    QLabel* name = makeText(_channel.name, 15, 700, palette::textPrimary);
    name->setObjectName(QStringLiteral("ChannelName"));
    // A long name must not widen the header. With the Ignored policy the label's own size hint
    // counts for nothing: it takes the room left over, and these 40 pixels are its floor.
    name->setMinimumWidth(40);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(name);
    QLabel* subtitle = makeText(channelSubtitle(_channel), 12, 400, palette::textMuted);
    subtitle->setObjectName(QStringLiteral("ChannelSubtitle"));
    // Kept because applyListedInfo() rewrites this line when the member count changes. The name is
    // set once and stays.
    _subtitle = subtitle;
    names->addWidget(subtitle);
    titleRow->addLayout(names, 1);
    row->addWidget(title, 1);
    auto* share = new QelIconBox(QStringLiteral("share"), [this] { copyInviteCode(); });
    share->setObjectName(QStringLiteral("CopyInviteButton"));
    share->setTooltipText(QStringLiteral("Скопировать инвайт-код"));
    row->addWidget(share);
    auto* info = new QelIconBox(QStringLiteral("info"), [this] { showChannelInfo(); });
    info->setObjectName(QStringLiteral("InfoButton"));
    info->setTooltipText(QStringLiteral("О канале"));
    row->addWidget(info);
    return header;
}

// Returns the composer, or a notice in its place for a member who may not post. The choice is made
// once, while the screen is built, and in the second case `_composer` stays null, which is why its
// users test it. It can stand for the life of the screen because only the member count of
// `_channel` is updated later.
QWidget* ChannelScreen::buildComposer()
{
    if (!canPost()) {
        auto* bar = new Bar(0xE60E1017);
        bar->setObjectName(QStringLiteral("ReadOnlyNotice"));
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(16, 14, 16, 14);
        QLabel* text = makeText(QStringLiteral("Только администраторы могут публиковать записи в этом канале"), 13, 500,
                                palette::textMuted);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        row->addWidget(text);
        return bar;
    }
    _composer = new ChatComposer(ComposerLook::channel(_channel.isChannel));
    _composer->setObjectName(QStringLiteral("ComposerRow"));
    connect(_composer, &ChatComposer::sendRequested, this, [this] { spawn(sendMessage(), QStringLiteral("channel post")); });
    // Focus waits for the next turn of the event loop, since the screen is still under
    // construction here and the field is not yet in its final place. If the composer is deleted
    // before that, the timer does nothing.
    QTimer::singleShot(0, _composer, [c = QPointer<ChatComposer>(_composer)] {
        if (c)
            c->focusField();
    });
    return _composer;
}

// Like the two methods after it, this is no coroutine: it hands on the task made by
// `_attachments`, so no coroutine frame of the screen's own is involved.
QCoro::Task<> ChannelScreen::startVoiceRecording()
{
    return _attachments->startVoiceRecording();
}

QCoro::Task<> ChannelScreen::sendVoiceRecording()
{
    return _attachments->sendVoiceRecording();
}

QCoro::Task<> ChannelScreen::cancelVoiceRecording()
{
    return _attachments->cancelVoiceRecording();
}

// Derived from the stack and not stored, so it cannot disagree with the page on show. It depends
// on the order in which the constructor adds the pages.
ChannelScreen::Area ChannelScreen::area() const
{
    const int i = _areaStack->currentIndex();
    return i == 0 ? Area::loading : i == 1 ? Area::error : i == 2 ? Area::list : Area::empty;
}

QString ChannelScreen::areaText() const
{
    switch (area()) {
    case Area::loading: return QStringLiteral("…");
    case Area::error: return _errorLabel->text();
    case Area::empty: return _emptyCard->findChild<QLabel*>(QStringLiteral("EmptyText"))->text();
    case Area::list: break;
    }
    return {};
}

QString ChannelScreen::pinnedBannerText() const
{
    // isHidden() and not !isVisible(): the latter is also true while the screen itself has not
    // been shown. The text returned is the full one, not the line fitted to the label.
    return _pinnedBanner->isHidden() ? QString() : _pinnedText;
}

bool ChannelScreen::showsSendButton() const
{
    return _composer && _composer->showsSendButton();
}

// Picks the page in order of priority: uploads, loading, error, posts, empty card. Loading and
// error take the page only while there are no posts, so with 12 posts on show a reload, or its
// failure, leaves the list where it is. With no posts and one upload under way the list wins even
// during loading.
void ChannelScreen::syncArea()
{
    if (!_feed)
        return;
    // Our own attachments on their way show in the list, whatever else there is.
    const bool uploading = _attachments && _attachments->uploads().count() > 0;
    if (uploading) {
        _areaStack->setCurrentIndex(2);
    } else if (_feed->isLoading() && _feed->messages().isEmpty()) {
        _areaStack->setCurrentIndex(0);
    } else if (_feed->loadError() && _feed->messages().isEmpty()) {
        _errorLabel->setText(errorText(_feed->loadError()));
        _areaStack->setCurrentIndex(1);
    } else if (!_feed->messages().isEmpty()) {
        _areaStack->setCurrentIndex(2);
    } else {
        _areaStack->setCurrentWidget(_emptyCard);
    }
}

// Brings the banner in line with the feed and the current width. It runs on pin changes, on feed
// changes and on each resize.
void ChannelScreen::syncPinned()
{
    const ChannelMessage* pinned = _feed ? _feed->pinnedMessage() : nullptr;
    _pinnedBanner->setVisible(pinned != nullptr);
    _unpinButton->setVisible(canPost());
    // `_pinnedText` keeps its old value here; pinnedBannerText() covers this by asking first
    // whether the banner is hidden.
    if (!pinned)
        return;
    // The content of an attachment is its descriptor, not something to read, so a fixed label
    // takes its place.
    _pinnedText = MessageBody::parse(pinned->content).isAttachment() ? QStringLiteral("📎 Медиафайл") : pinned->content;
    // The width passed on is never below 80, so a label that is still very narrow gets a usable
    // line: 30 pixels become 80, 400 stay 400.
    _pinnedLine->setText(oneLine(_pinnedText, _pinnedLine->font(), qMax(80, _pinnedLine->width())));
}

void ChannelScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    // The pinned line is made for one particular width and has to be made again when the width
    // changes.
    syncPinned();
}

// Posts the trimmed text of the field. Text of spaces alone trims to nothing and ends the call
// before the field is cleared, so it stays as typed.
QCoro::Task<> ChannelScreen::sendMessage()
{
    if (!_composer || !_feed)
        co_return;
    const QString text = _composer->text().trimmed();
    _composer->focusField();
    if (text.isEmpty())
        co_return;
    // Cleared before the wait: a second send while the first is under way finds an empty field and
    // stops at the check above, so the same text is not posted twice.
    _composer->setText(QString());
    const ShowFailure show = snackBarOver(this, {}, palette::errorContainer);
    co_await reported(whileShown(this), keeping(_session, _feed->post(text)), show);
    if (_composer)
        _composer->focusField();
}

QCoro::Task<> ChannelScreen::uploadAndSendFile(QByteArray bytes, QString fileName)
{
    return _attachments->uploadAndSendFile(std::move(bytes), std::move(fileName));
}

// Builds the path list at once and returns the task of sendFiles(). A member who may not post gets
// an empty list sent, so the caller has a task to wait for in both cases.
QCoro::Task<> ChannelScreen::dropFiles(QList<QUrl> urls)
{
    QStringList paths;
    if (canPost()) {
        // Unlike the chat, an item that is no file (a folder) fails with its reason.
        for (const QUrl& url : urls)
            paths.append(url.toLocalFile());
    }
    return _attachments->sendFiles(paths);
}

QCoro::Task<> ChannelScreen::showAttachmentMenu()
{
    return _attachments->showAttachmentSheet();
}

void ChannelScreen::scrollToMessage(const QString& messageId)
{
    // The row is asked of the source, because the view counts in the source's rows. A negative
    // answer, such as for a screen without a source, scrolls nowhere.
    const int row = _source ? _source->indexOfId(messageId) : -1;
    if (row >= 0)
        _history->scrollToElement(row);
}

void ChannelScreen::togglePinMessage(const QString& messageId)
{
    if (!_feed)
        return;
    // The result is the state after the toggle and picks the message. The banner is not touched
    // here: syncPinned() follows the feed's pinnedChanged signal.
    const bool pinned = _feed->togglePin(messageId);
    QelSnackBar::show(this, pinned ? QStringLiteral("Сообщение закреплено") : QStringLiteral("Сообщение откреплено"), 2000, QelSnackBar::kGrey);
}

void ChannelScreen::copyInviteCode()
{
    QGuiApplication::clipboard()->setText(_channel.inviteCode);
    QelSnackBar::show(this, QStringLiteral("Инвайт-код скопирован: ") + _channel.inviteCode, 2000, QelSnackBar::kGrey);
}

// The notes are the user's chat with their own id, so without a user id there is nowhere to save.
// `content` is taken by value because it must live in the coroutine's frame across the wait. It is
// sent as it stands: an attachment goes in with its whole descriptor, unlike in the forwarded
// quote.
QCoro::Task<> ChannelScreen::saveToFavorites(QString content)
{
    if (!_session || _session->userId().isEmpty())
        co_return;
    ChatHistory& notes = _session->chat(_session->userId());
    const ShowFailure show = snackBarOver(this, QStringLiteral("Ошибка сохранения: "));
    const auto saved = co_await reported(whileShown(this), keeping(_session, notes.send(content)), show);
    // The confirmation appears only after a save that succeeded. show() may give no bar, hence the
    // second test.
    if (saved)
        if (QelSnackBar* bar = QelSnackBar::show(this, QStringLiteral("Сохранено в Избранное"), 2000, palette::violet))
            bar->setIcon(QStringLiteral("bookmark_added"), Qt::white);
}

// Opens the sheet of actions for one post, or returns null when the feed does not hold that id.
QelModal* ChannelScreen::showMessageOptions(const QString& messageId)
{
    if (!_feed || _feed->indexOf(messageId) < 0)
        return nullptr;
    // A copy, not a reference: the entries run when tapped, and by then the feed's list may have
    // changed. Their lambdas capture the copy.
    const ChannelMessage message = _feed->messages()[_feed->indexOf(messageId)];
    const MessageBody body = MessageBody::parse(message.content);
    const bool attachment = body.isAttachment();
    QList<SheetEntry> entries;
    // Attachments get no copy entry, since the text copied would be the descriptor.
    if (!attachment) {
        entries.append({QStringLiteral("content_copy"), QStringLiteral("Копировать текст"),
                        [this, message] {
                            QGuiApplication::clipboard()->setText(message.content);
                            QelSnackBar::show(this, QStringLiteral("Текст скопирован в буфер обмена"), 2000, QelSnackBar::kGrey);
                        },
                        QStringLiteral("CopyEntry")});
    }
    entries.append({QStringLiteral("bookmark"), QStringLiteral("Сохранить в Избранное"),
                    [this, message] { spawn(saveToFavorites(message.content), QStringLiteral("save to notes")); },
                    QStringLiteral("SaveEntry")});
    // Pinning needs the same right as posting, in step with the unpin button in syncPinned().
    if (canPost()) {
        // With nothing pinned the comparison is false for any id. The flag only chooses the label
        // and icon; the tap goes to togglePinMessage(), which acts on the feed's state at that
        // moment.
        const bool isPinned = _feed->pinnedMessageId() == message.id;
        // Unpinning shows the pin outlined, pinning the pin filled.
        entries.append({QStringLiteral("push_pin"),
                        isPinned ? QStringLiteral("Открепить сообщение") : QStringLiteral("Закрепить сообщение"),
                        [this, id = message.id] { togglePinMessage(id); }, QStringLiteral("PinEntry"),
                        isPinned ? IconStyle::outlined : IconStyle::filled});
    }
    // An attachment is quoted as a person reads it: its descriptor holds the key that opens the
    // file, which pasted into a composer would be shown and sent as plain text.
    const QString quoted = attachment ? ExportService::describeAttachment(*body.attachment) : message.content;
    // Nothing is sent from here: the quote goes to the clipboard for the user to paste. Sender A
    // with the text b gives A: "b". The string is put together when the sheet opens, not at the
    // tap.
    entries.append({QStringLiteral("forward"), QStringLiteral("Переслать"),
                    [this, quote = message.senderName + QStringLiteral(": \"") + quoted + QLatin1Char('"')] {
                        QGuiApplication::clipboard()->setText(quote);
                        QelSnackBar::show(this, QStringLiteral("Цитата скопирована для пересылки"), 2000, QelSnackBar::kGrey);
                    },
                    QStringLiteral("ForwardEntry")});
    return openActionSheet(this, QStringLiteral("Сообщение"), entries);
}

// The session is a parameter so that the coroutine's frame owns a share of it: the reload can
// outlast the screen. Nothing of the screen may be used after the wait. The result arrives through
// Channels::changed.
QCoro::Task<> ChannelScreen::refreshInfo(std::shared_ptr<Session> session)
{
    co_await session->channels().reload();  // a failure keeps the count as it was
}

// Takes over the member count alone from the list. It runs on each change of the list, so it stops
// early when this channel is not listed or its count is the same. Other fields keep the values the
// screen was opened with.
void ChannelScreen::applyListedInfo()
{
    const std::optional<ChannelInfo> listed = _session->channels().find(_channel.id);
    if (!listed || listed->memberCount == _channel.memberCount)
        return;
    _channel.memberCount = listed->memberCount;
    if (_subtitle)
        _subtitle->setText(channelSubtitle(_channel));
    // Null when no information sheet is open; the QPointer clears itself when the label is
    // deleted.
    if (_infoKind)
        _infoKind->setText(infoKindLine());
}

// Russian needs three forms of the noun: 1 участник, 3 участника, 5 участников.
QString ChannelScreen::infoKindLine() const
{
    return kindLine(_channel) + QStringLiteral(" • ") +
           words::count(_channel.memberCount, QStringLiteral("участник"), QStringLiteral("участника"),
                        QStringLiteral("участников"));
}

QelModal* ChannelScreen::showChannelInfo()
{
    // The sheet does not wait for the answer: it opens with the count known now, and
    // applyListedInfo() rewrites the line through `_infoKind` if the reload brings another.
    _session->steps().spawn(refreshInfo(_session), QStringLiteral("channel info"));
    auto* panel = new DialogPanel(_channel.name, _channel.isChannel ? QStringLiteral("campaign") : QStringLiteral("groups"),
                                  palette::violet, 352);
    panel->setObjectName(QStringLiteral("ChannelInfo"));
    QVBoxLayout* c = panel->content();
    QLabel* kind = makeText(infoKindLine(), 13, 500, palette::textMuted);
    _infoKind = kind;
    kind->setObjectName(QStringLiteral("InfoKind"));
    c->addWidget(kind);
    // A missing description and an empty one are treated alike, so no blank row appears.
    if (_channel.description && !_channel.description->isEmpty()) {
        QLabel* description = makeText(*_channel.description, 13.5, 400, palette::textSecondary);
        description->setObjectName(QStringLiteral("InfoDescription"));
        description->setWordWrap(true);
        c->addWidget(description);
    }
    auto* divider = new Bar(palette::hairline);
    divider->setFixedHeight(1);
    c->addWidget(divider);
    c->addWidget(makeText(QStringLiteral("Пригласительный код"), 12, 600, palette::textMuted));
    auto* codeRow = new QHBoxLayout;
    QLabel* code = makeText(_channel.inviteCode, 15, 600, palette::lilac, FontFamily::jetBrainsMono);
    code->setObjectName(QStringLiteral("InfoInviteCode"));
    codeRow->addWidget(code, 1);
    auto* copy = new QelIconBox(QStringLiteral("content_copy"), [this] {
        QGuiApplication::clipboard()->setText(_channel.inviteCode);
        QelSnackBar::show(this, QStringLiteral("Пригласительный код скопирован"), 2000, QelSnackBar::kGrey);
    });
    copy->setObjectName(QStringLiteral("CopyCodeButton"));
    copy->setTooltipText(QStringLiteral("Копировать код"));
    codeRow->addWidget(copy);
    c->addLayout(codeRow);
    // With no modal opened, nobody has taken the panel over, so it is deleted here, and
    // `_infoKind` clears itself along with it.
    QelModal* modal = QelModal::open(this, panel);
    if (!modal)
        delete panel;
    return modal;
}

}  // namespace qel
