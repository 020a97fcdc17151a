/*
 * Runs one direct conversation, tying the session's history to the message view, the composer,
 * uploads, search and warning banners. Typed text goes from the composer through send() into the
 * history, whose signals come back to choose the body page, scroll the view or refresh the
 * banners. Rows past the end of the history belong to pending uploads, so row handlers check the
 * range first. Steps that wait run as spawned coroutines and look rows up again afterwards.
 * Showing and hiding the screen opens and closes the chat in the session, and the viewed state
 * follows only after a paint.
 */
#include "screens/chat/chat_screen.h"

#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "data/open_chat.h"
#include "data/presence.h"
#include "e2ee/crypto_service.h"
#include "export/save_file_dialog.h"
#include "history_view/history_view.h"
#include "media/call_service.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/message_body.h"
#include "screens/chat/attachment_composer.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_source.h"
#include "screens/chat/chat_top_bar.h"
#include "screens/chat/in_chat_search.h"
#include "screens/chat/media_controller.h"
#include "screens/chat/message_sheets.h"
#include "screens/common/error_texts.h"
#include "screens/common/list_pieces.h"
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/file_drop.h"
#include "widgets/paint_helpers.h"
#include "widgets/key_stops.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_overlay.h"
#include "widgets/qel_spinner.h"
#include "widgets/text_label.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QHideEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QShowEvent>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>

namespace qel {

using namespace palette;

namespace {

// A message that was not sent: too long says so alone, anything else failed on the way.
QString sendFailureText(const QString& failure)
{
    // An empty failure stays empty, so the prefix is never shown without a reason behind it.
    if (failure.isEmpty() || failure == kMessageTooLongText)
        return failure;
    return QStringLiteral("Не удалось зашифровать: ") + failure;
}

// A tinted strip under the top bar with an icon, a text and one text button.
QWidget* banner(QRgb tint, const QString& icon, const QString& text, const QString& action, QPushButton** button)
{
    // The strip starts without a parent; insertBelow gives it one by placing it in the column. The
    // button goes back through the out pointer so that the caller can connect it.
    auto* w = new QWidget;
    w->setAttribute(Qt::WA_StyledBackground, true);
    // HexArgb keeps the alpha in the colour's name; the default #RRGGBB form would paint the strip
    // opaque.
    w->setStyleSheet(QStringLiteral("background:%1").arg(withAlpha(tint, 34).name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(14, 8, 10, 8);
    row->setSpacing(10);
    auto* glyph = makeText(iconText(icon), iconFont(IconStyle::rounded, 18), color(tint));
    // Aligned to the top so that the icon stays beside the first line when the text wraps.
    row->addWidget(glyph, 0, Qt::AlignTop);
    auto* label = makeText(text, themeFont(FontFamily::dmSans, 12.5), color(textSecondary));
    label->setWordWrap(true);
    row->addWidget(label, 1);
    *button = new QPushButton(action);
    (*button)->setFlat(true);
    (*button)->setCursor(Qt::PointingHandCursor);
    makeButtonStop(*button, 8);
    (*button)->setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;font-weight:600;padding:4px 8px}")
                                 .arg(color(tint).name()));
    row->addWidget(*button);
    return w;
}

}  // namespace

// The session must already be owned by a shared_ptr, since shared_from_this cannot make the first
// owner.
ChatScreen::ChatScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent)
    : ChatScreen(session.shared_from_this(), nav, route_args::Chat::from(args), parent)
{
}

ChatScreen::ChatScreen(std::shared_ptr<Session> session, Navigator& nav, const route_args::Chat& chat, QWidget* parent)
    : ChatScreen(std::move(session), nav, chat.peer, chat.embedded, parent)
{
    // The delegated constructor has finished by here, so showMessage finds the history assigned
    // and its load already spawned.
    showMessage(chat.messageId);
}

