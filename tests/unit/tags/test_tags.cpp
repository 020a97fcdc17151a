// The tag reader over real files: the committed fixtures made with sox, ffmpeg, id3v2 and flac,
// and byte layouts that no Debian tool writes, built here and written into the test's folder.

#include "tag_bytes.h"
#include "tags/audio_format.h"
#include "tags/audio_metadata_service.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFutureWatcher>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

#ifdef Q_OS_UNIX
#include <sys/stat.h>
#endif

using namespace tagbytes;
using qel::AudioMetadataResult;
using qel::AudioMetadataService;

namespace {

// QEL_SOURCE_DIR has to be a string literal, because the compiler joins it to the rest of the
// path.
const QString kFixtures = QStringLiteral(QEL_SOURCE_DIR "/tests/fixtures/audio");
// The artist a row expects when the reader takes none from the tag or the file name. It is passed
// in with the call, so seeing it in a result means that nothing better was found.
const QString kFallback = QStringLiteral("Fallback");
// Stands for "no length" in the qint64 columns, which cannot hold an empty optional. Real lengths
// are not negative, so the value cannot be mistaken for one.
constexpr qint64 kNone = -1;

QString fixture(const QString& name)
{
    return kFixtures + QLatin1Char('/') + name;
}

// A file that cannot be opened gives an empty array, the same as a file with no bytes.
QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Lower-case hex. It serves two ends: naming the cover file after its audio path, and comparing
// pictures by their content.
QString md5(const QByteArray& bytes)
{
    return QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex());
}

// Flattens the optional length into one number that QCOMPARE can print. The tests call it as
// ::durationMs, because QFETCH declares a local variable of the same name there.
qint64 durationMs(const AudioMetadataResult& result)
{
    return result.duration ? result.duration->count() : kNone;
}

}  // namespace

// Most tests are pairs: a _data function fills a table and the function of the same name runs once
// per row. init() and cleanup() run around each row, so no row sees files, covers or remembered
// results of another. Layout rows can therefore reuse names such as a.mp3. A row travels from the
// table through write() to the service, and the result is compared with the expected title,
// artist, length and picture.
class TagsTest : public QObject {
    Q_OBJECT

private:
    // Declared before _service, so that it is destroyed after it: the folder outlives the service
    // that works in it.
    std::unique_ptr<QTemporaryDir> _dir;
    std::unique_ptr<AudioMetadataService> _service;

    // Neither part of this path is created here, so a cover can be stored only if the service
    // makes the folders itself.
    QString coverFolder() const { return _dir->filePath(QStringLiteral("cache/qel_covers")); }

    // Writes `bytes` and, when `size` is larger, stretches the file with zeros. A 417-byte MPEG
    // frame with a size of 4,000,000 becomes a long file without a large array in memory. A size
    // of 0, or one below the array's length, leaves the file as long as the array. A failure
    // aborts the run, since QVERIFY cannot return from a function that has a result.
    QString write(const QString& name, const QByteArray& bytes, qint64 size = 0)
    {
        const QString path = _dir->filePath(name);
        // Names such as "album/Song.mp3" need their folder first; QFile does not create it.
        QDir().mkpath(QFileInfo(path).path());
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size()
            || (size > bytes.size() && !file.resize(size)))
            qFatal("cannot write %s", qPrintable(path));
        return path;
    }

    // Goes through write() because QFile::copy refuses to replace an existing file, and
    // rememberedWhileCoverExists() puts a second fixture over the first under one path.
    QString copyFixture(const QString& name, const QString& as)
    {
        return write(as, contents(fixture(name)));
    }

    // The cover file a picture cut out of `audioPath` is written to.
    QString embeddedCoverPath(const QString& audioPath, const char* extension) const
    {
        // The hash is taken over the path exactly as it was given to the service. Another spelling
        // of the same path would give another cover name.
        const QString name = md5(audioPath.toUtf8()) + QLatin1String(extension);
        return QDir::toNativeSeparators(QDir(_service->coverFolder()).filePath(name));
    }

