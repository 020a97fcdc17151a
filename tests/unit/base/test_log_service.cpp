/*
 * Drives one LogService through its memory and its file: the line format, the bounded ring of
 * entries, logging from several threads, rotation, planted links and the cutting of long or secret
 * text. Each case gets a new folder and a newly installed service, so entries made through Log or
 * by a failed detached step land in the service the case reads. Cases about the file await the
 * service's init() first, and await flush() before they look at the disk; the others read the
 * entries in memory.
 */
#include "await_task.h"
#include "base/log_service.h"
#include "base/spawn.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <thread>
#include <vector>

#include <QCoro/QCoroTask>

using namespace qel;

class LogServiceTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // Declared after _dir so that it is destroyed first, while its folder still exists.
    std::unique_ptr<LogService> _log;
    // Borrowed from _log and set anew by init(); it dangles once _log is reset.
    LogService* log = nullptr;

    // Only its parent is made by init(), which leaves the name free for a case to plant a link
    // there.
    QString folder() const { return _dir->path() + QStringLiteral("/tmp/qel_logs"); }
    // A file that cannot be opened reads as empty, so a missing log shows up as a failed count or
    // search.
    QByteArray readCurrent() const
    {
        QFile f(folder() + QStringLiteral("/qel_client.log"));
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }

