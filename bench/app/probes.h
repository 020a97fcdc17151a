#pragma once

#include <QByteArray>
#include <QHash>
#include <QProcess>
#include <QList>
#include <QRect>
#include <QString>
#include <QStringList>

#include <functional>
#include <optional>

namespace bench {

// The steady clock in microseconds: the clock of the program's trace.
qint64 nowUs();

// Pointer and keys as a user's, through the X server's test extension (libXtst, loaded when
// first used), on the display of DISPLAY.
class XInput {
public:
    XInput();
    ~XInput();
    XInput(const XInput&) = delete;
    XInput& operator=(const XInput&) = delete;

    bool isReady() const { return _display != nullptr; }
    QString error() const { return _error; }
    void click(int x, int y);
    // `name` as X names keys ("Home", "End").
    void key(const char* name);

private:
    void* _display = nullptr;
    void* _library = nullptr;
    int (*_motion)(void*, int, int, int, unsigned long) = nullptr;
    int (*_button)(void*, unsigned, int, unsigned long) = nullptr;
    int (*_key)(void*, unsigned, int, unsigned long) = nullptr;
    QString _error;
};

// qel-testserver over a state file, on a free port, given as long as a large state takes to load
// and to save (the test support's server waits seconds only).
class ServerProcess {
public:
    // Throws std::runtime_error when it does not start.
    explicit ServerProcess(const QString& stateFile);
    ~ServerProcess();
    ServerProcess(const ServerProcess&) = delete;
    ServerProcess& operator=(const ServerProcess&) = delete;

    QString address() const { return QStringLiteral("127.0.0.1:%1").arg(_port); }
    qint64 processId() const { return _process.processId(); }
    // Ends it the way that saves its state; false when it did not end cleanly.
    bool stop();

private:
    QProcess _process;
    quint16 _port = 0;
};

// What the program's trace (QEL_BENCH_TRACE) has said so far; read as it grows.
class Trace {
public:
    struct Chat {
        qint64 at = 0;
        int rows = 0;
        QString newestId;
        bool newestHasText = false;
    };

    explicit Trace(QString path) : _path(std::move(path)) {}

    // Reads what was added since the last call.
    void poll();

    std::optional<qint64> mapped() const { return _mapped; }
    // The first paint of a watched name and where it was.
    std::optional<std::pair<qint64, QRect>> painted(const QString& name) const;
    const QList<Chat>& chats() const { return _chats; }
    // The loop's busy time in all as of `at` (microseconds).
    qint64 busyAt(qint64 at) const;
    qint64 lastBusyChange() const { return _busy.isEmpty() ? 0 : _busy.last().first; }
    qint64 busyTotal() const { return _busy.isEmpty() ? 0 : _busy.last().second; }
    // The stalls (end, duration) that ended after `since`.
    QList<std::pair<qint64, qint64>> stallsAfter(qint64 since) const;

private:
    QString _path;
    qint64 _offset = 0;
    QByteArray _partial;
    std::optional<qint64> _mapped;
    QHash<QString, std::pair<qint64, QRect>> _paints;
    QList<Chat> _chats;
    QList<std::pair<qint64, qint64>> _busy;    // (time, total)
    QList<std::pair<qint64, qint64>> _stalls;  // (end, duration)
};

// What the kernel says of a running process.
struct ProcessProbe {
    explicit ProcessProbe(qint64 pid) : pid(pid) {}
    qint64 pid;
    // Resident memory in KiB, now and at its highest so far.
    qint64 rssKb() const { return statusKb("VmRSS:"); }
    qint64 peakRssKb() const { return statusKb("VmHWM:"); }
    // Starts the peak over from the memory resident now; false when the kernel refused.
    bool resetPeakRss() const;
    // A counter of /proc/<pid>/io ("rchar:", "wchar:"): bytes read or handed to write() so far.
    qint64 io(const QByteArray& field) const;
    // CPU time of each thread in nanoseconds; with `name`, of the threads of that name only (as the
    // kernel keeps it, at most 15 bytes). Without a name, the key kEnded holds what the threads
    // that have ended used (the process's time less the living threads', to the clock tick).
    static constexpr qint64 kEnded = -1;
    QHash<qint64, qint64> threadCpu(const QByteArray& name = {}) const;
    // The CPU time the threads used between two readings (threads that started since count whole).
    static qint64 cpuBetween(const QHash<qint64, qint64>& before, const QHash<qint64, qint64>& after);

private:
    qint64 statusKb(const QByteArray& field) const;
};

// Rows of the chat with `peer` stored in the data folder's message file, read beside the
// program; none when the file cannot be read.
std::optional<qint64> storedRows(const QString& dataFolder, const QString& owner, const QString& peer);

// The texts of a chat's rows, read beside the program with the owner's local-store key (from the
// data folder's secrets file, which the program's file backend keeps).
class StoredTexts {
public:
    StoredTexts(const QString& dataFolder, const QString& owner, const QString& peer);
    bool hasKey() const { return !_key.isEmpty(); }
    // Whether the row of `id` holds a text; none when the file or the row cannot be read.
    std::optional<bool> hasText(const QString& id) const;
    // The rows that hold a text.
    std::optional<qint64> withText() const;

private:
    QByteArray _path;
    QString _owner;
    QString _peer;
    QByteArray _key;
};

}  // namespace bench
