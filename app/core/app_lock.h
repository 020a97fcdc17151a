#pragma once

#include "storage/preference_keys.h"

#include <QElapsedTimer>
#include <QObject>
#include <QString>

#include <QCoro/QCoroTask>

#include <chrono>

namespace qel {

class PreferencesStore;

// The PIN that locks the program on this device, as the settings keep it: a switch and the salted
// hash of the PIN. While one is set the program opens on the lock page, and nothing of a session
// starts before the PIN is given. Wrong tries make the next one wait, a second at first and twice
// as long after each further one; their count is kept, so that a restart does not skip the wait.
class AppLock : public QObject {
    Q_OBJECT
public:
    static constexpr const QString& kEnabledKey = prefs::appLock;
    static constexpr const QString& kPinKey = prefs::appLockPin;
    static inline const QString kFailuresKey = QStringLiteral("qel_app_lock_failures");
    static constexpr std::chrono::milliseconds kFirstDelay{1000};
    static constexpr std::chrono::milliseconds kLongestDelay{300000};

    explicit AppLock(PreferencesStore& prefs);

    // A PIN is set: the switch is on and a hash that a PIN can match is kept.
    bool isSet() const;
    // Opened with the right PIN in this process (or there is none to give).
    bool isUnlocked() const { return _unlocked || !isSet(); }
    // Wrong tries since the last right one.
    int failures() const;
    // The wait before a try after `failures` wrong ones (in units of kFirstDelay): none before the
    // first, then 1, 2, 4, ... up to kLongestDelay.
    static std::chrono::milliseconds delayAfter(int failures, std::chrono::milliseconds unit = kFirstDelay);
    // How long until the next try is taken; zero when it may be made now.
    std::chrono::milliseconds remainingDelay() const;

    enum class Outcome { right, wrong, tooSoon };
    // Checks `pin` against the stored hash off the event loop. A try made before the wait has
    // passed, or while another is checked, is refused unchecked. A wrong PIN is counted; the right
    // one clears the count and unlocks.
    QCoro::Task<Outcome> tryPin(QString pin);

    // Takes the PIN away with the count of wrong tries, and the program opens without it from
    // now on: after the sign-out a forgotten PIN calls for (AppRoot::signOutForgottenPin()).
    QCoro::Task<> forget();

    // Tests shorten the waits.
    void setDelayUnit(std::chrono::milliseconds unit);

Q_SIGNALS:
    void unlocked();

private:
    void startWait() const;

    PreferencesStore& _prefs;
    bool _unlocked = false;
    bool _checking = false;
    std::chrono::milliseconds _unit = kFirstDelay;
    // The wait now running, from the last wrong try or, at the first look, from the count kept.
    mutable std::chrono::milliseconds _wait{0};
    mutable QElapsedTimer _since;
};

}  // namespace qel
