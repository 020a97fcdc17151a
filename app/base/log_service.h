#pragma once

#include <mutex>

#include <QDateTime>
#include <QList>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class SerialExecutor;

enum class LogLevel { info, warn, error, debug, net, crypto, call };

QString logLevelLabel(LogLevel level);

struct LogEntry {
    QDateTime time;  // local time
    LogLevel level = LogLevel::info;
    QString tag;
    QString message;
    std::optional<QString> err;
    std::optional<QString> stack;

    // "[yyyy-MM-dd HH:mm:ss.SSS] [LEVEL] [tag] message | Error: err\nStack: stack"
    QString format() const;
};

// Keeps the last 1000 entries in memory and appends every line to a rotating file in its folder
// ("qel_logs" in the user's cache root). Never raises towards its callers: a failing file system
// only loses the copy. The application root owns the one log of the process and installs it, so
// that code of every layer writes to it through `Log` without being handed it.
//
// One entry holds at most kMaxTagChars of its tag and kMaxFieldChars of its message, error and
// stack each: whatever a server puts into a logged text, the ring stays a few megabytes.
class LogService {
public:
    static constexpr int kMaxEntries = 1000;
    static constexpr qint64 kMaxFileSize = 5 * 1024 * 1024;
    static constexpr qsizetype kMaxFieldChars = 4096;
    static constexpr qsizetype kMaxTagChars = 64;

    // `folder` holds "qel_client.log" and "qel_client_prev.log"; it is made owner-only at init().
    explicit LogService(QString folder);
    ~LogService();
    LogService(const LogService&) = delete;
    LogService& operator=(const LogService&) = delete;

    // Makes this the log `Log` writes to (until it is destroyed or another one is installed).
    void install();

    QCoro::Task<> init();

    void info(const QString& tag, const QString& message);
    void warn(const QString& tag, const QString& message);
    void crypto(const QString& tag, const QString& message);
    void call(const QString& tag, const QString& message);
    void net(const QString& message);  // tag "WebSocket"
    void error(const QString& tag, const QString& message, const QString& error,
               const std::optional<QString>& stack = std::nullopt);

    QList<LogEntry> logs() const;
    std::optional<QString> logFilePath() const { return _logFile; }
    QString exportToString() const;
    QCoro::Task<> clear();

    // Waits until every queued file write has been done.
    QCoro::Task<> flush();
    // The same, blocking (shutdown only).
    void drain();

    // Cuts credentials out of a text before it is logged: bearer tokens and "token=" query values.
    static QString redact(const QString& text);
    // The first `limit` characters of `text`, followed by a note of how many were cut.
    static QString clip(const QString& text, qsizetype limit);

    static LogService* installed();

private:
    void add(LogLevel level, const QString& tag, const QString& message, const std::optional<QString>& err,
             const std::optional<QString>& stack);
    void writeLine(const QString& line);

    QString _folder;
    // The stores' workers log too: the entries and the order of their lines are kept under one lock.
    mutable std::mutex _entriesLock;
    QList<LogEntry> _entries;
    std::optional<QString> _logFile;
    bool _initialized = false;
    std::unique_ptr<SerialExecutor> _writer;  // the write chain
    LogService* _previous = nullptr;
};

// The installed log of the process. Without one (a test of a lower layer), warnings and errors go
// to stderr and the rest is dropped.
namespace Log {
void info(const QString& tag, const QString& message);
void warn(const QString& tag, const QString& message);
void crypto(const QString& tag, const QString& message);
void call(const QString& tag, const QString& message);
void net(const QString& message);
void error(const QString& tag, const QString& message, const QString& error,
           const std::optional<QString>& stack = std::nullopt);
}  // namespace Log

}  // namespace qel
