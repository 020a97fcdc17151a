/*
 * Turns captured 16-bit PCM into an AAC track in an MPEG-4 file, and decodes such a file again to
 * count what it holds. open() builds the chain of resampler, sample queue, encoder and muxer;
 * write() pushes each block through the resampler into the queue, encodeFrames() cuts frames from
 * it and sendFrame() carries the packets to the file. finish() empties those stages in the same
 * order before it writes the trailer. `_open` gates write() and finish(): a failure, finish() or
 * abort() clears it. read() is static and shares none of this state.
 */
#include "media/voice_note_encoder.h"

#include <QFile>

#include <algorithm>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/channel_layout.h>
#include <libswresample/swresample.h>
}

namespace qel {

namespace {

QString avText(int code)
{
    char text[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, text, sizeof text);
    return QString::fromUtf8(text);
}

}  // namespace

// Owns the FFmpeg objects of one note. Members start as null and the destructor copes with a
// half-built set, so open() can return at any failed step without cleaning up. `stream` belongs to
// `format` and is not freed separately.
struct VoiceNoteEncoder::Av {
    AVFormatContext* format = nullptr;
    AVStream* stream = nullptr;
    AVCodecContext* codec = nullptr;
    SwrContext* resampler = nullptr;
    AVAudioFifo* fifo = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;

    ~Av()
    {
        av_packet_free(&packet);
        av_frame_free(&frame);
        if (fifo)
            av_audio_fifo_free(fifo);
        swr_free(&resampler);
        avcodec_free_context(&codec);
        if (format) {
            // The format context does not close its output file, so that comes first. After
            // finish() has closed it the pointer is null, and it is not closed twice.
            if (format->pb)
                avio_closep(&format->pb);
            avformat_free_context(format);
        }
    }
};

VoiceNoteEncoder::VoiceNoteEncoder() = default;

VoiceNoteEncoder::~VoiceNoteEncoder() = default;

// Keeps the first failure, since later ones tend to be its consequences, and clears `_open` so
// that the following writes do nothing. Returns false for callers to pass on; a `code` of 0 means
// FFmpeg gave no reason to append.
bool VoiceNoteEncoder::fail(const QString& what, int code)
{
    if (_failure.isEmpty())
        _failure = code ? what + QStringLiteral(": ") + avText(code) : what;
    _open = false;
    return false;
}

bool VoiceNoteEncoder::open(const QString& path, int inputRate, int inputChannels)
{
    // The encoder's statistics are not for our log.
    av_log_set_level(AV_LOG_ERROR);
    if (inputRate <= 0 || inputChannels <= 0)
        return fail(QStringLiteral("no capture format"));
    _av = std::make_unique<Av>();
    _inputChannels = inputChannels;
    const QByteArray file = QFile::encodeName(path);
    int rc = avformat_alloc_output_context2(&_av->format, nullptr, "ipod", file.constData());
    if (rc < 0 || !_av->format)
        return fail(QStringLiteral("no MPEG-4 muxer"), rc);
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac)
        return fail(QStringLiteral("no AAC encoder"));
    _av->stream = avformat_new_stream(_av->format, nullptr);
    _av->codec = avcodec_alloc_context3(aac);
    if (!_av->stream || !_av->codec)
        return fail(QStringLiteral("out of memory"));
    AVCodecContext* c = _av->codec;
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = kRate;
    c->bit_rate = kBitRate;
    c->profile = FF_PROFILE_AAC_LOW;
    // One tick is one sample, so `_pts` can simply count samples: the second frame of 1024 starts
    // at 1024, about 23 ms in.
    c->time_base = AVRational{1, kRate};
    av_channel_layout_default(&c->ch_layout, kChannels);
    // The container keeps the codec's setup in its header, not in the packets. The encoder must
    // know this before it is opened.
    if (_av->format->oformat->flags & AVFMT_GLOBALHEADER)
        c->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(c, aac, nullptr)) < 0)
        return fail(QStringLiteral("the AAC encoder did not open"), rc);
    // Copied only after the encoder is open, because its setup data does not exist earlier.
    if ((rc = avcodec_parameters_from_context(_av->stream->codecpar, c)) < 0)
        return fail(QStringLiteral("no stream parameters"), rc);
    _av->stream->time_base = c->time_base;

    AVChannelLayout in;
    av_channel_layout_default(&in, inputChannels);
    rc = swr_alloc_set_opts2(&_av->resampler, &c->ch_layout, AV_SAMPLE_FMT_FLTP, kRate, &in, AV_SAMPLE_FMT_S16,
                             inputRate, 0, nullptr);
    av_channel_layout_uninit(&in);
    // A mono microphone is heard at its own level on both sides, not 3 dB down.
    const double both[kChannels] = {1.0, 1.0};
    // The matrix has to be in place before swr_init(). It has one input column and two output
    // rows, hence the stride of 1.
    if (rc >= 0 && inputChannels == 1)
        rc = swr_set_matrix(_av->resampler, both, 1);
    if (rc < 0 || (rc = swr_init(_av->resampler)) < 0)
        return fail(QStringLiteral("no resampler"), rc);
    // Only a starting size: the queue grows when a write needs more. A frame size of 0 means the
    // encoder takes any, and 1024 is used then, as in encodeFrames().
    _av->fifo = av_audio_fifo_alloc(AV_SAMPLE_FMT_FLTP, kChannels, c->frame_size > 0 ? c->frame_size : 1024);
    _av->frame = av_frame_alloc();
    _av->packet = av_packet_alloc();
    if (!_av->fifo || !_av->frame || !_av->packet)
        return fail(QStringLiteral("out of memory"));

    // The file is created last, so a failure in the setup above leaves none behind.
    if ((rc = avio_open(&_av->format->pb, file.constData(), AVIO_FLAG_WRITE)) < 0)
        return fail(QStringLiteral("the file cannot be written"), rc);
    if ((rc = avformat_write_header(_av->format, nullptr)) < 0)
        return fail(QStringLiteral("the file header cannot be written"), rc);
    _open = true;
    return true;
}

