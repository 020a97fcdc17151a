#include "screens/chat/chat_screen.h"

#include "base/log_service.h"
#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/chat_history.h"
#include "data/connection_state.h"
#include "data/presence.h"
#include "desktop/notification_service.h"
#include "e2ee/crypto_service.h"
#include "export/save_file_dialog.h"
#include "history_view/history_view.h"
#include "media/audio_player_service.h"
#include "media/call_service.h"
#include "media/voice_note_recorder.h"
#include "screens/chat/attachment_files.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_source.h"
#include "screens/chat/chat_top_bar.h"
#include "screens/chat/message_sheets.h"
#include "screens/common/error_texts.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_overlay.h"

#include <QApplication>
#include <QClipboard>
#include <QDragEnterEvent>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMimeData>
#include <QPainter>
#include <QPushButton>
#include <QStackedWidget>
#include <QTimer>
#include <QVBoxLayout>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroSignal>

namespace qel {

using namespace palette;

namespace {

QLabel* plainLabel(const QString& text, const QFont& font, const QColor& colour)
{
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    l->setStyleSheet(QStringLiteral("color:%1;background:transparent").arg(colour.name(QColor::HexArgb)));
    return l;
}

// A tinted strip under the top bar with an icon, a text and one text button.
QWidget* banner(QRgb tint, const QString& icon, const QString& text, const QString& action, QPushButton** button)
{
    auto* w = new QWidget;
    w->setAttribute(Qt::WA_StyledBackground, true);
    w->setStyleSheet(QStringLiteral("background:%1").arg(withAlpha(tint, 34).name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(w);
    row->setContentsMargins(14, 8, 10, 8);
    row->setSpacing(10);
    auto* glyph = plainLabel(iconText(icon), iconFont(IconStyle::rounded, 18), color(tint));
    row->addWidget(glyph, 0, Qt::AlignTop);
    auto* label = plainLabel(text, themeFont(FontFamily::dmSans, 12.5), color(textSecondary));
    label->setWordWrap(true);
    row->addWidget(label, 1);
    *button = new QPushButton(action);
    (*button)->setFlat(true);
    (*button)->setCursor(Qt::PointingHandCursor);
    (*button)->setStyleSheet(QStringLiteral("QPushButton{color:%1;border:none;font-weight:600;padding:4px 8px}")
                                 .arg(color(tint).name()));
    row->addWidget(*button);
    return w;
}

// The spinner shown while the history loads.
class LoadingPage : public QWidget {
public:
    LoadingPage()
    {
        _timer.setInterval(16);
        QObject::connect(&_timer, &QTimer::timeout, this, qOverload<>(&QWidget::update));
    }

protected:
    void showEvent(QShowEvent*) override
    {
        _clock.start();
        _timer.start();
    }
    void hideEvent(QHideEvent*) override { _timer.stop(); }
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QPointF c = QRectF(rect()).center();
        const qreal angle = (_clock.isValid() ? _clock.elapsed() : 0) * 0.36;
        p.setPen(QPen(color(violet), 3, Qt::SolidLine, Qt::RoundCap));
        p.drawArc(QRectF(c.x() - 14, c.y() - 14, 28, 28), int(-angle * 16), 270 * 16);
    }

private:
    QTimer _timer;
    QElapsedTimer _clock;
};

// What covers the screen while files are dragged over it.
class DropOverlay : public QWidget {
public:
    explicit DropOverlay(QWidget* parent) : QWidget(parent)
    {
        setObjectName(QStringLiteral("dropOverlay"));
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* centre = new QVBoxLayout(this);
        auto* inside = new QWidget;
        auto* column = new QVBoxLayout(inside);
        column->setSpacing(8);
        auto* icon = plainLabel(iconText(QStringLiteral("upload_file")), iconFont(IconStyle::rounded, 40), color(lilac));
        icon->setAlignment(Qt::AlignCenter);
        auto* title = plainLabel(QStringLiteral("Перетащите файлы сюда"), themeFont(FontFamily::manrope, 18, 700),
                                 color(textPrimary));
        title->setAlignment(Qt::AlignCenter);
        auto* line = plainLabel(QStringLiteral("Фото, аудио или документы для быстрой отправки"),
                                themeFont(FontFamily::dmSans, 13), color(textMuted));
        line->setAlignment(Qt::AlignCenter);
        column->addWidget(icon);
        column->addWidget(title);
        column->addWidget(line);
        auto* card = new QelCard(inside);
        card->setPadding(QMargins(36, 28, 36, 28));
        card->setHighlighted(true);
        centre->addWidget(card, 0, Qt::AlignCenter);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), withAlpha(midnight, 220)); }
};

}  // namespace

