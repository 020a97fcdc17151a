/*
 * Keeps a set of UTF-8 ids in two blocks: a byte array with each id behind its length, and a hash
 * table whose slots hold offsets into it, or a mark for empty or gone. find() is the probe that
 * lookup, insertion and removal share. insert() calls grow() before the table is over half used,
 * and remove() calls pack() once more than half the bytes are dead.
 */
#include "base/id_set.h"

#include <algorithm>
#include <cstring>

namespace qel {

namespace {

// Copied rather than read through a pointer, as records are not aligned: after a 3-byte id at
// offset 0 the next length starts at 7.
uint32_t lengthAt(const QByteArray& bytes, uint32_t offset)
{
    uint32_t length = 0;
    std::memcpy(&length, bytes.constData() + offset, sizeof length);
    return length;
}

}  // namespace

uint64_t IdSet::hashOf(const char* data, qsizetype size)
{
    // FNV-1a, then mixed: ids of one server differ mostly in a few places.
    uint64_t h = 1469598103934665603ull;
    for (qsizetype i = 0; i < size; ++i) {
        h ^= uint8_t(data[i]);
        h *= 1099511628211ull;
    }
    // Slots are picked by the low bits alone, so the shifts bring the high bits down into them.
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdull;
    h ^= h >> 33;
    return h;
}

// The view points into `_bytes` and holds only until that array changes.
QByteArrayView IdSet::at(uint32_t offset) const
{
    return QByteArrayView(_bytes.constData() + offset + sizeof(uint32_t), qsizetype(lengthAt(_bytes, offset)));
}

// Needs at least one empty slot, or the loop would not end. A gone slot does not stop the search:
// if A sits in 5 and B, also hashed to 5, in 6, B must still be found after A is removed. For an
// absent id the first gone slot passed is returned, so an insertion reuses 5.
size_t IdSet::find(QByteArrayView utf8, uint64_t hash, bool* found) const
{
    const size_t mask = _slots.size() - 1;
    size_t i = size_t(hash) & mask;
    size_t firstGone = size_t(-1);
    for (;;) {
        const uint32_t slot = _slots[i];
        if (slot == kEmpty) {
            *found = false;
            return firstGone != size_t(-1) ? firstGone : i;
        }
        if (slot == kGone) {
            if (firstGone == size_t(-1))
                firstGone = i;
        } else if (at(slot) == utf8) {
            *found = true;
            return i;
        }
        i = (i + 1) & mask;
    }
}

bool IdSet::contains(const QByteArray& utf8) const
{
    if (_count == 0 || utf8.isEmpty())
        return false;
    bool found = false;
    find(utf8, hashOf(utf8.constData(), utf8.size()), &found);
    return found;
}

void IdSet::reserve(qsizetype count)
{
    // Twice as many slots as ids, rounded up to a power of two for the mask: 20 ids need 40 and
    // get 64.
    size_t slots = 16;
    while (slots < size_t(count) * 2)
        slots *= 2;
    if (slots > _slots.size())
        grow(slots);
    _bytes.reserve(count * 40);
}

void IdSet::grow(size_t slots)
{
    std::vector<uint32_t> old = std::move(_slots);
    _slots.assign(slots, kEmpty);
    _goneSlots = 0;
    // The ids are distinct, so the first empty slot will do without comparing. Gone marks are left
    // behind, which makes a call with the same size a cleanup.
    for (const uint32_t offset : old) {
        if (offset == kEmpty || offset == kGone)
            continue;
        const QByteArrayView id = at(offset);
        size_t i = size_t(hashOf(id.data(), id.size())) & (slots - 1);
        while (_slots[i] != kEmpty)
            i = (i + 1) & (slots - 1);
        _slots[i] = offset;
    }
}

bool IdSet::insert(const QByteArray& utf8)
{
    return insert(QByteArrayView(utf8));
}

bool IdSet::insert(QByteArrayView utf8)
{
    if (utf8.isEmpty())
        return false;
    // With 16 slots, the ninth live id gives 9 * 2 = 18 and doubles the table. With 3 live and 5
    // gone the sum is 18 too, but 4 * 2 = 8 fits, so it stays at 16.
    if (_slots.empty()) {
        grow(16);
    } else if (size_t(_count + _goneSlots + 1) * 2 > _slots.size()) {
        // Full of live ids: twice the room; full of gone ones: the same room, laid out anew.
        grow(size_t(_count + 1) * 2 > _slots.size() ? _slots.size() * 2 : _slots.size());
    }
    bool found = false;
    const size_t i = find(utf8, hashOf(utf8.data(), utf8.size()), &found);
    if (found)
        return false;
    if (_slots[i] == kGone)
        --_goneSlots;
    const uint32_t offset = uint32_t(_bytes.size());
    const uint32_t length = uint32_t(utf8.size());
    _bytes.append(reinterpret_cast<const char*>(&length), sizeof length);
    _bytes.append(utf8);
    _slots[i] = offset;
    ++_count;
    return true;
}

bool IdSet::remove(const QString& id)
{
    if (_count == 0)
        return false;
    const QByteArray utf8 = id.toUtf8();
    bool found = false;
    const size_t i = find(utf8, hashOf(utf8.constData(), utf8.size()), &found);
    if (!found)
        return false;
    _goneBytes += qsizetype(sizeof(uint32_t)) + utf8.size();
    _slots[i] = kGone;
    ++_goneSlots;
    --_count;
    // Two 6-byte ids take 20 bytes. Removing one leaves 10 dead, not yet over half; removing the
    // other packs.
    if (_goneBytes * 2 > _bytes.size())
        pack();
    return true;
}

void IdSet::pack()
{
    QByteArray bytes;
    bytes.reserve(_bytes.size() - _goneBytes);
    for (uint32_t& slot : _slots) {
        if (slot == kGone) {
            slot = kEmpty;
            continue;
        }
        if (slot == kEmpty)
            continue;
        const uint32_t length = lengthAt(_bytes, slot);
        const uint32_t offset = uint32_t(bytes.size());
        bytes.append(_bytes.constData() + slot, qsizetype(sizeof length + length));
        slot = offset;
    }
    // Replaced only after the loop has copied from the old bytes, and before grow(), which hashes
    // the ids at their new offsets.
    _bytes = std::move(bytes);
    _goneBytes = 0;
    // Emptied slots break the probe paths: the table is laid out anew.
    grow(_slots.size());
}

void IdSet::clear()
{
    _bytes.clear();
    _slots.clear();
    _count = 0;
    _goneBytes = 0;
    _goneSlots = 0;
}

void IdSet::unite(const IdSet& other)
{
    // Room for both sets is made up front; ids they share are then turned away by insert().
    reserve(_count + other._count);
    for (const uint32_t offset : other._slots)
        if (offset != kEmpty && offset != kGone)
            insert(other.at(offset));
}

}  // namespace qel
