#pragma once

#include <QDateTime>
#include <QList>
#include <QObject>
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

// Keeps the last 1000 entries in memory and appends every line to a rotating file in the
// temporary folder. Never raises towards its callers: a failing file system only loses the copy.
class LogService : public QObject {
    Q_OBJECT
public:
    static constexpr int kMaxEntries = 1000;
    static constexpr qint64 kMaxFileSize = 5 * 1024 * 1024;

    static LogService& instance();

    QCoro::Task<> init();

    void info(const QString& tag, const QString& message);
    void warn(const QString& tag, const QString& message);
    void crypto(const QString& tag, const QString& message);
    void call(const QString& tag, const QString& message);
    void net(const QString& message);  // tag "WebSocket"
    void error(const QString& tag, const QString& message, const QString& error,
               const std::optional<QString>& stack = std::nullopt);

    QList<LogEntry> logs() const { return _entries; }
    std::optional<QString> logFilePath() const { return _logFile; }
    QString exportToString() const;
    QCoro::Task<> clear();

    // Waits until every queued file write has been done (tests, shutdown).
    QCoro::Task<> flush();

    // Cuts credentials out of a text before it is logged: bearer tokens and "token=" query values.
    static QString redact(const QString& text);

    // Starts over with an empty ring and no file (tests only).
    void resetForTests();

Q_SIGNALS:
    void entryAdded();

private:
    LogService();
    ~LogService() override;
    void add(LogLevel level, const QString& tag, const QString& message, const std::optional<QString>& err,
             const std::optional<QString>& stack);
    void writeLine(const QString& line);

    QList<LogEntry> _entries;
    std::optional<QString> _logFile;
    bool _initialized = false;
    std::unique_ptr<SerialExecutor> _writer;  // the write chain
};

}  // namespace qel