ChatScreen::ChatScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent)
    : ChatScreen(session.shared_from_this(), nav, args.value(QStringLiteral("peer")).value<AppUser>(),
                 args.value(QStringLiteral("embedded"), true).toBool(), parent)
{
    showMessage(args.value(QStringLiteral("messageId")).toString());
}

ChatScreen::ChatScreen(ScreenContext context, AppUser peer, bool embedded, QWidget* parent)
    : ChatScreen(context.root.sessionRef(), context.nav, std::move(peer), embedded, parent)
{
}

ChatScreen::ChatScreen(std::shared_ptr<Session> session, Navigator& nav, AppUser peer, bool embedded, QWidget* parent)
    : QWidget(parent), _ctx{session->root(), nav}, _peer(std::move(peer)), _embedded(embedded), _session(std::move(session))
{
    setObjectName(QStringLiteral("ChatScreen"));
    setAcceptDrops(true);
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
    _body->addWidget(new LoadingPage);
    _view = new HistoryView;
    _view->setBackground(Qt::transparent);
    _view->setBubbleFraction(embedded ? 0.6 : 0.75);
    _source = new ChatSource(*_history, _session->userId(), _peer.label(), this);
    _view->setSource(_source);
    _body->addWidget(_view);
    _column->addWidget(_body, 1);

    _composer = new ChatComposer;
    _column->addWidget(_composer);


    // The bar.
    connect(_topBar, &ChatTopBar::backRequested, this, [this] { _ctx.nav.close(this); });
    connect(_topBar, &ChatTopBar::closeRequested, this, [this] { _ctx.nav.closeConversation(); });
    connect(_topBar, &ChatTopBar::searchToggled, this, [this] { setSearchOpen(!_searchOpen); });
    connect(_topBar, &ChatTopBar::menuRequested, this, [this] {
        actionsMenu()->popup(_topBar->menuButton()->mapToGlobal(QPoint(0, _topBar->menuButton()->height())));
    });
    connect(_topBar, &ChatTopBar::callRequested, this, [this] {
        _session->calls().startCall(_peer);
        if (!_embedded)
            _ctx.nav.push(routes::callsSection, {{QStringLiteral("embedded"), false}});
    });
    const auto presence = [this] {
        const bool listed = _session->presence().isOnline(_peer.id);
        _topBar->setOnline(_session->connection().isConnected() ? listed : listed || _peer.isOnline);
    };
    connect(&_session->presence(), &Presence::changed, this, presence);
    connect(&_session->connection(), &ConnectionState::changed, this, presence);
    presence();

    // The composer.
    connect(_composer, &ChatComposer::sendRequested, this, [this] { spawn(send()); });
    connect(_composer, &ChatComposer::attachRequested, this, [this] {
        const QPointer<ChatScreen> self(this);
        spawn([](QPointer<ChatScreen> screen) -> QCoro::Task<> {
            const AttachmentChoice choice = co_await showAttachmentSheet(screen);
            if (screen && choice != AttachmentChoice::none)
                co_await screen->pickAndSendFile();
        }(self));
    });
    connect(_composer, &ChatComposer::cameraRequested, this, [this] { spawn(pickAndSendFile()); });
    connect(_composer, &ChatComposer::micRequested, this, [this] { spawn(startVoiceRecording()); });
    connect(_composer, &ChatComposer::recordingCancelled, this, [this] { spawn(cancelVoiceRecording()); });
    connect(_composer, &ChatComposer::recordingSendRequested, this, [this] { spawn(sendVoiceRecording()); });

    // The history.
    connect(_history, &ChatHistory::loadingChanged, this, &ChatScreen::onHistoryLoading);
    connect(_history, &ChatHistory::decryptErrorsChanged, this, &ChatScreen::updateBanners);
    connect(_history, &ChatHistory::inserted, this, [this](int row) {
        if (row == _history->count() - 1)
            _view->scrollToBottom(true);
    });
    connect(_history, &ChatHistory::reset, this, [this] {
        showMessage(_shownMessage);
        // The rows are new: the hits are found again over them, the view stays where it is.
        if (_searchField && !_searchField->text().trimmed().isEmpty())
            runSearch(_searchField->text(), false);
    });
    connect(_history, &ChatHistory::prepended, this, [this](int count) {
        for (int& row : _matches)
            row += count;
        showMessage(_shownMessage);
    });
    connect(_source, &ChatSource::pictureWanted, this, [this](const MediaAttachment& a) { spawn(fetchPicture(a)); });
    connect(_view, &HistoryView::contextMenuRequested, this, [this](int index) { onContextMenu(index); });
    connect(_view, &HistoryView::reactionButtonClicked, this, [this](int index) { spawn(showReactionPicker(index)); });
    connect(_view, &HistoryView::reactionPillClicked, this, &ChatScreen::toggleReaction);
    connect(_view, &HistoryView::mediaControlClicked, this,
            [this](int index, MediaControl control) { mediaControl(index, int(control)); });
    connect(_view, &HistoryView::replyPreviewClicked, this, [this](int, const QString& id) {
        const int row = _history->indexOf(id);
        if (row >= 0)
            _view->scrollToElement(row);
    });
    // A key change found while the chat is open shows its banner at once.
    connect(&_session->crypto(), &CryptoService::keyChanged, this, [this](const QString& peerId) {
        if (peerId == _peer.id)
            updateBanners();
    });
    connect(&_session->player(), &AudioPlayerService::changed, this, &ChatScreen::followPlayer);
    // The playing note's bars and time move with the player; only its element is repainted.
    connect(&_session->player(), &AudioPlayerService::positionChanged, this, &ChatScreen::followPlayer);

    _ctx.root.notifications().activeChatPeerId = _peer.id;
    // The read receipts of what is listed go out after the first paint that shows messages.
    connect(
        _view, &HistoryView::rowsPainted, this,
        [this] {
            if (_viewed)
                return;
            _viewed = true;
            _history->setViewed(true);
        },
        Qt::QueuedConnection);
    onHistoryLoading(_history->isLoading() && _history->count() == 0);
    updateBanners();
    _session->steps().spawn(_history->open(), QStringLiteral("chat history"));
    QTimer::singleShot(0, this, [this] { _composer->focusField(); });
}

