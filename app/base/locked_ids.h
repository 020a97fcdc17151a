#pragma once

#include <QSet>
#include <QString>

#include <mutex>
#include <utility>

namespace qel {

// Ids added on one thread while another asks for them: the messages a chat got over the socket,
// which the store's worker asks for while it lays the server's copy over the rows, so that one
// that came after the answer was written is kept however late it came.
class LockedIds {
public:
    LockedIds() = default;
    explicit LockedIds(QSet<QString> ids) : _ids(std::move(ids)) {}

    void insert(const QString& id)
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _ids.insert(id);
    }

    void clear()
    {
        const std::lock_guard<std::mutex> hold(_lock);
        _ids.clear();
    }

    bool contains(const QString& id) const
    {
        const std::lock_guard<std::mutex> hold(_lock);
        return _ids.contains(id);
    }

private:
    mutable std::mutex _lock;
    QSet<QString> _ids;
};

}  // namespace qel
