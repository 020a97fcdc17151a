#pragma once

#include <QObject>

#include <exception>
#include <memory>

namespace qel {

// A long request as the one who started it sees it: how far its body or its answer has come,
// and a way to stop it. One transfer follows one request at a time; once cancelled it stays so,
// and a request started with it fails at once.
class Transfer : public QObject {
    Q_OBJECT
public:
    Transfer() = default;

    qint64 done() const { return _done; }
    // 0 while unknown.
    qint64 total() const { return _total; }
    // 0..1, or below 0 while the total is unknown.
    qreal fraction() const { return _total > 0 ? qreal(_done) / qreal(_total) : -1; }
    bool isCancelled() const { return _cancelled; }

    // Aborts the request that runs with it, if any.
    void cancel();
    // The request reports here.
    void report(qint64 done, qint64 total);

Q_SIGNALS:
    void progressed(qint64 done, qint64 total);
    void cancelled();

private:
    qint64 _done = 0;
    qint64 _total = 0;
    bool _cancelled = false;
};

using TransferHandle = std::shared_ptr<Transfer>;

// What a cancelled request raises: the user stopped it, there is nothing to tell them.
class TransferCancelled : public std::exception {
public:
    const char* what() const noexcept override { return "the transfer was cancelled"; }
};

}  // namespace qel
