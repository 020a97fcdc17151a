// The tag reader over thousands of damaged copies of every fixture: bytes flipped, lengths
// rewritten, ranges cut out or repeated, magic numbers planted, files cut short. Every read must
// end quickly with a result built from what could be read. Outside sanitizer builds the address
// space is capped a few MiB above what the process holds, so a buffer sized from a length field
// instead of from what the file holds ends the test.

#include "tag_bytes.h"
#include "tags/audio_metadata_service.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <random>

#ifdef Q_OS_LINUX
#include <sys/resource.h>
#include <unistd.h>
#endif

using namespace tagbytes;

namespace {

constexpr int kMutantsPerSeed = 1500;
constexpr int kCutsPerSeed = 500;
constexpr qint64 kAddressSpaceHeadroom = 6 * 1024 * 1024;

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif
#else
constexpr bool kSanitized = false;
#endif

QByteArray contents(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Byte layouts the fixtures lack, so that their parsers are damaged too.
QList<QPair<QString, QByteArray>> builtSeeds()
{
    const QByteArray picture = jpeg(300) + QByteArray("\xFF\xE0\xFF\x00", 4);
    const QByteArray apic = text(0, QByteArray("\0\x03\0", 3)) + picture;
    return {
        {"v24-unsync.mp3", id3Tag(4, id3Frame(4, "TIT2", text(3, "Title")) + id3Frame(4, "APIC", synchsafe(apic.size()) + unsynchronise(apic), 0x03), 0x10) + mpegFrame()},
        {"v23-extended.mp3", id3Tag(3, be32(6) + QByteArray(6, '\0') + unsynchronise(id3Frame(3, "APIC", apic)), 0xC0) + mpegFrame()},
        {"large-box.m4a", box("ftyp", "M4A ") + largeBox("mdat", QByteArray(200, '\xFF')) + moovWithCover(png(200))},
        {"quicktime.m4a", box("ftyp", "M4A ") + moovWithCover(jpeg(200), false)},
        {"items-v1.m4a", box("ftyp", "M4A ") + moovWith(mp4Item("\xA9nam", 2, QByteArray("\0T", 2)) + mp4Item("\xA9" "ART", 1, "A"), true, mvhd(1, 600, 6000))},
        {"pictures.flac", "fLaC" + flacBlock(false, 0, streamInfo(8000, 8000)) + flacBlock(false, 6, png(200)) + flacBlock(true, 6, jpeg(150))},
        {"list.wav", wavHeader(8000, 64, "LIST" + le32(4) + "abcd") + QByteArray(64, '\x80')},
        {"comments.flac", "fLaC" + flacBlock(false, 0, streamInfo(8000, 8000))
                              + flacBlock(true, 4, vorbisComment({"TITLE=T", "ARTIST=A", "METADATA_BLOCK_PICTURE=" + flacPicture(jpeg(200)).toBase64()}))},
        {"vorbis.ogg", oggStream(7, {vorbisIdentification(8000), "\x03vorbis" + vorbisComment({"TITLE=T", "METADATA_BLOCK_PICTURE=" + flacPicture(png(200)).toBase64()}) + "\x01", "setup", "audio"}, 8000, 3)},
        {"opus.opus", oggStream(9, {opusHead(312), "OpusTags" + vorbisComment({"title=T", "artist=A"}), "audio"}, 96312)},
        {"xing-mpeg2.mp3", QByteArray("\xFF\xF3\x90\xC4", 4) + QByteArray(9, '\0') + "Xing" + be32(1) + be32(100) + QByteArray(300, '\0')},
    };
}

class Mutator {
public:
    explicit Mutator(quint32 seed) : _random(seed) {}

    QByteArray mutate(QByteArray bytes)
    {
        const int rounds = 1 + int(below(3));
        for (int r = 0; r < rounds && !bytes.isEmpty(); ++r) {
            switch (below(5)) {
            case 0:  // flip bytes, most often in the headers near the start
                for (int i = 0, n = 1 + int(below(8)); i < n; ++i)
                    bytes[position(bytes)] = char(below(256));
                break;
            case 1: {  // a length field that claims too much, nothing or an odd amount
                static const QByteArray values[] = {QByteArray(4, '\xFF'), QByteArray(4, '\x7F'), QByteArray(4, '\0'),
                                                    QByteArray("\0\0\0\x01", 4), QByteArray("\x80\0\0\0", 4),
                                                    QByteArray("\0\0\0\x07", 4)};
                const QByteArray& value = values[below(std::size(values))];
                const qsizetype at = position(bytes);
                bytes.replace(at, std::min<qsizetype>(4, bytes.size() - at), value);
                break;
            }
            case 2: {  // cut a range out
                const qsizetype at = position(bytes);
                bytes.remove(at, qsizetype(1 + below(64)));
                break;
            }
            case 3: {  // repeat a range elsewhere
                const qsizetype from = position(bytes);
                const QByteArray range = bytes.mid(from, qsizetype(1 + below(128)));
                bytes.insert(position(bytes), range);
                break;
            }
            default: {  // plant the start of some structure
                static const QByteArray magic[] = {"ID3\x04\0\x40", "ID3\x03\0\x80", "fLaC", "RIFF", "WAVE", "fmt ",
                                                   QByteArray("\xFF\xFB\x90\xC4", 4), "Xing", "Info", "VBRI",
                                                   QByteArray("\x89PNG", 4), QByteArray("\xFF\xD8\xFF", 3), "ftyp",
                                                   "moov", "udta", "meta", "ilst", "covr", "data", "APIC", "TLEN", "OggS",
                                                   "\x01vorbis", "\x03vorbis", "OpusHead", "OpusTags", "TITLE="};
                bytes.insert(position(bytes), magic[below(std::size(magic))]);
                break;
            }
            }
        }
        return bytes;
    }

    qsizetype cutLength(qsizetype size) { return qsizetype(below(quint64(size) + 1)); }

private:
    quint64 below(quint64 n) { return std::uniform_int_distribution<quint64>(0, n - 1)(_random); }

    qsizetype position(const QByteArray& bytes)
    {
        const quint64 span = below(2) ? std::min<quint64>(64, bytes.size()) : quint64(bytes.size());
        return qsizetype(below(std::max<quint64>(span, 1)));
    }

    std::mt19937 _random;
};

}  // namespace

class TagsMutationTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    qint64 _longestReadMs = 0;
    int _reads = 0;

