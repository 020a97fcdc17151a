// The message actions of the chat screen: the sheet of a message, reactions, edit, delete,
// saving to the notes chat, and the top bar's reset and export.

#include "screens/chat/chat_screen.h"

#include "base/log_service.h"
#include "base/spawn.h"
#include "core/session.h"
#include "data/chat_history.h"
#include "e2ee/crypto_service.h"
#include "export/export_service.h"
#include "export/save_file_dialog.h"
#include "history_view/history_view.h"
#include "models/errors.h"
#include "models/json_read.h"
#include "models/message_body.h"
#include "screens/chat/chat_composer.h"
#include "screens/chat/chat_source.h"
#include "screens/chat/message_sheets.h"
#include "screens/common/error_texts.h"
#include "theme/app_theme.h"
#include "widgets/qel_overlay.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QPointer>

namespace qel {

using namespace palette;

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
    const bool isAttachment = MessageBody::parse(text).isAttachment();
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
    // The keyboard goes on where one writes, whatever the sheet chose (a dialog it opens takes
    // the focus for itself until it closes).
    _composer->focusField();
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
    const std::optional<ReplyText> reply = entry.text ? MessageBody::parse(*entry.text).reply : std::nullopt;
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
    const QPointer<ChatScreen> self(this);
    const SavePathChooser chooser = _savePath ? _savePath : saveFileDialogChooser(this);
    ChatHistory* history = _history;
    const qsizetype count = co_await history->storedCount();
    if (!self)
        co_return;
    // The chat is read from the store a page at a time while the page is written.
    auto cursor = std::make_shared<ChatHistory::Cursor>();
    ExportService::ExportPages pages = [history, cursor]() -> QCoro::Task<std::optional<ExportService::ExportPage>> {
        const QList<StoredMessage> rows = co_await history->readPage(cursor);
        if (rows.isEmpty())
            co_return std::nullopt;
        ExportService::ExportPage page;
        page.messages.reserve(rows.size());
        for (const StoredMessage& r : rows) {
            ChatEntry e;
            e.message = r.message;
            e.text = r.text;
            page.messages.append(r.message);
            if (const auto text = ChatSource::shownText(e))
                page.plaintexts.insert(r.message.id, *text);
        }
        co_return page;
    };
    std::optional<QString> path;
    QString failure;
    try {
        path = co_await ExportService::exportChatToHtml(pages, count, _peer, _session->userId(), chooser);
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

}  // namespace qel
