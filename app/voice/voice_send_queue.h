#pragma once

#include "voice/pcm_convert.h"

#include <QByteArray>
#include <QByteArrayView>

#include <deque>
#include <optional>

namespace qel {

// The sending half of the voice before encryption: captured chunks in the device's format become
// 16 kHz mono, are cut into 100 ms frames and wait here until they are sent. At most 12 frames
// (1.2 s) wait; a full queue drops its oldest. Muting drops everything captured but not yet sent,
// so no speech from before the mute goes out after it.
class VoiceSendQueue {
public:
    static constexpr int kMaxFrames = 12;

    VoiceSendQueue(int channels, int sampleRate);

    // Takes one captured chunk. Returns the peak level of the speech it added, or none when it
    // added nothing (muted, or not yet a whole sample).
    std::optional<double> addCaptured(QByteArrayView chunk);
    std::optional<QByteArray> takeFrame();

    void setMuted(bool muted);
    bool isMuted() const { return _muted; }

    int pendingFrames() const { return int(_frames.size()); }
    int framesCut() const { return _framesCut; }
    int framesDropped() const { return _framesDropped; }

    // Forgets speech held anywhere: half-converted samples, a partial frame, waiting frames.
    void clear();

private:
    Pcm16kMonoConverter _converter;
    QByteArray _partialFrame;  // converted speech short of a frame
    std::deque<QByteArray> _frames;
    bool _muted = false;
    int _framesCut = 0;
    int _framesDropped = 0;
};

}  // namespace qel
