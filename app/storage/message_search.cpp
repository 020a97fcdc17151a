/*
 * Keeps one owner's searchable texts packed in a single byte block and scans it for a needle. Each
 * row entry records where its bytes begin and how long its pieces are, so put only appends, erase
 * only forgets the entry and counts its bytes as gone, and pack later rewrites the block. A search
 * first collects matching row positions, then sorts them and builds results from the same block.
 * Those positions hold only until the next change, because an erase moves rows.
 */
#include "storage/message_search.h"

#include "storage/message_rows_db.h"

#include <algorithm>
#include <cstring>
#include <functional>

namespace qel {

namespace {

// The length bounds the look to one row's lower text, which has no terminator and is followed
// directly by the next row's bytes.
bool contains(const char* text, size_t length, const QByteArray& needle)
{
    if (size_t(needle.size()) > length)
        return false;
    return memmem(text, length, needle.constData(), size_t(needle.size())) != nullptr;
}

}  // namespace

// Gives a chat its number, adding it on first sight. Numbers are positions in _peers and are not
// taken back when a chat's rows go, so those stored in other rows stay right.
uint32_t SearchTexts::peerIndex(const QByteArray& peer)
{
    const std::string key(peer.constData(), size_t(peer.size()));
    const auto it = _peerIndex.find(key);
    if (it != _peerIndex.end())
        return it->second;
    const uint32_t index = uint32_t(_peers.size());
    _peers.push_back(peer);
    _peerIndex.emplace(key, index);
    return index;
}

void SearchTexts::reserve(qsizetype rows, qsizetype bytes)
{
    _rows.reserve(size_t(rows));
    _byRowid.reserve(size_t(rows));
    _block.reserve(bytes);
}

void SearchTexts::absorb(std::vector<SearchTexts>& parts)
{
    qsizetype rows = count();
    qsizetype bytes = _block.size();
    for (const SearchTexts& part : parts) {
        rows += part.count();
        bytes += part._block.size();
    }
    // Room for the messages that come later: one of them does not grow (and copy) it all.
    reserve(rows + rows / 8 + 256, bytes + bytes / 8 + 4096);
    for (SearchTexts& part : parts) {
        // Each part numbered its chats by itself, so its numbers are translated to the ones used
        // here before any row is copied.
        std::vector<uint32_t> peers(part._peers.size());
        for (size_t i = 0; i < part._peers.size(); ++i)
            peers[i] = peerIndex(part._peers[i]);
        // Taken before the append: with 1000 bytes already here, a part's row at 40 ends up at
        // 1040.
        const uint32_t shift = uint32_t(_block.size());
        _block.append(part._block);
        for (Row r : part._rows) {
            r.peer = peers[r.peer];
            r.at += shift;
            _byRowid.emplace(r.rowid, _rows.size());
            _rows.push_back(r);
        }
        // The part's block came over whole, dead bytes included, so its count of them must come
        // too.
        _goneBytes += part._goneBytes;
        part = SearchTexts();
    }
}

void SearchTexts::put(qint64 rowid, const QByteArray& peer, const QByteArray& id, qint64 ord, const QString& visible)
{
    // The old entry goes first, so a rowid has one row at most and an empty text leaves none.
    erase(rowid);
    if (visible.isEmpty())
        return;
    const QByteArray text = visible.toUtf8();
    const QByteArray lower = visible.toLower().toUtf8();
    Row r;
    r.rowid = rowid;
    r.ord = ord;
    r.peer = peerIndex(peer);
    r.at = uint32_t(_block.size());
    r.idLength = uint32_t(id.size());
    r.lowerLength = uint32_t(lower.size());
    _block.append(id);
    // With a 4-byte id, "Hello" takes 4 + 5 + 5 = 14 bytes, while "hello" takes 4 + 5 = 9.
    if (text == lower) {
        r.textLength = kSameAsLower;
    } else {
        r.textLength = uint32_t(text.size());
        _block.append(text);
    }
    _block.append(lower);
    _byRowid.emplace(rowid, _rows.size());
    _rows.push_back(r);
}

void SearchTexts::erase(qint64 rowid)
{
    const auto it = _byRowid.find(rowid);
    if (it == _byRowid.end())
        return;
    const size_t i = it->second;
    const Row& r = _rows[i];
    _goneBytes += qsizetype(r.idLength) + (r.textLength == kSameAsLower ? 0 : r.textLength) + r.lowerLength;
    _byRowid.erase(it);
    // The last row fills the hole, so nothing else shifts. When the erased row is itself the last,
    // this must be skipped, or the map would regain the rowid just removed.
    if (i + 1 != _rows.size()) {
        _rows[i] = _rows.back();
        _byRowid[_rows[i].rowid] = i;
    }
    _rows.pop_back();
    // Packing waits until over 1 MiB is gone and that is more than half the block: of 3 MiB, 1.6
    // gone packs, 1.4 does not.
    if (_goneBytes > 1024 * 1024 && _goneBytes * 2 > _block.size())
        pack();
}

void SearchTexts::eraseChat(const QByteArray& peer)
{
    const auto it = _peerIndex.find(std::string(peer.constData(), size_t(peer.size())));
    if (it == _peerIndex.end())
        return;
    // Rowids are gathered first because erase reorders _rows, which would upset a loop over it.
    std::vector<qint64> gone;
    for (const Row& r : _rows)
        if (r.peer == it->second)
            gone.push_back(r.rowid);
    for (const qint64 rowid : gone)
        erase(rowid);
}

// Copies the live bytes in the order of _rows, which also brings the block back in step with the
// rows that erase moved. Lengths stay; only the offsets change.
void SearchTexts::pack()
{
    QByteArray block;
    block.reserve(_block.size() - _goneBytes);
    for (Row& r : _rows) {
        const uint32_t length = r.idLength + (r.textLength == kSameAsLower ? 0 : r.textLength) + r.lowerLength;
        const uint32_t at = uint32_t(block.size());
        block.append(_block.constData() + r.at, qsizetype(length));
        r.at = at;
    }
    _block = std::move(block);
    _goneBytes = 0;
}

QString SearchTexts::lowerOf(const Row& r) const
{
    const uint32_t at = r.at + r.idLength + (r.textLength == kSameAsLower ? 0 : r.textLength);
    return QString::fromUtf8(_block.constData() + at, qsizetype(r.lowerLength));
}

QString SearchTexts::textOf(const Row& r) const
{
    if (r.textLength == kSameAsLower)
        return lowerOf(r);
    return QString::fromUtf8(_block.constData() + r.at + r.idLength, qsizetype(r.textLength));
}

std::vector<size_t> SearchTexts::matching(const QByteArray& needle, int64_t peer) const
{
    // Bytes of UTF-8 match where the characters do: no character's bytes begin inside another's.
    std::vector<uint8_t> hit(_rows.size(), 0);
    const char* block = _block.constData();
    // The work goes out in runs of 64 rows, so 256 runs per thread means 16,384 rows. The added
    // run covers the remainder and is empty when the count divides evenly.
    rows::spread(_rows.size() / 64 + 1, [&](size_t part) {
        const size_t from = part * 64;
        const size_t to = std::min(_rows.size(), from + 64);
        for (size_t i = from; i < to; ++i) {
            const Row& r = _rows[i];
            if (peer >= 0 && r.peer != uint32_t(peer))
                continue;
            const uint32_t at = r.at + r.idLength + (r.textLength == kSameAsLower ? 0 : r.textLength);
            hit[i] = contains(block + at, r.lowerLength, needle) ? 1 : 0;
        }
    }, 256);
    std::vector<size_t> out;
    for (size_t i = 0; i < hit.size(); ++i)
        if (hit[i])
            out.push_back(i);
    return out;
}

QString SearchTexts::snippet(const QString& text, qsizetype i, qsizetype needleLength)
{
    const qsizetype length = text.size();
    // A 5-character match at 40 in a text of 100 shows 15 to 70, with dots at both ends. Clamping
    // keeps the cut inside the text for any position.
    const qsizetype start = std::clamp<qsizetype>(i - 25, 0, length);
    const qsizetype end = std::clamp<qsizetype>(i + needleLength + 25, 0, length);
    QString snippet = text.mid(start, std::max<qsizetype>(0, end - start));
    snippet.replace(QLatin1Char('\n'), QLatin1Char(' '));
    if (start > 0)
        snippet.prepend(QStringLiteral("..."));
    if (end < length)
        snippet.append(QStringLiteral("..."));
    return snippet;
}

QList<MessageSearchResult> SearchTexts::find(const QString& needle) const
{
    std::vector<size_t> order = matching(needle.toUtf8(), -1);
    // Newest first; the same time in the order of the rows.
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        return _rows[a].ord != _rows[b].ord ? _rows[a].ord > _rows[b].ord : a < b;
    });
    QList<MessageSearchResult> out(qsizetype(order.size()));
    // The list is full-sized and its pointer taken before the threads start; each then fills its
    // own slots, with no append or detach between them.
    MessageSearchResult* hits = out.data();
    rows::spread(order.size(), [&](size_t k) {
        const Row& r = _rows[order[k]];
        const QString text = textOf(r);
        const qsizetype at = std::max<qsizetype>(0, lowerOf(r).indexOf(needle));
        MessageSearchResult& hit = hits[k];
        hit.peerId = QString::fromUtf8(_peers[r.peer]);
        hit.snippet = snippet(text, at, needle.size());
        hit.time = IsoTime(r.ord, true);
        hit.messageId = QString::fromUtf8(_block.constData() + r.at, qsizetype(r.idLength));
    });
    return out;
}

QList<ChatSearchHit> SearchTexts::findInChat(const QString& needle, const QByteArray& peer) const
{
    const auto it = _peerIndex.find(std::string(peer.constData(), size_t(peer.size())));
    if (it == _peerIndex.end())
        return {};
    std::vector<size_t> order = matching(needle.toUtf8(), int64_t(it->second));
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // Oldest first, unlike find; equal times go by rowid, which an erase elsewhere does not
        // change.
        return _rows[a].ord != _rows[b].ord ? _rows[a].ord < _rows[b].ord : _rows[a].rowid < _rows[b].rowid;
    });
    QList<ChatSearchHit> out;
    out.reserve(qsizetype(order.size()));
    for (const size_t i : order)
        out.append({QString::fromUtf8(_block.constData() + _rows[i].at, qsizetype(_rows[i].idLength)), _rows[i].ord});
    return out;
}

}  // namespace qel
