#include "screens/channels/channel_screen.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "data/account.h"
#include "data/channel_feed.h"
#include "data/chat_history.h"
#include "e2ee/crypto_service.h"
#include "history_view/history_view.h"
#include "media/media_service.h"
#include "media/voice_note_recorder.h"
#include "screens/auth/auth_form.h"
#include "screens/channels/channel_history_source.h"
#include "screens/chat/attachment_files.h"
#include "screens/common/error_texts.h"
#include "screens/common/list_pieces.h"
#include "screens/lists/chats_list_model.h"
#include "shell/navigation.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_card.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_overlay.h"

#include <QClipboard>
#include <QDebug>
#include <QDragEnterEvent>
#include <QFileDialog>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QLabel>
#include <QMimeData>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTextBlock>
#include <QTimer>
#include <QVBoxLayout>

namespace qel {

namespace {

constexpr QRgb kInfoSnack = 0xFF38393F;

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
        if (e->button() == Qt::LeftButton && rect().contains(e->position().toPoint()) && _onTap)
            _onTap();
    }

private:
    std::function<void()> _onTap;
};

// The round send button with the violet gradient. It never takes focus, so that a click leaves
// the caret in the field.
class SendButton : public Tappable {
public:
    SendButton(int size, QString tooltip, std::function<void()> onTap) : Tappable(std::move(onTap))
    {
        setFixedSize(size, size);
        setFocusPolicy(Qt::NoFocus);
        if (!tooltip.isEmpty())
            setToolTip(tooltip);
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        const QRectF r = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
        const QLinearGradient g = accentGradient(r);
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(r, 12, 12);
        paintIcon(p, r, QStringLiteral("send"), IconStyle::rounded, 19, Qt::white);
    }
};

// A filled bar with a painted background.
class Bar : public QWidget {
public:
    Bar(QRgb fill, QRgb stripe = 0) : _fill(fill), _stripe(stripe) {}

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.fillRect(rect(), QColor::fromRgba(_fill));
        if (_stripe)
            p.fillRect(QRect(0, 0, 3, height()), QColor::fromRgba(_stripe));
    }

private:
    QRgb _fill;
    QRgb _stripe;
};

// The dark layer over the screen while files are dragged over it.
class DropOverlay : public QWidget {
public:
    using QWidget::QWidget;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), withAlpha(palette::midnight, 235));
        const QRectF card(width() / 2.0 - 170, height() / 2.0 - 70, 340, 140);
        QelCard::paintCard(p, card, 20, 1.0, true);
        paintIcon(p, QRectF(card.left(), card.top() + 18, card.width(), 48), QStringLiteral("upload_file"), IconStyle::rounded,
                  40, color(palette::lilac));
        p.setFont(themeFont(FontFamily::dmSans, 14, 600));
        p.setPen(color(palette::textPrimary));
        p.drawText(QRectF(card.left() + 12, card.top() + 76, card.width() - 24, 40), Qt::AlignCenter | Qt::TextWordWrap,
                   QStringLiteral("Перетащите файлы сюда для отправки"));
    }
};

QLabel* plainLabel(const QString& text, qreal size, int weight, QRgb colour)
{
    QLabel* l = makeText(text, size, weight, colour);
    l->setTextFormat(Qt::PlainText);
    return l;
}

}  // namespace

// ---------------------------------------------------------------- screen

