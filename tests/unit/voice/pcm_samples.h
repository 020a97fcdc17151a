#pragma once

// Interleaved signed 16-bit little-endian PCM to and from sample lists, for the voice tests.

#include <QByteArray>
#include <QList>
#include <QtEndian>

#include <cmath>
#include <numbers>

namespace qel::test {

inline QByteArray pcmOf(const QList<int>& samples)
{
    QByteArray out(samples.size() * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < samples.size(); ++i)
        qToLittleEndian<qint16>(qint16(samples[i]), out.data() + 2 * i);
    return out;
}

inline QList<int> samplesOf(const QByteArray& pcm)
{
    QList<int> out;
    for (qsizetype i = 0; i + 1 < pcm.size(); i += 2)
        out << qFromLittleEndian<qint16>(pcm.constData() + i);
    return out;
}

// `frames` sample frames of a sine at `freqHz`, the same on every channel, at `amplitude` of full scale.
inline QByteArray sinePcm(int rate, int channels, qsizetype frames, double freqHz, double amplitude)
{
    QByteArray out(frames * channels * 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < frames; ++i) {
        const auto v = qint16(std::lround(amplitude * 32767.0 * std::sin(2 * std::numbers::pi * freqHz * double(i) / rate)));
        for (int c = 0; c < channels; ++c)
            qToLittleEndian<qint16>(v, out.data() + (i * channels + c) * 2);
    }
    return out;
}

// Frequency of a steady tone from its rising zero crossings.
inline double measuredFrequency(const QList<int>& s, int rate)
{
    qsizetype first = -1, last = -1;
    int crossings = 0;
    for (qsizetype i = 1; i < s.size(); ++i) {
        if (s[i - 1] < 0 && s[i] >= 0) {
            if (first < 0)
                first = i;
            else
                ++crossings;
            last = i;
        }
    }
    return crossings > 0 ? double(crossings) * rate / double(last - first) : 0.0;
}

}  // namespace qel::test
