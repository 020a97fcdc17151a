/*
 * Keeps secrets either in the system keyring or in a JSON file private to its owner, settling on
 * one at first use. Reads, writes and removals go through ensureLoaded(), which picks the backend
 * and loads the file. In file mode _values is the complete set and is saved as a whole after a
 * change; in keyring mode it is a cache of entries already read or written. The preferences should
 * be loaded beforehand, because the recorded backend and the old secrets that readMigrating()
 * moves are looked up there.
 */
#include "storage/secret_store.h"

#include "base/app_paths.h"
#include "base/log_service.h"
#include "base/serial_executor.h"
#include "storage/keyring.h"
#include "storage/preferences_store.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>

#include <QCoro/QCoroFuture>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace qel {

namespace {

struct SecretsLoad {
    bool ok = false;
    QHash<QString, QString> values;
};

SecretsLoad loadFile(const QString& path)
{
    SecretsLoad r;
    const QByteArray native = QFile::encodeName(path);
    const int fd = ::open(native.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // Any other error must not pass for an empty store: the next write would then replace a
        // file that is there but could not be read.
        r.ok = (errno == ENOENT);  // no file yet: no secrets
        return r;
    }
    struct stat st {};
    // Checked on the open descriptor, so type, owner and size belong to the very file that is
    // read, even if the path is changed meanwhile.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || st.st_size > SecretStore::kMaxFileBytes) {
        ::close(fd);
        return r;
    }
    QByteArray data;
    data.resize(st.st_size);
    qsizetype got = 0;
    // read() may deliver less than asked, hence the loop; a file that ends early is refused below
    // instead of being parsed in part.
    while (got < data.size()) {
        const ssize_t n = ::read(fd, data.data() + got, size_t(data.size() - got));
        if (n <= 0)
            break;
        got += n;
    }
    ::close(fd);
    if (got != data.size())
        return r;
    QJsonParseError err{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &err);
    if (err.error != QJsonParseError::NoError || !doc.isObject())
        return r;
    const QJsonObject o = doc.object();
    for (auto it = o.begin(); it != o.end(); ++it) {
        // One value that is not a string rejects the whole file, since _values could not carry it
        // and the next save would lose it.
        if (!it.value().isString())
            return r;
        r.values.insert(it.key(), it.value().toString());
    }
    r.ok = true;
    return r;
}

bool saveFile(const QString& folder, const QString& path, const QByteArray& data)
{
    if (!AppPaths::ensurePrivateDir(folder))
        return false;
    // A temporary file left by a crash is removed first, or O_EXCL would fail. O_EXCL in turn
    // ensures that the file is new and has owner-only permissions from the start.
    const QByteArray tmp = QFile::encodeName(path + QStringLiteral(".tmp"));
    ::unlink(tmp.constData());
    const int fd = ::open(tmp.constData(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return false;
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n <= 0)
            break;
        done += n;
    }
    // Synced before the rename, or a power cut could leave the final name on data that never
    // reached the disk.
    const bool ok = done == data.size() && ::fsync(fd) == 0;
    ::close(fd);
    // Rename is atomic: a crash leaves either the old or the new file, never half of one.
    if (!ok || ::rename(tmp.constData(), QFile::encodeName(path).constData()) != 0) {
        ::unlink(tmp.constData());
        return false;
    }
    return true;
}

}  // namespace

SecretStore::SecretStore(QString folder, PreferencesStore& preferences)
    : _worker(std::make_unique<SerialExecutor>("qel-secrets")), _folder(std::move(folder)), _prefs(preferences)
{
}

SecretStore::~SecretStore() = default;

QString SecretStore::path() const
{
    return _folder + QStringLiteral("/secrets.json");
}

QString SecretStore::keyringService() const
{
    // One entry set per data folder, so two clients on one machine never share a token.
    return QStringLiteral("QEL ") + _folder;
}

// The order matters: an existing file wins even over a forced keyring, and a recorded keyring
// choice skips the probe, so a keyring that is down later gives errors and not an empty file
// store.
QCoro::Task<SecretStore::Backend> SecretStore::chooseBackend()
{
    const QString forced = qEnvironmentVariable("QEL_SECRET_BACKEND");
    if (forced == QLatin1String("file") || !keyring::compiledIn())
        co_return Backend::File;
    // Secrets already in a file stay there.
    if (QFile::exists(path()))
        co_return Backend::File;
    auto& prefs = _prefs;
    if (prefs.getString(QStringLiteral("secret_backend")) == QStringLiteral("keyring"))
        co_return Backend::Keyring;
    // Absent counts as an answer: the probe asks whether the keyring responds, not whether the
    // entry exists.
    const keyring::Result probe = co_await keyring::read(keyringService(), QStringLiteral("qel-probe"));
    if (probe.status == keyring::Status::Ok || probe.status == keyring::Status::Absent) {
        co_await prefs.setString(QStringLiteral("secret_backend"), QStringLiteral("keyring"));
        co_return Backend::Keyring;
    }
    if (forced == QLatin1String("keyring"))
        Log::warn(QStringLiteral("Secrets"), QStringLiteral("The system keyring does not answer"));
    co_return Backend::File;
}

