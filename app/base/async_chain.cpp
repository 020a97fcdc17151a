#include "base/async_chain.h"

#include <QTimer>

namespace qel {

std::shared_ptr<AsyncLock> AsyncLock::create()
{
    auto lock = std::shared_ptr<AsyncLock>(new AsyncLock());
    lock->_self = lock;
    return lock;
}

bool AsyncLock::Awaiter::await_ready() const noexcept
{
    if (!lock->_locked) {
        lock->_locked = true;
        return true;
    }
    return false;
}

void AsyncLock::Awaiter::await_suspend(std::coroutine_handle<> h)
{
    lock->_waiters.push_back(h);
}

void AsyncLock::Guard::release()
{
    if (_lock) {
        _lock->unlock();
        _lock.reset();
    }
}

void AsyncLock::unlock()
{
    if (_waiters.empty()) {
        _locked = false;
        return;
    }
    // Ownership passes straight to the next waiter; it stays locked.
    auto next = _waiters.front();
    _waiters.pop_front();
    QTimer::singleShot(0, [next] { next.resume(); });
}

AsyncLock::Awaiter KeyedAsyncLock::acquire(const QString& key)
{
    // Drop idle locks so the table does not grow with every conversation ever touched.
    if (_locks.size() > 64) {
        for (auto it = _locks.begin(); it != _locks.end();) {
            if (it.value().use_count() == 1 && !it.value()->isLocked())
                it = _locks.erase(it);
            else
                ++it;
        }
    }
    auto& lock = _locks[key];
    if (!lock)
        lock = AsyncLock::create();
    return lock->acquire();
}

}  // namespace qel
