#pragma once

#include <QByteArray>
#include <QIODevice>

#include <deque>

namespace qel {

// What the audio sink pulls from: the written chunks in order, at most `capacity` of them
// waiting. A chunk counts until the sink has read all of it.
class PcmPlaybackQueue : public QIODevice {
public:
    explicit PcmPlaybackQueue(int capacity, QObject* parent = nullptr);

    // False (and nothing queued) when `capacity` chunks are already waiting or the chunk is empty.
    bool push(const QByteArray& chunk);
    void clear();
    int pendingChunks() const { return int(_chunks.size()); }

    bool isSequential() const override { return true; }
    qint64 bytesAvailable() const override;

protected:
    qint64 readData(char* data, qint64 maxSize) override;
    qint64 writeData(const char* data, qint64 size) override;

private:
    int _capacity;
    std::deque<QByteArray> _chunks;
    qsizetype _frontOffset = 0;  // bytes of the first chunk already read
    qint64 _bytes = 0;           // unread bytes in all chunks
};

}  // namespace qel
