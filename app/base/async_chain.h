#pragma once

#include <QHash>
#include <QString>

#include <coroutine>
#include <deque>
#include <memory>

namespace qel {

// An asynchronous lock for the one event loop: `auto guard = co_await lock.acquire();`
// Waiters run in the order they asked; the next one is resumed from the event loop, not from
// inside the releasing frame, so long chains never grow the stack.
class AsyncLock {
public:
    class Guard {
    public:
        Guard() = default;
        explicit Guard(std::shared_ptr<AsyncLock> lock) : _lock(std::move(lock)) {}
        Guard(Guard&& o) noexcept = default;
        Guard& operator=(Guard&& o) noexcept
        {
            release();
            _lock = std::move(o._lock);
            return *this;
        }
        Guard(const Guard&) = delete;
        Guard& operator=(const Guard&) = delete;
        ~Guard() { release(); }
        void release();

    private:
        std::shared_ptr<AsyncLock> _lock;
    };

    struct Awaiter {
        std::shared_ptr<AsyncLock> lock;
        bool await_ready() const noexcept;
        void await_suspend(std::coroutine_handle<> h);
        Guard await_resume() noexcept { return Guard(lock); }
    };

    static std::shared_ptr<AsyncLock> create();
    Awaiter acquire() { return Awaiter{_self.lock()}; }
    bool isLocked() const { return _locked; }
    bool hasWaiters() const { return !_waiters.empty(); }

private:
    AsyncLock() = default;
    void unlock();

    std::weak_ptr<AsyncLock> _self;
    bool _locked = false;
    std::deque<std::coroutine_handle<>> _waiters;
    friend class KeyedAsyncLock;
};

// One AsyncLock per key (a conversation, a peer); locks that nobody holds are dropped.
class KeyedAsyncLock {
public:
    AsyncLock::Awaiter acquire(const QString& key);

private:
    QHash<QString, std::shared_ptr<AsyncLock>> _locks;
};

}  // namespace qel