    // Reads `bytes` as a fresh file through a fresh service (nothing remembered between copies).
    void readCopy(const QByteArray& bytes, const QString& extension, const char* what)
    {
        const QString path = _dir.filePath(QStringLiteral("copies/track.") + extension);
        {
            QFile file(path);
            QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
            QCOMPARE(file.write(bytes), bytes.size());
        }
        // A copy of a picture would be taken for the next copy's cover.
        const auto remove = qScopeGuard([&] { QFile::remove(path); });
        qel::AudioMetadataService service(_dir.filePath(QStringLiteral("cache/qel_covers")));
        QElapsedTimer timer;
        timer.start();
        const qel::AudioMetadataResult result = service.readTrack(path, QStringLiteral("F"));
        _longestReadMs = std::max(_longestReadMs, timer.elapsed());
        ++_reads;
        QVERIFY2(result.title && result.artist, what);
        QVERIFY2(!result.duration || result.duration->count() >= 0, what);
        // A copy of a picture is its own cover (it lies beside itself under its own name); any
        // other cover is cut out of the copy.
        if (result.coverPath && *result.coverPath != QDir::toNativeSeparators(path)) {
            const QFileInfo cover(*result.coverPath);
            QCOMPARE(cover.path(), QDir::fromNativeSeparators(service.coverFolder()));
            QVERIFY2(cover.isFile() && cover.size() >= 128 && cover.size() <= bytes.size(), what);
        }
    }

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_dir.isValid());
        QVERIFY(QDir().mkpath(_dir.filePath(QStringLiteral("copies"))));
#ifdef Q_OS_LINUX
        if (!kSanitized) {
            QFile statm(QStringLiteral("/proc/self/statm"));
            QVERIFY(statm.open(QIODevice::ReadOnly));
            const qint64 pages = statm.readAll().split(' ').value(0).toLongLong();
            QVERIFY(pages > 0);
            const rlim_t limit = rlim_t(pages * sysconf(_SC_PAGESIZE) + kAddressSpaceHeadroom);
            const rlimit cap{limit, limit};
            QCOMPARE(setrlimit(RLIMIT_AS, &cap), 0);
        }
#endif
    }

    void cleanupTestCase()
    {
        qInfo("%d reads, the longest %lld ms", _reads, _longestReadMs);
        // A read that loops on a damaged file runs far longer; the bound is loose so that a loaded
        // machine does not trip it.
        QVERIFY(_longestReadMs < 5000);
    }

    void damagedCopies_data()
    {
        QTest::addColumn<QString>("extension");
        QTest::addColumn<QByteArray>("seed");
        const QString fixtures = QStringLiteral(QEL_SOURCE_DIR "/tests/fixtures/audio");
        QDirIterator files(fixtures, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QFileInfo file(files.next());
            if (file.suffix() != QLatin1String("sh"))
                QTest::newRow(qPrintable(QDir(fixtures).relativeFilePath(file.filePath())))
                    << file.suffix() << contents(file.filePath());
        }
        for (const auto& [name, bytes] : builtSeeds())
            QTest::newRow(qPrintable(name)) << QFileInfo(name).suffix() << bytes;
    }

    void damagedCopies()
    {
        QFETCH(QString, extension);
        QFETCH(QByteArray, seed);
        QVERIFY(!seed.isEmpty());

        Mutator mutator(qHash(QTest::currentDataTag()));
        for (int i = 0; i < kMutantsPerSeed; ++i) {
            const QByteArray copy = mutator.mutate(seed);
            readCopy(copy, extension, qPrintable(QStringLiteral("mutant %1").arg(i)));
            if (QTest::currentTestFailed()) {
                qWarning() << "damaged copy:" << copy.toBase64();
                return;
            }
        }
        for (int i = 0; i < kCutsPerSeed; ++i) {
            const qsizetype length = mutator.cutLength(seed.size());
            readCopy(seed.first(length), extension, qPrintable(QStringLiteral("cut at %1").arg(length)));
            if (QTest::currentTestFailed())
                return;
        }
    }
};

QTEST_GUILESS_MAIN(TagsMutationTest)
#include "test_tags_mutation.moc"