ChatScreen::~ChatScreen()
{
    if (_ctx.root.notifications().activeChatPeerId == _peer.id)
        _ctx.root.notifications().activeChatPeerId.reset();
    if (_viewed)
        _history->setViewed(false);
    // A recording in progress goes with the screen, file and all.
    _recorder.reset();
}

bool ChatScreen::isLoading() const
{
    return _body->currentIndex() == 0;
}

bool ChatScreen::showsDecryptBanner() const
{
    return _decryptBanner && !_decryptBanner->isHidden();
}

bool ChatScreen::showsKeyChangeBanner() const
{
    return _keyBanner && !_keyBanner->isHidden();
}

void ChatScreen::insertBelow(QWidget* widget, std::initializer_list<QWidget*> above)
{
    int at = 0;
    for (QWidget* w : above)
        if (w)
            at = std::max(at, _column->indexOf(w) + 1);
    _column->insertWidget(at, widget);
}

QLineEdit* ChatScreen::searchField()
{
    if (_searchField)
        return _searchField;
    _searchBar = new QWidget;
    _searchBar->setFixedHeight(46);
    _searchBar->setAttribute(Qt::WA_StyledBackground, true);
    _searchBar->setStyleSheet(QStringLiteral("background:%1").arg(withAlpha(surface, 230).name(QColor::HexArgb)));
    auto* searchRow = new QHBoxLayout(_searchBar);
    searchRow->setContentsMargins(14, 4, 10, 4);
    searchRow->addWidget(plainLabel(iconText(QStringLiteral("search")), iconFont(IconStyle::rounded, 18), color(textMuted)));
    _searchField = new QLineEdit;
    _searchField->setAcceptDrops(false);  // dropped files go to the screen
    _searchField->setObjectName(QStringLiteral("chatSearchField"));
    _searchField->setPlaceholderText(QStringLiteral("Поиск по сообщениям в этом чате..."));
    _searchField->setFrame(false);
    // Plain text on the bar: the application's sheet would frame and pad it past the bar's height.
    _searchField->setStyleSheet(
        QStringLiteral("QLineEdit{background:transparent;border:none;padding:0;color:%1}").arg(color(textPrimary).name()));
    searchRow->addWidget(_searchField, 1);
    _searchCounter = plainLabel(QString(), themeFont(FontFamily::jetBrainsMono, 12), color(textMuted));
    searchRow->addWidget(_searchCounter);
    _searchUp = new QelIconBox(QStringLiteral("keyboard_arrow_up"), [this] { navigateSearch(-1); });
    _searchUp->setTooltipText(QStringLiteral("Предыдущее совпадение"));
    _searchDown = new QelIconBox(QStringLiteral("keyboard_arrow_down"), [this] { navigateSearch(+1); });
    _searchDown->setTooltipText(QStringLiteral("Следующее совпадение"));
    auto* searchClose = new QelIconBox(QStringLiteral("close"), [this] { setSearchOpen(false); });
    for (QelIconBox* b : {_searchUp, _searchDown, searchClose}) {
        b->setBoxSize(30);
        searchRow->addWidget(b);
    }
    _searchBar->hide();
    insertBelow(_searchBar, {_topBar});
    connect(_searchField, &QLineEdit::textChanged, this, [this](const QString& query) { runSearch(query); });
    return _searchField;
}