// _ctx reads the session before _session takes it by move. Members initialise in the order they
// are declared, whatever this list says, so _ctx must stay declared ahead of _session.
ChatScreen::ChatScreen(std::shared_ptr<Session> session, Navigator& nav, AppUser peer, bool embedded, QWidget* parent)
    : QWidget(parent), _ctx{session->root(), nav}, _peer(std::move(peer)), _embedded(embedded), _session(std::move(session))
{
    setObjectName(QStringLiteral("ChatScreen"));
    _history = &_session->chat(_peer.id);

    auto* backdrop = new QelAmbientBackdrop(0.48, 0.35, this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    outer->addWidget(backdrop);
    auto* content = new QWidget;
    backdrop->setChild(content);
    _column = new QVBoxLayout(content);
    _column->setContentsMargins(0, 0, 0, 0);
    _column->setSpacing(0);

    // The search bar, the banners, the reply line, the drop overlay and the menu are made when
    // first needed: a chat opens without them.
    _topBar = new ChatTopBar(_peer, embedded);
    _column->addWidget(_topBar);

    _body = new QStackedWidget;
    // The order of the pages is relied on elsewhere: 0 is the spinner, 1 the messages, 2 the empty
    // notice. syncBody and isLoading use these numbers directly.
    _body->addWidget(new QelSpinner(28));
    _view = new HistoryView;
    _view->setBackground(Qt::transparent);
    _view->setBubbleFraction(embedded ? 0.6 : 0.75);
    // Before the source: the first elements it makes already ask for their pictures.
    _media = new MediaController(_session, this);
    _source = new ChatSource(*_history, _media->states(), _session->userId(), _peer.label(), this);
    _view->setSource(_source);
    _body->addWidget(_view);
    _emptyNotice = new CenteredNotice(QStringLiteral("forum"), QStringLiteral("Сообщений пока нет"),
                                      _peer.isSavedMessages()
                                          ? QStringLiteral("Сохраняйте сюда заметки, файлы и пересланные сообщения")
                                          : QStringLiteral("Напишите первое сообщение — его увидит только собеседник"));
    _emptyNotice->setObjectName(QStringLiteral("EmptyChatNotice"));
    _body->addWidget(_emptyNotice);
    _column->addWidget(_body, 1);

    _composer = new ChatComposer;
    _column->addWidget(_composer);
    // The keyboard that is handed to the chat goes to what is typed.
    setFocusProxy(_composer->field());
    ChatHistory* history = _history;
    // Captures the session and the history but not the screen, so posting an attachment's message
    // does not depend on this widget. Nothing captured is read after the wait.
    auto post = [session = _session, history](QString plaintext) -> QCoro::Task<QString> {
        const QString failure = co_await failureOf(history->send(plaintext));
        co_return sendFailureText(failure);
    };
    _attachments = new AttachmentComposer(_session, _composer, this, {}, post);
    _source->setUploads(&_attachments->uploads());
    // A pending upload is listed after the messages, so the view has to go to the end to show it.
    connect(&_attachments->uploads(), &PendingUploads::inserted, this, [this] { toEnd(); });
    _drop = new FileDrop(this, QStringLiteral("Перетащите файлы сюда"),
                         QStringLiteral("Фото, аудио или документы для быстрой отправки"));
    // The search works through these four callbacks: run a query on the history, mark the matches,
    // go to one of them, and place its bar once that is made.
    _search = new InChatSearch(
        {[history = _history](QString query) { return history->search(std::move(query)); },
         [this](const QSet<QString>& matches, const QString& current) { _source->setSearch(matches, current); },
         [this](const QString& id) { spawn(bringIntoView(id)); },
         [this](QWidget* bar) {
             // Kept so that a banner made later can be put beneath the bar; until then the pointer
             // is null and insertBelow skips it.
             _searchBar = bar;
             insertBelow(bar, {_topBar});
         }},
        this);

    // The bar.
    connect(_topBar, &ChatTopBar::backRequested, this, [this] { _ctx.nav.close(this); });
    connect(_topBar, &ChatTopBar::closeRequested, this, [this] { _ctx.nav.closeConversation(); });
    connect(_topBar, &ChatTopBar::searchToggled, this, [this] { setSearchOpen(!isSearchOpen()); });
    connect(_search, &InChatSearch::openChanged, _topBar, &ChatTopBar::setSearchActive);
    connect(_topBar, &ChatTopBar::menuRequested, this, [this] {
        actionsMenu()->popup(_topBar->menuButton()->mapToGlobal(QPoint(0, _topBar->menuButton()->height())));
    });
    connect(_topBar, &ChatTopBar::callRequested, this, [this] {
        _session->calls().startCall(_peer);
        if (!_embedded)
            _ctx.nav.push(routes::callsSection, route_args::Section{}.toArgs());
    });
    const auto presence = [this] {
        const bool listed = _session->presence().isOnline(_peer.id);
        // While connected, the presence list alone decides. Without a connection the flag that
        // came with the peer counts as well: a peer not listed but flagged online shows as online
        // until the connection is back.
        _topBar->setOnline(_session->connection().isConnected() ? listed : listed || _peer.isOnline);
    };
    connect(&_session->presence(), &Presence::changed, this, presence);
    connect(&_session->connection(), &ConnectionState::changed, this, presence);
    // Called once by hand, since the two signals report only later changes.
    presence();

    // The composer.
    connect(_composer, &ChatComposer::sendRequested, this, [this] { spawn(send()); });
    connect(_composer, &ChatComposer::replyCancelled, this, &ChatScreen::cancelReply);
    connect(_attachments, &AttachmentComposer::sent, this, [this] { toEnd(); });
    connect(_drop, &FileDrop::dropped, this, [this](const QStringList& paths) { spawn(sendFiles(paths)); });

    // The history.
    connect(_history, &ChatHistory::loadingChanged, this, &ChatScreen::onHistoryLoading);
    connect(_history, &ChatHistory::decryptErrorsChanged, this, &ChatScreen::updateBanners);
    connect(_history, &ChatHistory::removed, this, &ChatScreen::syncBody);
    connect(_history, &ChatHistory::inserted, this, [this] {
        syncBody();
        showMessage(_shownMessage);
    });
    connect(_history, &ChatHistory::arrived, this, [this] { _view->scrollToBottom(true); });
    connect(_history, &ChatHistory::reset, this, [this] {
        syncBody();
        showMessage(_shownMessage);
    });
    connect(_history, &ChatHistory::textsFilled, _search, &InChatSearch::rerun);
    connect(_view, &HistoryView::contextMenuRequested, this, [this](int index) { onContextMenu(index); });
    connect(_view, &HistoryView::reactionButtonClicked, this, [this](int index) { spawn(showReactionPicker(index)); });
    connect(_view, &HistoryView::reactionPillClicked, this, &ChatScreen::toggleReaction);
    connect(_view, &HistoryView::mediaControlClicked, this,
            [this](int index, MediaControl control) { mediaControl(index, int(control)); });
    connect(_view, &HistoryView::replyPreviewClicked, this, [this](int, const QString& id) { spawn(bringIntoView(id)); });
    // A key change found while the chat is open shows its banner at once.
    connect(&_session->crypto(), &CryptoService::keyChanged, this, [this](const QString& peerId) {
        if (peerId == _peer.id)
            updateBanners();
    });

    // The first showEvent makes this call again, so opening the same peer twice in a row is a
    // normal case for the open-chat record.
    setOnScreen(true);
    // The read receipts of what is listed go out after the first paint that shows messages.
    connect(
        _view, &HistoryView::rowsPainted, this,
        [this] {
            // This runs after each paint that shows rows, whereas setViewed(true) goes out once
            // per stay on screen, because setOnScreen(false) clears _viewed. The connection is
            // queued, so the history is not changed in the middle of painting.
            _session->openChat().markViewed(_peer.id);
            if (_viewed)
                return;
            _viewed = true;
            _history->setViewed(true);
        },
        Qt::QueuedConnection);
    // If the history already holds rows, they show at once instead of the spinner, before the load
    // has run.
    syncBody();
    updateBanners();
    // Spawned last, when the history's signals are connected and the body and banners have been
    // set from its present state.
    _session->steps().spawn(_history->open(), QStringLiteral("chat history"));
    // Waits for the next turn of the event loop, when the constructor has returned and the screen
    // can have been placed. With the screen as context, the call is dropped if it is deleted
    // first.
    QTimer::singleShot(0, this, [this] { _composer->focusField(); });
}

ChatScreen::~ChatScreen()
{
    // Needed although hideEvent does the same: once the base destructor hides the widget, this
    // class's override no longer runs. After an earlier hide, _viewed is already false and
    // setViewed is not repeated.
    setOnScreen(false);
}

void ChatScreen::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    // Spontaneous events come from the window system, for example when a minimised window is
    // restored. They do not change which chat is open.
    if (!event->spontaneous())
        setOnScreen(true);
}

