#pragma once

#include <QByteArray>
#include <QString>

#include <memory>

namespace qel {

// Writes captured PCM (signed 16-bit, interleaved, any rate and channel count) into an MPEG-4
// audio file as AAC-LC at 44.1 kHz, two channels, 128 kbit/s, with FFmpeg. Blocking: it runs on a
// worker thread, one call at a time. A failure is kept and ends the note; later calls do nothing.
class VoiceNoteEncoder {
public:
    static constexpr int kRate = 44100;
    static constexpr int kChannels = 2;
    static constexpr int kBitRate = 128000;

    VoiceNoteEncoder();
    ~VoiceNoteEncoder();
    VoiceNoteEncoder(const VoiceNoteEncoder&) = delete;
    VoiceNoteEncoder& operator=(const VoiceNoteEncoder&) = delete;

    // Creates the file and prepares for PCM of `inputRate` Hz and `inputChannels` channels.
    bool open(const QString& path, int inputRate, int inputChannels);
    void write(const QByteArray& pcm);
    // Encodes what is left and writes the file's index; true when the file is whole.
    bool finish();
    // Closes the file as it is, without finishing it.
    void abort();

    const QString& failure() const { return _failure; }
    // Input sample frames taken so far.
    qint64 framesWritten() const { return _framesIn; }

    // What an MPEG-4 file holds, decoded: its AAC samples per channel and their rate. `failure`
    // says why it could not be read.
    struct Contents {
        qint64 samples = 0;
        int rate = 0;
        int channels = 0;
        QString failure;
        qint64 milliseconds() const { return rate > 0 ? samples * 1000 / rate : 0; }
    };
    static Contents read(const QString& path);

private:
    bool fail(const QString& what, int code = 0);
    bool encodeFrames(bool all);
    bool sendFrame(bool last);

    struct Av;
    std::unique_ptr<Av> _av;
    QString _failure;
    int _inputChannels = 0;
    qint64 _framesIn = 0;
    qint64 _pts = 0;
    bool _open = false;
};

}  // namespace qel