private Q_SLOTS:
    // Called by QTest before each case, and not to be confused with LogService::init(), which the
    // cases await themselves. The old service goes before its folder is replaced.
    void init()
    {
        _log.reset();
        _dir = std::make_unique<QTemporaryDir>();
        QDir().mkpath(_dir->path() + QStringLiteral("/tmp"));
        _log = std::make_unique<LogService>(folder());
        _log->install();
        log = _log.get();
    }

    void lineFormat()
    {
        LogEntry e;
        // 42 milliseconds must come out padded, as .042.
        e.time = QDateTime(QDate(2026, 3, 1), QTime(9, 5, 7, 42));
        e.level = LogLevel::warn;
        e.tag = QStringLiteral("HTTP");
        e.message = QStringLiteral("Request timed out after 25s");
        QCOMPARE(e.format(), QStringLiteral("[2026-03-01 09:05:07.042] [WARN] [HTTP] Request timed out after 25s"));
        // The error joins the same line and the stack starts a new one; the entry above, with
        // neither, shows that nothing is added for them when unset.
        e.level = LogLevel::error;
        e.err = QStringLiteral("boom");
        e.stack = QStringLiteral("#0 main");
        QCOMPARE(e.format(), QStringLiteral("[2026-03-01 09:05:07.042] [ERROR] [HTTP] Request timed out after 25s | Error: boom\nStack: #0 main"));
    }

    void ringKeepsLastThousandAndSnapshotsAreCopies()
    {
        // One more than the ring holds: entry 1 drops out, so the snapshot runs from 2 to 1001.
        for (int i = 1; i <= 1001; ++i)
            log->info(QStringLiteral("T"), QString::number(i));
        const QList<LogEntry> snapshot = log->logs();
        QCOMPARE(snapshot.size(), 1000);
        QCOMPARE(snapshot.first().message, QStringLiteral("2"));
        QCOMPARE(snapshot.last().message, QStringLiteral("1001"));
        log->info(QStringLiteral("T"), QStringLiteral("more"));
        // The service's newest entry is now "more"; the list taken earlier must not have moved
        // with it.
        QCOMPARE(snapshot.last().message, QStringLiteral("1001"));
    }

    // The stores' workers log while the event loop logs and reads: every entry arrives whole.
    void workersLogBesideTheEventLoop()
    {
        // With the main thread's own lines that makes 25000 entries, far more than the ring holds,
        // so old ones are dropped while all threads write.
        constexpr int kThreads = 4;
        constexpr int kEach = 5000;
        std::vector<std::thread> workers;
        for (int t = 0; t < kThreads; ++t)
            workers.emplace_back([this, t] {
                for (int i = 0; i < kEach; ++i)
                    Log::warn(QStringLiteral("W%1").arg(t), QStringLiteral("line %1").arg(i));
            });
        int read = 0;
        for (int i = 0; i < kEach; ++i) {
            log->info(QStringLiteral("Main"), QStringLiteral("line %1").arg(i));
            // This thread has just logged, so a snapshot is never empty and the count must reach
            // kEach.
            read += int(log->logs().size() > 0);
        }
        // Joined before the first check: a failed QCOMPARE returns from the slot, and destroying a
        // joinable std::thread ends the process.
        for (std::thread& w : workers)
            w.join();
        const QList<LogEntry> entries = log->logs();
        QCOMPARE(entries.size(), LogService::kMaxEntries);
        QCOMPARE(read, kEach);
        // Which threads' lines survive depends on timing, so only their common start is checked.
        for (const LogEntry& e : entries)
            QVERIFY(e.message.startsWith(QStringLiteral("line ")));
    }

    void initOnceWritesFileAndClear()
    {
        test::await(log->init());
        // A second call must change nothing: the count of the start line below stays 1.
        test::await(log->init());
        QVERIFY(log->logFilePath());
        log->warn(QStringLiteral("A"), QStringLiteral("hello"));
        test::await(log->flush());
        const QByteArray text = readCurrent();
        QCOMPARE(text.count("LogService initialized successfully"), 1);
        QVERIFY(text.contains("[WARN] [A] hello\n"));
        QFile::Permissions perms = QFile(folder()).permissions();
        QVERIFY(!(perms & (QFile::ReadGroup | QFile::ReadOther)));

        test::await(log->clear());
        test::await(log->flush());
        QCOMPARE(log->logs().size(), 1);
        QCOMPARE(log->logs().first().message, QStringLiteral("Logs cleared by user"));
        const QByteArray after = readCurrent();
        // One line break means the file was emptied as well, with only the note of the clearing
        // written after.
        QCOMPARE(after.count('\n'), 1);
        QVERIFY(after.contains("Logs cleared by user"));
    }

    void rotationAtTheLimit()
    {
        QDir().mkpath(folder());
        QFile::setPermissions(folder(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        const QString current = folder() + QStringLiteral("/qel_client.log");
        const QString prev = folder() + QStringLiteral("/qel_client_prev.log");
        {
            // The block closes both files, so their bytes are on disk before the service looks at
            // the size.
            QFile f(current);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(QByteArray(LogService::kMaxFileSize, 'x'));
            QFile p(prev);
            QVERIFY(p.open(QIODevice::WriteOnly));
            p.write("old previous");
        }
        test::await(log->init());  // exactly the limit: kept
        test::await(log->flush());
        // The start line was appended to the full file and took it past the limit, while the 12
        // bytes of "old previous" are still in place.
        QVERIFY(QFileInfo(current).size() > LogService::kMaxFileSize);
        QCOMPARE(QFileInfo(prev).size(), qint64(12));

        log->info(QStringLiteral("T"), QStringLiteral("after"));  // now over the limit: rotates first
        test::await(log->flush());
        // The oversized file has replaced the old previous one, and the new current file starts
        // with the single line that set off the rotation.
        QVERIFY(QFileInfo(prev).size() > LogService::kMaxFileSize);
        QCOMPARE(readCurrent().count('\n'), 1);
        QVERIFY(readCurrent().contains("after"));
    }

    void plantedLinkIsRefused()
    {
        QTemporaryDir elsewhere;
        QVERIFY(QFile::link(elsewhere.path(), folder()));
        test::await(log->init());
        QVERIFY(!log->logFilePath());
        log->info(QStringLiteral("T"), QStringLiteral("x"));
        test::await(log->flush());
        QVERIFY(QDir(elsewhere.path()).entryList(QDir::Files).isEmpty());
        // Without a file the service still keeps its entries in memory, and the dump shows them.
        QVERIFY(log->exportToString().contains(QStringLiteral("[INFO] [T] x")));
    }

    // A link planted where the log file goes is never written through, at start or later.
    void plantedFileLinkIsNotFollowed()
    {
        QTemporaryDir elsewhere;
        const QString target = elsewhere.filePath(QStringLiteral("victim"));
        {
            QFile f(target);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("untouched");
        }
        QVERIFY(QDir().mkpath(folder()));
        QVERIFY(QFile::link(target, folder() + QStringLiteral("/qel_client.log")));
        test::await(log->init());
        log->warn(QStringLiteral("T"), QStringLiteral("goes nowhere"));
        // Clearing empties the log file, a second way the link's target could lose its text, so it
        // is tried as well as plain writing.
        test::await(log->clear());
        test::await(log->flush());
        QFile f(target);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("untouched"));
    }

    // An entry holds a bounded share of whatever it was given: a thousand entries of 10 MB texts
    // stay a few megabytes, and the cut says how much went.
    void entriesAreBounded()
    {
        const QString huge(10 * 1024 * 1024, QLatin1Char('t'));
        for (int i = 0; i < 20; ++i)
            log->error(huge, huge, huge, huge);
        const LogEntry e = log->logs().last();
        QCOMPARE(e.tag.left(LogService::kMaxTagChars), huge.left(LogService::kMaxTagChars));
        for (const QString& field : {e.message, *e.err, *e.stack}) {
            // The 64 characters leave room for the note of the cut, which comes on top of the kept
            // text.
            QVERIFY(field.size() < LogService::kMaxFieldChars + 64);
            QVERIFY(field.endsWith(QStringLiteral("[%1 more characters]").arg(huge.size() - LogService::kMaxFieldChars)));
        }
        QVERIFY(e.tag.size() < LogService::kMaxTagChars + 64);
        // A character is never split in two.
        const QString emoji = QString(LogService::kMaxFieldChars - 1, QLatin1Char('x')) + QStringLiteral("😀😀");
        // An emoji takes two UTF-16 units. After kMaxFieldChars - 1 letters the limit falls
        // between the two halves of the first one, so the whole emoji must go and only the letters
        // stay before the note.
        log->info(QStringLiteral("T"), emoji);
        QVERIFY(log->logs().last().message.startsWith(QString(LogService::kMaxFieldChars - 1, QLatin1Char('x')) + QStringLiteral("… [")));
    }

    void secretsAreCutOut()
    {
        log->info(QStringLiteral("HTTP"), QStringLiteral("GET ws://h/ws?token=abc.def&x=1 Authorization: Bearer s3cr3t"));
        const QString line = log->logs().last().format();
        QVERIFY(!line.contains(QStringLiteral("abc.def")));
        QVERIFY(!line.contains(QStringLiteral("s3cr3t")));
        // The cut ends at the &: the parameter after the token is still there to read.
        QVERIFY(line.contains(QStringLiteral("x=1")));
    }

    void detachedErrorsReachTheLog()
    {
        auto failing = []() -> QCoro::Task<int> {
            throw std::runtime_error("lost step");
            // Never reached, but it makes the lambda a coroutine. Without it the exception would
            // leave the call itself and spawn() would get no task.
            co_return 0;
        };
        spawn(failing(), QStringLiteral("test"));
        // Runs the event loop until the entry appears, as the error need not be logged by the time
        // spawn() returns.
        QTRY_VERIFY(!log->logs().isEmpty() && log->logs().last().tag == QStringLiteral("UnhandledError"));
        QCOMPARE(log->logs().last().err, QStringLiteral("lost step"));
    }

    void dump()
    {
        log->info(QStringLiteral("T"), QStringLiteral("one"));
        const QStringList lines = log->exportToString().split(QLatin1Char('\n'));
        QCOMPARE(lines[0], QStringLiteral("=== QEL MESSENGER SYSTEM LOGS DUMP ==="));
        QVERIFY(lines[1].startsWith(QStringLiteral("Dumped at: ")));
        QCOMPARE(lines[2], QStringLiteral("Total in-memory entries: 1"));
        // The entries start at index 6, after a rule of 50 dashes and an empty line.
        QCOMPARE(lines[4], QString(50, QLatin1Char('-')));
        QCOMPARE(lines[5], QString());
        QVERIFY(lines[6].endsWith(QStringLiteral("[INFO] [T] one")));
    }
};

// Gives the cases a QCoreApplication without a GUI, whose event loop the awaited tasks and
// QTRY_VERIFY can run on.
QTEST_GUILESS_MAIN(LogServiceTest)
#include "test_log_service.moc"