void VoiceNoteEncoder::write(const QByteArray& pcm)
{
    if (!_open)
        return;
    // Two bytes per sample: 4096 bytes of stereo are 1024 frames. Bytes that do not fill a whole
    // frame are dropped.
    const int frames = int(pcm.size() / (2 * _inputChannels));
    if (frames <= 0)
        return;
    _framesIn += frames;
    // An upper bound that includes what the resampler still holds from earlier blocks;
    // swr_convert() tells the real count, which may be 0.
    const int room = swr_get_out_samples(_av->resampler, frames);
    if (room < 0) {
        fail(QStringLiteral("resampling failed"), room);
        return;
    }
    uint8_t** out = nullptr;
    int rc = av_samples_alloc_array_and_samples(&out, nullptr, kChannels, room, AV_SAMPLE_FMT_FLTP, 0);
    if (rc < 0) {
        fail(QStringLiteral("out of memory"), rc);
        return;
    }
    const auto* in = reinterpret_cast<const uint8_t*>(pcm.constData());
    const int converted = swr_convert(_av->resampler, out, room, &in, frames);
    if (converted < 0)
        fail(QStringLiteral("resampling failed"), converted);
    else if (converted > 0 && av_audio_fifo_write(_av->fifo, reinterpret_cast<void**>(out), converted) < converted)
        fail(QStringLiteral("out of memory"));
    // The channels share one block that out[0] points to; the array of pointers is a second
    // allocation.
    av_freep(&out[0]);
    av_freep(&out);
    if (_open)
        encodeFrames(false);
}

// With `all` false, a remainder smaller than a frame waits for the next write. With 2500 samples
// queued and frames of 1024, two are encoded and 452 stay; with `all` true those 452 go out as a
// short frame, which the encoder accepts only as the last one.
bool VoiceNoteEncoder::encodeFrames(bool all)
{
    const int frameSize = _av->codec->frame_size > 0 ? _av->codec->frame_size : 1024;
    while (_open && (av_audio_fifo_size(_av->fifo) >= frameSize || (all && av_audio_fifo_size(_av->fifo) > 0))) {
        const int n = std::min(frameSize, av_audio_fifo_size(_av->fifo));
        AVFrame* f = _av->frame;
        // The encoder may still hold the previous frame's buffer, so each round drops its
        // reference and gets a new one. Sample count, format and layout must be set before
        // av_frame_get_buffer().
        av_frame_unref(f);
        f->nb_samples = n;
        f->format = AV_SAMPLE_FMT_FLTP;
        f->sample_rate = kRate;
        av_channel_layout_copy(&f->ch_layout, &_av->codec->ch_layout);
        int rc = av_frame_get_buffer(f, 0);
        if (rc < 0)
            return fail(QStringLiteral("out of memory"), rc);
        if (av_audio_fifo_read(_av->fifo, reinterpret_cast<void**>(f->data), n) < n)
            return fail(QStringLiteral("the sample queue broke"));
        f->pts = _pts;
        _pts += n;
        if (!sendFrame(false))
            return false;
    }
    return _open;
}

// Feeds one frame, or null to start the final drain, then collects packets until the encoder wants
// more input or has ended. A frame may yield no packet at first, because the encoder holds sound
// back.
bool VoiceNoteEncoder::sendFrame(bool last)
{
    int rc = avcodec_send_frame(_av->codec, last ? nullptr : _av->frame);
    if (rc < 0)
        return fail(QStringLiteral("encoding failed"), rc);
    for (;;) {
        rc = avcodec_receive_packet(_av->codec, _av->packet);
        if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF)
            return true;
        if (rc < 0)
            return fail(QStringLiteral("encoding failed"), rc);
        // The muxer may have chosen another time base for the stream when the header was written.
        av_packet_rescale_ts(_av->packet, _av->codec->time_base, _av->stream->time_base);
        _av->packet->stream_index = _av->stream->index;
        // Takes over the packet's data and leaves it blank, ready for the next round.
        rc = av_interleaved_write_frame(_av->format, _av->packet);
        if (rc < 0)
            return fail(QStringLiteral("the file cannot be written"), rc);
    }
}

