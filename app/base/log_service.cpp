/*
 * Turns log calls into clipped entries, masks credentials in their message and error, and keeps
 * them in a list in memory. Once init() has prepared the folder, each entry is also queued as a
 * line to one writer thread, which rotates and appends the file. The functions of Log reach the
 * service through g_installed, which install() sets. add() holds _entriesLock while it appends and
 * queues, so the list and the file keep the same order. init() also hooks the framework's messages
 * and std::terminate, so that those failures pass through the same path.
 */
#include "base/log_service.h"

#include "base/app_paths.h"
#include "base/serial_executor.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QRegularExpression>
#include <QThread>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <cstdio>
#include <exception>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

// The handler that was in place before init() put ours there; messages are still handed on to it.
QtMessageHandler g_previousHandler = nullptr;
// Set while a framework message is being recorded. If recording raises another such message on the
// same thread, it is only passed on, so the handler cannot recurse without end.
thread_local bool g_inHandler = false;
// Not owned: it points at the service that called install() last, and the destructor moves it
// back.
LogService* g_installed = nullptr;

void frameworkMessageHandler(QtMsgType type, const QMessageLogContext& context, const QString& text)
{
    // Only errors are recorded, and only from the event-loop thread, where the service lives.
    if ((type == QtCriticalMsg || type == QtFatalMsg) && !g_inHandler && QCoreApplication::instance()
        && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        g_inHandler = true;
        QString where;
        if (context.file)
            where = QStringLiteral("%1:%2").arg(QString::fromUtf8(context.file)).arg(context.line);
        // The source position takes the place of a stack. Qt may give no file in the context, and
        // then the entry has none.
        Log::error(QStringLiteral("FrameworkError"), text, text, where.isEmpty() ? std::nullopt : std::optional<QString>(where));
        g_inHandler = false;
    }
    // Every message goes on from here, recorded or not, so installing our handler takes nothing
    // away from the usual output.
    if (g_previousHandler)
        g_previousHandler(type, context, text);
    else
        std::fprintf(stderr, "%s\n", qPrintable(qFormatLogMessage(type, context, text)));
}

void terminateHandler()
{
    // C++ cannot resume after an exception escaped everything; record it before the process ends.
    QString what = QStringLiteral("unknown error");
    // Null when terminate was called without an exception in flight; `what` then keeps its
    // default. Rethrowing is the way to get at the type and text of an exception held only by
    // pointer.
    if (auto ex = std::current_exception()) {
        try {
            std::rethrow_exception(ex);
        } catch (const std::exception& e) {
            what = QString::fromUtf8(e.what());
        } catch (...) {
        }
    }
    std::fprintf(stderr, "UnhandledError: %s\n", qPrintable(what));
    // The stderr line above is printed on whichever thread failed; the service is used only from
    // the event-loop thread.
    if (g_installed && QCoreApplication::instance() && QThread::currentThread() == QCoreApplication::instance()->thread()) {
        g_installed->error(QStringLiteral("UnhandledError"), what, what);
        // The line is only queued so far, and abort() would end the writer thread before it
        // reached the disk.
        g_installed->drain();
    }
    std::abort();
}