void ChatScreen::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // Minimising the window therefore leaves the chat open in the session and its viewed state as
    // it was.
    if (!event->spontaneous())
        setOnScreen(false);
}

void ChatScreen::setOnScreen(bool onScreen)
{
    OpenChat& open = _session->openChat();
    if (onScreen) {
        open.open(_peer.id);
        // Read receipts go out again after the next paint (the connection above).
        return;
    }
    open.close(_peer.id);
    // Tests and clears the flag in one step, so the history hears of the end only if a paint had
    // marked it viewed, and only once when the destructor follows a hide.
    if (std::exchange(_viewed, false))
        _history->setViewed(false);
}

bool ChatScreen::isLoading() const
{
    // Follows the page chosen by syncBody, so it is false while more messages load behind rows
    // that already show.
    return _body->currentIndex() == 0;
}

bool ChatScreen::showsDecryptBanner() const
{
    // isHidden tells whether the banner itself was hidden; isVisible would also be false while the
    // whole screen is not shown.
    return _decryptBanner && !_decryptBanner->isHidden();
}

bool ChatScreen::showsKeyChangeBanner() const
{
    return _keyBanner && !_keyBanner->isHidden();
}

void ChatScreen::insertBelow(QWidget* widget, std::initializer_list<QWidget*> above)
{
    // Finds the slot just after the lowest widget of the list, skipping null ones. With the top
    // bar at 0 and no search bar, the result is 1; with the search bar at 1 it is 2, and what
    // stood there moves down.
    int at = 0;
    for (QWidget* w : above)
        if (w)
            at = std::max(at, _column->indexOf(w) + 1);
    _column->insertWidget(at, widget);
}