private Q_SLOTS:
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        // A failed check in init() makes the test framework skip the test function for that row.
        QVERIFY(_dir->isValid());
        _service = std::make_unique<AudioMetadataService>(coverFolder());
    }

    void cleanup()
    {
        // The service goes first, while its cover folder still exists. Resetting _dir then deletes
        // the folder with everything in it.
        _service.reset();
        _dir.reset();
    }

    // Expected values for the committed files. The `cover` column has three forms: empty for no
    // picture, a bare name for a picture stored inside the audio file, and a name with a folder
    // for one lying beside it.
    void fixtures_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("artist");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QString>("cover");  // the picture file whose bytes the cover holds

        // Lengths from a bit rate or a byte rate are whole seconds.
        QTest::newRow("MPEG-1 CBR, name only") << "cbr_mpeg1.mp3" << "cbr_mpeg1" << kFallback << 2000LL << "";
        QTest::newRow("MPEG-2 CBR, artist and title in the name")
            << "Night Owls - Low Tide - Live.mp3" << "Low Tide - Live" << "Night Owls" << 2000LL << "";
        // TLEN holds milliseconds, so this length is exact and not rounded to a second.
        QTest::newRow("ID3v2.3 Latin-1, TLEN") << "id3v23_latin1_tlen.mp3" << "Café Crème" << "Zoë" << 2345LL << "";
        QTest::newRow("ID3v2.3 UTF-16, PNG picture")
            << "id3v23_utf16_png.mp3" << "Песня" << "Группа" << 2000LL << "art.png";
        // The Xing row and the VBRI row are not whole seconds, because their lengths come from a
        // count of frames.
        QTest::newRow("ID3v2.4 UTF-8, JPEG picture, Xing")
            << "id3v24_utf8_jpeg.mp3" << "Грёзы ♪" << "Ансамбль «Ночь»" << 2533LL << "art.jpg";
        QTest::newRow("VBRI") << "vbri.mp3" << "vbri" << kFallback << 2533LL << "";
        QTest::newRow("FLAC") << "streaminfo_picture.flac" << "Ignored" << kFallback << 1500LL << "art.jpg";
        QTest::newRow("WAV") << "tone.wav" << "tone" << kFallback << 2000LL << "";
        QTest::newRow("M4A, moov first") << "covr_moov_first.m4a" << "covr_moov_first" << kFallback << 1500LL
                                         << "art.jpg";
        QTest::newRow("M4A, moov last") << "covr_moov_last.m4a" << "covr_moov_last" << kFallback << 1500LL << "art.png";
        QTest::newRow("M4A, title and artist") << "titled.m4a" << "Песня о море" << "Хор «Волна»" << 1500LL << "";
        // The picture's name has a slash, which tells fixtures() to expect the path of that file
        // itself and not a copy in the cover folder.
        QTest::newRow("cover beside") << "beside/Dawn Chorus.wav" << "Dawn Chorus" << kFallback << 1000LL
                                      << "beside/folder.png";
    }

    void fixtures()
    {
        QFETCH(QString, file);
        QFETCH(QString, title);
        QFETCH(QString, artist);
        QFETCH(qint64, durationMs);
        QFETCH(QString, cover);

        const QString path = fixture(file);
        // This test takes the asynchronous way in and blocks on the future, while layouts() calls
        // readTrack() directly, so both entry points are exercised.
        const AudioMetadataResult result = _service->parseTrack(path, kFallback).result();
        QCOMPARE(result.title, title);
        QCOMPARE(result.artist, artist);
        QCOMPARE(::durationMs(result), durationMs);
        if (cover.isEmpty()) {
            QCOMPARE(result.coverPath, std::nullopt);
        } else if (cover.contains(QLatin1Char('/'))) {
            // A picture beside the track is reported where it lies, with the platform's
            // separators.
            QCOMPARE(result.coverPath, QDir::toNativeSeparators(fixture(cover)));
        } else {
            // The extension follows the picture's type. Path and content are checked separately,
            // since a right name says nothing about the bytes. The dereference below is reached
            // only if this comparison held, so the optional has a value there.
            QCOMPARE(result.coverPath, embeddedCoverPath(path, cover.endsWith(QLatin1String(".png")) ? ".png" : ".jpg"));
            QCOMPARE(md5(contents(*result.coverPath)), md5(contents(fixture(cover))));
        }
    }

    // Each row describes a file as bytes plus an optional larger size, and what must be read from
    // it. File names matter: a title missing from the tag is taken from the name, and "Artist -
    // Song" supplies both parts.
    void layouts_data()
    {
        QTest::addColumn<QString>("file");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<qint64>("fileSize");  // the rest is zeros
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("artist");
        QTest::addColumn<qint64>("durationMs");
        QTest::addColumn<QByteArray>("cover");

        // Shorthands for the commonest input, a lone title frame and a tag that holds nothing
        // else. The version is passed to both builders, because it decides how a frame's size is
        // written.
        const auto tit2 = [](int major, const QByteArray& data) { return id3Frame(major, "TIT2", data); };
        const auto tagged = [&](int major, const QByteArray& title) { return id3Tag(major, tit2(major, title)); };
        const QByteArray noCover;
        // Long enough to tell the two size forms apart. With its encoding byte the frame data is
        // 201 bytes: 00 00 00 C9 as a plain number, 00 00 01 49 as a synchsafe one. Reading the
        // second as plain would give 329, and the artist frame behind it would be missed. Below
        // 128 bytes both forms are equal.
        const QString title200(200, QLatin1Char('t'));

        // Text encodings
        QTest::newRow("UTF-16, little-endian mark")
            << "a.mp3" << tagged(3, text(1, QByteArray("\xFF\xFE" "A\0B\0", 6))) << 0LL << "AB" << kFallback << kNone
            << noCover;
        // The explicit length keeps the zero bytes. Without it the array would end at the first
        // NUL, right after the mark.
        QTest::newRow("UTF-16, big-endian mark")
            << "a.mp3" << tagged(3, text(1, QByteArray("\xFE\xFF\0A\0B", 6))) << 0LL << "AB" << kFallback << kNone
            << noCover;
        // Read big-endian, these two bytes would be the single character U+4100 and not "A".
        QTest::newRow("UTF-16 without a mark reads little-endian")
            << "a.mp3" << tagged(3, text(1, QByteArray("A\0", 2))) << 0LL << "A" << kFallback << kNone << noCover;
        QTest::newRow("UTF-16 big-endian") << "a.mp3" << tagged(4, text(2, QByteArray("\0A", 2))) << 0LL << "A"
                                           << kFallback << kNone << noCover;
        // Six bytes with the closing NUL, which must not end up in the title.
        QTest::newRow("UTF-8 with its NUL") << "a.mp3" << tagged(4, text(3, QByteArray("W\xC3\xB6rt\0", 6))) << 0LL
                                            << "Wört" << kFallback << kNone << noCover;
        QTest::newRow("Latin-1") << "a.mp3" << tagged(3, text(0, "Caf\xE9")) << 0LL << "Café" << kFallback << kNone
                                 << noCover;
        // A NUL separates the values, and they are joined with " / ". The NUL after B is a
        // terminator and does not add an empty third value.
        QTest::newRow("several values in one frame")
            << "a.mp3" << id3Tag(4, tit2(4, text(3, "T")) + id3Frame(4, "TPE1", text(3, QByteArray("A\0B\0", 4))))
            << 0LL << "T" << "A / B" << kNone << noCover;

        // Frame walk
        QTest::newRow("version 4 frame sizes are synchsafe")
            << "a.mp3" << id3Tag(4, tit2(4, text(0, title200.toLatin1())) + id3Frame(4, "TPE1", text(0, "B")))
            << 0LL << title200 << "B" << kNone << noCover;
        QTest::newRow("version 3 frame sizes are plain")
            << "a.mp3" << id3Tag(3, tit2(3, text(0, title200.toLatin1())) + id3Frame(3, "TPE1", text(0, "B")))
            << 0LL << title200 << "B" << kNone << noCover;
        // The cut applies to the artist frame alone: its header says 2 bytes and 1 is left in the
        // tag. The title before it has been read by then and is kept.
        QTest::newRow("a frame past the tag's end ends the walk")
            << "a.mp3" << id3Tag(3, tit2(3, text(0, "T")) + id3Frame(3, "TPE1", text(0, "B")).chopped(1)) << 0LL
            << "T" << kFallback << kNone << noCover;
        // 0x80 in the second flag byte marks compression in version 3. The title frame counts as
        // absent, so both title and artist come from the file name.
        QTest::newRow("compressed frame is skipped")
            << "Artist - Song.mp3" << id3Tag(3, id3Frame(3, "TIT2", text(0, "xx"), 0x80)) << 0LL << "Song"
            << "Artist" << kNone << noCover;
        // In version 3 the extended header's size leaves out its own four bytes: a size of 6 means
        // 10 bytes to skip before the first frame.
        QTest::newRow("version 3 extended header")
            << "a.mp3" << id3Tag(3, be32(6) + QByteArray(6, '\0') + tit2(3, text(0, "T")), 0x40) << 0LL << "T"
            << kFallback << kNone << noCover;
        // In version 4 the size is synchsafe and includes itself: a size of 6 covers the four size
        // bytes and the two that follow. Skipping 10 here, as in version 3, would land inside the
        // title frame.
        QTest::newRow("version 4 extended header")
            << "a.mp3" << id3Tag(4, synchsafe(6) + QByteArray("\x01\0", 2) + tit2(4, text(0, "T")), 0x40) << 0LL
            << "T" << kFallback << kNone << noCover;
        // Once the title comes from the tag, the artist part of the file name is not used either,
        // so the two are not mixed from different sources.
        QTest::newRow("TIT2 without TPE1 keeps the fallback artist")
            << "Artist - Song.mp3" << tagged(3, text(0, "Tagged")) << 0LL << "Tagged" << kFallback << kNone << noCover;

        // Pictures in tags
        const QByteArray picture = jpeg(300) + QByteArray("\xFF\xE0\xFF\x00", 4);  // bytes that need escaping
        // The 13 bytes are the MIME type with its NUL (11), the picture type 3 for a front cover,
        // and an empty description that is just its NUL.
        const QByteArray apic = text(0, QByteArray("image/jpeg\0\x03\0", 13)) + jpeg(300);
        QTest::newRow("APIC") << "a.mp3" << id3Tag(3, id3Frame(3, "APIC", apic)) << 0LL << "a" << kFallback << kNone
                              << jpeg(300);
        // The whole body is escaped after the frame was built, so the frame's size of 308 counts
        // the bytes before escaping. The zeros have to come out before the frames are walked. The
        // expected cover is shorter than `picture`, whose last four bytes lie behind the JPEG end
        // marker.
        QTest::newRow("unsynchronised version 3 tag")
            << "a.mp3" << id3Tag(3, unsynchronise(id3Frame(3, "APIC", text(0, QByteArray("\0\x03\0", 3)) + picture)), 0x80)
            << 0LL << "a" << kFallback << kNone << jpeg(300);
        // Flag 0x02 marks the escaping and 0x01 the length in front. The original data is 4 + 304
        // = 308 bytes. Its five FF bytes gain a zero each, making 313, and the four length bytes
        // bring the frame's size to 317. Here the size counts the escaped form, unlike in version
        // 3.
        QTest::newRow("unsynchronised version 4 frame with a data length")
            << "a.mp3"
            << id3Tag(4, id3Frame(4, "APIC", synchsafe(picture.size() + 4) + unsynchronise(text(0, QByteArray("\0\x03\0", 3)) + picture), 0x03))
            << 0LL << "a" << kFallback << kNone << jpeg(300);
        // The picture sits in a private frame behind a stray byte, so it can be found only by
        // searching the tag for a picture's own bytes.
        QTest::newRow("picture outside any APIC frame")
            << "a.mp3" << id3Tag(3, id3Frame(3, "PRIV", "x" + png(200))) << 0LL << "a" << kFallback << kNone << png(200);

        // Lengths
        const QByteArray tag1000 = id3Tag(3, tit2(3, text(0, "T")), 0, 1000);
        // The blanks around the number are ignored. Without TLEN the single 417-byte frame would
        // give a length of 0 seconds.
        QTest::newRow("TLEN") << "a.mp3" << id3Tag(3, tit2(3, text(0, "T")) + id3Frame(3, "TLEN", text(0, " 245000 ")))
                                     + mpegFrame()
                              << 0LL << "T" << kFallback << 245000LL << noCover;
        // 128 kbit/s is 16,000 bytes a second, and 4,000,000 / 16,000 = 250 seconds.
        QTest::newRow("MPEG-1 128 kbit/s, 4,000,000 bytes") << "a.mp3" << mpegFrame() << 4000000LL << "a" << kFallback
                                                             << 250000LL << noCover;
        // The tag takes 1,010 bytes with its header. The remaining 3,998,990 bytes last 249.9
        // seconds, cut down to 249. Counting the tag as audio would give 250, so the row shows
        // that it is left out.
        QTest::newRow("same behind a 1,000-byte tag") << "a.mp3" << tag1000 + mpegFrame() << 4000000LL << "T" << kFallback
                                                      << 249000LL << noCover;
        QTest::newRow("TLEN of 0 is probed")
            << "a.mp3" << id3Tag(3, tit2(3, text(0, "T")) + id3Frame(3, "TLEN", text(0, "0")), 0, 1000) + mpegFrame()
            << 4000000LL << "T" << kFallback << 249000LL << noCover;
        QTest::newRow("TLEN that is not a number is probed")
            << "a.mp3" << id3Tag(3, tit2(3, text(0, "T")) + id3Frame(3, "TLEN", text(0, "2:45")), 0, 1000) + mpegFrame()
            << 4000000LL << "T" << kFallback << 249000LL << noCover;
        // Version 2 frames have three-letter ids and three-byte sizes. The title "T" in the tag
        // must not be used, but the tag's size still has to be honoured to find the audio: 249
        // seconds, not 250.
        QTest::newRow("ID3v2.2: nothing from the tag, probed after it")
            << "v22.mp3" << id3Tag(2, "TT2" + QByteArray("\0\0\x02\0T", 6), 0, 1000) + mpegFrame() << 4000000LL << "v22"
            << kFallback << 249000LL << noCover;
        // In an MPEG-2 mono frame the side information is 9 bytes, which puts "Xing" at offset 13.
        // The flag 1 says that a frame count follows, here 100. A frame has 576 samples at 22,050
        // Hz: 100 * 576 / 22,050 = 2.612 seconds.
        QByteArray xing = QByteArray("\xFF\xF3\x90\xC4", 4) + QByteArray(9, '\0') + "Xing" + be32(1) + be32(100);
        QTest::newRow("Xing in an MPEG-2 mono frame") << "a.mp3" << xing + QByteArray(300, '\0') << 0LL << "a"
                                                      << kFallback << 2612LL << noCover;
        // (1,764,044 - 44) / 176,400 = 10 seconds. The data chunk claims just 100 bytes, and that
        // claim must not decide the length.
        QTest::newRow("WAV: the byte rate over all but 44 bytes")
            << "a.wav" << wavHeader(176400, 100) << 1764044LL << "a" << kFallback << 10000LL << noCover;
        // A chunk of odd size is followed by a pad byte, so the step over LIST is 8 + 3 + 1 bytes.
        // The header is now 56 bytes long, but 44 are still taken off: with 56 the result would
        // fall just short of 10 seconds.
        QTest::newRow("WAV: chunks before the format")
            << "a.wav" << wavHeader(176400, 0, "LIST" + le32(3) + QByteArray("abc\0", 4)) << 1764044LL << "a" << kFallback << 10000LL
            << noCover;
        QTest::newRow("FLAC STREAMINFO")
            << "a.flac" << "fLaC" + flacBlock(true, 0, streamInfo(44100, 441000)) << 0LL << "a" << kFallback << 10000LL
            << noCover;
        // These blocks hold the bare picture without the usual fields around it, so it must be
        // found by its own bytes.
        QTest::newRow("FLAC: the last PICTURE block wins")
            << "a.flac"
            << "fLaC" + flacBlock(false, 0, streamInfo(8000, 8000)) + flacBlock(false, 6, png(200))
                   + flacBlock(true, 6, jpeg(150))
            << 0LL << "a" << kFallback << 1000LL << jpeg(150);

        // Vorbis comments in FLAC
        const QByteArray info8k = flacBlock(false, 0, streamInfo(8000, 8000));
        // Keys match in either case, values keep their order, and the empty ARTIST at the end adds
        // no separator.
        QTest::newRow("FLAC: TITLE and ARTIST, keys in any case, several artists")
            << "x.flac"
            << "fLaC" + info8k
                   + flacBlock(true, 4, vorbisComment({"title=Река", "ARTIST=Анна", "Artist=Борис", "GENRE=x", "ARTIST="}))
            << 0LL << "Река" << "Анна / Борис" << 1000LL << noCover;
        // The Base64 text wraps a whole PICTURE structure, so it has to be decoded and then
        // unpacked.
        QTest::newRow("FLAC: a picture in the comments when there is no PICTURE block")
            << "x.flac"
            << "fLaC" + info8k + flacBlock(true, 4, vorbisComment({"TITLE=T", "METADATA_BLOCK_PICTURE=" + flacPicture(jpeg(200)).toBase64()}))
            << 0LL << "T" << kFallback << 1000LL << jpeg(200);
        // The comment block comes first in the file, so the choice cannot rest on which picture is
        // met first.
        QTest::newRow("FLAC: a PICTURE block wins over the comments' picture")
            << "x.flac"
            << "fLaC" + info8k + flacBlock(false, 4, vorbisComment({"METADATA_BLOCK_PICTURE=" + flacPicture(jpeg(200)).toBase64()}))
                   + flacBlock(true, 6, flacPicture(png(200), "image/png"))
            << 0LL << "x" << kFallback << 1000LL << png(200);
        // The cut is made before the block is built, so the block's own size is right. The last
        // field claims 16 bytes and has 13. It is dropped, and the title comes from the file name,
        // while the artist comes from the comment.
        QTest::newRow("FLAC: a comment cut short keeps the fields before the cut")
            << "Artist - Song.flac"
            << "fLaC" + info8k + flacBlock(true, 4, vorbisComment({"ARTIST=A", "TITLE=Long title"}).chopped(3))
            << 0LL << "Song" << "A" << 1000LL << noCover;
        // The count says 4,294,967,295 fields and one is there. Reading has to stop at the block's
        // end, and the count is no measure for reserving memory.
        QTest::newRow("FLAC: a field count that claims too much")
            << "x.flac" << "fLaC" + info8k + flacBlock(true, 4, le32(0) + le32(0xFFFFFFFF) + le32(3) + "T=x")
            << 0LL << "x" << kFallback << 1000LL << noCover;
        // The length is the largest signed 32-bit number, so adding an offset to it in 32 bits
        // would overflow. The text behind it must not be read as a field.
        QTest::newRow("FLAC: a vendor length past the end")
            << "x.flac" << "fLaC" + info8k + flacBlock(true, 4, le32(0x7FFFFFFF) + "TITLE=T") << 0LL << "x" << kFallback
            << 1000LL << noCover;
        // An asterisk is not in the Base64 alphabet, so the field is refused as a whole. The raw
        // JPEG inside it must not be picked up either, and the title after it still counts.
        QTest::newRow("FLAC: a picture field that is not Base64")
            << "x.flac" << "fLaC" + info8k + flacBlock(true, 4, vorbisComment({"METADATA_BLOCK_PICTURE=*" + jpeg(200), "TITLE=T"}))
            << 0LL << "T" << kFallback << 1000LL << noCover;

        // Ogg
        const QByteArray vorbisTags = "\x03vorbis" + vorbisComment({"TITLE=Волна", "ARTIST=Море"}) + "\x01";
        // The last page's position counts samples: 12,000 / 8,000 = 1.5 seconds.
        QTest::newRow("Ogg Vorbis: comment and the last page's length")
            << "x.ogg" << oggStream(7, {vorbisIdentification(8000), vorbisTags, "setup", QByteArray(100, 'a')}, 12000)
            << 0LL << "Волна" << "Море" << 1500LL << noCover;
        // 30,000,000,000,000,000 / 3,000,000,000 is 10,000,000 seconds. Multiplying the position
        // by 1,000 before dividing would overflow 64 bits, so the order of the arithmetic matters.
        // The result in milliseconds does not fit in 32 bits either.
        QTest::newRow("Ogg Vorbis: a damaged rate and length, 115 days")
            << "x.ogg" << oggStream(7, {vorbisIdentification(3000000000U), vorbisTags, "setup"}, 30000000000000000LL)
            << 0LL << "Волна" << "Море" << 10000000000LL << noCover;
        // As Base64 the picture and its fields take 26,724 characters. With 17 segments, or 4,335
        // bytes, to a page, the comment packet runs over seven pages and has to be joined before
        // it is parsed.
        const QByteArray bigPicture = jpeg(20000);
        QTest::newRow("Ogg Vorbis: a picture over many pages")
            << "x.ogg"
            << oggStream(7, {vorbisIdentification(8000), "\x03vorbis" + vorbisComment({"METADATA_BLOCK_PICTURE=" + flacPicture(bigPicture).toBase64()}) + "\x01", "setup"}, 8000, 17)
            << 0LL << "x" << kFallback << 1000LL << bigPicture;
        // Opus positions count at 48 kHz: (96,312 - 312) / 48,000 = 2 seconds.
        QTest::newRow("Opus: comment, length less the pre-skip")
            << "x.opus" << oggStream(9, {opusHead(312), "OpusTags" + vorbisComment({"title=Песня", "artist=Хор"}), "audio"}, 96312)
            << 0LL << "Песня" << "Хор" << 2000LL << noCover;
        // The first packet wraps the FLAC signature and STREAMINFO, and the next packets are one
        // metadata block each. STREAMINFO says 1 second but the last page's position gives 16,000
        // / 8,000 = 2, and the position is what counts.
        QTest::newRow("Ogg FLAC: header packets are metadata blocks")
            << "x.oga"
            << oggStream(3, {"\x7F" "FLAC" + QByteArray("\x01\0", 2) + be16(2) + "fLaC" + flacBlock(false, 0, streamInfo(8000, 8000)),
                             flacBlock(false, 4, vorbisComment({"TITLE=F"})), flacBlock(true, 6, flacPicture(png(200), "image/png")),
                             "frame"},
                         16000)
            << 0LL << "F" << kFallback << 2000LL << png(200);
        // One segment to a page puts the four short packets on four pages, which leaves gaps for a
        // foreign page.
        QList<QByteArray> pages = oggPages(5, {vorbisIdentification(8000), vorbisTags, "setup", "audio"}, 8000, 1);
        // The foreign page carries another serial number, a title and a large position, and it
        // sits between the identification and the comment. Pages have to be sorted by serial
        // number, or "Other" would become the title.
        pages.insert(1, oggPages(6, {"OpusHead of another stream", "OpusTags" + vorbisComment({"TITLE=Other"})}, 999999).first());
        QTest::newRow("Ogg: pages of another stream between them")
            << "x.ogg" << pages.join() << 0LL << "Волна" << "Море" << 1000LL << noCover;
        // The last page claims 64 bytes and has 44. The title field is whole within those 44, yet
        // the name is expected: a page that is not complete is not used, unlike the cut FLAC
        // comment above.
        QTest::newRow("Ogg: a comment packet cut short")
            << "Artist - Song.ogg" << oggStream(7, {vorbisIdentification(8000), vorbisTags}, 0, 1).chopped(20) << 0LL << "Song"
            << "Artist" << kNone << noCover;
        // Three segments of 255 bytes claim 765, and the file ends right there. The position of 0
        // on the real page gives no length.
        QTest::newRow("Ogg: a page whose segments claim more than the file has")
            << "x.ogg" << oggStream(7, {vorbisIdentification(8000)}, 0) + "OggS" + QByteArray(22, '\0') + char(3) + "\xFF\xFF\xFF"
            << 0LL << "x" << kFallback << kNone << noCover;

        // MP4 and other containers
        QTest::newRow("MP4, 64-bit mdat before moov")
            << "a.m4a" << box("ftyp", "M4A ") + largeBox("mdat", QByteArray(500, '\xFF')) + moovWithCover(png(200))
            << 0LL << "a" << kFallback << kNone << png(200);
        // QuickTime leaves out the four version and flag bytes, so the children start directly
        // inside the meta box. Skipping four bytes regardless would misread the first child's
        // size.
        QTest::newRow("QuickTime meta without version")
            << "a.m4a" << box("ftyp", "M4A ") + moovWithCover(jpeg(200), false) << 0LL << "a" << kFallback << kNone
            << jpeg(200);
        const QByteArray ftyp = box("ftyp", "M4A ");
        // The literal is split because a hex escape swallows each hex digit after it, and the A of
        // ART is one; the n of nam is not. The blanks around the title must be trimmed.
        const QByteArray items = mp4Item("\xA9nam", 1, " Песня \0") + mp4Item("\xA9" "ART", 1, "Хор");
        // 2,646,000 / 44,100 = 60 seconds.
        QTest::newRow("MP4: title, artist and length, version 0")
            << "a.m4a" << ftyp + box("mdat", QByteArray(300, '\xFF')) + moovWith(items, true, mvhd(0, 44100, 2646000))
            << 0LL << "Песня" << "Хор" << 60000LL << noCover;
        // Type 2 text is big-endian and has no mark: 04 10 is the Cyrillic capital A. The version
        // 1 header has wider time fields, which move the scale and the length: 2,233,800 / 600 =
        // 3,723 seconds.
        QTest::newRow("MP4: UTF-16 texts, 64-bit length")
            << "a.m4a"
            << ftyp + moovWith(mp4Item("\xA9nam", 2, QByteArray("\0A\0B", 4)) + mp4Item("\xA9" "ART", 2, QByteArray("\x04\x10", 2)),
                               true, mvhd(1, 600, 600ULL * 3723))
            << 0LL << "AB" << "А" << 3723000LL << noCover;
        // A length of all one bits means unknown, and must not be turned into 49 days. Data type
        // 14 is PNG.
        QTest::newRow("MP4: an unknown length, QuickTime meta")
            << "Artist - Song.m4a" << ftyp + moovWith(mp4Item("covr", 14, png(200)), false, mvhd(0, 1000, 0xFFFFFFFF))
            << 0LL << "Song" << "Artist" << kNone << png(200);
        // Type 21 is an integer, so its bytes are no title and the file name is used. The other
        // boxes still count: 1,500 / 1,000 = 1.5 seconds.
        QTest::newRow("MP4: an item whose data is of another type")
            << "a.m4a" << ftyp + moovWith(mp4Item("\xA9nam", 21, be32(7)), true, mvhd(0, 1000, 1500)) << 0LL << "a"
            << kFallback << 1500LL << noCover;
        // In version 0 the scale is at offset 12 and the length at 16. This box ends after 16
        // bytes, so the scale is there and the length is not.
        QTest::newRow("MP4: an mvhd cut short")
            << "a.m4a" << ftyp + box("moov", box("mvhd", QByteArray(12, '\0') + be32(1000))) << 0LL << "a" << kFallback
            << kNone << noCover;
        // In a known container the picture comes from the cover item. Searching the raw bytes, as
        // for the other files below, would take audio data for a picture.
        QTest::newRow("MP4: a picture in the audio data is not a cover")
            << "a.m4a" << box("ftyp", "M4A ") + box("mdat", jpeg(400)) + box("moov", box("mvhd", QByteArray(100, '\0')))
            << 0LL << "a" << kFallback << kNone << noCover;
        QTest::newRow("other file: JPEG cut at its last end marker")
            << "a.ogg" << "OggS" + jpeg(200) + "\xFF\xD9 trailing" << 0LL << "a" << kFallback << kNone
            << jpeg(200) + "\xFF\xD9";
        // IEND is followed by a four-byte checksum, which belongs to the picture; the cut comes
        // after it.
        QTest::newRow("other file: PNG cut after IEND")
            << "a.ogg" << "OggS" + png(200) + "trailing" << 0LL << "a" << kFallback << kNone << png(200);
        // With the next row this pins the smallest picture accepted at 128 bytes.
        QTest::newRow("picture of 127 bytes") << "a.ogg" << "OggS" + png(127) << 0LL << "a" << kFallback << kNone
                                              << noCover;
        QTest::newRow("picture of 128 bytes") << "a.ogg" << "OggS" + png(128) << 0LL << "a" << kFallback << kNone
                                              << png(128);

        // Names
        QTest::newRow("name: Artist - Song - Live")
            << "Artist - Song - Live.ogg" << QByteArray("OggS") << 0LL << "Song - Live" << "Artist" << kNone << noCover;
        // An empty part before the separator is no artist. QByteArray is spelled out because a
        // bare literal in a row becomes a QString, which does not match the column's type.
        QTest::newRow("name without an artist part")
            << " - Song.ogg" << QByteArray("OggS") << 0LL << "Song" << kFallback << kNone << noCover;
        // Only the last extension is removed, and a hyphen without blanks does not separate artist
        // and title.
        QTest::newRow("name without \" - \"")
            << "Artist-Song.tar.ogg" << QByteArray("OggS") << 0LL << "Artist-Song.tar" << kFallback << kNone << noCover;
    }

    void layouts()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(qint64, fileSize);
        QFETCH(QString, title);
        QFETCH(QString, artist);
        QFETCH(qint64, durationMs);
        QFETCH(QByteArray, cover);

        const AudioMetadataResult result = _service->readTrack(write(file, bytes, fileSize), kFallback);
        QCOMPARE(result.title, title);
        QCOMPARE(result.artist, artist);
        QCOMPARE(::durationMs(result), durationMs);
        // Checked in both directions: an unexpected cover fails as surely as a missing one. The
        // content is compared only when there is a file to read.
        QCOMPARE(result.coverPath.has_value(), !cover.isEmpty());
        if (result.coverPath)
            QCOMPARE(contents(*result.coverPath), cover);
    }

    // Heads of files and the format name each must give. An empty name means that the format is
    // not recognised.
    void formatNames_data()
    {
        QTest::addColumn<QByteArray>("head");
        QTest::addColumn<QString>("name");
        QTest::newRow("ID3") << id3Tag(3, {}) << "MP3";
        QTest::newRow("MPEG-1 Layer III frame") << mpegFrame() << "MP3";
        QTest::newRow("MPEG-1 Layer II frame") << QByteArray("\xFF\xFD\x90\xC4", 4) << "MP2";
        // ADTS shares the leading FF F with MPEG audio. The two layer bits tell them apart: 01 is
        // Layer III, 10 is Layer II, and 00 is ADTS.
        QTest::newRow("ADTS") << QByteArray("\xFF\xF1\x50\x80", 4) << "AAC";
        // No length is given, so the array ends at the first NUL and the four letters alone have
        // to be enough.
        QTest::newRow("FLAC") << QByteArray("fLaC\0\0\0\x22") << "FLAC";
        // An Ogg page looks alike for each codec, so the name comes from the first packet. With
        // one segment it starts at byte 28, which the head has to reach.
        QTest::newRow("Ogg Vorbis") << oggStream(1, {vorbisIdentification(44100)}, 0) << "OGG";
        QTest::newRow("Ogg Opus") << oggStream(1, {opusHead(0)}, 0) << "OPUS";
        QTest::newRow("Ogg FLAC") << oggStream(1, {"\x7F" "FLAC" + QByteArray(40, '\0')}, 0) << "FLAC";
        QTest::newRow("WAV") << wavHeader(8000, 0) << "WAV";
        QTest::newRow("M4A") << box("ftyp", "M4A ") << "M4A";
        QTest::newRow("text") << QByteArray("hello, world") << "";
        QTest::newRow("too short") << QByteArray("ID") << "";
    }
    void formatNames()
    {
        QFETCH(QByteArray, head);
        QFETCH(QString, name);
        // first() requires a count no larger than the view, so short heads are limited to their
        // own size.
        QCOMPARE(qel::audioFormatName(QByteArrayView(head).first(std::min<qsizetype>(head.size(), qel::kAudioFormatHeadBytes))), name);
    }

    // Two answers per track: the badge shown before the file is opened, and the one after its
    // first bytes were read.
    void formatBadges_data()
    {
        QTest::addColumn<QString>("file");   // written into the test's folder; empty: none
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("inMemory");
        QTest::addColumn<bool>("voice");
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("shownAtOnce");
        QTest::addColumn<QString>("read");
        QTest::newRow("voice note") << "" << QByteArray() << false << true << "Голосовое сообщение" << "ГС" << "ГС";
        // The extension decides at first, and the content corrects it.
        QTest::newRow("FLAC named .mp3") << "a.mp3" << contents(fixture("streaminfo_picture.flac")) << false << false << "A" << "MP3" << "FLAC";
        QTest::newRow("Ogg file") << "b.ogg" << oggStream(1, {opusHead(0)}, 0) << false << false << "B" << "OGG" << "OPUS";
        // Unknown content keeps the badge that was passed in, so reading does not replace a usable
        // answer with nothing.
        QTest::newRow("unreadable file keeps its extension") << "c.wav" << QByteArray("junk") << false << false << "C" << "WAV" << "WAV";
        // Bytes already in memory win over the extension in the title, as looking at them needs no
        // file access. The next row shows the title's extension used when the bytes say nothing.
        QTest::newRow("chat audio in memory") << "" << oggStream(1, {vorbisIdentification(8000)}, 0) << true << false << "x.mp3" << "OGG" << "OGG";
        QTest::newRow("chat audio, name only") << "" << QByteArray("??") << true << false << "track.flac" << "FLAC" << "FLAC";
        QTest::newRow("nothing to tell") << "" << QByteArray() << false << false << "Аудиотрек" << "AUDIO" << "AUDIO";
    }
    void formatBadges()
    {
        QFETCH(QString, file);
        QFETCH(QByteArray, bytes);
        QFETCH(bool, inMemory);
        QFETCH(bool, voice);
        QFETCH(QString, title);
        QFETCH(QString, shownAtOnce);
        QFETCH(QString, read);
        qel::AudioTrack track;
        track.title = title;
        track.isVoice = voice;
        if (inMemory)
            track.bytes = bytes;
        if (!file.isEmpty())
            track.filePath = write(file, bytes);
        QCOMPARE(qel::audioFormatBadge(track), shownAtOnce);
        if (track.filePath)
            QCOMPARE(qel::readAudioFormatName(*track.filePath, shownAtOnce).result(), read);
    }

    // The rows fix the order of preference among names beside the track. Where several match, the
    // winner is not listed first, so the order of creation cannot explain the result.
    void adjacentCover_data()
    {
        QTest::addColumn<QStringList>("beside");  // a trailing "/" makes a folder
        QTest::addColumn<QString>("expected");    // empty: the picture inside the file

        QTest::newRow("cover before folder") << QStringList{"folder.jpg", "cover.png"} << "cover.png";
        QTest::newRow("folder before front and album")
            << QStringList{"album.jpg", "front.png", "folder.jpeg"} << "folder.jpeg";
        QTest::newRow("fixed names before the track's") << QStringList{"Song.jpg", "albumart.png"} << "albumart.png";
        // The track is Song.mp3, so its name is tried in lower case as well as unchanged.
        QTest::newRow("track's name in lower case") << QStringList{"song.png"} << "song.png";
        QTest::newRow("track's name as it stands") << QStringList{"Song.jpeg"} << "Song.jpeg";
        QTest::newRow("a folder is no picture") << QStringList{"cover.jpg/"} << "";
        QTest::newRow("other names") << QStringList{"cover.gif", "Song.txt", "cover.JPG.bak"} << "";
    }

    void adjacentCover()
    {
        QFETCH(QStringList, beside);
        QFETCH(QString, expected);

        // The fixture carries a picture of its own, so there is something to fall back on when
        // nothing suitable lies beside the track.
        const QString track = copyFixture(QStringLiteral("id3v24_utf8_jpeg.mp3"), QStringLiteral("album/Song.mp3"));
        for (const QString& name : beside) {
            // The folder case must go through mkpath, because write() would try to open the name
            // as a file.
            if (name.endsWith(QLatin1Char('/')))
                QVERIFY(QDir().mkpath(_dir->filePath(QStringLiteral("album/") + name)));
            else
                write(QStringLiteral("album/") + name, png(200));
        }
        const AudioMetadataResult result = _service->readTrack(track, kFallback);
        if (expected.isEmpty()) {
            QCOMPARE(result.coverPath, embeddedCoverPath(track, ".jpg"));
        } else {
            QCOMPARE(result.coverPath, QDir::toNativeSeparators(_dir->filePath(QStringLiteral("album/") + expected)));
            // The picture inside the file is not written when one lies beside it.
            QVERIFY(!QFileInfo::exists(embeddedCoverPath(track, ".jpg")));
        }
    }

    // A remembered result holds while its cover exists; a removed cover (the cache was cleared)
    // sends the file to be read again.
    void rememberedWhileCoverExists()
    {
        const QString track = copyFixture(QStringLiteral("id3v24_utf8_jpeg.mp3"), QStringLiteral("t.mp3"));
        const AudioMetadataResult first = _service->readTrack(track, kFallback);
        QCOMPARE(first.title, QStringLiteral("Грёзы ♪"));

        // A different file now lies under the same path, and the first result is still expected: a
        // remembered result is found by path, and changed content alone does not renew it.
        copyFixture(QStringLiteral("id3v23_utf16_png.mp3"), QStringLiteral("t.mp3"));
        QCOMPARE(_service->readTrack(track, kFallback), first);

        // Deletes the cover that the remembered result points to. The next read must notice this,
        // parse the new content and create the folder again.
        QVERIFY(QDir(_service->coverFolder()).removeRecursively());
        const AudioMetadataResult second = _service->readTrack(track, kFallback);
        QCOMPARE(second.title, QStringLiteral("Песня"));
        QCOMPARE(second.coverPath, embeddedCoverPath(track, ".png"));
        QVERIFY(QFileInfo::exists(*second.coverPath));
#ifdef Q_OS_UNIX
        // Qt keeps each class of permissions in a hex digit, so 0x0077 covers group and others.
        // The folder must be open to its owner alone.
        QCOMPARE(QFileInfo(_service->coverFolder()).permissions() & 0x0077, QFileDevice::Permissions());
#endif
    }

    void missingFileIsNotRemembered()
    {
        const QString track = _dir->filePath(QStringLiteral("Artist - Song.mp3"));
        const AudioMetadataResult missing = _service->readTrack(track, kFallback);
        // A name is not split into artist and title when the file is absent, so the title is the
        // whole "Artist - Song" and the artist is the fallback.
        QCOMPARE(missing, (AudioMetadataResult{QStringLiteral("Artist - Song"), kFallback, {}, {}}));

        // The path is the same as before. Had the failed read been remembered, the title would
        // still be the file name.
        copyFixture(QStringLiteral("id3v23_latin1_tlen.mp3"), QStringLiteral("Artist - Song.mp3"));
        QCOMPARE(_service->readTrack(track, kFallback).title, QStringLiteral("Café Crème"));
    }

    // Each caller's fallback artist counts, also for a path read before with another one.
    void fallbackArtistIsPerCall()
    {
        const QString track = copyFixture(QStringLiteral("tone.wav"), QStringLiteral("tone.wav"));
        // The file has no artist tag. A result remembered with "Rock" filled in would show up in
        // the next call, so the fallback has to be applied after the lookup.
        QCOMPARE(_service->readTrack(track, QStringLiteral("Rock")).artist, QStringLiteral("Rock"));
        QCOMPARE(_service->readTrack(track, QStringLiteral("Jazz")).artist, QStringLiteral("Jazz"));
        QCOMPARE(_service->readTrack(track).artist, AudioMetadataService::defaultFallbackArtist);
    }

    void entriesThatAreNotFiles()
    {
        QVERIFY(QDir().mkpath(_dir->filePath(QStringLiteral("Folder.mp3"))));
        QCOMPARE(_service->readTrack(_dir->filePath(QStringLiteral("Folder.mp3")), kFallback).title,
                 QStringLiteral("Folder"));
#ifdef Q_OS_UNIX
        // A pipe with no writer would block the read for ever.
        const QString pipe = _dir->filePath(QStringLiteral("Pipe.mp3"));
        // Opening a pipe for reading waits until someone opens it for writing, and nobody does
        // here.
        QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
        // The read runs through a future, so a blocked reader shows as a timeout after five
        // seconds and not as a test that hangs here.
        QFuture<AudioMetadataResult> read = _service->parseTrack(pipe, kFallback);
        QTRY_VERIFY_WITH_TIMEOUT(read.isFinished(), 5000);
        QCOMPARE(read.result().title, QStringLiteral("Pipe"));
#endif
    }

    // The import's reader: tracks in the order of the files whatever order the workers finish in,
    // with distinct ids also for one file given twice.
    void readTracksKeepsFileOrder()
    {
        // The fixtures differ in format and in the work they need, which gives the workers a
        // chance to finish out of order.
        const QStringList names = {"id3v24_utf8_jpeg.mp3", "cbr_mpeg1.mp3", "covr_moov_last.m4a",
                                   "streaminfo_picture.flac", "tone.wav", "id3v23_latin1_tlen.mp3"};
        QStringList paths;
        for (int i = 0; i < 60; ++i)
            paths << copyFixture(names[i % names.size()], QStringLiteral("%1-%2").arg(i).arg(names[i % names.size()]));
        // Adds a repeated path and a missing file, for 62 entries. The repeat tests that ids do
        // not depend on the path alone, and the missing file must still yield a track in its
        // place.
        paths << paths.first() << _dir->filePath(QStringLiteral("gone.mp3"));

        QFutureWatcher<qel::AudioTrack> watcher;
        // The spy is attached before the future is set, so the signal cannot be missed. wait()
        // runs the event loop, through which the watcher delivers it.
        QSignalSpy finished(&watcher, &QFutureWatcherBase::finished);
        watcher.setFuture(_service->readTracks(paths, QStringLiteral("chat-1"), QStringLiteral("Road trip")));
        QVERIFY(finished.wait(10000));
        const QList<qel::AudioTrack> tracks = watcher.future().results();

        // A second service with its own memory and cover folder gives independent expected values.
        // Its cover paths differ for that reason, so below only the presence of a cover is
        // compared.
        AudioMetadataService sequential(_dir->filePath(QStringLiteral("other-cache")));
        QCOMPARE(tracks.size(), paths.size());
        QSet<QString> ids;
        for (int i = 0; i < paths.size(); ++i) {
            const qel::AudioTrack& track = tracks[i];
            // The playlist's title is the fallback artist for an import, so the same text is
            // passed here.
            const AudioMetadataResult read = sequential.readTrack(paths[i], QStringLiteral("Road trip"));
            const QString fileName = QFileInfo(paths[i]).fileName();
            QCOMPARE(track.filePath, paths[i]);
            QCOMPARE(track.title, *read.title);
            QCOMPARE(track.author, *read.artist);
            // A track needs a length even when none could be read, and the placeholder fills the
            // gap.
            QCOMPARE(track.duration, read.duration.value_or(AudioMetadataService::importPlaceholderDuration));
            QCOMPARE(track.coverPath.has_value(), read.coverPath.has_value());
            QCOMPARE(track.playlistId, QStringLiteral("chat-1"));
            QVERIFY2(track.id.startsWith(QLatin1String("local-")) && track.id.endsWith(QLatin1Char('-') + fileName),
                     qPrintable(track.id));
            ids.insert(track.id);
        }
        // A set drops duplicates, so equal sizes mean that the ids are distinct, including the two
        // for the repeated path.
        QCOMPARE(ids.size(), paths.size());
    }

    void probePrintsOneLinePerFile()
    {
        QProcess probe;
        // Runs the separate program with a missing file between two good ones: it must neither
        // stop the run nor shift the lines.
        probe.start(QStringLiteral(QEL_TAG_PROBE_PATH),
                    {QStringLiteral("--fallback"), QStringLiteral("Кто-то"), fixture(QStringLiteral("id3v24_utf8_jpeg.mp3")),
                     _dir->filePath(QStringLiteral("missing.mp3")), fixture(QStringLiteral("tone.wav"))});
        // Also false when the program could not be started, so that case fails here.
        QVERIFY(probe.waitForFinished(10000));
        QCOMPARE(probe.exitStatus(), QProcess::NormalExit);
        // A missing file is not an error for the program's exit code.
        QCOMPARE(probe.exitCode(), 0);
        // The final newline is trimmed off first, or the split would yield an empty fourth line.
        const QList<QByteArray> lines = probe.readAllStandardOutput().trimmed().split('\n');
        QCOMPARE(lines.size(), 3);
        QList<QJsonObject> objects;
        for (const QByteArray& line : lines) {
            const QJsonDocument doc = QJsonDocument::fromJson(line);
            QVERIFY2(doc.isObject(), line.constData());
            objects << doc.object();
        }
        const QByteArray art = contents(fixture(QStringLiteral("art.jpg")));
        QCOMPARE(objects[0].value("file").toString(), fixture(QStringLiteral("id3v24_utf8_jpeg.mp3")));
        QCOMPARE(objects[0].value("title").toString(), QStringLiteral("Грёзы ♪"));
        QCOMPARE(objects[0].value("duration_ms").toInteger(), 2533);
        QCOMPARE(objects[0].value("cover").toObject(),
                 (QJsonObject{{"mime", "image/jpeg"}, {"bytes", art.size()}, {"md5", md5(art)}}));
        QCOMPARE(objects[1].value("artist").toString(), QStringLiteral("Кто-то"));
        // A key that is absent reads as undefined, not null, so the program has to write the key
        // with an explicit null.
        QVERIFY(objects[1].value("duration_ms").isNull());
        QVERIFY(objects[1].value("cover").isNull());
        QCOMPARE(objects[2].value("artist").toString(), QStringLiteral("Кто-то"));
        QCOMPARE(objects[2].value("duration_ms").toInteger(), 2000);
    }
};

// Runs without a display but with a core application, whose event loop the watcher and the timed
// waits need. The include below brings in the generated code for the class, as Q_OBJECT is used in
// a source file.
QTEST_GUILESS_MAIN(TagsTest)
#include "test_tags.moc"