QMenu* ChatScreen::actionsMenu()
{
    if (!_menu) {
        _menu = new QMenu(this);
        _menu->addAction(QStringLiteral("Экспортировать чат (.html)"), this, [this] { spawn(exportChat()); });
        if (!isSavedMessages())
            _menu->addAction(QStringLiteral("Сбросить сессию шифрования"), this, [this] { spawn(resetEncryptionSession()); });
    }
    return _menu;
}

void ChatScreen::snack(const QString& text, int ms)
{
    QelSnackBar::show(this, text, ms);
}

void ChatScreen::onHistoryLoading(bool loading)
{
    _body->setCurrentIndex(loading && _history->count() == 0 ? 0 : 1);
    showMessage(_shownMessage);
}

void ChatScreen::showMessage(const QString& messageId)
{
    _shownMessage = messageId;
    if (messageId.isEmpty())
        return;
    const int row = _history->indexOf(messageId);
    if (row < 0)
        return;
    _shownMessage.clear();
    QTimer::singleShot(0, this, [this, row] {
        if (row < _history->count())
            _view->scrollToElement(row);
    });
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
    if (_decryptBanner)
        _decryptBanner->setVisible(undecrypted);
    if (_keyBanner)
        _keyBanner->setVisible(keyChanged);
}

void ChatScreen::acknowledgeKeyChange()
{
    _session->crypto().acknowledgeKeyChange(_peer.id);
    updateBanners();
}

void ChatScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutOverlay();
}

void ChatScreen::layoutOverlay()
{
    if (!_dropOverlay)
        return;
    _dropOverlay->setGeometry(rect());
    _dropOverlay->raise();
}

// --- sending -------------------------------------------------------------------------------------

QCoro::Task<> ChatScreen::send()
{
    const QString typed = _composer->text();
    const QString text = typed.trimmed();
    if (text.isEmpty()) {
        _composer->focusField();
        co_return;
    }
    const std::optional<QString> replyTo = _replyTo;
    const QString plaintext = replyTo ? ReplyText{*replyTo, text}.toPlaintext() : text;
    _composer->setText(QString());
    cancelReply();
    _composer->focusField();
    const QPointer<ChatScreen> self(this);
    auto session = _session;
    ChatHistory* history = _history;
    QString failure;
    try {
        co_await history->send(plaintext);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        snack(QStringLiteral("Не удалось зашифровать: ") + failure);
        // What was typed is not lost: it returns unless something new was typed meanwhile.
        if (_composer->text().isEmpty()) {
            _composer->setText(typed);
            if (replyTo)
                startReply(_history->indexOf(*replyTo));
        }
    } else {
        _view->scrollToBottom(true);
    }
    _composer->focusField();
    QTimer::singleShot(0, _composer, [composer = _composer] { composer->focusField(); });
}

