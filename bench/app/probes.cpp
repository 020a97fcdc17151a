/*
 * Watches and drives a running program from outside: it starts a server as a child process, sends
 * fake pointer and key events, follows a growing trace file, samples counters under /proc and
 * queries the SQLite message file. The probes share no state with each other. A Trace knows only
 * what poll() has taken in, so its getters show nothing new until poll() runs again. The /proc and
 * database readers open their source anew on each call and so answer for that moment, while
 * StoredTexts reads its key once, at construction.
 */
#include "probes.h"

#include "base/app_paths.h"
#include "storage/local_store_key.h"
#include "storage/message_rows.h"
#include "storage/message_rows_db.h"

#include <QDir>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <X11/Xlib.h>
#include <sqlite3.h>

#include <chrono>
#include <csignal>
#include <dlfcn.h>
#include <stdexcept>

namespace bench {

qint64 nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

// ---------------------------------------------------------------- ServerProcess

namespace {
// Five minutes, 300,000 ms. The start, the port line and the stop each get this long.
constexpr int kServerWaitMs = 5 * 60 * 1000;
}

ServerProcess::ServerProcess(const QString& stateFile)
{
    // Only the error output is passed through. Standard output stays a pipe, because the port is
    // read from it below.
    _process.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Port 0 leaves the choice to the system, so the real number is known only from the line the
    // server prints.
    _process.start(QStringLiteral(QEL_TESTSERVER_PATH),
                   {QStringLiteral("--port"), QStringLiteral("0"), QStringLiteral("--test-endpoints"), QStringLiteral("--state"),
                    stateFile});
    if (!_process.waitForStarted(kServerWaitMs))
        throw std::runtime_error("qel-testserver did not start");
    // nowUs() counts microseconds, hence the factor: 300,000 ms become 300,000,000 us.
    const qint64 until = nowUs() + qint64(kServerWaitMs) * 1000;
    while (!_process.canReadLine()) {
        // The state is tested as well as the time, so a server that exits before printing a whole
        // line fails at once and not after five minutes.
        if (nowUs() > until || _process.state() != QProcess::Running)
            throw std::runtime_error("qel-testserver did not report its port");
        // Short waits, so that both conditions above are looked at again at least about every 200
        // ms.
        _process.waitForReadyRead(200);
    }
    const QByteArray line = _process.readLine().trimmed();
    const QByteArray prefix = "listening 127.0.0.1:";
    _port = line.startsWith(prefix) ? quint16(line.mid(prefix.size()).toUInt()) : 0;
    if (_port == 0)
        throw std::runtime_error("qel-testserver said: " + line.toStdString());
    // Its later lines (e-mail codes) are not needed.
    QObject::connect(&_process, &QProcess::readyReadStandardOutput, &_process, [this] { _process.readAllStandardOutput(); });
}

ServerProcess::~ServerProcess()
{
    // After a successful stop() nothing is left to do here. Otherwise the process is killed
    // outright and gets no chance to save its state.
    if (_process.state() != QProcess::NotRunning) {
        _process.kill();
        _process.waitForFinished(5000);
    }
}

bool ServerProcess::stop()
{
    ::kill(pid_t(_process.processId()), SIGTERM);
    // All three must hold: it ended in time, it was not ended by a signal, and its code is 0. A
    // server that SIGTERM simply terminates counts as a crash exit and gives false.
    return _process.waitForFinished(kServerWaitMs) && _process.exitStatus() == QProcess::NormalExit && _process.exitCode() == 0;
}

// ---------------------------------------------------------------- XInput

XInput::XInput()
{
    // Loading at run time turns a missing library into an error text instead of a program that
    // cannot start.
    _library = dlopen("libXtst.so.6", RTLD_NOW);
    if (!_library) {
        _error = QStringLiteral("libXtst.so.6 is not there");
        return;
    }
    _motion = reinterpret_cast<decltype(_motion)>(dlsym(_library, "XTestFakeMotionEvent"));
    _button = reinterpret_cast<decltype(_button)>(dlsym(_library, "XTestFakeButtonEvent"));
    _key = reinterpret_cast<decltype(_key)>(dlsym(_library, "XTestFakeKeyEvent"));
    if (!_motion || !_button || !_key) {
        _error = QStringLiteral("libXtst.so.6 lacks the fake events");
        return;
    }
    // Opened last, so isReady(), which looks at _display alone, also means that all three
    // functions were found.
    _display = XOpenDisplay(nullptr);
    if (!_display)
        _error = QStringLiteral("the display cannot be opened");
}

XInput::~XInput()
{
    // The display goes first: closing it runs hooks that libXtst has put on the connection, and
    // their code must still be loaded then.
    if (_display)
        XCloseDisplay(static_cast<Display*>(_display));
    if (_library)
        dlclose(_library);
}

// Call only when isReady() is true, since the function pointers and the display are used
// unchecked. The coordinates are those of the screen, not of a window.
void XInput::click(int x, int y)
{
    auto* d = static_cast<Display*>(_display);
    // Screen -1 stands for the one the pointer is on. The last argument of these calls is a delay
    // in milliseconds, so the button goes up 30 ms after it went down.
    _motion(d, -1, x, y, 0);
    _button(d, 1, True, 0);
    _button(d, 1, False, 30);
    // Sends the buffered requests without waiting for the program to react to them.
    XFlush(d);
}

// Needs isReady() too, and a name whose key is on the current keyboard map; for others the keycode
// comes out as 0, which is no key.
void XInput::key(const char* name)
{
    auto* d = static_cast<Display*>(_display);
    const unsigned code = XKeysymToKeycode(d, XStringToKeysym(name));
    _key(d, code, True, 0);
    _key(d, code, False, 30);
    XFlush(d);
}

// ---------------------------------------------------------------- Trace

void Trace::poll()
{
    // A file that is not there yet, or has not grown, leaves everything gathered so far as it was.
    QFile file(_path);
    if (!file.open(QIODevice::ReadOnly) || file.size() <= _offset)
        return;
    file.seek(_offset);
    const QByteArray added = file.readAll();
    _offset += added.size();
    // The writer may be caught in the middle of a line. If one call reads "12 bu" and the next "sy
    // 500\n", the two halves join here into one busy entry.
    _partial += added;
    qsizetype start = 0;
    // After the loop, start is one past the last newline. The step expression also runs on
    // continue, so a line that is too short is passed over and not read again.
    for (qsizetype end = _partial.indexOf('\n'); end >= 0; start = end + 1, end = _partial.indexOf('\n', start)) {
        const QList<QByteArray> f = _partial.mid(start, end - start).split(' ');
        if (f.size() < 2)
            continue;
        const qint64 at = f[0].toLongLong();
        const QByteArray& kind = f[1];
        if (kind == "mapped" && !_mapped) {
            _mapped = at;
        } else if (kind == "paint" && f.size() >= 7) {
            const QString name = QString::fromUtf8(f[2]);
            // Only the first paint of a name counts; later ones do not move its time or its
            // rectangle.
            if (!_paints.contains(name))
                _paints.insert(name, {at, QRect(f[3].toInt(), f[4].toInt(), f[5].toInt(), f[6].toInt())});
        } else if (kind == "chat" && f.size() >= 5) {
            _chats.append({at, f[2].toInt(), QString::fromUtf8(f[3]), f[4] == "1"});
        } else if (kind == "busy" && f.size() >= 3) {
            // The third field is a running total and not an increment; busyAt() and busyTotal()
            // rely on that.
            _busy.append({at, f[2].toLongLong()});
        } else if (kind == "stall" && f.size() >= 3) {
            _stalls.append({at, f[2].toLongLong()});
        }
    }
    // Keeps the unfinished tail for the next call. Without any newline start is still 0 and
    // everything is kept.
    _partial = _partial.mid(start);
}

std::optional<std::pair<qint64, QRect>> Trace::painted(const QString& name) const
{
    const auto it = _paints.constFind(name);
    if (it == _paints.cend())
        return std::nullopt;
    return *it;
}

qint64 Trace::busyAt(qint64 at) const
{
    // Relies on the entries being in order of time. With (100, 5) and (200, 9), time 150 gives 5,
    // time 200 gives 9, and time 50 gives 0.
    qint64 total = 0;
    for (const auto& [time, value] : _busy) {
        if (time > at)
            break;
        total = value;
    }
    return total;
}

QList<std::pair<qint64, qint64>> Trace::stallsAfter(qint64 since) const
{
    QList<std::pair<qint64, qint64>> out;
    for (const auto& s : _stalls)
        if (s.first > since)
            out.append(s);
    return out;
}

// ---------------------------------------------------------------- the process

namespace {

// The number after `field` on its line of a /proc file of the process (0 when there is none).
qint64 procNumber(const QString& path, const QByteArray& field)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    // The field is given with its colon. From "VmRSS:   1234 kB" the rest is trimmed to "1234 kB",
    // and its first part is the number.
    for (const QByteArray& line : file.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(field.size()).trimmed().split(' ').value(0).toLongLong();
    return 0;
}

}  // namespace

qint64 ProcessProbe::statusKb(const QByteArray& field) const
{
    return procNumber(QStringLiteral("/proc/%1/status").arg(pid), field);
}

bool ProcessProbe::resetPeakRss() const
{
    QFile file(QStringLiteral("/proc/%1/clear_refs").arg(pid));
    // Writing 5 resets the peak. Unbuffered, the write reaches the kernel at once, so a refusal
    // shows in its result.
    return file.open(QIODevice::WriteOnly | QIODevice::Unbuffered) && file.write("5") == 1;
}

qint64 ProcessProbe::io(const QByteArray& field) const
{
    return procNumber(QStringLiteral("/proc/%1/io").arg(pid), field);
}

QHash<qint64, qint64> ProcessProbe::threadCpu(const QByteArray& name) const
{
    QHash<qint64, qint64> out;
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(pid));
    for (const QString& tid : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        if (!name.isEmpty()) {
            QFile comm(tasks.filePath(tid + QStringLiteral("/comm")));
            // A thread may end between the listing and this read; it is then left out like one of
            // another name.
            if (!comm.open(QIODevice::ReadOnly) || comm.readAll().trimmed() != name.left(15))
                continue;
        }
        QFile file(tasks.filePath(tid + QStringLiteral("/schedstat")));
        // The first number of schedstat is the time spent on the CPU, in nanoseconds.
        if (file.open(QIODevice::ReadOnly))
            out.insert(tid.toLongLong(), file.readAll().split(' ').value(0).toLongLong());
    }
    if (name.isEmpty()) {
        // Short-lived workers (a thread per part of a long job) are gone by the next reading:
        // the process's own time still holds theirs. Fields 14 and 15 follow the name in parentheses.
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (stat.open(QIODevice::ReadOnly)) {
            const QByteArray text = stat.readAll();
            // The name may itself hold spaces or parentheses, so the count starts after the last
            // one. Skipping ") " makes index 0 field 3, and 11 and 12 are then fields 14 and 15.
            const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
            const qint64 ticks = fields.value(11).toLongLong() + fields.value(12).toLongLong();
            qint64 living = 0;
            for (const qint64 ns : std::as_const(out))
                living += ns;
            // At 100 ticks a second a tick is 10,000,000 ns: 250 ticks are 2.5 s, and with 2.1 s
            // in living threads 0.4 s remain. Ticks are coarser than schedstat, so the difference
            // can dip below zero and is held at 0.
            out.insert(kEnded, std::max<qint64>(0, ticks * (1'000'000'000 / sysconf(_SC_CLK_TCK)) - living));
        }
    }
    return out;
}

qint64 ProcessProbe::cpuBetween(const QHash<qint64, qint64>& before, const QHash<qint64, qint64>& after)
{
    qint64 total = 0;
    // Before {7: 100} and after {7: 150, 9: 30} give 50 + 30 = 80. A thread missing from the later
    // reading adds nothing by itself; in readings without a name its time reappears under kEnded.
    for (auto it = after.cbegin(); it != after.cend(); ++it)
        total += it.value() - before.value(it.key(), 0);
    return total;
}

// ---------------------------------------------------------------- the message file

std::optional<qint64> storedRows(const QString& dataFolder, const QString& owner, const QString& peer)
{
    const QByteArray path = QDir(qel::AppPaths::under(dataFolder).appSupportDir).filePath(qel::MessageRows::fileName()).toUtf8();
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        // SQLite usually hands out a connection even when opening fails, and it has to be closed
        // as well.
        sqlite3_close(db);
        return std::nullopt;
    }
    // The program may be writing at this moment, so a locked file is tried again for up to 200 ms.
    sqlite3_busy_timeout(db, 200);
    std::optional<qint64> count;
    sqlite3_stmt* statement = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT count(*) FROM messages WHERE owner = ?1 AND peer = ?2", -1, &statement, nullptr) ==
        SQLITE_OK) {
        const QByteArray o = owner.toUtf8();
        const QByteArray p = peer.toUtf8();
        sqlite3_bind_text(statement, 1, o.constData(), int(o.size()), SQLITE_TRANSIENT);
        sqlite3_bind_text(statement, 2, p.constData(), int(p.size()), SQLITE_TRANSIENT);
        // The count always comes as one row, so a chat without messages gives 0 and none is left
        // for failures.
        if (sqlite3_step(statement) == SQLITE_ROW)
            count = sqlite3_column_int64(statement, 0);
    }
    // The statement goes before the connection, which sqlite3_close would refuse to close while a
    // statement is open. Finalizing a null one does nothing.
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return count;
}

namespace {

// The statement's rows over a read-only connection of the message file; false when it cannot be read.
template<typename Bind, typename Row>
bool readRows(const QByteArray& path, const char* sql, const Bind& bind, const Row& row)
{
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        return false;
    }
    sqlite3_busy_timeout(db, 200);
    sqlite3_stmt* statement = nullptr;
    bool ok = sqlite3_prepare_v2(db, sql, -1, &statement, nullptr) == SQLITE_OK;
    if (ok) {
        bind(statement);
        int rc;
        while ((rc = sqlite3_step(statement)) == SQLITE_ROW) {
            const auto* bytes = static_cast<const char*>(sqlite3_column_blob(statement, 0));
            // The bytes belong to SQLite and last only until the next step, so the callback gets a
            // copy.
            row(QByteArray(bytes, sqlite3_column_bytes(statement, 0)));
        }
        // Anything but SQLITE_DONE means the rows broke off. The callback may have seen some by
        // then, so callers must drop their result on false.
        ok = rc == SQLITE_DONE;
    }
    sqlite3_finalize(statement);
    sqlite3_close(db);
    return ok;
}

void bindText(sqlite3_stmt* statement, int at, const QString& text)
{
    // This array is gone when the function returns; SQLITE_TRANSIENT makes SQLite take its own
    // copy first.
    const QByteArray utf8 = text.toUtf8();
    sqlite3_bind_text(statement, at, utf8.constData(), int(utf8.size()), SQLITE_TRANSIENT);
}

}  // namespace

