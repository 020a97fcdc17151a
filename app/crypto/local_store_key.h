#pragma once

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

#include <optional>

namespace qel {

// Name of the owner's local-store key in the protected secret store.
QString localStoreKeyName(const QString& owner);

// The owner's 32-byte local-store key (Base64 under localStoreKeyName in the secret store; a copy
// left in the preferences is moved over first). With `create`, a missing or empty entry is
// replaced by a new random key. Creation is joined per owner across the process, so the local
// store and the crypto store never create two different keys for one user.
// Throws CryptoStoreError when the secret store cannot be read or written and FormatError for
// a stored value that is not Base64 of 32 bytes; such a value is never overwritten.
QCoro::Task<std::optional<QByteArray>> loadLocalStoreKey(QString owner, bool create);

}  // namespace qel
