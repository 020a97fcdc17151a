/*
 * Settings live in a hash that answers the getters at once, while one worker thread mirrors
 * changes into an SQLite table. open() loads the table and merges it beneath values set in the
 * meantime; the setters funnel into write(), which changes the hash first and then queues one row.
 * The SQLite connection is created, used and closed in worker jobs, because a Qt connection
 * belongs to the thread that made it. After a failed load the hash keeps working and writes return
 * false.
 */
#include "storage/preferences_store.h"

#include "base/app_paths.h"
#include "base/log_service.h"
#include "base/serial_executor.h"

#include <QFuture>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>

#include <sqlite3.h>

#include <QCoro/QCoroFuture>

#include <atomic>

namespace qel {

namespace {

// Each store has its own connection name: a test runs several roots in one process.
QString nextConnectionName()
{
    // Qt registers connection names process-wide, and the atomic counter keeps them distinct even
    // when stores are built on different threads. The first store gets qel-preferences-1.
    static std::atomic<int> counter{0};
    return QStringLiteral("qel-preferences-%1").arg(++counter);
}

// These numbers are written to the type column, so an existing one must keep its meaning or stored
// rows would be parsed as another type.
enum ValueType { TypeString = 0, TypeBool = 1, TypeInt = 2, TypeDouble = 3, TypeStringList = 4 };

struct PreferencesLoad {
    bool ok = false;
    QHash<QString, QVariant> values;
};

// Closing the last connection would copy the write-ahead log into the database file and sync it:
// at exit, a wait of up to seconds on a busy disk. The log stays instead, every committed row in
// it, and the next open reads it back; the log is still folded in as it grows while the program runs.
void keepLogOnClose(const QSqlDatabase& db)
{
    const QVariant handle = db.driver()->handle();
    // The cast below reads the variant's bytes as a sqlite3 pointer, which holds only for this
    // exact type; otherwise the option is left unset.
    if (!handle.isValid() || qstrcmp(handle.typeName(), "sqlite3*") != 0)
        return;
    if (sqlite3* connection = *static_cast<sqlite3* const*>(handle.constData()))
        sqlite3_db_config(connection, SQLITE_DBCONFIG_NO_CKPT_ON_CLOSE, 1, nullptr);
}

// Runs on the worker thread, which owns the connection.
PreferencesLoad loadAll(const QString& folder, const QString& connection)
{
    PreferencesLoad result;
    if (!AppPaths::ensurePrivateDir(folder))
        return result;
    // Calls to open() that overlap queue one load apiece. The later load finds the name registered
    // and reuses it, because addDatabase with a name in use would remove the earlier connection.
    QSqlDatabase db = QSqlDatabase::contains(connection) ? QSqlDatabase::database(connection)
                                                         : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(folder + QStringLiteral("/preferences.sqlite"));
    if (!db.open())
        return result;
    QSqlQuery q(db);
    q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    q.exec(QStringLiteral("PRAGMA synchronous=NORMAL"));
    keepLogOnClose(db);
    if (!q.exec(QStringLiteral("CREATE TABLE IF NOT EXISTS prefs (key TEXT PRIMARY KEY NOT NULL, type INTEGER NOT NULL, "
                               "value TEXT NOT NULL)")))
        return result;
    if (!q.exec(QStringLiteral("SELECT key, type, value FROM prefs")))
        return result;
    while (q.next()) {
        const QString key = q.value(0).toString();
        const QString text = q.value(2).toString();
        switch (q.value(1).toInt()) {
        case TypeString: result.values.insert(key, text); break;
        case TypeBool: result.values.insert(key, text == QLatin1String("1")); break;
        case TypeInt: result.values.insert(key, text.toLongLong()); break;
        case TypeDouble: result.values.insert(key, text.toDouble()); break;
        case TypeStringList: {
            QStringList list;
            for (const auto& v : QJsonDocument::fromJson(text.toUtf8()).array())
                list.append(v.toString());
            result.values.insert(key, list);
            break;
        }
        default: break;  // a type from a newer version: leave the row alone
        }
    }
    result.ok = true;
    return result;
}

// Runs on the worker. Returns false when no load has opened the connection; an invalid value
// deletes the row, and deleting a key that has no row still counts as success.
bool writeRow(const QString& connection, const QString& key, const QVariant& value)
{
    if (!QSqlDatabase::contains(connection))
        return false;
    QSqlDatabase db = QSqlDatabase::database(connection);
    if (!db.isOpen())
        return false;
    QSqlQuery q(db);
    if (!value.isValid()) {
        q.prepare(QStringLiteral("DELETE FROM prefs WHERE key = ?"));
        q.addBindValue(key);
        return q.exec();
    }
    // Types without a case below, such as int, are saved as their string form under TypeString and
    // come back as strings at the next load.
    int type = TypeString;
    QString text;
    switch (value.typeId()) {
    case QMetaType::Bool: type = TypeBool; text = value.toBool() ? QStringLiteral("1") : QStringLiteral("0"); break;
    case QMetaType::LongLong: type = TypeInt; text = QString::number(value.toLongLong()); break;
    // Seventeen significant digits bring a finite double back exactly: 0.1 is stored as
    // 0.10000000000000001 and parses to the same value.
    case QMetaType::Double: type = TypeDouble; text = QString::number(value.toDouble(), 'g', 17); break;
    case QMetaType::QStringList:
        type = TypeStringList;
        text = QString::fromUtf8(QJsonDocument(QJsonArray::fromStringList(value.toStringList())).toJson(QJsonDocument::Compact));
        break;
    default: text = value.toString(); break;
    }
    q.prepare(QStringLiteral("INSERT OR REPLACE INTO prefs (key, type, value) VALUES (?, ?, ?)"));
    q.addBindValue(key);
    q.addBindValue(type);
    q.addBindValue(text);
    return q.exec();
}

}  // namespace

PreferencesStore::PreferencesStore(QString folder)
    : _folder(std::move(folder)), _connection(nextConnectionName()), _worker(std::make_unique<SerialExecutor>("qel-prefs"))
{
}

PreferencesStore::~PreferencesStore()
{
    // Every queued row reaches the file before the connection closes on the worker.
    _worker->run([connection = _connection] {
        if (QSqlDatabase::contains(connection)) {
            {
                // The handle must be destroyed before removeDatabase, which would otherwise find
                // the connection still in use; hence the inner block.
                QSqlDatabase db = QSqlDatabase::database(connection);
                db.close();
            }
            QSqlDatabase::removeDatabase(connection);
        }
    }).waitForFinished();
}

// Returns whether the file can be used. The outcome of the first load is final: after a failure
// later calls return false without trying again.
QCoro::Task<bool> PreferencesStore::open()
{
    if (_loaded) {
        const bool usable = _usable;
        co_return usable;
    }
    auto loading = _worker->run([folder = _folder, connection = _connection] { return loadAll(folder, connection); });
    PreferencesLoad r = co_await loading;
    // Overlapping calls can each bring back a load. The first to resume is merged and the others
    // are dropped, since merging another snapshot later could bring back a key removed in between.
    if (!_loaded) {
        _loaded = true;
        _usable = r.ok;
        // Values written before the load finished are newer than what is on disk.
        for (auto it = r.values.cbegin(); it != r.values.cend(); ++it) {
            if (!_values.contains(it.key()))
                _values.insert(it.key(), it.value());
        }
        if (!r.ok)
            Log::warn(QStringLiteral("Preferences"), QStringLiteral("Cannot open the preferences file; settings are kept in memory only"));
    }
    const bool usable = _usable;
    co_return usable;
}

void PreferencesStore::warnIfNotLoaded() const
{
    if (_loaded || _warned)
        return;
    _warned = true;
    Log::warn(QStringLiteral("Preferences"), QStringLiteral("Read before the preferences were loaded"));
}

// Gives nothing when the stored type differs, with no conversion; getBool and getInt likewise find
// nothing under a key that holds the string 1.
std::optional<QString> PreferencesStore::getString(const QString& key) const
{
    warnIfNotLoaded();
    const auto it = _values.constFind(key);
    if (it == _values.cend() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString();
}

std::optional<bool> PreferencesStore::getBool(const QString& key) const
{
    warnIfNotLoaded();
    const auto it = _values.constFind(key);
    if (it == _values.cend() || it->typeId() != QMetaType::Bool)
        return std::nullopt;
    return it->toBool();
}

std::optional<qint64> PreferencesStore::getInt(const QString& key) const
{
    warnIfNotLoaded();
    const auto it = _values.constFind(key);
    if (it == _values.cend() || it->typeId() != QMetaType::LongLong)
        return std::nullopt;
    return it->toLongLong();
}

// Integers are accepted too, so a 3 saved by setInt reads as 3.0; getInt does not accept a double
// in return.
std::optional<double> PreferencesStore::getDouble(const QString& key) const
{
    warnIfNotLoaded();
    const auto it = _values.constFind(key);
    if (it == _values.cend())
        return std::nullopt;
    if (it->typeId() == QMetaType::Double || it->typeId() == QMetaType::LongLong)
        return it->toDouble();
    return std::nullopt;
}

std::optional<QStringList> PreferencesStore::getStringList(const QString& key) const
{
    warnIfNotLoaded();
    const auto it = _values.constFind(key);
    if (it == _values.cend() || it->typeId() != QMetaType::QStringList)
        return std::nullopt;
    return it->toStringList();
}

QVariant PreferencesStore::value(const QString& key) const
{
    warnIfNotLoaded();
    return _values.value(key);
}

bool PreferencesStore::contains(const QString& key) const
{
    warnIfNotLoaded();
    return _values.contains(key);
}

QStringList PreferencesStore::keys(const QString& prefix) const
{
    warnIfNotLoaded();
    QStringList out;
    for (auto it = _values.cbegin(); it != _values.cend(); ++it) {
        if (it.key().startsWith(prefix))
            out.append(it.key());
    }
    out.sort();
    return out;
}

// Both parameters are taken by value because the coroutine can outlive the references its callers
// were given. QCoro tasks start at once, so the hash is already changed when a setter returns its
// task, and a read straight after it sees the new value.
QCoro::Task<bool> PreferencesStore::write(QString key, QVariant value)
{
    if (value.isValid())
        _values.insert(key, value);
    else
        _values.remove(key);
    if (!_loaded) {
        // The load decides whether the file is usable; the row follows it.
        const bool usable = co_await open();
        if (!usable)
            co_return false;
    }
    if (!_usable)
        co_return false;
    auto written = _worker->run([connection = _connection, key, value] { return writeRow(connection, key, value); });
    co_return co_await written;
}

QCoro::Task<bool> PreferencesStore::setString(const QString& key, const QString& value)
{
    return write(key, QVariant(value));
}

QCoro::Task<bool> PreferencesStore::setBool(const QString& key, bool value)
{
    return write(key, QVariant(value));
}

QCoro::Task<bool> PreferencesStore::setInt(const QString& key, qint64 value)
{
    // The type has to be LongLong, which writeRow saves as TypeInt and getInt looks for.
    return write(key, QVariant::fromValue<qlonglong>(value));
}

QCoro::Task<bool> PreferencesStore::setDouble(const QString& key, double value)
{
    return write(key, QVariant(value));
}

QCoro::Task<bool> PreferencesStore::setStringList(const QString& key, const QStringList& value)
{
    return write(key, QVariant(value));
}

QCoro::Task<bool> PreferencesStore::setValue(const QString& key, const QVariant& value)
{
    return write(key, value);
}

QCoro::Task<bool> PreferencesStore::remove(const QString& key)
{
    return write(key, QVariant());
}

QCoro::Task<bool> PreferencesStore::removeAll(QStringList keys)
{
    for (const QString& key : std::as_const(keys))
        _values.remove(key);
    if (!_loaded) {
        const bool usable = co_await open();
        if (!usable)
            co_return false;
    }
    // An empty list starts no transaction and reports only whether the file is usable.
    if (!_usable || keys.isEmpty()) {
        const bool usable = _usable;
        co_return usable;
    }
    auto removed = _worker->run([connection = _connection, keys] {
        if (!QSqlDatabase::contains(connection))
            return false;
        QSqlDatabase db = QSqlDatabase::database(connection);
        if (!db.isOpen() || !db.transaction())
            return false;
        QSqlQuery q(db);
        q.prepare(QStringLiteral("DELETE FROM prefs WHERE key = ?"));
        // exec() resets the bind position, so one prepared statement serves all keys. A key
        // without a row deletes nothing and passes; an error rolls back the deletions before it.
        for (const QString& key : keys) {
            q.addBindValue(key);
            if (!q.exec()) {
                db.rollback();
                return false;
            }
        }
        return db.commit();
    });
    co_return co_await removed;
}

QCoro::Task<> PreferencesStore::flush()
{
    // The worker runs its jobs in order, so this empty one finishes after the rows queued ahead of
    // it. It does not tell whether they succeeded; their own tasks do.
    auto done = _worker->run([] {});
    co_await done;
}

}  // namespace qel
