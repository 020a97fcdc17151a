/*
 * Builds a tone in memory: the buffer takes two bytes per sample and stays uninitialized until
 * writeTonePcm fills it.
 */
#include "voice/pcm_audio_output.h"

#include "voice/tone_pcm.h"

namespace qel {

QByteArray PcmAudioOutput::generateTonePcm(int durationMs, double amplitude, double freqHz,
                                           std::optional<double> secondFreqHz)
{
    QByteArray pcm(qsizetype(toneSampleCount(durationMs) * 2), Qt::Uninitialized);
    writeTonePcm(pcm.data(), durationMs, amplitude, freqHz, secondFreqHz);
    return pcm;
}

}  // namespace qel
