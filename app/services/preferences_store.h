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

// Key-value settings in an SQLite table in the application-support folder. Reads come from
// memory; each write changes one row on a worker thread, so one key never rewrites the others.
// Keys are case-sensitive and may contain ":" and "/".
class PreferencesStore {
public:
    static PreferencesStore& instance();

    // Loads every key once; later calls return at once. Reads before it load synchronously.
    QCoro::Task<bool> open();

    std::optional<QString> getString(const QString& key) const;
    std::optional<bool> getBool(const QString& key) const;
    std::optional<qint64> getInt(const QString& key) const;
    std::optional<double> getDouble(const QString& key) const;
    std::optional<QStringList> getStringList(const QString& key) const;
    bool contains(const QString& key) const;
    QStringList keys(const QString& prefix = {}) const;

    // Each completes once the row is on disk; false when it could not be written (the
    // in-memory value is set all the same, so the session keeps working).
    QCoro::Task<bool> setString(const QString& key, const QString& value);
    QCoro::Task<bool> setBool(const QString& key, bool value);
    QCoro::Task<bool> setInt(const QString& key, qint64 value);
    QCoro::Task<bool> setDouble(const QString& key, double value);
    QCoro::Task<bool> setStringList(const QString& key, const QStringList& value);
    QCoro::Task<bool> remove(const QString& key);

    // Waits for pending writes, closes the file and forgets everything (tests only).
    void resetForTests();

private:
    PreferencesStore();
    ~PreferencesStore();
    void ensureLoaded() const;
    QCoro::Task<bool> write(QString key, QVariant value);

    std::unique_ptr<SerialExecutor> _worker;
    mutable QHash<QString, QVariant> _values;
    mutable bool _loaded = false;
    mutable bool _usable = false;
};

}  // namespace qel
