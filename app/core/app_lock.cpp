/*
 * Keeps a PIN lock over the preferences and slows repeated wrong tries. tryPin() refuses a try
 * while a wait or another check is running, compares the hash on a worker thread, then either
 * unlocks or stores a higher count, from which startWait() derives the next wait. The count
 * outlives the process; the running wait is held in memory as a length and a timer.
 */
#include "core/app_lock.h"

#include "base/log_service.h"
#include "crypto/secret_hash.h"
#include "storage/preferences_store.h"

#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>

namespace qel {

AppLock::AppLock(PreferencesStore& prefs) : _prefs(prefs) {}

bool AppLock::isSet() const
{
    return _prefs.getBool(kEnabledKey).value_or(false) && isSecretHash(_prefs.getString(kPinKey).value_or(QString()));
}

int AppLock::failures() const
{
    return int(std::clamp<qint64>(_prefs.getInt(kFailuresKey).value_or(0), 0, 1000));
}

std::chrono::milliseconds AppLock::delayAfter(int failures, std::chrono::milliseconds unit)
{
    if (failures <= 0)
        return std::chrono::milliseconds(0);
    // The shift stops at 20, so a large count cannot overflow it, and the quotient caps the result
    // at 300 units: 4 failures give 1 << 3 = 8, 9 give 256, 10 give 512 cut to 300.
    const qint64 units = std::min<qint64>(qint64(1) << std::min(failures - 1, 20), kLongestDelay / kFirstDelay);
    return unit * units;
}

std::chrono::milliseconds AppLock::remainingDelay() const
{
    // After a restart the elapsed part is unknown, so the whole wait for the kept count runs
    // again.
    if (!_since.isValid())
        startWait();
    return std::max(std::chrono::milliseconds(0), _wait - std::chrono::milliseconds(_since.elapsed()));
}

QCoro::Task<> AppLock::forget()
{
    const QStringList keys{kEnabledKey, kPinKey, kFailuresKey};
    const bool removed = co_await _prefs.removeAll(keys);
    if (!removed)
        Log::warn(QStringLiteral("AppLock"), QStringLiteral("The PIN could not be removed from the disk; the next start asks for it"));
    _unlocked = true;
    _wait = std::chrono::milliseconds(0);
    Q_EMIT unlocked();
}

void AppLock::setDelayUnit(std::chrono::milliseconds unit)
{
    _unit = unit;
    startWait();
}

void AppLock::startWait() const
{
    _wait = delayAfter(failures(), _unit);
    _since.start();
}

QCoro::Task<AppLock::Outcome> AppLock::tryPin(QString pin)
{
    if (isUnlocked())
        co_return Outcome::right;
    if (_checking || remainingDelay().count() > 0)
        co_return Outcome::tooSoon;
    // Set before the first suspension, so a call that arrives during the hash is refused.
    _checking = true;
    const QString stored = _prefs.getString(kPinKey).value_or(QString());
    QFuture<bool> checking = QtConcurrent::run([stored, pin] { return secretMatchesHash(stored, pin); });
    const bool right = co_await checking;
    _checking = false;
    if (right) {
        _unlocked = true;
        co_await _prefs.remove(kFailuresKey);
        Q_EMIT unlocked();
        co_return Outcome::right;
    }
    const int count = failures() + 1;
    Log::warn(QStringLiteral("AppLock"), QStringLiteral("A wrong PIN was given (%1 in a row)").arg(count));
    co_await _prefs.setInt(kFailuresKey, count);
    // Reads the count back from the preferences, so it has to follow the write.
    startWait();
    co_return Outcome::wrong;
}

}  // namespace qel