StoredTexts::StoredTexts(const QString& dataFolder, const QString& owner, const QString& peer)
    : _owner(owner), _peer(peer)
{
    const QString support = qel::AppPaths::under(dataFolder).appSupportDir;
    _path = QDir(support).filePath(qel::MessageRows::fileName()).toUtf8();
    QFile secrets(QDir(support).filePath(QStringLiteral("secrets.json")));
    if (secrets.open(QIODevice::ReadOnly)) {
        const QJsonObject all = QJsonDocument::fromJson(secrets.readAll()).object();
        // A missing file, a missing entry or a key that is not 32 bytes long leaves _key empty,
        // which hasKey() reports.
        const QByteArray key = QByteArray::fromBase64(all.value(qel::localStoreKeyName(owner)).toString().toLatin1());
        if (key.size() == 32)
            _key = key;
    }
}

std::optional<bool> StoredTexts::hasText(const QString& id) const
{
    // Stays none when no row has the id or its row does not open, so false means a row that was
    // opened and holds no text.
    std::optional<bool> out;
    const bool read = readRows(
        _path, "SELECT value FROM messages WHERE owner = ?1 AND peer = ?2 AND id = ?3",
        [&](sqlite3_stmt* s) {
            bindText(s, 1, _owner);
            bindText(s, 2, _peer);
            bindText(s, 3, id);
        },
        [&](const QByteArray& value) {
            const qel::rows::OpenedRow row = qel::rows::openRow(_key, value, false);
            if (row.ok)
                out = row.text.has_value();
        });
    return read ? out : std::nullopt;
}

std::optional<qint64> StoredTexts::withText() const
{
    qint64 count = 0;
    const bool read = readRows(
        _path, "SELECT value FROM messages WHERE owner = ?1 AND peer = ?2",
        [&](sqlite3_stmt* s) {
            bindText(s, 1, _owner);
            bindText(s, 2, _peer);
        },
        [&](const QByteArray& value) {
            if (qel::rows::openRow(_key, value, false).text)
                ++count;
        });
    // A count cut short by a read error is thrown away and not returned as a smaller number.
    return read ? std::optional<qint64>(count) : std::nullopt;
}

}  // namespace bench
