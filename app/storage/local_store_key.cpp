#include "storage/local_store_key.h"

#include "base/async_chain.h"
#include "crypto/codec.h"
#include "crypto/crypto_error.h"
#include "crypto/primitives.h"
#include "models/errors.h"
#include "storage/secret_store.h"

namespace qel {

QString localStoreKeyName(const QString& owner)
{
    return QStringLiteral("qel:store:key:") + owner;
}

LocalStoreKey::LocalStoreKey(SecretStore& secrets, QString owner)
    : _secrets(secrets), _owner(std::move(owner)), _lock(AsyncLock::create())
{
}

LocalStoreKey::~LocalStoreKey() = default;

QCoro::Task<std::optional<QByteArray>> LocalStoreKey::load(bool create)
{
    const QString name = localStoreKeyName(_owner);
    SecretStore& secrets = _secrets;
    // Held across the read and the write, so a second caller sees the key the first one made.
    const std::shared_ptr<AsyncLock> lock = _lock;
    auto guard = co_await lock->acquire();
    const SecretRead read = co_await secrets.readMigrating(name);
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
    const bool written = co_await secrets.write(name, b64e(key));
    if (!written)
        throw CryptoStoreError(QStringLiteral("The local store key could not be written"));
    co_return key;
}

}  // namespace qel
