/*
 * Presents a chat's history to the view as rows with their display elements, followed by the
 * uploads still under way. An element is built when the view first asks for it and dropped on
 * release, so the element list has one slot per message, often empty. Signals of the history keep
 * the slots in step, and a change rebuilds or updates just the elements that exist. Two indexes,
 * from media to messages and from quoted messages to their replies, lead late arrivals to the rows
 * that show them.
 */
#include "screens/chat/chat_source.h"

#include "data/chat_history.h"
#include "screens/chat/media_states.h"
#include "screens/chat/pending_uploads.h"

#include <QJsonDocument>
#include <QJsonObject>

namespace qel {

namespace {

// A record that says it is an attachment and cannot be read as one: it shows as broken
// instead of as raw JSON.
bool isBrokenAttachment(const QString& text)
{
    // The two text checks spare ordinary messages the JSON parsing. The field must be the boolean
    // true: a typed {"attachment": "yes"} is no attachment record and is shown as written.
    if (!text.startsWith(QLatin1Char('{')) || !text.contains(QLatin1String("\"attachment\"")))
        return false;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    return doc.isObject() && doc.object().value(QStringLiteral("attachment")) == QJsonValue(true)
           && !MediaAttachment::tryParse(text);
}

}  // namespace

ChatSource::ChatSource(ChatHistory& history, MediaStates& media, QString myId, QString peerLabel, QObject* parent)
    : HistorySource(parent), _history(history), _media(media), _myId(std::move(myId)), _peerLabel(std::move(peerLabel))
{
    connect(&media, &MediaStates::changed, this, &ChatSource::refreshMedia);
    // The slots are sized to the history before its signals are connected, since onInserted and
    // onRemoved shift them by position and need both to agree from the start.
    _elements.resize(size_t(_history.count()));
    connect(&history, &ChatHistory::inserted, this, &ChatSource::onInserted);
    connect(&history, &ChatHistory::removed, this, &ChatSource::onRemoved);
    connect(&history, &ChatHistory::changed, this, &ChatSource::onChanged);
    connect(&history, &ChatHistory::reset, this, &ChatSource::onReset);
    connect(&history, &ChatHistory::edgesChanged, this, &HistorySource::edgesChanged);
    connect(&history, &ChatHistory::reactionsChanged, this, &ChatSource::onReactions);
    connect(&history, &ChatHistory::quoteLoaded, this, &ChatSource::onQuoteLoaded);
    connect(&history, &ChatHistory::reactionsReset, this, [this] {
        for (int row = 0; row < int(_elements.size()); ++row)
            if (_elements[size_t(row)])
                refresh(row);
    });
}

ChatSource::~ChatSource() = default;

int ChatSource::count() const
{
    return messageCount() + (_uploads ? _uploads->count() : 0);
}

int ChatSource::indexOfId(const QString& id) const
{
    // The history is asked first, so an id found in both places means the message. An upload's
    // index is moved past the messages: with 200 messages, upload 1 is row 201.
    const int row = _history.indexOf(id);
    if (row >= 0 || !_uploads)
        return row;
    const int upload = _uploads->indexOf(id);
    return upload < 0 ? -1 : messageCount() + upload;
}

// The uploads count from zero, while the view counts them after the messages, so their positions
// are shifted by the number of messages at the moment of the signal. Changes go by id and pass
// through as they are.
void ChatSource::setUploads(PendingUploads* uploads)
{
    _uploads = uploads;
    connect(uploads, &PendingUploads::inserted, this, [this](int index) { Q_EMIT inserted(messageCount() + index, 1); });
    connect(uploads, &PendingUploads::removed, this, [this](int index) { Q_EMIT removed(messageCount() + index, 1); });
    connect(uploads, &PendingUploads::changed, this, &HistorySource::changed);
}

// The text as a bubble shows it: for a reply the answer without its reference, for an unreadable
// attachment record a notice, otherwise the stored text. No value means that the entry has no text
// yet. Editing has to read the raw text itself, because the reference is lost here.
std::optional<QString> ChatSource::shownText(const ChatEntry& entry)
{
    if (!entry.text || entry.isDeleted())
        return entry.text;
    if (const auto reply = ReplyText::tryParse(*entry.text))
        return reply->text;
    if (isBrokenAttachment(*entry.text))
        return kBrokenAttachmentText;
    return entry.text;
}

QString ChatSource::snippetOf(const ChatEntry& entry) const
{
    if (entry.isDeleted())
        return history_text::deleted;
    const std::optional<QString> text = shownText(entry);
    // Deletion was ruled out above, so an absent text here means one not decrypted yet.
    if (!text)
        return history_text::decrypting;
    if (const auto a = MediaAttachment::tryParse(*text)) {
        if (a->kind == u"voice")
            return QStringLiteral("Голосовое сообщение");
        if (a->kind == u"photo")
            return QStringLiteral("Фото");
        if (a->kind == u"video_note")
            return QStringLiteral("Видеосообщение");
        return a->filename.value_or(QStringLiteral("Файл"));
    }
    return *text;
}

MessageRow ChatSource::rowAt(int index) const
{
    if (index >= messageCount())
        return _uploads->rowAt(index - messageCount());
    const ChatEntry& e = _history.at(index);
    MessageRow row = MessageRow::fromMessage(e.message, shownText(e), _myId);
    row.failed = e.state == ChatEntry::State::failed;
    if (!e.isDeleted()) {
        row.reactions = reactionCounts(_history.reactionsOf(e.message.id), _myId);
        if (e.text) {
            if (const auto reply = ReplyText::tryParse(*e.text)) {
                ReplyPreview preview;
                preview.messageId = reply->replyTo;
                bool reading = false;
                // Outside the window the quote is read from the store; the row follows once it is.
                const ChatEntry* q = _history.quoted(reply->replyTo, &reading);
                if (q) {
                    preview.author = q->message.senderId == _myId ? QStringLiteral("Вы") : _peerLabel;
                    preview.snippet = snippetOf(*q);
                } else {
                    // Dots stand for a quote still being read; without a read under way the
                    // message counts as unavailable.
                    preview.snippet = reading ? QStringLiteral("…") : QStringLiteral("Сообщение недоступно");
                }
                // The reply is noted under the id it quotes, so that onQuoteLoaded can find this
                // row again.
                _quotedBy[reply->replyTo].insert(e.message.id);
                row.reply = preview;
            }
        }
    }
    if (_matches.contains(e.message.id))
        row.search = e.message.id == _current ? SearchMark::current : SearchMark::match;
    return row;
}

HistoryElement* ChatSource::elementAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    if (index >= messageCount())
        return _uploads->elementAt(index - messageCount());
    // A reference to the slot, so the element made here is kept for later calls until release
    // empties it.
    std::unique_ptr<MessageElement>& e = _elements[size_t(index)];
    if (!e) {
        e = makeMessageElement(rowAt(index));
        applyMedia(e.get());
    }
    return e.get();
}