bool VoiceNoteEncoder::finish()
{
    if (!_open)
        return false;
    // What the resampler still holds.
    const int room = swr_get_out_samples(_av->resampler, 0);
    if (room > 0) {
        uint8_t** out = nullptr;
        if (av_samples_alloc_array_and_samples(&out, nullptr, kChannels, room, AV_SAMPLE_FMT_FLTP, 0) >= 0) {
            // Null input makes the resampler give out its remaining samples.
            const int converted = swr_convert(_av->resampler, out, room, nullptr, 0);
            if (converted > 0)
                av_audio_fifo_write(_av->fifo, reinterpret_cast<void**>(out), converted);
            av_freep(&out[0]);
            av_freep(&out);
        }
    }
    if (!encodeFrames(true) || !sendFrame(true))
        return false;
    // The index describes the packets written, so it must follow the encoder's drain.
    const int rc = av_write_trailer(_av->format);
    if (rc < 0)
        return fail(QStringLiteral("the file index cannot be written"), rc);
    if (avio_closep(&_av->format->pb) < 0)
        return fail(QStringLiteral("the file cannot be closed"));
    _open = false;
    _av.reset();
    return true;
}

void VoiceNoteEncoder::abort()
{
    _open = false;
    _av.reset();
}

// Decodes the whole track instead of relying on the length the header states, so the count covers
// only sound that really decodes. On a failure `samples` keeps what was counted before it.
VoiceNoteEncoder::Contents VoiceNoteEncoder::read(const QString& path)
{
    Contents out;
    const QByteArray file = QFile::encodeName(path);
    AVFormatContext* format = nullptr;
    AVCodecContext* codec = nullptr;
    AVPacket* packet = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto done = [&](const QString& failure, int code = 0) {
        if (!failure.isEmpty())
            out.failure = code ? failure + QStringLiteral(": ") + avText(code) : failure;
        av_frame_free(&frame);
        av_packet_free(&packet);
        avcodec_free_context(&codec);
        avformat_close_input(&format);
        return out;
    };
    if (!packet || !frame)
        return done(QStringLiteral("out of memory"));
    int rc = avformat_open_input(&format, file.constData(), av_find_input_format("mp4"), nullptr);
    if (rc < 0)
        return done(QStringLiteral("not an MPEG-4 file"), rc);
    if ((rc = avformat_find_stream_info(format, nullptr)) < 0)
        return done(QStringLiteral("no streams"), rc);
    const AVCodec* decoder = nullptr;
    const int index = av_find_best_stream(format, AVMEDIA_TYPE_AUDIO, -1, -1, &decoder, 0);
    if (index < 0 || !decoder)
        return done(QStringLiteral("no audio track"));
    const AVCodecParameters* par = format->streams[index]->codecpar;
    if (par->codec_id != AV_CODEC_ID_AAC)
        return done(QStringLiteral("the audio track is not AAC"));
    codec = avcodec_alloc_context3(decoder);
    if (!codec || avcodec_parameters_to_context(codec, par) < 0)
        return done(QStringLiteral("out of memory"));
    if ((rc = avcodec_open2(codec, decoder, nullptr)) < 0)
        return done(QStringLiteral("the AAC decoder did not open"), rc);
    out.rate = par->sample_rate;
    out.channels = par->ch_layout.nb_channels;
    auto drain = [&]() -> int {
        for (;;) {
            const int r = avcodec_receive_frame(codec, frame);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF)
                return 0;
            if (r < 0)
                return r;
            out.samples += frame->nb_samples;
        }
    };
    while ((rc = av_read_frame(format, packet)) >= 0) {
        if (packet->stream_index == index) {
            rc = avcodec_send_packet(codec, packet);
            if (rc >= 0)
                rc = drain();
        }
        av_packet_unref(packet);
        if (rc < 0)
            return done(QStringLiteral("the audio does not decode"), rc);
    }
    // Only the end of the file is a normal way out of the loop.
    if (rc != AVERROR_EOF)
        return done(QStringLiteral("the file is cut short"), rc);
    // A null packet releases the frames the decoder still holds, which would otherwise be missing
    // from the count.
    avcodec_send_packet(codec, nullptr);
    if ((rc = drain()) < 0)
        return done(QStringLiteral("the audio does not decode"), rc);
    return done({});
}

}  // namespace qel
