/*
 * Keeps the list of outgoing attachments and builds what a history view needs to draw each one. An
 * upload enters through add, gets a Transfer from start, and then changes as progress reports and
 * setStage calls arrive, until remove or a cancel drops it. Changes go through refresh, which
 * updates the bubble if one has been built and then emits changed. _uploads and _elements are
 * parallel, so whatever adds or erases in one must do the same in the other before signalling.
 * Stage changes use the id rather than an index, since removals shift indices.
 */
#include "screens/chat/pending_uploads.h"

#include "history_view/message_element.h"

#include <cmath>

namespace qel {

PendingUploads::PendingUploads(QObject* parent) : QObject(parent) {}

// Defined here because destroying _elements needs the full MessageElement type, which
// message_element.h brings in.
PendingUploads::~PendingUploads() = default;


int PendingUploads::indexOf(const QString& id) const
{
    for (size_t i = 0; i < _uploads.size(); ++i)
        if (_uploads[i].id == id)
            return int(i);
    return -1;
}

MessageRow PendingUploads::rowAt(int index) const
{
    const Upload& u = at(index);
    MessageRow row;
    row.id = u.id;
    row.isMine = true;
    row.text = u.draft.toPlaintext();
    row.createdAt = u.createdAt;
    row.reactable = false;
    row.failed = u.stage == Stage::failed;
    return row;
}

TransferState PendingUploads::transferAt(int index) const
{
    const Upload& u = at(index);
    TransferState t;
    t.outgoing = true;
    t.busy = u.stage != Stage::failed;
    t.sendFailed = u.stage == Stage::failed;
    // Once the server has the file, stopping it would leave a message half sent.
    t.cancellable = u.stage == Stage::preparing || u.stage == Stage::uploading;
    // In the other stages progress stays unset, so a preparing or posting upload is busy without a
    // fraction.
    if (u.stage == Stage::uploading)
        t.progress = u.progress;
    return t;
}

// The pointer stays owned by this object and dies when the upload is removed or when refresh
// discards the element, so callers should ask again rather than keep it.
HistoryElement* PendingUploads::elementAt(int index)
{
    if (index < 0 || index >= count())
        return nullptr;
    std::unique_ptr<MessageElement>& e = _elements[size_t(index)];
    if (!e) {
        e = makeMessageElement(rowAt(index));
        if (auto* bubble = dynamic_cast<MediaBubble*>(e.get()))
            bubble->setTransfer(transferAt(index));
    }
    return e.get();
}

QString PendingUploads::add(MediaAttachment draft)
{
    Upload u;
    u.id = QStringLiteral("local-upload-%1").arg(++_next);
    // The bubble reads its form from the descriptor; these two are the server's to give.
    draft.mediaId = u.id;
    draft.key.clear();
    u.draft = std::move(draft);
    u.createdAt = IsoTime::nowLocal();
    // Copied before the move below empties u.
    const QString id = u.id;
    _uploads.push_back(std::move(u));
    _elements.emplace_back();
    Q_EMIT inserted(count() - 1);
    return id;
}

TransferHandle PendingUploads::start(const QString& id)
{
    const int index = indexOf(id);
    auto transfer = std::make_shared<Transfer>();
    if (index < 0) {
        transfer->cancel();  // dropped meanwhile: the attempt ends at once
        return transfer;
    }
    Upload& u = _uploads[size_t(index)];
    // A retry can find the earlier attempt still attached; its late reports must not move the new
    // bubble.
    if (u.transfer)
        u.transfer->disconnect(this);
    u.transfer = transfer;
    u.stage = Stage::preparing;
    u.progress.reset();
    // The lambda holds a plain pointer, used to tell attempts apart; a shared handle stored in the
    // transfer's own connection would keep the transfer alive.
    const Transfer* raw = transfer.get();
    connect(raw, &Transfer::progressed, this, [this, id, raw] { onProgress(id, raw); });
    refresh(index);
    return transfer;
}

void PendingUploads::onProgress(const QString& id, const Transfer* transfer)
{
    const int index = indexOf(id);
    if (index < 0)
        return;
    Upload& u = _uploads[size_t(index)];
    if (u.transfer.get() != transfer || u.stage == Stage::failed || u.stage == Stage::posting)
        return;
    const qreal fraction = transfer->fraction();
    // A negative fraction means the amount is unknown and becomes an empty progress.
    const std::optional<qreal> progress = fraction < 0 ? std::nullopt : std::optional<qreal>(fraction);
    // A request reports every few kilobytes: the bubble repaints for each half percent.
    const bool moved = !u.progress || !progress || std::abs(*progress - *u.progress) >= 0.005 || *progress >= 1.0;
    // Compared with the last value shown, not the last reported, so small steps add up: after
    // 0.412, a report of 0.415 is skipped and 0.418 repaints.
    u.stage = Stage::uploading;
    if (!moved && u.progress.has_value() == progress.has_value())
        return;
    u.progress = progress;
    refresh(index);
}

void PendingUploads::setStage(const QString& id, Stage stage)
{
    const int index = indexOf(id);
    if (index < 0)
        return;
    Upload& u = _uploads[size_t(index)];
    u.stage = stage;
    if (stage == Stage::failed || stage == Stage::posting) {
        if (u.transfer)
            u.transfer->disconnect(this);
        u.transfer.reset();
    }
    refresh(index);
}

void PendingUploads::remove(const QString& id)
{
    const int index = indexOf(id);
    if (index < 0)
        return;
    if (const TransferHandle& t = _uploads[size_t(index)].transfer)
        t->disconnect(this);
    _uploads.erase(_uploads.begin() + index);
    _elements.erase(_elements.begin() + index);
    Q_EMIT removed(index);
}

void PendingUploads::control(int index, MediaControl control)
{
    if (index < 0 || index >= count())
        return;
    const Upload& u = at(index);
    const QString id = u.id;
    switch (control) {
    case MediaControl::cancel:
        if (u.stage == Stage::posting)
            return;
        // This copy keeps the transfer alive once remove has erased the upload. Removing first
        // also means that a setStage call made in answer to the cancel finds no such id and does
        // nothing.
        if (TransferHandle t = u.transfer) {
            remove(id);
            t->cancel();
        } else {
            remove(id);
        }
        break;
    case MediaControl::retry:
        if (u.stage == Stage::failed)
            Q_EMIT retryRequested(id);
        break;
    default:
        break;
    }
}

void PendingUploads::refresh(int index)
{
    MessageElement* e = _elements[size_t(index)].get();
    // A bubble not built yet casts to null and is skipped; elementAt will build it from the
    // current state. When setRow refuses the row, the element is dropped and rebuilt the same way.
    if (auto* bubble = dynamic_cast<MediaBubble*>(e)) {
        // The failed mark under the bubble comes with the row.
        if (!e->setRow(rowAt(index)))
            _elements[size_t(index)].reset();
        else
            bubble->setTransfer(transferAt(index));
    }
    Q_EMIT changed(_uploads[size_t(index)].id);
}

}  // namespace qel
