#include "crypto/local_store_key.h"

#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "services/async_chain.h"
#include "services/secret_store.h"

namespace qel {

namespace {

KeyedAsyncLock& creationLocks()
{
    static KeyedAsyncLock locks;
    return locks;
}

}  // namespace

QString localStoreKeyName(const QString& owner)
{
    return QStringLiteral("qel:store:key:") + owner;
}

QCoro::Task<std::optional<QByteArray>> loadLocalStoreKey(QString owner, bool create)
{
    const QString name = localStoreKeyName(owner);
    // Held across the read and the write, so a second caller sees the key the first one made.
    auto guard = co_await creationLocks().acquire(name);
    const SecretRead read = co_await SecretStore::instance().readMigrating(name);
    if (read.status == SecretRead::Error)
        throw CryptoStoreError(QStringLiteral("The local store key could not be read"));
    if (read.status == SecretRead::Ok && !read.value.isEmpty()) {
        QByteArray key = b64d(QStringView(read.value));
        if (key.size() != kAesKeySize)
            throw FormatError(QStringLiteral("Invalid local store key length (%1 bytes)").arg(key.size()));
        co_return key;
    }
    if (!create)
        co_return std::nullopt;
    QByteArray key = randomBytes(kAesKeySize);
    // Into a variable first: GCC 12 miscompiles a co_await of a temporary task inside an if.
    const bool written = co_await SecretStore::instance().write(name, b64e(key));
    if (!written)
        throw CryptoStoreError(QStringLiteral("The local store key could not be written"));
    co_return key;
}

}  // namespace qel
