#pragma once

// Interleaved signed 16-bit little-endian PCM to and from sample lists, for the voice tests.

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>
#include <QtEndian>

#include <algorithm>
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

// Frequency of a steady tone from its rising zero crossings. A loaded machine makes the sound
// server play silence where a stream ran dry; the cycles that span such a gap (far longer than the
// usual one) and the broken cycles at its edges are left out, so the pitch is that of the tone
// where it sounds.
inline double measuredFrequency(const QList<int>& s, int rate)
{
    QList<qsizetype> crossings;
    for (qsizetype i = 1; i < s.size(); ++i)
        if (s[i - 1] < 0 && s[i] >= 0)
            crossings << i;
    if (crossings.size() < 3)
        return 0.0;
    QList<qsizetype> cycles;
    for (qsizetype i = 1; i < crossings.size(); ++i)
        cycles << crossings[i] - crossings[i - 1];
    QList<qsizetype> sorted = cycles;
    std::nth_element(sorted.begin(), sorted.begin() + sorted.size() / 2, sorted.end());
    const double usual = double(sorted[sorted.size() / 2]);
    qsizetype counted = 0, span = 0;
    for (qsizetype c : cycles)
        if (c > usual * 0.8 && c < usual * 1.25) {
            ++counted;
            span += c;
        }
    return span > 0 ? double(counted) * rate / double(span) : 0.0;
}

// The samples without the stretches of silence (10 ms blocks whose peak stays under `floor`), for
// measuring a level where the sound plays.
inline QList<int> soundingPart(const QList<int>& s, int floor = 300, qsizetype block = 160)
{
    QList<int> out;
    for (qsizetype at = 0; at < s.size(); at += block) {
        const qsizetype n = std::min(block, s.size() - at);
        int peak = 0;
        for (qsizetype i = at; i < at + n; ++i)
            peak = std::max(peak, std::abs(s[i]));
        if (peak >= floor)
            out.append(s.mid(at, n));
    }
    return out;
}

// The bars of a voice note's waveform at the level of a loud tone: a tone at half of full scale
// samples near 79 all through, while a note made without level samples gets a sine shape with
// six such bars.
inline int loudBars(const QList<qint64>& waveform)
{
    return int(std::count_if(waveform.cbegin(), waveform.cend(), [](qint64 v) { return v >= 70; }));
}

inline QString barsText(const QList<qint64>& waveform)
{
    QStringList parts;
    for (qint64 v : waveform)
        parts.append(QString::number(v));
    return QStringLiteral("waveform ") + parts.join(u' ');
}

}  // namespace qel::test