void ChatScreen::startReply(int row)
{
    if (row < 0 || row >= _history->count())
        return;
    const ChatEntry& e = _history->at(row);
    if (e.isLocal() || e.isDeleted())
        return;
    _replyTo = e.message.id;
    if (!_replyBar) {
        _replyBar = new QWidget;
        _replyBar->setAttribute(Qt::WA_StyledBackground, true);
        _replyBar->setStyleSheet(QStringLiteral("background:%1").arg(withAlpha(surface, 230).name(QColor::HexArgb)));
        auto* replyRow = new QHBoxLayout(_replyBar);
        replyRow->setContentsMargins(18, 6, 10, 6);
        replyRow->addWidget(plainLabel(iconText(QStringLiteral("reply")), iconFont(IconStyle::rounded, 18), color(lilac)));
        _replyLabel = plainLabel(QString(), themeFont(FontFamily::dmSans, 12.5), color(textSecondary));
        replyRow->addWidget(_replyLabel, 1);
        auto* replyClose = new QelIconBox(QStringLiteral("close"), [this] { cancelReply(); });
        replyClose->setBoxSize(28);
        replyRow->addWidget(replyClose);
        _column->insertWidget(_column->indexOf(_composer), _replyBar);
    }
    const QString author = e.message.senderId == _session->userId() ? QStringLiteral("Вы") : _peer.label();
    QString snippet = _source->snippetOf(e);
    snippet.replace(QLatin1Char('\n'), QLatin1Char(' '));
    _replyLabel->setText(author + QStringLiteral(": ") + snippet.left(120));
    _replyBar->show();
    _composer->focusField();
}

void ChatScreen::cancelReply()
{
    _replyTo.reset();
    if (_replyBar)
        _replyBar->hide();
}

// --- search --------------------------------------------------------------------------------------

void ChatScreen::setSearchOpen(bool open)
{
    if (open == _searchOpen)
        return;
    _searchOpen = open;
    _topBar->setSearchActive(open);
    searchField();
    _searchBar->setVisible(open);
    if (open) {
        _searchField->setFocus();
    } else {
        _searchField->clear();
        ++_searchGeneration;
        _matches.clear();
        _searchIndex = 0;
        applySearch();
    }
}

QString ChatScreen::searchCounterText() const
{
    if (!_searchField || _searchField->text().isEmpty())
        return QString();
    return QStringLiteral("%1 из %2").arg(_matches.isEmpty() ? 0 : _searchIndex + 1).arg(_matches.size());
}

void ChatScreen::runSearch(const QString& query, bool jump)
{
    const quint64 generation = ++_searchGeneration;
    const QString q = query.trimmed().toLower();
    if (q.isEmpty()) {
        _matches.clear();
        _searchIndex = 0;
        _searchRunning = false;
        applySearch();
        Q_EMIT searchFinished();
        return;
    }
    // The texts are shared, not copied; the scan runs beside the event loop.
    QList<QString> texts;
    texts.reserve(_history->count());
    for (const ChatEntry& e : _history->entries())
        texts.append(e.isDeleted() ? QString() : ChatSource::shownText(e).value_or(QString()));
    _searchRunning = true;
    const QPointer<ChatScreen> self(this);
    spawn([](QPointer<ChatScreen> screen, QList<QString> texts, QString q, quint64 generation, bool jump) -> QCoro::Task<> {
        QFuture<QList<int>> scan = QtConcurrent::run([texts, q] {
            QList<int> found;
            for (int i = 0; i < texts.size(); ++i)
                if (texts[i].contains(q, Qt::CaseInsensitive))
                    found.append(i);
            return found;
        });
        const QList<int> hits = co_await scan;
        if (!screen || generation != screen->_searchGeneration)
            co_return;
        screen->_matches = hits;
        screen->_searchIndex = jump || hits.isEmpty() ? 0 : std::min(screen->_searchIndex, int(hits.size()) - 1);
        screen->_searchRunning = false;
        screen->applySearch();
        if (!hits.isEmpty() && jump)
            screen->jumpToMatch(0);
        Q_EMIT screen->searchFinished();
    }(self, std::move(texts), q, generation, jump));
}

QCoro::Task<> ChatScreen::searchSettled()
{
    const QPointer<ChatScreen> self(this);
    while (self && _searchRunning) {
        auto finished = qCoro(this, &ChatScreen::searchFinished, std::chrono::seconds(10));
        co_await finished;
    }
}

void ChatScreen::applySearch()
{
    _source->setSearch(_matches, _matches.isEmpty() ? -1 : _matches.value(_searchIndex, -1));
    if (!_searchField)
        return;
    _searchCounter->setText(searchCounterText());
    const bool any = !_matches.isEmpty();
    const bool typed = !_searchField->text().isEmpty();
    _searchCounter->setVisible(typed);
    _searchUp->setVisible(typed);
    _searchDown->setVisible(typed);
    _searchUp->setEnabled(any);
    _searchDown->setEnabled(any);
}

