#pragma once

#include <QHash>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class PreferencesStore;
class SerialExecutor;

struct SecretRead {
    enum Status { Ok, Absent, Error };
    Status status = Absent;
    QString value;

    bool ok() const { return status == Ok; }
};

// Secrets at rest (session token, local-store keys, private key material), never in the
// preferences. They live in the system keyring where one answers, otherwise in a file that only
// the owner can read in the application-support folder. The choice sticks once made, so secrets
// are never split between the two. A store that exists but cannot be read is reported as an
// error, not as "no secrets", and is never overwritten: losing it would mean generating a new
// identity over the old one. QEL_SECRET_BACKEND=file|keyring forces one (tests use "file").
class SecretStore {
public:
    // The largest secrets file read back, and so the largest one written: a write that would grow
    // the file beyond it is refused, and the file stays as it was.
    static constexpr qint64 kMaxFileBytes = 64 * 1024 * 1024;

    // The file is `<folder>/secrets.json`; the preferences hold the backend choice and older
    // copies of secrets.
    SecretStore(QString folder, PreferencesStore& preferences);
    ~SecretStore();
    SecretStore(const SecretStore&) = delete;
    SecretStore& operator=(const SecretStore&) = delete;

    bool usesKeyring() const { return _backend == Backend::Keyring; }

    QCoro::Task<SecretRead> read(QString key);
    QCoro::Task<bool> write(QString key, QString value);
    QCoro::Task<bool> remove(QString key);

    // Reads `key`; a value an older installation left under the same key in the preferences is
    // moved here first, and the preferences copy is removed only after a verified write.
    QCoro::Task<SecretRead> readMigrating(QString key);

private:
    enum class Backend { Undecided, File, Keyring };

    QCoro::Task<bool> ensureLoaded();
    QCoro::Task<bool> persist();
    QCoro::Task<bool> setAndPersist(QString key, std::optional<QString> value);
    QCoro::Task<Backend> chooseBackend();
    QString keyringService() const;
    QString path() const;

    std::unique_ptr<SerialExecutor> _worker;
    QHash<QString, QString> _values;
    bool _loaded = false;
    bool _broken = false;  // the file exists but is unreadable
    Backend _backend = Backend::Undecided;
    QString _folder;
    PreferencesStore& _prefs;
};

}  // namespace qel
