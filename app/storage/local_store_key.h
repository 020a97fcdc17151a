#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <memory>
#include <optional>

namespace qel {

class AsyncLock;
class SecretStore;

// Name of the owner's local-store key in the protected secret store.
QString localStoreKeyName(const QString& owner);

// The owner's 32-byte local-store key: Base64 under localStoreKeyName in the secret store (a copy
// left in the preferences is moved over first). One object per session, shared by the local store
// and the crypto store, so the two never create two different keys for one user.
class LocalStoreKey {
public:
    LocalStoreKey(SecretStore& secrets, QString owner);
    ~LocalStoreKey();

    const QString& owner() const { return _owner; }

    // With `create`, a missing or empty entry is replaced by a new random key; creations are
    // joined. Throws CryptoStoreError when the secret store cannot be read or written and
    // FormatError for a stored value that is not Base64 of 32 bytes; such a value is never
    // overwritten.
    QCoro::Task<std::optional<QByteArray>> load(bool create);

private:
    SecretStore& _secrets;
    QString _owner;
    std::shared_ptr<AsyncLock> _lock;
};

}  // namespace qel
