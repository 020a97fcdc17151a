#include "net/transfer.h"

#include <algorithm>

namespace qel {

void Transfer::cancel()
{
    if (_cancelled)
        return;
    _cancelled = true;
    Q_EMIT cancelled();
}

void Transfer::report(qint64 done, qint64 total)
{
    // A request reports 0 of 0 before it knows; that says nothing new.
    if (total <= 0 && done <= 0)
        return;
    _done = done;
    _total = std::max<qint64>(0, total);
    Q_EMIT progressed(_done, _total);
}

}  // namespace qel
