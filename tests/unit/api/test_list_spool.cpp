// The spool of a long list answer: the entries come back as they went in, from wherever the
// reader starts, a run at a time with room after the last text; its file holds none of them in
// clear, goes once they are read, and one changed on disk is refused.

#include "api/list_spool.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qel;

namespace {

// Entry i: an object whose length varies, `big` bytes of text when given.
QByteArray entry(int i, qsizetype big = 0)
{
    const QByteArray text = big > 0 ? QByteArray(big, 'x') : QByteArray((i * 7) % 300, char('a' + i % 26));
    return "{\"id\":\"m-" + QByteArray::number(i) + "\",\"content\":\"" + text + "\"}";
}

std::unique_ptr<api::ListSpool> spoolOf(int count, qsizetype big = 0)
{
    auto spool = std::make_unique<api::ListSpool>();
    for (int i = 0; i < count; ++i) {
        const QByteArray e = entry(i, big);
        spool->add(e.constData(), e.size());
    }
    spool->finish();
    return spool;
}

// The spool files open in this process: on Linux they have no name (found through the open
// descriptors), elsewhere they lie in the temporary folder.
QStringList spoolFiles()
{
    QStringList files;
#ifdef Q_OS_LINUX
    for (const QFileInfo& fd : QDir(QStringLiteral("/proc/self/fd")).entryInfoList(QDir::System | QDir::Files))
        if (fd.symLinkTarget().startsWith(QDir::tempPath()))
            files.append(fd.absoluteFilePath());
#else
    for (const QString& name : QDir::temp().entryList({QStringLiteral("qel-list-*")}, QDir::Files))
        files.append(QDir::temp().filePath(name));
#endif
    return files;
}

}  // namespace

class TestListSpool : public QObject {
    Q_OBJECT

    QTemporaryDir _temp;

private Q_SLOTS:
    void initTestCase()
    {
        QVERIFY(_temp.isValid());
        qputenv("TMPDIR", _temp.path().toLocal8Bit());
        QCOMPARE(QDir::tempPath(), QDir(_temp.path()).canonicalPath());
    }

    void givesTheEntriesBackFromWhereItStarts_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<int>("skip");
        QTest::addColumn<qsizetype>("big");
        QTest::newRow("empty") << 0 << 0 << qsizetype(0);
        QTest::newRow("one") << 1 << 0 << qsizetype(0);
        QTest::newRow("one whole run") << 4096 << 0 << qsizetype(0);
        QTest::newRow("a run and one more") << 4097 << 0 << qsizetype(0);
        QTest::newRow("passes over a few") << 5000 << 10 << qsizetype(0);
        QTest::newRow("passes over a whole run") << 9000 << 4096 << qsizetype(0);
        QTest::newRow("passes into the second run") << 9000 << 5000 << qsizetype(0);
        QTest::newRow("passes over all") << 300 << 300 << qsizetype(0);
        QTest::newRow("runs cut by their size") << 40 << 3 << qsizetype(300'000);
    }

    void givesTheEntriesBackFromWhereItStarts()
    {
        QFETCH(int, count);
        QFETCH(int, skip);
        QFETCH(qsizetype, big);
        auto spool = spoolOf(count, big);
        QCOMPARE(spool->entries(), count);
        spool->skip(skip);
        int next = skip;
        QByteArray bytes;
        for (;;) {
            const std::vector<std::string_view> run = spool->next(bytes);
            if (run.empty())
                break;
            QVERIFY(run.size() <= 4096);
            const char* last = run.back().data() + run.back().size();
            QVERIFY(bytes.constData() + bytes.capacity() - last >= 64);
            for (const std::string_view text : run) {
                QCOMPARE(QByteArray(text.data(), qsizetype(text.size())), entry(next, big));
                ++next;
            }
        }
        QCOMPARE(next, std::max(count, skip));
        QVERIFY(spool->next(bytes).empty());
        QVERIFY(spoolFiles().isEmpty());  // gone once read
    }

    void itsFileIsSealed()
    {
        auto spool = spoolOf(5000);
        const QStringList files = spoolFiles();
        QCOMPARE(files.size(), 1);
        QFile file(files.first());
        QVERIFY(file.open(QIODevice::ReadWrite));
        QCOMPARE(file.permissions() & (QFile::ReadGroup | QFile::ReadOther | QFile::WriteGroup | QFile::WriteOther), QFile::Permissions());
        QByteArray raw = file.readAll();
        QVERIFY(raw.size() > 5000 * 20);
        QVERIFY(!raw.contains("\"id\":\"m-"));

        // A byte changed in the second run: the first still reads, the second is refused.
        const qsizetype at = raw.size() - 100;
        raw[at] = char(raw[at] ^ 1);
        QVERIFY(file.seek(0));
        QCOMPARE(file.write(raw), raw.size());
        file.close();
        QByteArray bytes;
        QCOMPARE(spool->next(bytes).size(), size_t(4096));
        QVERIFY_THROWS_EXCEPTION(std::exception, spool->next(bytes));
        spool.reset();
        QVERIFY(spoolFiles().isEmpty());  // and goes with the spool
    }
};

QTEST_GUILESS_MAIN(TestListSpool)
#include "test_list_spool.moc"
