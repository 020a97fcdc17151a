#pragma once

#include <QHash>
#include <QString>
#include <QStringList>
#include <QVariant>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class SerialExecutor;

// Key-value settings in an SQLite table in `<folder>/preferences.sqlite`. Reads come from memory;
// each write changes one row on a worker thread, so one key never rewrites the others. Keys are
// case-sensitive and may contain ":" and "/".
class PreferencesStore {
public:
    explicit PreferencesStore(QString folder);
    ~PreferencesStore();
    PreferencesStore(const PreferencesStore&) = delete;
    PreferencesStore& operator=(const PreferencesStore&) = delete;

    // Loads every key once, on the worker; later calls return at once. The application root
    // awaits it before anything reads: a read before the load has finished finds nothing (it never
    // blocks the event loop on the file).
    QCoro::Task<bool> open();
    bool isOpen() const { return _loaded; }

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;
    bool contains(const QString& key) const;
    // The value as stored, of whatever type (invalid when absent), and its write back: what a
    // caller that must undo its writes keeps and puts back.
    QVariant value(const QString& key) const;
    QStringList keys(const QString& prefix = {}) const;

    // Each completes once the row is on disk; false when it could not be written (the
    // in-memory value is set all the same, so the session keeps working).
    QCoro::Task<bool> setString(const QString& key, const QString& value);
    QCoro::Task<bool> setBool(const QString& key, bool value);
    QCoro::Task<bool> setInt(const QString& key, qint64 value);
    QCoro::Task<bool> setDouble(const QString& key, double value);
    QCoro::Task<bool> setStringList(const QString& key, const QStringList& value);
    QCoro::Task<bool> remove(const QString& key);
    // An invalid value removes the key.
    QCoro::Task<bool> setValue(const QString& key, const QVariant& value);
    // Removes every key in one transaction (true when all rows went).
    QCoro::Task<bool> removeAll(QStringList keys);

    const QString& folder() const { return _folder; }

    // Waits until every row written so far is on disk.
    QCoro::Task<> flush();

private:
    void warnIfNotLoaded() const;
    QCoro::Task<bool> write(QString key, QVariant value);

    QString _folder;
    QString _connection;
    std::unique_ptr<SerialExecutor> _worker;
    QHash<QString, QVariant> _values;
    bool _loaded = false;
    bool _usable = false;
    mutable bool _warned = false;
};

}  // namespace qel