void ChatScreen::navigateSearch(int step)
{
    if (_matches.isEmpty())
        return;
    const int n = int(_matches.size());
    _searchIndex = ((_searchIndex + step) % n + n) % n;
    applySearch();
    jumpToMatch(_searchIndex);
}

void ChatScreen::jumpToMatch(int position)
{
    if (position < 0 || position >= _matches.size())
        return;
    _view->scrollToElement(_matches[position]);
}

// --- message actions -----------------------------------------------------------------------------

void ChatScreen::onContextMenu(int row)
{
    spawn(showMessageOptions(row));
}

QCoro::Task<> ChatScreen::showMessageOptions(int row)
{
    if (row < 0 || row >= _history->count())
        co_return;
    const ChatEntry entry = _history->at(row);
    const QString id = entry.message.id;
    const QString text = ChatSource::shownText(entry).value_or(QString());
    const bool isAttachment = MediaAttachment::tryParse(text).has_value();
    const bool mine = entry.message.senderId == _session->userId();
    const bool local = entry.isLocal();
    const bool deleted = entry.isDeleted();
    const bool failed = entry.state == ChatEntry::State::failed;
    MessageOptions options;
    options.sentAt = entry.message.createdAt;
    options.readAt = entry.message.readAt;
    options.canReply = !deleted && !local && entry.text.has_value();
    options.canCopy = !text.isEmpty() && !isAttachment;
    options.canSave = !isSavedMessages() && !text.isEmpty() && !deleted;
    options.canEdit = mine && !isAttachment && !deleted && !local;
    options.canDelete = mine && !local;
    options.canResend = failed;
    options.canDiscard = failed;
    const QPointer<ChatScreen> self(this);
    const OptionsChoice choice = co_await qel::showMessageOptions(this, options);
    if (!self)
        co_return;
    const int now = _history->indexOf(id);
    switch (choice.action) {
    case OptionsChoice::Action::none:
        break;
    case OptionsChoice::Action::react:
        if (now >= 0)
            toggleReaction(now, choice.emoji);
        break;
    case OptionsChoice::Action::reply:
        startReply(now);
        break;
    case OptionsChoice::Action::copy:
        QGuiApplication::clipboard()->setText(text);
        snack(QStringLiteral("Текст скопирован"));
        break;
    case OptionsChoice::Action::save:
        co_await saveToFavorites(text);
        break;
    case OptionsChoice::Action::edit:
        co_await editMessage(now);
        break;
    case OptionsChoice::Action::remove:
        co_await confirmDeleteMessage(now);
        break;
    case OptionsChoice::Action::resend:
        _history->resend(id);
        break;
    case OptionsChoice::Action::discard:
        _history->discard(id);
        break;
    }
}

QCoro::Task<> ChatScreen::showReactionPicker(int row)
{
    if (row < 0 || row >= _history->count() || _history->at(row).isDeleted())
        co_return;
    const QString id = _history->at(row).message.id;
    QStringList chosen;
    for (const auto& [emoji, users] : _history->reactionsOf(id))
        if (users.contains(_session->userId()))
            chosen.append(emoji);
    const QPointer<ChatScreen> self(this);
    const std::optional<QString> emoji = co_await pickReaction(this, chosen);
    if (!self || !emoji)
        co_return;
    const int now = _history->indexOf(id);
    if (now >= 0)
        toggleReaction(now, *emoji);
}

void ChatScreen::toggleReaction(int row, const QString& emoji)
{
    if (row < 0 || row >= _history->count())
        return;
    const ChatEntry& e = _history->at(row);
    // The server knows local messages only once they have its id.
    if (e.isLocal() || e.isDeleted())
        return;
    _history->toggleReaction(e.message.id, emoji);
}

QCoro::Task<> ChatScreen::saveToFavorites(QString plaintext)
{
    const QPointer<ChatScreen> self(this);
    auto session = _session;
    QString failure;
    try {
        co_await session->chat(session->userId()).send(plaintext);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        snack(QStringLiteral("Ошибка сохранения: ") + failure);
    } else if (QelSnackBar* bar = QelSnackBar::show(this, QStringLiteral("Сохранено в Избранное"), 2000, violet)) {
        bar->setIcon(QStringLiteral("bookmark"), Qt::white);
    }
}