QMenu* ChatScreen::actionsMenu()
{
    if (!_menu) {
        _menu = new QMenu(this);
        _menu->addAction(QStringLiteral("Экспортировать чат (.html)"), this, [this] { spawn(exportChat()); });
        // The menu is built once and then reused, so this choice is made at the first opening.
        if (!isSavedMessages())
            _menu->addAction(QStringLiteral("Сбросить сессию шифрования"), this, [this] { spawn(resetEncryptionSession()); });
    }
    return _menu;
}

void ChatScreen::snack(const QString& text, int ms)
{
    QelSnackBar::show(this, text, ms);
}

void ChatScreen::onHistoryLoading(bool)
{
    // The signal's argument is not used: the state is read from the history, so every signal leads
    // to the same decision.
    syncBody();
    showMessage(_shownMessage);
}

void ChatScreen::syncBody()
{
    // The spinner while the first load runs, a word that the chat is empty once it is known to be.
    const bool empty = _history->count() == 0;
    // Rows win over loading: with any rows the page is 1 even while more load. With none it is 0
    // during a load and 2 otherwise.
    _body->setCurrentIndex(!empty ? 1 : _history->isLoading() ? 0 : 2);
}

bool ChatScreen::showsEmptyNotice() const
{
    return _body->currentWidget() == _emptyNotice;
}

void ChatScreen::showMessage(const QString& messageId)
{
    _shownMessage = messageId;
    if (messageId.isEmpty())
        return;
    // Far back in the chat, it is read once the chat has shown what it first has.
    if (_history->indexOf(messageId) < 0 && _history->isLoading())
        return;
    _shownMessage.clear();
    QTimer::singleShot(0, this, [this, messageId] { spawn(bringIntoView(messageId)); });
}

// The id is taken by value because the coroutine can outlive the caller's string.
QCoro::Task<> ChatScreen::bringIntoView(QString messageId)
{
    if (messageId.isEmpty())
        co_return;
    if (_history->indexOf(messageId) < 0) {
        // Members are used again after this wait, so it has to be tied to the screen through
        // whileShown.
        const bool found = co_await guarded(whileShown(this), _history->showAround(messageId));
        if (!found)
            co_return;
    }
    // Looked up again because showAround can change the rows, which makes an index from before the
    // wait useless. A message that is still not listed leaves the view where it is.
    const int row = _history->indexOf(messageId);
    if (row >= 0)
        _view->scrollToElement(row);
}

