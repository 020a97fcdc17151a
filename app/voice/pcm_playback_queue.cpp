/*
 * Passes PCM from a pushing thread to whoever reads the device, in order, dropping the oldest
 * bytes when too many wait. Pushing, trimming and reading share one deque; _frontOffset and _bytes
 * must change together with it under _lock, or the sizes computed from them go wrong.
 */
#include "voice/pcm_playback_queue.h"

#include <algorithm>
#include <cstring>

namespace qel {

PcmPlaybackQueue::PcmPlaybackQueue(qint64 capacityBytes, int sampleBytes, QObject* parent)
    : QIODevice(parent), _capacity(capacityBytes - capacityBytes % sampleBytes), _sampleBytes(sampleBytes)
{
    // Unbuffered keeps QIODevice from holding read-ahead data that clear() and trimTo() could not
    // reach.
    QIODevice::open(QIODevice::ReadOnly | QIODevice::Unbuffered);
}

bool PcmPlaybackQueue::push(const QByteArray& chunk)
{
    if (chunk.isEmpty())
        return false;
    {
        const QMutexLocker locked(&_lock);
        _chunks.push_back(chunk);
        _bytes += chunk.size();
        if (_bytes > _capacity)
            dropOldest(_bytes - _capacity);
    }
    // Emitted after the lock is released: a directly connected slot that reads at once would
    // otherwise deadlock on the non-recursive mutex.
    Q_EMIT readyRead();
    return true;
}

void PcmPlaybackQueue::trimTo(qint64 maxBytes)
{
    const QMutexLocker locked(&_lock);
    if (_bytes > maxBytes)
        dropOldest(_bytes - std::max<qint64>(0, maxBytes));
}

// The caller must hold _lock.
void PcmPlaybackQueue::dropOldest(qint64 bytes)
{
    // Rounds up to whole samples, so 3 bytes become 4 with 2-byte samples and the queue may end
    // slightly below the limit.
    bytes += (_sampleBytes - bytes % _sampleBytes) % _sampleBytes;
    bytes = std::min(bytes, _bytes);
    _bytes -= bytes;
    _dropped += bytes;
    while (bytes > 0) {
        const qint64 left = _chunks.front().size() - _frontOffset;
        if (bytes < left) {
            _frontOffset += bytes;
            break;
        }
        bytes -= left;
        _chunks.pop_front();
        _frontOffset = 0;
    }
}

// Cleared bytes are not added to _dropped.
void PcmPlaybackQueue::clear()
{
    const QMutexLocker locked(&_lock);
    _chunks.clear();
    _frontOffset = 0;
    _bytes = 0;
}

int PcmPlaybackQueue::pendingChunks() const
{
    const QMutexLocker locked(&_lock);
    return int(_chunks.size());
}

qint64 PcmPlaybackQueue::droppedBytes() const
{
    const QMutexLocker locked(&_lock);
    return _dropped;
}

qint64 PcmPlaybackQueue::bytesAvailable() const
{
    const QMutexLocker locked(&_lock);
    return _bytes + QIODevice::bytesAvailable();
}

// Returns 0 on an empty queue, which for a sequential device means no data yet, not an error.
qint64 PcmPlaybackQueue::readData(char* data, qint64 maxSize)
{
    const QMutexLocker locked(&_lock);
    qint64 done = 0;
    while (done < maxSize && !_chunks.empty()) {
        const QByteArray& front = _chunks.front();
        const qint64 n = std::min<qint64>(maxSize - done, front.size() - _frontOffset);
        std::memcpy(data + done, front.constData() + _frontOffset, size_t(n));
        done += n;
        _frontOffset += n;
        if (_frontOffset == front.size()) {
            _chunks.pop_front();
            _frontOffset = 0;
        }
    }
    _bytes -= done;
    return done;
}

qint64 PcmPlaybackQueue::writeData(const char*, qint64)
{
    return -1;
}

}  // namespace qel