ChannelScreen::ChannelScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent)
    : QWidget(parent),
      _nav(nav),
      _session(session.shared_from_this()),
      _channel(args.value(QStringLiteral("channel")).value<ChannelInfo>())
{
    setObjectName(QStringLiteral("ChannelScreen"));
    setAcceptDrops(true);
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
    auto* tapArea = new Tappable([this] {
        if (const ChannelMessage* pinned = _feed ? _feed->pinnedMessage() : nullptr)
            scrollToMessage(pinned->id);
    });
    auto* tapColumn = new QVBoxLayout(tapArea);
    tapColumn->setContentsMargins(0, 0, 0, 0);
    tapColumn->setSpacing(1);
    tapColumn->addWidget(plainLabel(QStringLiteral("Закреплённое сообщение"), 11.5, 700, palette::lilac));
    _pinnedLine = plainLabel(QString(), 13, 400, palette::textPrimary);
    _pinnedLine->setObjectName(QStringLiteral("PinnedLine"));
    tapColumn->addWidget(_pinnedLine);
    bannerRow->addWidget(tapArea, 1);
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
    banner->hide();
    column->addWidget(banner);

    // The message area.
    _areaStack = new QStackedWidget;
    _areaStack->addWidget(new BusySpinner(28));
    _errorLabel = plainLabel(QString(), 14, 500, palette::error);
    _errorLabel->setObjectName(QStringLiteral("LoadError"));
    _errorLabel->setAlignment(Qt::AlignCenter);
    _errorLabel->setWordWrap(true);
    _areaStack->addWidget(_errorLabel);
    _history = new HistoryView;
    _history->setObjectName(QStringLiteral("ChannelHistory"));
    _history->setBackground(Qt::transparent);
    _history->setBubbleFraction(0.72);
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
        QLabel* text = plainLabel(_channel.isChannel ? QStringLiteral("Публикаций пока нет")
                                                     : QStringLiteral("В группе пока нет сообщений"),
                                  14, 600, palette::textSecondary);
        text->setObjectName(QStringLiteral("EmptyText"));
        text->setAlignment(Qt::AlignHCenter);
        c->addWidget(text);
        auto* card = new QelCard(inner);
        card->setPadding(QMargins(32, 24, 32, 24));
        v->addWidget(card, 0, Qt::AlignHCenter);
        v->addStretch();
        _emptyCard = holder;
        _areaStack->addWidget(holder);
    }
    column->addWidget(_areaStack, 1);
    column->addWidget(buildComposer());
    backdrop->setChild(body);

    _dropOverlay = new DropOverlay(this);
    _dropOverlay->setObjectName(QStringLiteral("DropOverlay"));
    _dropOverlay->setAttribute(Qt::WA_TransparentForMouseEvents);
    _dropOverlay->hide();

    _feed = &_session->channelFeed(_channel.id);
    _source = new ChannelHistorySource(*_feed, _session->userId(), this);
    _source->setOnPhotoShown([this](const QString& id, const MediaAttachment& a) {
        spawn(fetchPhoto(id, a), QStringLiteral("channel photo"));
    });
    _history->setSource(_source);
    connect(_history, &HistoryView::contextMenuRequested, this, [this](int index, const HitResult&, const QPoint&) {
        if (index >= 0 && index < _feed->messages().size())
            showMessageOptions(_feed->messages()[index].id);
    });
    connect(_feed, &ChannelFeed::loadStateChanged, this, &ChannelScreen::syncArea);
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
    syncArea();
    syncPinned();
    syncComposer();
    session.steps().spawn(_feed->load(), QStringLiteral("channel posts"));
}

// A recording in progress goes with the screen, file and all.
ChannelScreen::~ChannelScreen() = default;

bool ChannelScreen::isRecording() const
{
    return _recorder && _recorder->isRecording();
}