// A message's element is destroyed, as elementAt can rebuild it from the history. An upload's
// element belongs to the uploads, so it just gives up its geometry. An index out of range yields
// no element and does nothing.
void ChatSource::release(int index)
{
    if (index >= 0 && index < messageCount())
        _elements[size_t(index)].reset();
    else if (HistoryElement* e = elementAt(index))
        e->releaseGeometry();
}

void ChatSource::applyMedia(MessageElement* element)
{
    // Notes which messages show this media, since one attachment can stand in several. A set takes
    // repeated entries, as when an element is built anew after a release.
    if (const auto* attachment = dynamic_cast<MediaBubble*>(element))
        _mediaMessages[attachment->attachment().mediaId].insert(element->id());
    _media.apply(element);
}

// Brings an existing element up to date; an empty slot needs nothing, as it is built from current
// data later. The row must be in range. When the element cannot take the new row, another is made
// in its place, and both need the media state applied again.
void ChatSource::refresh(int row)
{
    std::unique_ptr<MessageElement>& e = _elements[size_t(row)];
    if (!e)
        return;
    if (!e->setRow(rowAt(row))) {
        e = makeMessageElement(rowAt(row));
        applyMedia(e.get());
    } else {
        applyMedia(e.get());
    }
    Q_EMIT changed(e->id());
}