QCoro::Task<bool> SecretStore::ensureLoaded()
{
    if (!_loaded) {
        Backend backend = _backend;
        if (backend == Backend::Undecided)
            backend = co_await chooseBackend();
        _backend = backend;
        if (backend == Backend::Keyring) {
            _loaded = true;  // entries are read one by one and kept in memory
            _broken = false;
        } else {
            auto loading = _worker->run([path = path()] { return loadFile(path); });
            SecretsLoad r = co_await loading;
            // Another caller may have finished loading during the wait and changed _values since;
            // a second result must not replace them.
            if (!_loaded) {
                _loaded = true;
                // An unreadable file stays marked for the life of the store: reads report an error
                // and writes are refused, so it is not overwritten.
                _broken = !r.ok;
                _values = r.values;
            }
        }
    }
    co_return !_broken;
}

QCoro::Task<bool> SecretStore::persist()
{
    QJsonObject o;
    for (auto it = _values.cbegin(); it != _values.cend(); ++it)
        o.insert(it.key(), it.value());
    const QByteArray data = QJsonDocument(o).toJson(QJsonDocument::Compact);
    // loadFile() refuses files above the same limit, so saving a larger one would make every
    // secret unreadable at the next start.
    if (data.size() > kMaxFileBytes) {
        Log::warn(QStringLiteral("Secrets"), QStringLiteral("A write would grow the secrets file to %1 bytes, more than is read back; "
                                                            "it is refused").arg(data.size()));
        co_return false;
    }
    auto saving = _worker->run([folder = _folder, path = path(), data] { return saveFile(folder, path, data); });
    co_return co_await saving;
}

QCoro::Task<SecretRead> SecretStore::read(QString key)
{
    const bool usable = co_await ensureLoaded();
    if (!usable)
        co_return SecretRead{SecretRead::Error, {}};
    const auto it = _values.constFind(key);
    if (it != _values.cend())
        co_return SecretRead{SecretRead::Ok, *it};
    // The file was loaded whole, so a key missing from memory is absent, with nothing further to
    // ask.
    if (_backend != Backend::Keyring)
        co_return SecretRead{SecretRead::Absent, {}};
    const keyring::Result r = co_await keyring::read(keyringService(), key);
    switch (r.status) {
    case keyring::Status::Ok:
        _values.insert(key, r.value);
        co_return SecretRead{SecretRead::Ok, r.value};
    case keyring::Status::Absent: co_return SecretRead{SecretRead::Absent, {}};
    default: co_return SecretRead{SecretRead::Error, {}};  // a keyring that went away is not "no secrets"
    }
}

QCoro::Task<bool> SecretStore::write(QString key, QString value)
{
    const bool usable = co_await ensureLoaded();
    if (!usable)
        co_return false;
    if (_backend == Backend::Keyring) {
        const keyring::Status status = co_await keyring::write(keyringService(), key, value);
        if (status != keyring::Status::Ok) {
            // The keyring's content is uncertain after a failed write, so the cached copy is
            // dropped and the next read asks again.
            _values.remove(key);
            co_return false;
        }
        _values.insert(key, value);
        co_return true;
    }
    co_return co_await setAndPersist(key, value);
}

// The value in memory follows the file: a write that did not reach it is undone.
QCoro::Task<bool> SecretStore::setAndPersist(QString key, std::optional<QString> value)
{
    const auto it = _values.constFind(key);
    // Copied before the change, which can invalidate the iterator. If saving b over a fails, a is
    // put back; a key that was new is taken out again.
    const std::optional<QString> before = it == _values.cend() ? std::nullopt : std::optional<QString>(*it);
    if (value)
        _values.insert(key, *value);
    else
        _values.remove(key);
    const bool saved = co_await persist();
    if (!saved) {
        if (before)
            _values.insert(key, *before);
        else
            _values.remove(key);
    }
    co_return saved;
}

QCoro::Task<bool> SecretStore::remove(QString key)
{
    const bool usable = co_await ensureLoaded();
    if (!usable)
        co_return false;
    if (_backend == Backend::Keyring) {
        // Dropped first, so if the keyring refuses the removal the next read shows what it still
        // holds.
        _values.remove(key);
        const keyring::Status status = co_await keyring::remove(keyringService(), key);
        co_return status == keyring::Status::Ok;
    }
    if (!_values.contains(key))
        co_return true;
    co_return co_await setAndPersist(key, std::nullopt);
}

// Reads a secret, moving it out of the preferences when an old copy is there. The copy is deleted
// once the store turns out to hold the key already or the moved value has been read back equal; on
// errors it stays, so that the secret is not lost.
QCoro::Task<SecretRead> SecretStore::readMigrating(QString key)
{
    auto& prefs = _prefs;
    const std::optional<QString> legacy = prefs.getString(key);
    if (!legacy)
        co_return co_await read(key);
    // A value already in the secret store is newer than a copy an old installation left
    // behind (a key vault restore writes here): keep it and drop the copy.
    const SecretRead current = co_await read(key);
    if (current.status == SecretRead::Error)
        co_return current;
    if (current.ok()) {
        co_await prefs.remove(key);
        co_return current;
    }
    const bool moved = co_await write(key, *legacy);
    if (!moved)
        co_return SecretRead{SecretRead::Error, {}};
    // Verify against the store itself, not the memory copy, before dropping the old copy.
    bool verified = false;
    if (_backend == Backend::Keyring) {
        const keyring::Result r = co_await keyring::read(keyringService(), key);
        verified = r.status == keyring::Status::Ok && r.value == *legacy;
    } else {
        auto verifying = _worker->run([path = path()] { return loadFile(path); });
        const SecretsLoad onDisk = co_await verifying;
        verified = onDisk.ok && onDisk.values.value(key) == *legacy;
    }
    if (verified)
        co_await prefs.remove(key);
    co_return SecretRead{SecretRead::Ok, *legacy};
}

}  // namespace qel