// The log files are never reached through a link: one planted in the folder points nowhere we
// write. lstat, unlink and rename act on a link itself, never on what it points to.
void rotateIfLarge(const QString& path)
{
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // The size must exceed the limit: a file of exactly 5,242,880 bytes stays, one byte more moves
    // it. The check runs before an append, so a file can end up past the limit by the last line
    // written.
    if (::lstat(native.constData(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= LogService::kMaxFileSize)
        return;
    // One older file is kept. Each rotation replaces the one before it.
    const QByteArray prev = QFile::encodeName(QFileInfo(path).absolutePath() + QStringLiteral("/qel_client_prev.log"));
    ::unlink(prev.constData());
    ::rename(native.constData(), prev.constData());
}

// Opens the file of the user's own at `path` for writing; -1 for a link or anything else.
int openOwnFile(const QString& path, int flags)
{
    // O_NOFOLLOW makes the open fail when the last part of the path is a link. The mode counts
    // only when O_CREAT makes the file, and gives access to the owner alone.
    const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | flags, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return -1;
    struct stat st {};
    // Asks about the open descriptor rather than the path, so the file checked is the file written
    // even if the name is swapped in between.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void appendToFile(const QString& path, const QByteArray& bytes)
{
    // Opened anew for each call, so after a rotation the next append creates a fresh file instead
    // of following the renamed one.
    const int fd = openOwnFile(path, O_APPEND | O_CREAT);
    if (fd < 0)
        return;
    qsizetype done = 0;
    // write() may take fewer bytes than offered, so the loop goes on from `done`. An interrupted
    // call is repeated from the same place; any other failure gives up the rest of the line, since
    // logging must not fail its caller.
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.constData() + done, size_t(bytes.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += n;
    }
    ::close(fd);
}

}  // namespace

QString logLevelLabel(LogLevel level)
{
    switch (level) {
    case LogLevel::info: return QStringLiteral("INFO");
    case LogLevel::warn: return QStringLiteral("WARN");
    case LogLevel::error: return QStringLiteral("ERROR");
    case LogLevel::debug: return QStringLiteral("DEBUG");
    case LogLevel::net: return QStringLiteral("NET");
    case LogLevel::crypto: return QStringLiteral("CRYPTO");
    case LogLevel::call: return QStringLiteral("CALL");
    }
    // Reached only by a value outside the enum. With no default label above, the compiler can warn
    // when a new level lacks its case.
    return QStringLiteral("INFO");
}

QString LogEntry::format() const
{
    // A fixed locale keeps the digits and layout of the time the same whatever the user's settings
    // are.
    static const QLocale us(QLocale::English, QLocale::UnitedStates);
    QString line = QLatin1Char('[') + us.toString(time, QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"))
                   + QStringLiteral("] [") + logLevelLabel(level) + QStringLiteral("] [") + tag + QStringLiteral("] ")
                   + message;
    if (err)
        line += QStringLiteral(" | Error: ") + *err;
    if (stack)
        line += QStringLiteral("\nStack: ") + *stack;
    return line;
}

LogService::LogService(QString folder) : _folder(std::move(folder)), _writer(std::make_unique<SerialExecutor>("qel-log")) {}

LogService::~LogService()
{
    // Stopping the executor could drop jobs still queued, so the last lines are written out first.
    _writer->drain();
    // A service that has since been replaced leaves the newer one in place.
    if (g_installed == this)
        g_installed = _previous;
}

void LogService::install()
{
    // A second install would otherwise make _previous point at this very object, and the
    // destructor would leave g_installed pointing at it.
    if (g_installed == this)
        return;
    _previous = g_installed;
    g_installed = this;
}

LogService* LogService::installed()
{
    return g_installed;
}

void LogService::drain()
{
    _writer->drain();
}

QCoro::Task<> LogService::init()
{
    if (_initialized)
        co_return;
    // Set before the wait below, so a second call made meanwhile returns at once, without waiting
    // for the first to finish.
    _initialized = true;

    const QString folder = _folder;
    const QString current = folder + QStringLiteral("/qel_client.log");
    // The job captures copies and not `this`, so the worker thread reads no members of the
    // service.
    auto prepared = _writer->run([folder, current] {
        if (!AppPaths::ensurePrivateDir(folder))
            return false;
        rotateIfLarge(current);
        return true;
    });
    const bool ok = co_await prepared;
    // Until _logFile is set, writeLine() does nothing: earlier entries exist in memory only, and
    // after a failure all later ones do too.
    if (ok)
        _logFile = current;
    else
        std::fprintf(stderr, "[LogService] Failed to init log file: cannot use folder %s\n", qPrintable(folder));

    // Once per process, not per service: a second installation would store our own handler as the
    // previous one, and it would then call itself forever.
    static bool handlersInstalled = false;
    if (!handlersInstalled) {
        handlersInstalled = true;
        g_previousHandler = qInstallMessageHandler(frameworkMessageHandler);
        std::set_terminate(terminateHandler);
    }

    info(QStringLiteral("System"), QStringLiteral("LogService initialized successfully"));
}

void LogService::info(const QString& tag, const QString& message)
{
    add(LogLevel::info, tag, message, std::nullopt, std::nullopt);
}

void LogService::warn(const QString& tag, const QString& message)
{
    add(LogLevel::warn, tag, message, std::nullopt, std::nullopt);
}

void LogService::crypto(const QString& tag, const QString& message)
{
    add(LogLevel::crypto, tag, message, std::nullopt, std::nullopt);
}

void LogService::call(const QString& tag, const QString& message)
{
    add(LogLevel::call, tag, message, std::nullopt, std::nullopt);
}

void LogService::net(const QString& message)
{
    add(LogLevel::net, QStringLiteral("WebSocket"), message, std::nullopt, std::nullopt);
}

void LogService::error(const QString& tag, const QString& message, const QString& error,
                       const std::optional<QString>& stack)
{
    add(LogLevel::error, tag, message, error, stack);
}

QString LogService::clip(const QString& text, qsizetype limit)
{
    if (text.size() <= limit)
        return text;
    // Lengths count UTF-16 units. A tag of 100 units with limit 64 keeps 64 and notes 36 more; if
    // the 64th is the first half of a surrogate pair, 63 are kept and 37 noted. The note comes on
    // top of the limit.
    qsizetype cut = limit;
    if (cut > 0 && text.at(cut - 1).isHighSurrogate())
        --cut;  // never half a character
    return text.left(cut) + QStringLiteral("… [%1 more characters]").arg(text.size() - cut);
}

QString LogService::redact(const QString& text)
{
    // A cheap search spares most texts the two regular expressions. Leaving out the first letter
    // lets one test match either case of it.
    if (!text.contains(QLatin1String("oken"), Qt::CaseInsensitive) && !text.contains(QLatin1String("earer")))
        return text;
    static const QRegularExpression bearer(QStringLiteral(R"((Bearer\s+)[^\s"',;]+)"));
    static const QRegularExpression query(QStringLiteral(R"(([?&]token=)[^&\s"']*)"), QRegularExpression::CaseInsensitiveOption);
    QString out = text;
    // Group 1 is kept and the value replaced: "Bearer abc" becomes "Bearer ***", and
    // "?token=abc&v=2" becomes "?token=***&v=2".
    out.replace(bearer, QStringLiteral("\\1***"));
    out.replace(query, QStringLiteral("\\1***"));
    return out;
}

void LogService::add(LogLevel level, const QString& tag, const QString& message, const std::optional<QString>& err,
                     const std::optional<QString>& stack)
{
    LogEntry entry;
    entry.time = QDateTime::currentDateTime();
    entry.level = level;
    // Cut before anything else looks at it: a text of megabytes costs no more than one of a page.
    entry.tag = clip(tag, kMaxTagChars);
    // Clipping first does not hide a credential from redact(): the patterns need no closing mark,
    // so a value cut at the limit is still masked.
    entry.message = redact(clip(message, kMaxFieldChars));
    if (err)
        entry.err = redact(clip(*err, kMaxFieldChars));
    if (stack)
        entry.stack = clip(*stack, kMaxFieldChars);
    // Formatted before the lock is taken, to hold it briefly.
    const QString line = entry.format();
    // Held through writeLine() as well: released earlier, two threads could queue their lines in
    // the opposite order to their entries. The writer's jobs never take this lock, so they cannot
    // block on it.
    const std::lock_guard<std::mutex> lock(_entriesLock);
    _entries.append(std::move(entry));
    if (_entries.size() > kMaxEntries)
        _entries.removeFirst();
    writeLine(line);
}

QList<LogEntry> LogService::logs() const
{
    // The caller gets its own copy and can go through it without the lock.
    const std::lock_guard<std::mutex> lock(_entriesLock);
    return _entries;
}

void LogService::writeLine(const QString& line)
{
    if (!_logFile)
        return;
    // The job runs later, so it owns its path and bytes. Its future is dropped because nobody
    // waits for a single line.
    _writer->run([path = *_logFile, bytes = line.toUtf8() + '\n'] {
        rotateIfLarge(path);
        appendToFile(path, bytes);
    });
}

QString LogService::exportToString() const
{
    QString out;
    out += QStringLiteral("=== QEL MESSENGER SYSTEM LOGS DUMP ===\n");
    out += QStringLiteral("Dumped at: ") + QDateTime::currentDateTime().toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzz"))
           + QLatin1Char('\n');
    // One snapshot serves both the count and the lines, so they agree even if other threads log
    // meanwhile.
    const QList<LogEntry> entries = logs();
    out += QStringLiteral("Total in-memory entries: %1\n").arg(entries.size());
#ifdef Q_OS_WIN
    out += QStringLiteral("Platform: windows\n");
#else
    out += QStringLiteral("Platform: linux\n");
#endif
    out += QString(50, QLatin1Char('-')) + QStringLiteral("\n\n");
    for (const LogEntry& e : entries)
        out += e.format() + QLatin1Char('\n');
    return out;
}

QCoro::Task<> LogService::clear()
{
    // Declared outside the block so that the lock is released before the co_await; held across it,
    // every thread that logs would be blocked until the coroutine resumed.
    QFuture<void> truncated;
    {
        const std::lock_guard<std::mutex> lock(_entriesLock);
        _entries.clear();
        // Queued behind the writes already pending, so no line from before the clear lands after it.
        if (_logFile)
            truncated = _writer->run([path = *_logFile] {
                // Without O_CREAT a missing file stays missing. Only the current file is emptied
                // here, not the rotated one.
                const int fd = openOwnFile(path, O_TRUNC);
                if (fd >= 0)
                    ::close(fd);
            });
    }
    // Without a log file no job was queued and there is nothing to await.
    if (_logFile)
        co_await truncated;
    info(QStringLiteral("System"), QStringLiteral("Logs cleared by user"));
}

QCoro::Task<> LogService::flush()
{
    // Jobs run in order, so this empty one finishes only after every write queued before it.
    auto done = _writer->run([] {});
    co_await done;
}

namespace Log {

namespace {
void toStderr(const char* level, const QString& tag, const QString& message)
{
    // The same clipping and masking as in add(), as these texts never pass through the service.
    std::fprintf(stderr, "[%s] [%s] %s\n", level, qPrintable(LogService::clip(tag, LogService::kMaxTagChars)),
                 qPrintable(LogService::redact(LogService::clip(message, LogService::kMaxFieldChars))));
}
}  // namespace

void info(const QString& tag, const QString& message)
{
    if (g_installed)
        g_installed->info(tag, message);
}

void warn(const QString& tag, const QString& message)
{
    if (g_installed)
        g_installed->warn(tag, message);
    else
        toStderr("WARN", tag, message);
}

void crypto(const QString& tag, const QString& message)
{
    if (g_installed)
        g_installed->crypto(tag, message);
}

void call(const QString& tag, const QString& message)
{
    if (g_installed)
        g_installed->call(tag, message);
}

void net(const QString& message)
{
    if (g_installed)
        g_installed->net(message);
}

void error(const QString& tag, const QString& message, const QString& error, const std::optional<QString>& stack)
{
    if (g_installed)
        g_installed->error(tag, message, error, stack);
    else
        toStderr("ERROR", tag, message + QStringLiteral(" | Error: ") + error);
}

}  // namespace Log

}  // namespace qel
