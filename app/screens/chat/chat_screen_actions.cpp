// The message actions of the chat screen: the sheet of a message, reactions, edit, delete,
// saving to the notes chat, and the top bar's reset and export.

#include "screens/chat/chat_screen.h"

#include "base/guarded.h"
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
#include "screens/common/step_failure.h"
#include "shell/navigation.h"
#include "theme/app_theme.h"
#include "widgets/qel_overlay.h"

#include <QClipboard>
#include <QGuiApplication>

namespace qel {

using namespace palette;

namespace {

// Resets the session with the peer and, once it is reset, publishes fresh keys as a step of the
// session: that goes on whatever becomes of the screen. False when the reset failed.
QCoro::Task<bool> resetPeerSession(std::shared_ptr<Session> session, QString peerId)
{
    // The service is held by a shared pointer of its own, so it lasts through the reset whatever
    // becomes of the caller, and the same pointer is handed on to the publication below.
    const std::shared_ptr<CryptoService> crypto = session->cryptoRef();
    bool reset = true;
    try {
        co_await crypto->resetPeerSession(peerId);
    } catch (const std::exception& e) {
        reset = false;
        Log::warn(QStringLiteral("Chat"), QStringLiteral("Session reset failed: ") + QString::fromUtf8(e.what()));
    }
    if (reset) {
        // The lambda is a coroutine, so the service comes in as a parameter, which is copied into
        // the coroutine's frame. A capture would live in the closure object, which may be gone by
        // the time the publication resumes.
        session->steps().spawn([](std::shared_ptr<CryptoService> c) -> QCoro::Task<> {
            try {
                co_await c->ensureKeysPublished();
            } catch (const std::exception&) {
                // The next publication tries again.
            }
        }(crypto));
    }
    co_return reset;
}

}  // namespace

void ChatScreen::onContextMenu(int row)
{
    spawn(showMessageOptions(row));
}

QCoro::Task<> ChatScreen::showMessageOptions(int row)
{
    if (row < 0 || row >= _history->count())
        co_return;
    // This is a copy because the history may insert, drop or reload rows while the sheet is open,
    // and a reference into it could dangle. The id taken from it finds the message again
    // afterwards.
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
    // An answer names its message by id, so a local message cannot be answered yet; nor can one
    // whose text is absent.
    options.canReply = !deleted && !local && entry.text.has_value();
    options.canCopy = !text.isEmpty() && !isAttachment;
    // An attachment can be saved although it cannot be copied: its descriptor is the text that
    // goes to the notes chat. Inside the notes chat itself the option is off.
    options.canSave = !isSavedMessages() && !text.isEmpty() && !deleted;
    options.canEdit = mine && !isAttachment && !deleted && !local;
    options.canDelete = mine && !local;
    options.canResend = failed;
    options.canDiscard = failed;
    // Nothing after this wait checks that the screen still exists. This and the other waits of
    // these actions rely on guarded with whileShown for that, so a new wait needs the same
    // wrapping.
    const OptionsChoice choice = co_await guarded(whileShown(this), qel::showMessageOptions(this, options));
    // The keyboard goes on where one writes, whatever the sheet chose (a dialog it opens takes
    // the focus for itself until it closes).
    _composer->focusField();
    // The row may have moved meanwhile: a message at row 40 stands at row 90 once 50 older ones
    // are put in front of it. The result is -1 when the history no longer lists it, and the range
    // checks of editMessage and confirmDeleteMessage then make the choice do nothing.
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
        // Copying and saving use the text read before the sheet opened, so they work even if the
        // message has left the window since.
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
    // Gathers the emoji the user has already put on this message, for the picker to mark. Picking
    // one of them again goes through toggleReaction like a new one.
    QStringList chosen;
    for (const auto& [emoji, users] : _history->reactionsOf(id))
        if (users.contains(_session->userId()))
            chosen.append(emoji);
    const std::optional<QString> emoji = co_await guarded(whileShown(this), pickReaction(this, chosen));
    if (!emoji)
        co_return;
    const int now = _history->indexOf(id);
    if (now >= 0)
        toggleReaction(now, *emoji);
}

void ChatScreen::toggleReaction(int row, const QString& emoji)
{
    if (row < 0 || row >= _history->count())
        return;
    // A reference is enough here: nothing is awaited between reading the entry and passing on its
    // id.
    const ChatEntry& e = _history->at(row);
    // The server knows local messages only once they have its id.
    if (e.isLocal() || e.isDeleted())
        return;
    _history->toggleReaction(e.message.id, emoji);
}

QCoro::Task<> ChatScreen::saveToFavorites(QString plaintext)
{
    const ShowFailure show = snackBarOver(this, QStringLiteral("Ошибка сохранения: "));
    // The notes chat is the conversation whose peer is the user's own id.
    ChatHistory& notes = _session->chat(_session->userId());
    // The session is tied to the send, because the notes history belongs to it and has to last
    // until the send ends.
    const auto saved = co_await reported(whileShown(this), keeping(_session, notes.send(plaintext)), show);
    if (!saved)
        co_return;
    if (QelSnackBar* bar = QelSnackBar::show(this, QStringLiteral("Сохранено в Избранное"), 2000, violet))
        bar->setIcon(QStringLiteral("bookmark"), Qt::white);
}

QCoro::Task<> ChatScreen::editMessage(int row)
{
    if (row < 0 || row >= _history->count())
        co_return;
    const ChatEntry entry = _history->at(row);
    const QString id = entry.message.id;
    // The reference to the answered message is taken from the raw text, since shownText gives the
    // answer alone.
    const std::optional<ReplyText> reply = entry.text ? MessageBody::parse(*entry.text).reply : std::nullopt;
    const QString current = ChatSource::shownText(entry).value_or(QString());
    const std::optional<QString> edited = co_await guarded(whileShown(this), askEditedText(this, current));
    // A closed dialog, an emptied text and an unchanged one all leave the message as it is, and
    // nothing is sent.
    if (!edited || edited->isEmpty() || *edited == current)
        co_return;
    // Puts the reference back around the new text; without it an edited reply would lose its
    // quote. A reply to "a1" reading "hi", edited to "hello", goes out as a reply to "a1" reading
    // "hello".
    const QString plaintext = reply ? ReplyText{reply->replyTo, *edited}.toPlaintext() : *edited;
    const ShowFailure show = snackBarOver(this);
    co_await reported(whileShown(this), keeping(_session, _history->edit(id, plaintext)), show);
}

QCoro::Task<> ChatScreen::confirmDeleteMessage(int row)
{
    if (row < 0 || row >= _history->count())
        co_return;
    // The id is taken before the question is asked, so the answer applies to this message even if
    // its row has shifted by then.
    const QString id = _history->at(row).message.id;
    const bool yes = co_await guarded(whileShown(this), confirmDeleteForEveryone(this));
    if (!yes)
        co_return;
    const ShowFailure show = snackBarOver(this);
    co_await reported(whileShown(this), keeping(_session, _history->deleteForEveryone(id)), show);
}

QCoro::Task<> ChatScreen::resetEncryptionSession()
{
    // A failed reset has already been logged by the helper, so here it ends with the banners left
    // as they were.
    const bool reset = co_await guarded(whileShown(this), resetPeerSession(_session, _peer.id));
    if (!reset)
        co_return;
    updateBanners();
    snack(QStringLiteral("Сессия шифрования сброшена. Следующее ваше сообщение установит новые ключи с собеседником."));
}

QCoro::Task<> ChatScreen::exportChat()
{
    const SavePathChooser chooser = _savePath ? _savePath : saveFileDialogChooser(this);
    ChatHistory* history = _history;
    const qsizetype count = co_await guarded(whileShown(this), history->storedCount());
    // The chat is read from the store a page at a time while the page is written.
    auto cursor = std::make_shared<ChatHistory::Cursor>();
    // The callback holds the history and the cursor but not the screen. The cursor is shared, so
    // copies of the callback continue from one common position instead of starting over.
    ExportService::ExportPages pages = [history, cursor]() -> QCoro::Task<std::optional<ExportService::ExportPage>> {
        const QList<StoredMessage> rows = co_await history->readPage(cursor);
        // An empty page marks the end of the chat, which the exporter is told by an empty
        // optional.
        if (rows.isEmpty())
            co_return std::nullopt;
        ExportService::ExportPage page;
        page.messages.reserve(rows.size());
        for (const StoredMessage& r : rows) {
            ChatEntry e;
            e.message = r.message;
            e.text = r.text;
            page.messages.append(r.message);
            // The text goes through shownText, so the export reads like the bubbles. A message
            // without text is still listed: of 50 rows with 3 undecrypted, the page holds 50
            // messages and 47 texts.
            if (const auto text = ChatSource::shownText(e))
                page.plaintexts.insert(r.message.id, *text);
        }
        co_return page;
    };
    std::optional<QString> path;
    QString failure;
    try {
        QCoro::Task<std::optional<QString>> saving =
            ExportService::exportChatToHtml(pages, count, _peer, _session->userId(), chooser);
        // The pages are read from the session's history: the session stays until the file is written.
        path = co_await guarded(whileShown(this), keeping(_session, std::move(saving)));
    } catch (const ExportError& e) {
        failure = e.message();
    } catch (const std::exception& e) {
        failure = QString::fromUtf8(e.what());
    }
    // With neither a failure nor a path, nothing was written and no message appears.
    if (!failure.isEmpty())
        snack(QStringLiteral("Не удалось экспортировать чат: ") + failure);
    else if (path)
        snack(QStringLiteral("Чат экспортирован: ") + *path);
}

}  // namespace qel
