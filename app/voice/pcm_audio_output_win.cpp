// PcmAudioOutput over the wave-output functions of winmm, looked up at run time.

#include "voice/pcm_audio_output.h"

#include "voice/wave_out.h"

namespace qel {

struct PcmAudioOutput::Backend {
    waveout::WaveOutPlayer player{&waveout::bindWinmmWaveOut};
};

PcmAudioOutput::PcmAudioOutput() : _backend(std::make_unique<Backend>()) {}

PcmAudioOutput::~PcmAudioOutput() = default;

bool PcmAudioOutput::open()
{
    return _backend->player.open();
}

void PcmAudioOutput::writePcm(const QByteArray& pcm)
{
    _backend->player.write(pcm.constData(), size_t(pcm.size()));
}

void PcmAudioOutput::writeLivePcm(const QByteArray& pcm)
{
    // Buffers handed to the device cannot be taken back; the 16-buffer bound holds.
    writePcm(pcm);
}

void PcmAudioOutput::reset()
{
    _backend->player.reset();
}

void PcmAudioOutput::close()
{
    _backend->player.close();
}

void PcmAudioOutput::setVolume(double volume)
{
    _backend->player.setVolume(volume);
}

bool PcmAudioOutput::isOpen() const
{
    return _backend->player.isOpen();
}

double PcmAudioOutput::volume() const
{
    return _backend->player.volume();
}

qint64 PcmAudioOutput::queuedBytes() const
{
    return qint64(_backend->player.queuedBytes());
}

}  // namespace qel