void ChatScreen::toEnd()
{
    // The list can be a stretch from further back, as after showAround. Its bottom is then not the
    // newest message, so the newest ones are loaded before scrolling.
    if (_history->atEnd()) {
        _view->scrollToBottom(true);
        return;
    }
    // The screen and the history are parameters, not captures: parameters are copied into the
    // coroutine's frame, while captures would die with this temporary lambda at the end of the
    // statement.
    spawn([](ChatScreen* screen, ChatHistory* history) -> QCoro::Task<> {
        co_await guarded(whileShown(screen), history->showNewest());
        screen->_view->scrollToBottom(true);
    }(this, _history));
}

QList<int> ChatScreen::searchMatches() const
{
    // Follows the order of the search's matches and leaves out those without a row, so it can be
    // shorter than their list.
    QList<int> rows;
    for (const QString& id : _search->matches()) {
        // A search begun before the server's copy of our send came names it by its local id.
        int row = _history->indexOf(id);
        if (row < 0)
            row = _history->indexOf(_history->serverIdOf(id));
        if (row >= 0)
            rows.append(row);
    }
    return rows;
}

void ChatScreen::updateBanners()
{
    const bool undecrypted = !isSavedMessages() && _history->hasDecryptErrors();
    if (undecrypted && !_decryptBanner) {
        QPushButton* resetButton = nullptr;
        _decryptBanner = banner(0xFFF87171, QStringLiteral("lock_reset"),
                                QStringLiteral("Некоторые сообщения не расшифрованы (ключи были пересозданы). Сбросьте "
                                               "сессию или восстановите Key Vault в Настройках."),
                                QStringLiteral("Сбросить сессию"), &resetButton);
        connect(resetButton, &QPushButton::clicked, this, [this] { spawn(resetEncryptionSession()); });
        // The order downwards is top bar, search bar, this banner, key banner, whichever is made
        // first. If the key banner already stands at 1 under the top bar, this one takes 1 and
        // moves it to 2.
        insertBelow(_decryptBanner, {_topBar, _searchBar});
    }
    const bool keyChanged = _session->crypto().hasKeyChanged(_peer.id);
    if (keyChanged && !_keyBanner) {
        QPushButton* understood = nullptr;
        _keyBanner = banner(0xFFF59E0B, QStringLiteral("shield"),
                            QStringLiteral("Ключи безопасности собеседника изменились. Возможно, пользователь "
                                           "переустановил приложение или сменил устройство."),
                            QStringLiteral("Понятно"), &understood);
        connect(understood, &QPushButton::clicked, this, &ChatScreen::acknowledgeKeyChange);
        insertBelow(_keyBanner, {_topBar, _searchBar, _decryptBanner});
    }
    // A banner whose cause is gone is hidden, not deleted, so it keeps its place in the column for
    // the next time.
    if (_decryptBanner)
        _decryptBanner->setVisible(undecrypted);
    if (_keyBanner)
        _keyBanner->setVisible(keyChanged);
}

void ChatScreen::acknowledgeKeyChange()
{
    // Has to come first, since updateBanners asks the crypto service again whether the key has
    // changed.
    _session->crypto().acknowledgeKeyChange(_peer.id);
    updateBanners();
}

// --- sending -------------------------------------------------------------------------------------

QCoro::Task<> ChatScreen::send()
{
    // The untrimmed text is kept so that a failed send can put back exactly what stood in the
    // field.
    const QString typed = _composer->text();
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        _composer->focusField();
        co_return;
    }
    // Copied because cancelReply below resets _replyTo, while a failed send needs it after the
    // wait.
    const std::optional<QString> replyTo = _replyTo;
    const QString plaintext = replyTo ? ReplyText{*replyTo, text}.toPlaintext() : text;
    // The limit applies to the text with its reply wrapping, so a text that fits alone can be too
    // long as a reply. size() counts UTF-16 units, so many emoji count as two or more.
    if (plaintext.size() > json::kMaxMessageTextChars) {
        // Refused where the text still stands, so that nothing typed is lost.
        Log::warn(QStringLiteral("Chat"), QStringLiteral("A message of %1 characters was not sent: longer than %2")
                                              .arg(plaintext.size())
                                              .arg(json::kMaxMessageTextChars));
        snack(kMessageTooLongText);
        co_return;
    }
    // Cleared before the wait so that the next message can be typed while this one is on its way.
    _composer->setText(QString());
    cancelReply();
    _composer->focusField();
    const ShowFailure show = [this](const QString& failure) { snack(sendFailureText(failure)); };
    const auto sent = co_await reported(whileShown(this), keeping(_session, _history->send(plaintext)), show);
    if (!sent) {
        // What was typed is not lost: it returns unless something new was typed meanwhile.
        if (_composer->text().isEmpty()) {
            // The answered row is looked up afresh. If it has left the list, indexOf gives -1 and
            // startReply returns, so the text comes back without its reply.
            _composer->setText(typed);
            if (replyTo)
                startReply(_history->indexOf(*replyTo));
        }
    } else {
        _view->scrollToBottom(true);
    }
    _composer->focusField();
    // Focus is asked for once more after the events already queued. Only the composer is captured,
    // and as the timer's context it cancels the call if it is deleted.
    QTimer::singleShot(0, _composer, [composer = _composer] { composer->focusField(); });
}

