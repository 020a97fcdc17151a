/*
 * Captured chunks pass through the converter into one partial buffer, whole frames are cut from
 * its front into a bounded queue, and takeFrame() hands them out oldest first. The mute flag
 * closes both ends, and clear() empties converter, partial buffer and queue together, so no stage
 * keeps speech that another has forgotten.
 */
#include "voice/voice_send_queue.h"

#include "voice/voice_frame.h"

namespace qel {

VoiceSendQueue::VoiceSendQueue(int channels, int sampleRate) : _converter(channels, sampleRate) {}

std::optional<double> VoiceSendQueue::addCaptured(QByteArrayView chunk)
{
    if (_muted)
        return std::nullopt;
    const qsizetype before = _partialFrame.size();
    _converter.convert(chunk, _partialFrame);
    if (_partialFrame.size() == before)
        return std::nullopt;
    // Only the bytes this chunk added are measured; the leftover before them was metered by an
    // earlier call.
    const double level = computePcm16PeakLevel(QByteArrayView(_partialFrame).sliced(before));
    // One chunk can complete several frames. With 3200-byte frames, 7000 bytes give two frames and
    // leave 600 for the next chunk.
    qsizetype offset = 0;
    while (_partialFrame.size() - offset >= kVoiceFrameBytes) {
        if (int(_frames.size()) >= kMaxFrames) {
            _frames.pop_front();
            ++_framesDropped;
        }
        _frames.push_back(_partialFrame.sliced(offset, kVoiceFrameBytes));
        offset += kVoiceFrameBytes;
        ++_framesCut;
    }
    _partialFrame.remove(0, offset);
    return level;
}

std::optional<QByteArray> VoiceSendQueue::takeFrame()
{
    if (_frames.empty() || _muted)
        return std::nullopt;
    QByteArray frame = std::move(_frames.front());
    _frames.pop_front();
    return frame;
}

void VoiceSendQueue::setMuted(bool muted)
{
    _muted = muted;
    if (muted)
        clear();
}

void VoiceSendQueue::clear()
{
    _converter.reset();
    _partialFrame.clear();
    _frames.clear();
}

}  // namespace qel
