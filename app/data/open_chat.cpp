/*
 * Changes the state before signalling, and ignores repeats and calls about a chat that is not
 * open, so receivers hear only of real changes.
 */
#include "data/open_chat.h"

namespace qel {

void OpenChat::open(const QString& peerId)
{
    if (peerId == _peerId)
        return;
    _peerId = peerId;
    _viewed = false;
    Q_EMIT changed(_peerId);
}

void OpenChat::close(const QString& peerId)
{
    if (!isOpen(peerId))
        return;
    _peerId.clear();
    _viewed = false;
    Q_EMIT changed(_peerId);
}

void OpenChat::markViewed(const QString& peerId)
{
    if (!isOpen(peerId) || _viewed)
        return;
    _viewed = true;
    Q_EMIT viewed(peerId);
}

}  // namespace qel
