#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <vector>

namespace qel {

// A set of ids (message ids of a long chat) kept compact: their UTF-8 bytes one after another in
// one block and an open-addressed table of where each begins. 100,000 ids of 36 characters take
// about 4.5 MB, a third of what a hash set of strings holds for them. Removal marks an entry as
// gone; the block is packed again when half of it is gone.
class IdSet {
public:
    IdSet() = default;

    qsizetype size() const { return _count; }
    bool isEmpty() const { return _count == 0; }
    bool contains(const QString& id) const { return contains(id.toUtf8()); }
    bool contains(const QByteArray& utf8) const;
    // False when it was there already (or is empty).
    bool insert(const QString& id) { return insert(id.toUtf8()); }
    bool insert(const QByteArray& utf8);
    bool insert(QByteArrayView utf8);
    bool remove(const QString& id);
    void reserve(qsizetype count);
    void clear();
    // Every id of `other` in this one.
    void unite(const IdSet& other);

private:
    static constexpr uint32_t kEmpty = 0xFFFFFFFFu;
    static constexpr uint32_t kGone = 0xFFFFFFFEu;

    static uint64_t hashOf(const char* data, qsizetype size);
    QByteArrayView at(uint32_t offset) const;
    // The slot of `utf8`, or of the first free slot on its path when it is not there.
    size_t find(QByteArrayView utf8, uint64_t hash, bool* found) const;
    void grow(size_t slots);
    void pack();

    QByteArray _bytes;               // per id: its length (4 bytes), then its bytes
    std::vector<uint32_t> _slots;    // offsets into `_bytes`, or kEmpty / kGone
    qsizetype _count = 0;
    qsizetype _goneBytes = 0;
    qsizetype _goneSlots = 0;
};

}  // namespace qel
