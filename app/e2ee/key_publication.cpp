// Key publication: the own identity, the one-time pre-key stock and the bundle upload.

#include "api/keys_api.h"
#include "base/async_chain.h"
#include "base/log_service.h"
#include "crypto/codec.h"
#include "e2ee/crypto_service.h"
#include "models/ordered_json.h"

namespace qel {

namespace {

// Thresholds on the server's count: 10 or more adds nothing, 1 to 9 adds 20 keys, and 0 or a full
// sync makes 30.
constexpr qint64 kLowStock = 10;
constexpr int kFullBatch = 30;
constexpr int kTopUpBatch = 20;

QLatin1String flag(bool value)
{
    return value ? QLatin1String("true") : QLatin1String("false");
}

}  // namespace

// A run in progress; callers that arrive meanwhile wait on `done` and share its outcome.
struct CryptoService::PublishRun {
    // Used as a signal, not to guard data: the starter holds it for the whole run, so acquiring it
    // means the run is over.
    std::shared_ptr<AsyncLock> done = AsyncLock::create();
    AsyncLock::Guard holder;
    // Set before `holder` is released, so a waiter that wakes reads the final outcome; null means
    // success.
    std::exception_ptr error;
    bool finished = false;
};

QCoro::Task<> CryptoService::ensureKeysPublished()
{
    // Keeps the service alive across the suspensions below.
    auto self = shared_from_this();
    if (_publishRun && !_publishRun->finished) {
        // A copy of the pointer, because the starter resets `_publishRun` before it lets the
        // waiters go.
        const std::shared_ptr<PublishRun> run = _publishRun;
        AsyncLock::Guard joined = co_await run->done->acquire();
        // Released at once so that the next waiter wakes too.
        joined.release();
        if (run->error)
            std::rethrow_exception(run->error);
        co_return;
    }

    auto run = std::make_shared<PublishRun>();
    _publishRun = run;
    run->holder = co_await run->done->acquire();  // a new lock: taken without waiting
    try {
        // Between reading the next key id and writing it back a run waits: two overlapping runs
        // would give out the same ids twice.
        const std::shared_ptr<AsyncLock> lock = _publishLock;
        auto turn = co_await lock->acquire();
        co_await publishOnce();
    } catch (...) {
        // Held back instead of thrown here: the waiters must be released first, then starter and
        // waiters all throw the same error.
        run->error = std::current_exception();
    }
    run->finished = true;
    if (_publishRun == run)
        _publishRun.reset();
    run->holder.release();
    if (run->error)
        std::rethrow_exception(run->error);
}

QCoro::Task<> CryptoService::publishOnce()
{
    // Read before ensureIdentity(), so a null here still tells that no identity was stored when
    // the run began.
    const std::optional<IdentityMaterial> stored = co_await _store.loadIdentity();
    const IdentityMaterial identity = co_await ensureIdentity();
    bool fullSync = true;
    if (stored) {
        const bool hasKeys = co_await _store.hasAnyOneTimePreKeys();
        const qint64 version = co_await _store.otpkPoolVersion();
        // An existing identity with local keys and pool version 2 only tops up; an empty pool or
        // version 0 or 1 replaces the server's whole stock.
        fullSync = !(hasKeys && version >= 2);
    }

    qint64 count = 0;
    try {
        count = co_await _keys.getPreKeyCount();
    } catch (...) {
        count = 0;  // unknown stock: treated as empty
    }

    QList<OneTimePreKey> fresh;
    if (fullSync || count < kLowStock) {
        // With startId 40 and 20 keys, 60 is written back as the next id. The private halves are
        // saved before the upload, so the server is not given a public key whose private half is
        // missing here.
        const qint64 startId = co_await _store.nextPreKeyId();
        const int number = fullSync || count == 0 ? kFullBatch : kTopUpBatch;
        fresh = generateOneTimePreKeys(startId, number);
        co_await _store.saveOneTimePreKeys(fresh);
        co_await _store.setNextPreKeyId(startId + number);
        Log::crypto(QStringLiteral("PreKeys"),
                                      QStringLiteral("Generated %1 fresh OTPKs (startId: %2, fullSync: %3)")
                                          .arg(number)
                                          .arg(startId)
                                          .arg(flag(fullSync)));
    }

    QList<QByteArray> keys;
    keys.reserve(fresh.size());
    for (const OneTimePreKey& key : std::as_const(fresh)) {
        keys.append(JsonWriter()
                        .put(QStringLiteral("key_id"), key.keyId)
                        .put(QStringLiteral("public_key"), b64e(key.publicKey))
                        .toJson());
    }
    const QByteArray body =
        JsonWriter()
            .put(QStringLiteral("identity_key"), encodeIdentityPublic(identity.identityPublic, identity.signingPublic))
            .put(QStringLiteral("registration_id"), identity.registrationId)
            .put(QStringLiteral("signed_prekey_id"), identity.signedPreKeyId)
            .put(QStringLiteral("signed_prekey_public"), b64e(identity.signedPreKeyPublic))
            .put(QStringLiteral("signed_prekey_signature"), b64e(identity.signedPreKeySignature))
            .put(QStringLiteral("replace_one_time_prekeys"), fullSync)
            .putRaw(QStringLiteral("one_time_prekeys"), jsonArrayOfRaw(keys))
            .toJson();
    // Uploaded even when no key is fresh, which renews the identity and signed pre-key. A
    // replacement never carries an empty list, since a full sync always generates 30.
    co_await _keys.uploadKeyBundle(body);
    // Only after the upload succeeded: if it throws, a version below 2 stays and the next run
    // replaces the stock again.
    if (fullSync)
        co_await _store.setOtpkPoolVersion(2);
    Log::crypto(QStringLiteral("PreKeys"),
                                  QStringLiteral("KeyBundle published to server (%1 new OTPKs uploaded, replace=%2)")
                                      .arg(fresh.size())
                                      .arg(flag(fullSync)));
}

}  // namespace qel
