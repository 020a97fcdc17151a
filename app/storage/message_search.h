#pragma once

#include "models/iso_time.h"

#include <QByteArray>
#include <QList>
#include <QString>

#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

namespace qel {

// One hit of the local full-text search.
struct MessageSearchResult {
    QString peerId;
    QString snippet;
    IsoTime time;
    QString messageId;  // the chat opens at it

    bool operator==(const MessageSearchResult&) const = default;
};

// A hit of the search inside one chat: the message and where it stands in the chat's order.
struct ChatSearchHit {
    QString messageId;
    qint64 order = 0;
};

// What the local search looks at for the rows of one owner: the text each message shows (its
// text, an attachment's file name, a reply's text), once as it is and once in lower case, in
// UTF-8, one after another in one block, with the chat, id and order of its row beside it. A
// text already in lower case is kept once. The search walks the block in order, so 100,000
// messages are scanned in a few milliseconds, and the block holds no per-message objects.
// Used on the store's worker only.
class SearchTexts {
public:
    // The row's visible text; an empty one takes the row out.
    void put(qint64 rowid, const QByteArray& peer, const QByteArray& id, qint64 ord, const QString& visible);
    void erase(qint64 rowid);
    void eraseChat(const QByteArray& peer);
    void reserve(qsizetype rows, qsizetype bytes);
    // Takes in the rows of `parts` (read apart, of rows not here yet), emptying them.
    void absorb(std::vector<SearchTexts>& parts);

    qsizetype count() const { return qsizetype(_rows.size()); }
    qsizetype bytes() const { return _block.size(); }

    // Every message whose text contains `needle` (lower case), newest first, the same time in the
    // order of the rows, with the text around the match.
    QList<MessageSearchResult> find(const QString& needle) const;
    // The messages of one chat whose text contains `needle`, in the chat's order.
    QList<ChatSearchHit> findInChat(const QString& needle, const QByteArray& peer) const;

    static QString snippet(const QString& text, qsizetype at, qsizetype needleLength);

private:
    static constexpr uint32_t kSameAsLower = 0xFFFFFFFFu;
    struct Row {
        qint64 rowid = 0;
        qint64 ord = 0;
        uint32_t peer = 0;   // into _peers
        uint32_t at = 0;     // into _block: the id, the text (unless it is the lower one), the lower text
        uint32_t idLength = 0;
        uint32_t textLength = 0;  // or kSameAsLower
        uint32_t lowerLength = 0;
    };
    uint32_t peerIndex(const QByteArray& peer);
    // Rows (indexes into _rows) whose lower text contains the needle; of one chat when `peer` >= 0.
    std::vector<size_t> matching(const QByteArray& needle, int64_t peer) const;
    QString textOf(const Row& r) const;
    QString lowerOf(const Row& r) const;
    void pack();

    QByteArray _block;
    std::vector<Row> _rows;
    std::unordered_map<qint64, size_t> _byRowid;
    std::vector<QByteArray> _peers;
    std::unordered_map<std::string, uint32_t> _peerIndex;
    qsizetype _goneBytes = 0;
};

}  // namespace qel