void ChatScreen::startReply(int row)
{
    // Turns away the -1 of a failed lookup as well as the rows of pending uploads, which start at
    // count().
    if (row < 0 || row >= _history->count())
        return;
    const ChatEntry& e = _history->at(row);
    // A reply names its message by id, and a local entry has only its local id until the server's
    // copy comes, so it cannot be answered yet.
    if (e.isLocal() || e.isDeleted())
        return;
    _replyTo = e.message.id;
    const QString author = e.message.senderId == _session->userId() ? QStringLiteral("Вы") : _peer.label();
    QString snippet = _source->snippetOf(e);
    snippet.replace(QLatin1Char('\n'), QLatin1Char(' '));
    // The limit of 120 applies to the snippet alone; the author's name and the colon come on top.
    _composer->showReply(author + QStringLiteral(": ") + snippet.left(120));
    _composer->focusField();
}

void ChatScreen::cancelReply()
{
    // The two go together: send() looks only at _replyTo, so hiding the line alone would still
    // send a reply.
    _replyTo.reset();
    _composer->hideReply();
}

// --- pieces --------------------------------------------------------------------------------------

bool ChatScreen::isDragging() const
{
    return _drop->isDragging();
}

void ChatScreen::setSavePathChooser(SavePathChooser chooser)
{
    // The media controller gets its copy first; after the move below, chooser no longer holds
    // anything to rely on.
    _media->setSavePathChooser(chooser);
    _savePath = std::move(chooser);
}

void ChatScreen::mediaControl(int row, int control)
{
    // Uploads are numbered on from the messages: with 40 messages, row 42 is upload 2.
    if (row >= _history->count()) {
        _attachments->uploads().control(row - _history->count(), MediaControl(control));
        return;
    }
    if (row < 0)
        return;
    const ChatEntry& entry = _history->at(row);
    const std::optional<QString> text = ChatSource::shownText(entry);
    // A deleted message, or one with no text to show, yields no attachment, and the click then
    // does nothing.
    const std::optional<MediaAttachment> a = text && !entry.isDeleted() ? MessageBody::parse(*text).attachment : std::nullopt;
    if (a)
        _media->control(*a, entry.message.senderId == _session->userId(), MediaControl(control));
}

QCoro::Task<> ChatScreen::saveAttachment(MediaAttachment attachment)
{
    // Passes on the controller's task without being a coroutine itself, so the caller awaits the
    // save directly.
    return _media->save(std::move(attachment));
}

// --- message actions -----------------------------------------------------------------------------

void ChatScreen::keyPressEvent(QKeyEvent* event)
{
    // Only a bare Escape is handled here; with a modifier such as Shift it goes the way of any
    // other key.
    if (event->key() != Qt::Key_Escape || event->modifiers() != Qt::NoModifier) {
        QWidget::keyPressEvent(event);
        return;
    }
    // One step back per press: the search, then the answer being written, then the chat itself.
    if (isSearchOpen()) {
        setSearchOpen(false);
        _composer->focusField();
    } else if (_replyTo) {
        cancelReply();
    } else if (!_embedded) {
        _ctx.nav.close(this);
    } else {
        // Key events arrive already accepted, so without this the press would end here and not
        // reach the parent.
        event->ignore();  // the layout around closes the chat
    }
}

}  // namespace qel