QCoro::Task<> ChatScreen::editMessage(int row)
{
    if (row < 0 || row >= _history->count())
        co_return;
    const ChatEntry entry = _history->at(row);
    const QString id = entry.message.id;
    const std::optional<ReplyText> reply = entry.text ? ReplyText::tryParse(*entry.text) : std::nullopt;
    const QString current = ChatSource::shownText(entry).value_or(QString());
    const QPointer<ChatScreen> self(this);
    const std::optional<QString> edited = co_await askEditedText(this, current);
    if (!self || !edited || edited->isEmpty() || *edited == current)
        co_return;
    const QString plaintext = reply ? ReplyText{reply->replyTo, *edited}.toPlaintext() : *edited;
    auto session = _session;
    ChatHistory* history = _history;
    QString failure;
    try {
        co_await history->edit(id, plaintext);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (self && !failure.isEmpty())
        snack(failure);
}

QCoro::Task<> ChatScreen::confirmDeleteMessage(int row)
{
    if (row < 0 || row >= _history->count())
        co_return;
    const QString id = _history->at(row).message.id;
    const QPointer<ChatScreen> self(this);
    const bool yes = co_await confirmDeleteForEveryone(this);
    if (!self || !yes)
        co_return;
    auto session = _session;
    ChatHistory* history = _history;
    QString failure;
    try {
        co_await history->deleteForEveryone(id);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (self && !failure.isEmpty())
        snack(failure);
}

QCoro::Task<> ChatScreen::resetEncryptionSession()
{
    const QPointer<ChatScreen> self(this);
    const std::shared_ptr<CryptoService> crypto = _session->cryptoRef();
    bool reset = true;
    try {
        co_await crypto->resetPeerSession(_peer.id);
    } catch (const std::exception& e) {
        reset = false;
        Log::warn(QStringLiteral("Chat"), QStringLiteral("Session reset failed: ") + QString::fromUtf8(e.what()));
    }
    if (!reset)
        co_return;
    _session->steps().spawn([](std::shared_ptr<CryptoService> c) -> QCoro::Task<> {
        try {
            co_await c->ensureKeysPublished();
        } catch (const std::exception&) {
            // The next publication tries again.
        }
    }(crypto));
    if (!self)
        co_return;
    updateBanners();
    snack(QStringLiteral("Сессия шифрования сброшена. Следующее ваше сообщение установит новые ключи с собеседником."));
}

QCoro::Task<> ChatScreen::exportChat()
{
    QList<ChatMessage> messages;
    QHash<QString, QString> plaintexts;
    for (const ChatEntry& e : _history->entries()) {
        messages.append(e.message);
        if (const auto text = ChatSource::shownText(e))
            plaintexts.insert(e.message.id, *text);
    }
    const QPointer<ChatScreen> self(this);
    const SavePathChooser chooser = _savePath ? _savePath : saveFileDialogChooser(this);
    std::optional<QString> path;
    QString failure;
    try {
        path = co_await ExportService::exportChatToHtml(messages, _peer, plaintexts, _session->userId(), chooser);
    } catch (const ExportError& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty())
        snack(QStringLiteral("Не удалось экспортировать чат: ") + failure);
    else if (path)
        snack(QStringLiteral("Чат экспортирован: ") + *path);
}

// --- dropping files ------------------------------------------------------------------------------

void ChatScreen::dragEnterEvent(QDragEnterEvent* event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    _isDragging = true;
    if (!_dropOverlay)
        _dropOverlay = new DropOverlay(this);
    layoutOverlay();
    _dropOverlay->show();
}

void ChatScreen::dragLeaveEvent(QDragLeaveEvent*)
{
    _isDragging = false;
    if (_dropOverlay)
        _dropOverlay->hide();
}

void ChatScreen::dropEvent(QDropEvent* event)
{
    _isDragging = false;
    if (_dropOverlay)
        _dropOverlay->hide();
    QStringList paths;
    for (const QUrl& url : event->mimeData()->urls())
        if (url.isLocalFile())
            paths.append(url.toLocalFile());
    if (paths.isEmpty())
        return;
    event->acceptProposedAction();
    spawn(sendFiles(paths));
}

}  // namespace qel
