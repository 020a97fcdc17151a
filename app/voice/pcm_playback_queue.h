#pragma once

#include <QByteArray>
#include <QIODevice>
#include <QMutex>

#include <deque>

namespace qel {

// What the audio sink pulls from: the written chunks in order, at most `capacityBytes` of them
// waiting. Live audio that falls behind is worth nothing late: a push beyond the capacity drops
// the oldest audio, so the delay it adds never grows past the capacity. One thread may push while
// another reads: the chunks are kept under a lock.
class PcmPlaybackQueue : public QIODevice {
public:
    // `sampleBytes` keeps what is dropped to whole samples.
    explicit PcmPlaybackQueue(qint64 capacityBytes, int sampleBytes = 2, QObject* parent = nullptr);

    // False (and nothing queued) for an empty chunk. A chunk larger than the capacity keeps its end.
    bool push(const QByteArray& chunk);
    // Drops the oldest audio until at most `maxBytes` wait.
    void trimTo(qint64 maxBytes);
    void clear();
    int pendingChunks() const;
    qint64 droppedBytes() const;

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    void dropOldest(qint64 bytes);

    mutable QMutex _lock;
    qint64 _capacity;
    int _sampleBytes;
    std::deque<QByteArray> _chunks;
    qsizetype _frontOffset = 0;  // bytes of the first chunk already read
    qint64 _bytes = 0;           // unread bytes in all chunks
    qint64 _dropped = 0;
};

}  // namespace qel