int ChannelScreen::recordSeconds() const
{
    return _recorder ? _recorder->seconds() : 0;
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
    QLabel* name = plainLabel(_channel.name, 15, 700, palette::textPrimary);
    name->setObjectName(QStringLiteral("ChannelName"));
    name->setMinimumWidth(40);
    name->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    names->addWidget(name);
    QLabel* subtitle = plainLabel(channelSubtitle(_channel), 12, 400, palette::textMuted);
    subtitle->setObjectName(QStringLiteral("ChannelSubtitle"));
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

QWidget* ChannelScreen::buildComposer()
{
    if (!canPost()) {
        auto* bar = new Bar(0xE60E1017);
        bar->setObjectName(QStringLiteral("ReadOnlyNotice"));
        auto* row = new QHBoxLayout(bar);
        row->setContentsMargins(16, 14, 16, 14);
        QLabel* text = plainLabel(QStringLiteral("Только администраторы могут публиковать записи в этом канале"), 13, 500,
                                  palette::textMuted);
        text->setAlignment(Qt::AlignCenter);
        text->setWordWrap(true);
        row->addWidget(text);
        return bar;
    }
    auto* bar = new Bar(0xE60E1017);
    bar->setObjectName(QStringLiteral("ComposerRow"));
    auto* row = new QHBoxLayout(bar);
    row->setContentsMargins(12, 10, 12, 10);
    row->setSpacing(8);
    _attachButton = new QelIconBox(QStringLiteral("attach_file"), [this] { showAttachmentMenu(); });
    _attachButton->setObjectName(QStringLiteral("AttachButton"));
    _attachButton->setTooltipText(QStringLiteral("Прикрепить фото, видео или файл"));
    _attachButton->setBoxSize(40);
    row->addWidget(_attachButton, 0, Qt::AlignBottom);
    _composer = new ComposerField(withAlpha(palette::raisedSurface, 230), 14);
    _composer->setObjectName(QStringLiteral("Composer"));
    _composer->setPlaceholderText(_channel.isChannel
                                      ? QStringLiteral("Написать в канал... (Enter — отправить, Shift+Enter — перенос)")
                                      : QStringLiteral("Сообщение в группу... (Enter — отправить, Shift+Enter — перенос)"));
    connect(_composer, &ComposerField::submitted, this, [this] { spawn(sendMessage(), QStringLiteral("channel post")); });
    connect(_composer, &QPlainTextEdit::textChanged, this, &ChannelScreen::syncComposer);
    row->addWidget(_composer, 1);
    _sendButton = new SendButton(40, QString(), [this] { spawn(sendMessage(), QStringLiteral("channel post")); });
    _sendButton->setObjectName(QStringLiteral("SendButton"));
    row->addWidget(_sendButton, 0, Qt::AlignBottom);
    _micButton = new QelIconBox(QStringLiteral("mic"), [this] { spawn(startVoiceRecording(), QStringLiteral("voice note")); });
    _micButton->setObjectName(QStringLiteral("MicButton"));
    _micButton->setTooltipText(QStringLiteral("Голосовое сообщение"));
    _micButton->setBoxSize(40);
    row->addWidget(_micButton, 0, Qt::AlignBottom);
    QTimer::singleShot(0, _composer, [c = QPointer<ComposerField>(_composer)] {
        if (c)
            c->setFocus();
    });

    auto* recording = new Bar(0xE60E1017);
    recording->setObjectName(QStringLiteral("RecordingRow"));
    auto* rec = new QHBoxLayout(recording);
    rec->setContentsMargins(16, 10, 12, 10);
    rec->setSpacing(10);
    auto* dot = new Bar(palette::error);
    dot->setFixedSize(10, 10);
    rec->addWidget(dot);
    _recordClock = makeText(QStringLiteral("00:00"), 14, 700, palette::error, FontFamily::jetBrainsMono);
    _recordClock->setObjectName(QStringLiteral("RecordClock"));
    rec->addWidget(_recordClock);
    QLabel* note = plainLabel(QStringLiteral("Идет запись голосового сообщения..."), 13, 500, palette::textSecondary);
    note->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    rec->addWidget(note, 1);
    auto* cancel = new QelIconBox(QStringLiteral("delete"), [this] { spawn(cancelVoiceRecording(), QStringLiteral("voice note")); });
    cancel->setObjectName(QStringLiteral("CancelRecordingButton"));
    cancel->setTooltipText(QStringLiteral("Отмена"));
    cancel->setColor(color(palette::error));
    rec->addWidget(cancel);
    auto* sendVoice = new SendButton(38, QStringLiteral("Отправить запись"),
                                     [this] { spawn(sendVoiceRecording(), QStringLiteral("voice note")); });
    sendVoice->setObjectName(QStringLiteral("SendRecordingButton"));
    rec->addWidget(sendVoice);

    _composerStack = new QStackedWidget;
    _composerStack->addWidget(bar);
    _composerStack->addWidget(recording);
    _composerStack->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Maximum);
    _recorder = std::make_unique<VoiceNoteRecorder>(_session->root().paths().tempDir + QStringLiteral("/qel_voice_notes"));
    connect(_recorder.get(), &VoiceNoteRecorder::secondsChanged, this, [this](int seconds) {
        _recordClock->setText(QStringLiteral("%1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0')));
    });
    return _composerStack;
}

QCoro::Task<> ChannelScreen::startVoiceRecording()
{
    if (!_recorder || _recorder->isRecording())
        co_return;
    if (!VoiceNoteRecorder::hasMicrophone()) {
        QelSnackBar::show(this, QStringLiteral("Нет разрешения на доступ к микрофону"));
        co_return;
    }
    QPointer<ChannelScreen> self(this);
    VoiceNoteRecorder* recorder = _recorder.get();
    QString failure;
    try {
        co_await recorder->start();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    if (!self)
        co_return;
    if (!failure.isEmpty()) {
        qDebug().noquote() << QStringLiteral("Ошибка записи голоса: ") + failure;
        co_return;
    }
    _recordClock->setText(QStringLiteral("00:00"));
    _composerStack->setCurrentIndex(1);
}

QCoro::Task<> ChannelScreen::sendVoiceRecording()
{
    if (!_recorder || !_recorder->isRecording())
        co_return;
    _composerStack->setCurrentIndex(0);
    setUploading(true);
    QPointer<ChannelScreen> self(this);
    // Only what outlives the screen is touched once the recorder has stopped.
    std::shared_ptr<Session> session = _session;
    ChannelFeed* feed = _feed;
    QString failure;
    try {
        const MediaAttachment note = co_await uploadVoiceNote(_recorder.get(), &session->media());
        co_await feed->post(note.toPlaintext());
    } catch (const VoiceNoteNotRecorded& e) {
        failure = QString::fromUtf8(e.what());
    } catch (const std::exception& e) {
        failure = QStringLiteral("Ошибка отправки голосового сообщения: ") + errorText(e);
    }
    if (!self)
        co_return;
    setUploading(false);
    if (!failure.isEmpty())
        QelSnackBar::show(self, failure);
}

QCoro::Task<> ChannelScreen::postUpload(QByteArray bytes, QString mime, QString fileName)
{
    // Only what outlives the screen is touched after the first wait.
    std::shared_ptr<Session> session = _session;
    ChannelFeed* feed = _feed;
    const MediaAttachment attachment = co_await session->media().upload(bytes, mime, fileName);
    co_await feed->post(attachment.toPlaintext());
}

QCoro::Task<> ChannelScreen::cancelVoiceRecording()
{
    if (_recorder)
        _recorder->cancel();  // the file goes with it
    _composerStack->setCurrentIndex(0);
    co_return;
}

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
    return _pinnedBanner->isHidden() ? QString() : _pinnedText;
}

bool ChannelScreen::showsSendButton() const
{
    return _sendButton && !_sendButton->isHidden();
}

void ChannelScreen::syncArea()
{
    if (!_feed)
        return;
    if (_feed->isLoading() && _feed->messages().isEmpty()) {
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

void ChannelScreen::syncPinned()
{
    const ChannelMessage* pinned = _feed ? _feed->pinnedMessage() : nullptr;
    _pinnedBanner->setVisible(pinned != nullptr);
    _unpinButton->setVisible(canPost());
    if (!pinned)
        return;
    _pinnedText = MediaAttachment::tryParse(pinned->content) ? QStringLiteral("📎 Медиафайл") : pinned->content;
    _pinnedLine->setText(oneLine(_pinnedText, _pinnedLine->font(), qMax(80, _pinnedLine->width())));
}

void ChannelScreen::syncComposer()
{
    if (!_composer)
        return;
    const bool hasText = !_composer->toPlainText().trimmed().isEmpty();
    _sendButton->setVisible(hasText);
    _micButton->setVisible(!hasText);
}

void ChannelScreen::setUploading(bool started)
{
    // Uploads may overlap (a drop while a note is sent): busy until the last one ends.
    _uploads = std::max(0, _uploads + (started ? 1 : -1));
    if (_attachButton)
        _attachButton->setEnabled(_uploads == 0);
}

void ChannelScreen::setDragging(bool dragging)
{
    _isDragging = dragging;
    _dropOverlay->setGeometry(rect());
    _dropOverlay->setVisible(dragging);
    _dropOverlay->raise();
}

void ChannelScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    _dropOverlay->setGeometry(rect());
    syncPinned();
}

QCoro::Task<> ChannelScreen::sendMessage()
{
    if (!_composer || !_feed)
        co_return;
    const QString text = _composer->toPlainText().trimmed();
    _composer->setFocus();
    if (text.isEmpty())
        co_return;
    _composer->clear();
    QPointer<ChannelScreen> self(this);
    std::shared_ptr<Session> session = _session;
    const QString failure = co_await failureOf(_feed->post(text));
    if (!self)
        co_return;
    if (!failure.isEmpty())
        QelSnackBar::show(self, failure, 4000, palette::errorContainer);
    if (self->_composer)
        self->_composer->setFocus();
}

QCoro::Task<> ChannelScreen::uploadAndSendFile(QByteArray bytes, QString fileName)
{
    if (!_feed)
        co_return;
    if (bytes.size() > kMaxAttachmentBytes) {
        QelSnackBar::show(this, QStringLiteral("Файл слишком большой (максимум 30 МБ)"));
        co_return;
    }
    const QString mime = guessMime(fileName);
    QPointer<ChannelScreen> self(this);
    setUploading(true);
    const QString failure = co_await failureOf(postUpload(bytes, mime, fileName));
    if (!self)
        co_return;
    self->setUploading(false);
    if (!failure.isEmpty())
        QelSnackBar::show(self, QStringLiteral("Не удалось отправить файл: ") + failure);
}

QCoro::Task<> ChannelScreen::dropFiles(QList<QUrl> urls)
{
    if (!canPost())
        co_return;
    QPointer<ChannelScreen> self(this);
    for (const QUrl& url : urls) {
        // Unlike the chat, a folder is not skipped: it fails with its reason.
        const AttachmentFile file = co_await readAttachmentFile(url.toLocalFile());
        if (!self)
            co_return;
        if (file.tooLarge)
            QelSnackBar::show(self, file.failure);
        else if (!file.failure.isEmpty())
            QelSnackBar::show(self, QStringLiteral("Не удалось отправить «") + file.name + QStringLiteral("»: ") + file.failure);
        else
            co_await self->uploadAndSendFile(file.bytes, file.name);
        if (!self)
            co_return;
    }
}

void ChannelScreen::dragEnterEvent(QDragEnterEvent* event)
{
    if (!event->mimeData()->hasUrls())
        return;
    event->acceptProposedAction();
    setDragging(true);
}

void ChannelScreen::dragLeaveEvent(QDragLeaveEvent*)
{
    setDragging(false);
}

void ChannelScreen::dropEvent(QDropEvent* event)
{
    setDragging(false);
    const QList<QUrl> urls = event->mimeData()->urls();
    event->acceptProposedAction();
    spawn(dropFiles(urls), QStringLiteral("dropped files"));
}

void ChannelScreen::pickAndSendFile(bool mediaOnly)
{
    const QString filter = mediaOnly ? QStringLiteral("Фото и видео (*.jpg *.jpeg *.png *.gif *.webp *.mp4 *.mov)") : QString();
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), filter);
    if (path.isEmpty())
        return;
    spawn(dropFiles({QUrl::fromLocalFile(path)}), QStringLiteral("picked file"));
}

QelModal* ChannelScreen::showAttachmentMenu()
{
    if (isUploading())
        return nullptr;
    return openActionSheet(this, QStringLiteral("Вложение"),
                           {{QStringLiteral("image"), QStringLiteral("Фото или видео"), [this] { pickAndSendFile(true); }},
                            {QStringLiteral("attach_file"), QStringLiteral("Файл / Документ"), [this] { pickAndSendFile(false); }}});
}

void ChannelScreen::scrollToMessage(const QString& messageId)
{
    const int row = _source ? _source->indexOfId(messageId) : -1;
    if (row >= 0)
        _history->scrollToElement(row);
}

void ChannelScreen::togglePinMessage(const QString& messageId)
{
    if (!_feed)
        return;
    const bool pinned = _feed->togglePin(messageId);
    QelSnackBar::show(this, pinned ? QStringLiteral("Сообщение закреплено") : QStringLiteral("Сообщение откреплено"), 2000,
                      kInfoSnack);
}

void ChannelScreen::copyInviteCode()
{
    QGuiApplication::clipboard()->setText(_channel.inviteCode);
    QelSnackBar::show(this, QStringLiteral("Инвайт-код скопирован: ") + _channel.inviteCode, 2000, kInfoSnack);
}

QCoro::Task<> ChannelScreen::saveToFavorites(QString content)
{
    std::shared_ptr<Session> session = _session;
    if (!session || session->userId().isEmpty())
        co_return;
    QPointer<ChannelScreen> self(this);
    const QString own = session->userId();
    QString failure;
    try {
        ChatHistory& notes = session->chat(own);
        co_await notes.send(content);
    } catch (const std::exception& e) {
        failure = errorText(e);
    }
    if (!self)
        co_return;
    if (failure.isEmpty())
        QelSnackBar::show(self, QStringLiteral("Сохранено в Избранное"), 2000, palette::violet);
    else
        QelSnackBar::show(self, QStringLiteral("Ошибка сохранения: ") + failure);
}

QelModal* ChannelScreen::showMessageOptions(const QString& messageId)
{
    if (!_feed || _feed->indexOf(messageId) < 0)
        return nullptr;
    const ChannelMessage message = _feed->messages()[_feed->indexOf(messageId)];
    const bool attachment = MediaAttachment::tryParse(message.content).has_value();
    QList<SheetEntry> entries;
    if (!attachment) {
        entries.append({QStringLiteral("content_copy"), QStringLiteral("Копировать текст"),
                        [this, message] {
                            QGuiApplication::clipboard()->setText(message.content);
                            QelSnackBar::show(this, QStringLiteral("Текст скопирован в буфер обмена"), 2000, kInfoSnack);
                        },
                        QStringLiteral("CopyEntry")});
    }
    entries.append({QStringLiteral("bookmark"), QStringLiteral("Сохранить в Избранное"),
                    [this, message] { spawn(saveToFavorites(message.content), QStringLiteral("save to notes")); },
                    QStringLiteral("SaveEntry")});
    if (canPost()) {
        const bool isPinned = _feed->pinnedMessageId() == message.id;
        entries.append({QStringLiteral("push_pin"),
                        isPinned ? QStringLiteral("Открепить сообщение") : QStringLiteral("Закрепить сообщение"),
                        [this, id = message.id] { togglePinMessage(id); }, QStringLiteral("PinEntry")});
    }
    entries.append({QStringLiteral("forward"), QStringLiteral("Переслать"),
                    [this, message] {
                        QGuiApplication::clipboard()->setText(message.senderName + QStringLiteral(": \"") + message.content
                                                              + QLatin1Char('"'));
                        QelSnackBar::show(this, QStringLiteral("Цитата скопирована для пересылки"), 2000, kInfoSnack);
                    },
                    QStringLiteral("ForwardEntry")});
    return openActionSheet(this, QStringLiteral("Сообщение"), entries);
}

QelModal* ChannelScreen::showChannelInfo()
{
    auto* panel = new DialogPanel(_channel.name, _channel.isChannel ? QStringLiteral("campaign") : QStringLiteral("groups"),
                                  palette::violet, 352);
    panel->setObjectName(QStringLiteral("ChannelInfo"));
    QVBoxLayout* c = panel->content();
    QLabel* kind = plainLabel(kindLine(_channel) + QStringLiteral(" • ") + QString::number(_channel.memberCount)
                                  + QStringLiteral(" участников"),
                              13, 500, palette::textMuted);
    kind->setObjectName(QStringLiteral("InfoKind"));
    c->addWidget(kind);
    if (_channel.description && !_channel.description->isEmpty()) {
        QLabel* description = plainLabel(*_channel.description, 13.5, 400, palette::textSecondary);
        description->setObjectName(QStringLiteral("InfoDescription"));
        description->setWordWrap(true);
        c->addWidget(description);
    }
    auto* divider = new Bar(palette::hairline);
    divider->setFixedHeight(1);
    c->addWidget(divider);
    c->addWidget(plainLabel(QStringLiteral("Пригласительный код"), 12, 600, palette::textMuted));
    auto* codeRow = new QHBoxLayout;
    QLabel* code = makeText(_channel.inviteCode, 15, 600, palette::lilac, FontFamily::jetBrainsMono);
    code->setTextFormat(Qt::PlainText);
    code->setObjectName(QStringLiteral("InfoInviteCode"));
    codeRow->addWidget(code, 1);
    auto* copy = new QelIconBox(QStringLiteral("content_copy"), [this] {
        QGuiApplication::clipboard()->setText(_channel.inviteCode);
        QelSnackBar::show(this, QStringLiteral("Пригласительный код скопирован"), 2000, kInfoSnack);
    });
    copy->setObjectName(QStringLiteral("CopyCodeButton"));
    copy->setTooltipText(QStringLiteral("Копировать код"));
    codeRow->addWidget(copy);
    c->addLayout(codeRow);
    QelModal* modal = QelModal::open(this, panel);
    if (!modal)
        delete panel;
    return modal;
}

QCoro::Task<> ChannelScreen::fetchPhoto(QString messageId, MediaAttachment attachment)
{
    std::shared_ptr<Session> session = _session;
    QPointer<ChannelScreen> self(this);
    QByteArray bytes;
    try {
        bytes = co_await session->media().download(attachment);
    } catch (const std::exception&) {
        co_return;  // the placeholder stays
    }
    if (!self)
        co_return;
    const QImage image = QImage::fromData(bytes);
    if (!image.isNull())
        self->_source->setImage(messageId, image);
}

}  // namespace qel