void ChatSource::refreshMedia(const QString& mediaId)
{
    const QSet<QString> ids = _mediaMessages.value(mediaId);
    for (const QString& id : ids) {
        const int row = _history.indexOf(id);
        MessageElement* e = row >= 0 ? _elements[size_t(row)].get() : nullptr;
        auto* attachment = dynamic_cast<MediaBubble*>(e);
        // The index may hold outdated ids: a message can be gone, have no element now, or carry
        // other content since. The element is therefore checked against the media id before it is
        // touched.
        if (attachment && attachment->attachment().mediaId == mediaId) {
            applyMedia(e);
            Q_EMIT changed(e->id());
        }
    }
}

void ChatSource::onInserted(int first, int count)
{
    // Empty slots are moved in from a second vector because unique pointers cannot be copied,
    // which inserting a repeated value would require. The slots must be in place before the view
    // hears of the new rows, as it may ask for them at once.
    std::vector<std::unique_ptr<MessageElement>> fresh;
    fresh.resize(static_cast<size_t>(count));
    _elements.insert(_elements.begin() + first, std::make_move_iterator(fresh.begin()), std::make_move_iterator(fresh.end()));
    Q_EMIT inserted(first, count);
}

void ChatSource::onRemoved(int first, int count)
{
    _elements.erase(_elements.begin() + first, _elements.begin() + first + count);
    Q_EMIT removed(first, count);
}

void ChatSource::onChanged(int row)
{
    if (row >= 0 && row < messageCount())
        refresh(row);
}

void ChatSource::onReset()
{
    // The search marks are kept: they go by message id and apply again to whatever the history
    // lists now.
    _elements.clear();
    _elements.resize(size_t(_history.count()));
    _mediaMessages.clear();
    _quotedBy.clear();
    Q_EMIT reset();
}

void ChatSource::onReactions(const QString& messageId)
{
    const int row = _history.indexOf(messageId);
    if (row >= 0)
        refresh(row);
}

void ChatSource::onQuoteLoaded(const QString& messageId)
{
    // The entry is taken out before the loop because refresh runs rowAt, which writes to the same
    // index. A reply without an element is registered again when it is next built.
    const QSet<QString> replies = _quotedBy.take(messageId);
    for (const QString& id : replies) {
        const int row = _history.indexOf(id);
        if (row >= 0)
            refresh(row);
    }
}

bool ChatSource::hasMoreBefore() const
{
    return !_history.atStart();
}

bool ChatSource::hasMoreAfter() const
{
    return !_history.atEnd();
}

void ChatSource::nearStart()
{
    _history.loadOlder();
}

void ChatSource::nearEnd()
{
    _history.loadNewer();
}

void ChatSource::setSearch(const QSet<QString>& matches, const QString& current)
{
    QSet<QString> touched = _matches;
    touched.unite(matches);
    const QString before = _current;
    const QSet<QString> was = _matches;
    _matches = matches;
    _current = current;
    for (const QString& id : std::as_const(touched)) {
        // Skips rows whose look stays the same. Going from hits a, b, c with a current to b, c, d
        // with b current, it refreshes a, b and d and leaves c alone. The new state is stored
        // before the loop, as refresh reads it.
        if (was.contains(id) == _matches.contains(id) && id != before && id != current)
            continue;
        const int row = _history.indexOf(id);
        if (row >= 0 && row < messageCount())
            refresh(row);
    }
    // Covers a former or present current id that was in neither set of hits, which the loop above
    // did not meet.
    for (const QString& id : {before, current}) {
        const int row = id.isEmpty() ? -1 : _history.indexOf(id);
        if (row >= 0 && row < messageCount() && !touched.contains(id))
            refresh(row);
    }
}

TransferState ChatSource::transfer(const QString& mediaId) const
{
    return _media.transfer(mediaId);
}

bool ChatSource::hasImage(const QString& mediaId) const
{
    return _media.hasImage(mediaId);
}

PlaybackState ChatSource::playback(const QString& mediaId) const
{
    return _media.playback(mediaId);
}

VideoNoteMessageElement::Ring ChatSource::ring(const QString& mediaId) const
{
    return _media.ring(mediaId);
}

}  // namespace qel
