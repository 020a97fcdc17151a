/*
 * Exercises the stores for preferences, secrets and settings against real files in a temporary
 * directory, then the worker and the keyed lock used for asynchronous work. A storage test
 * typically writes through one pair of stores, calls `reopen()` to throw them away, and reads
 * through a new pair, so that the values must come from disk and not from memory. The secret store
 * is built on the preferences store, because it can move old values out of it. Several tests
 * damage the secrets file directly to see that it is reported and left alone.
 */
#include "await_task.h"
#include "base/async_chain.h"
#include "base/serial_executor.h"
#include "models/errors.h"
#include "storage/preferences_store.h"
#include "storage/secret_store.h"
#include "storage/user_settings.h"

#include <QCoro/QCoroFuture>

#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <QCoro/QCoroTask>
#include <QCoro/QCoroTimer>

#include <sys/stat.h>

using namespace qel;
using namespace std::chrono_literals;

class StorageTest : public QObject {
    Q_OBJECT

    std::unique_ptr<QTemporaryDir> _dir;
    // Declared before `_secrets`, which is constructed with a reference to this store. Members are
    // destroyed in reverse order, so the secret store goes first.
    std::unique_ptr<PreferencesStore> _prefs;
    std::unique_ptr<SecretStore> _secrets;
    // Plain views of the two owners above. `reopen()` replaces both objects, so a copy of either
    // pointer taken before that call dangles after it.
    PreferencesStore* prefs = nullptr;
    SecretStore* secrets = nullptr;

    // What a new process sees: stores that read their files again (the preferences loaded, as
    // start-up does, unless `load` is false).
    void reopen(bool load = true)
    {
        // The secret store goes before the preferences it refers to, and both are gone before new
        // ones are made, so two generations never work on the same files at once.
        _secrets.reset();
        _prefs.reset();
        _prefs = std::make_unique<PreferencesStore>(support());
        _secrets = std::make_unique<SecretStore>(support(), *_prefs);
        prefs = _prefs.get();
        secrets = _secrets.get();
        if (load)
            test::await(prefs->open());
    }
    QString support() const { return _dir->path() + QStringLiteral("/support"); }
    QString secretsFile() const { return _dir->path() + QStringLiteral("/support/secrets.json"); }

private Q_SLOTS:
    // Qt Test runs this before each test function, so each starts with an empty directory and
    // loaded stores.
    void init()
    {
        _dir = std::make_unique<QTemporaryDir>();
        reopen();
    }

    void preferencesSurviveReopenAndKeepKeyCase()
    {
        QVERIFY(test::await(prefs->open()));
        // The two keys differ only in the case of one letter and must stay separate entries.
        QVERIFY(test::await(prefs->setString(QStringLiteral("qel:u1/Chat"), QStringLiteral("a"))));
        QVERIFY(test::await(prefs->setString(QStringLiteral("qel:u1/chat"), QStringLiteral("b"))));
        QVERIFY(test::await(prefs->setBool(QStringLiteral("flag"), true)));
        // 2 to the power of 40 does not fit in 32 bits, so a store that narrowed the number would
        // lose it.
        QVERIFY(test::await(prefs->setInt(QStringLiteral("n"), 1LL << 40)));
        QVERIFY(test::await(prefs->setStringList(QStringLiteral("list"), {QStringLiteral("x"), QStringLiteral("y")})));
        QVERIFY(test::await(prefs->setString(QStringLiteral("gone"), QStringLiteral("z"))));
        QVERIFY(test::await(prefs->remove(QStringLiteral("gone"))));
        reopen();
        QVERIFY(test::await(prefs->open()));
        QCOMPARE(prefs->getString(QStringLiteral("qel:u1/Chat")), QStringLiteral("a"));
        QCOMPARE(prefs->getString(QStringLiteral("qel:u1/chat")), QStringLiteral("b"));
        QCOMPARE(prefs->getBool(QStringLiteral("flag")), true);
        QCOMPARE(prefs->getInt(QStringLiteral("n")), 1LL << 40);
        QCOMPARE(prefs->getStringList(QStringLiteral("list")), (QStringList{QStringLiteral("x"), QStringLiteral("y")}));
        QVERIFY(!prefs->contains(QStringLiteral("gone")));
        // `keys` filters by prefix: the two chat entries match, while `flag`, `n` and `list` do
        // not.
        QCOMPARE(prefs->keys(QStringLiteral("qel:u1/")).size(), 2);
        QVERIFY(!prefs->getBool(QStringLiteral("qel:u1/chat")));  // wrong type reads as absent
    }

    // The settings read under the names earlier versions stored them with; a key that is absent,
    // or holds a value of another type, reads as its default.
    void settingsReadTheStoredNames()
    {
        QVERIFY(test::await(prefs->open()));
        // Nothing is stored yet, so this is the set of defaults that the later checks lean on.
        const UserSettings defaults = UserSettings::load(*prefs);
        QCOMPARE(defaults.whoCanCall, QStringLiteral("Только друзья"));
        QVERIFY(defaults.notifications && defaults.messageSounds && defaults.hideCallIp && !defaults.appLock);
        QVERIFY(!defaults.inputDeviceName);
        QVERIFY(test::await(prefs->setString(QStringLiteral("pref_calls"), QStringLiteral("Никто"))));
        QVERIFY(test::await(prefs->setString(QStringLiteral("pref_theme"), QStringLiteral("Светлая"))));
        QVERIFY(test::await(prefs->setBool(QStringLiteral("pref_notifications"), false)));
        QVERIFY(test::await(prefs->setBool(QStringLiteral("pref_sound"), false)));
        QVERIFY(test::await(prefs->setBool(QStringLiteral("pref_app_lock"), true)));
        // Text under a key that is read as a bool. It must not count as false: `hideCallIp` stays
        // at its default, true, below.
        QVERIFY(test::await(prefs->setString(QStringLiteral("pref_hide_call_ip"), QStringLiteral("no"))));
        QVERIFY(test::await(prefs->setString(QStringLiteral("pref_audio_input_id"), QStringLiteral("usb-1"))));
        QVERIFY(test::await(prefs->setString(QStringLiteral("pref_audio_input"), QStringLiteral("USB Mic"))));
        const UserSettings stored = UserSettings::load(*prefs);
        QCOMPARE(stored.whoCanCall, QStringLiteral("Никто"));
        QCOMPARE(stored.theme, QStringLiteral("Светлая"));  // no option, kept as it is
        QVERIFY(!stored.notifications && !stored.messageSounds && stored.appLock);
        QVERIFY(stored.hideCallIp);
        QCOMPARE(stored.inputDeviceId, QStringLiteral("usb-1"));
        QCOMPARE(stored.inputDeviceName, std::optional<QString>(QStringLiteral("USB Mic")));
        // No key was written for this one, so it must still equal the default although other
        // settings were changed.
        QCOMPARE(stored.lastSeen, defaults.lastSeen);
    }

    void secretsAreOwnerOnlyAndSurviveReopen()
    {
        QVERIFY(test::await(secrets->write(QStringLiteral("token"), QStringLiteral("t1"))));
        // Without this the read below could be answered from memory and would say nothing about
        // the file.
        reopen();
        const SecretRead r = test::await(secrets->read(QStringLiteral("token")));
        QCOMPARE(r.status, SecretRead::Ok);
        QCOMPARE(r.value, QStringLiteral("t1"));
        QCOMPARE(test::await(secrets->read(QStringLiteral("other"))).status, SecretRead::Absent);
        struct stat st {};
        QCOMPARE(::stat(QFile::encodeName(secretsFile()).constData(), &st), 0);
        // The mask keeps only the permission bits. 0600 is read and write for the owner and
        // nothing for group or others.
        QCOMPARE(st.st_mode & 0777, 0600u);
        QVERIFY(!prefs->contains(QStringLiteral("token")));
    }

    void unreadableSecretsAreAnErrorAndNotOverwritten()
    {
        QVERIFY(test::await(secrets->write(QStringLiteral("identity"), QStringLiteral("keep me"))));
        QFile f(secretsFile());
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write("{\"identity\": \"keep");  // truncated
        f.close();
        reopen();
        // A damaged file must give `Error`, not `Absent`: the secret may still exist, and a caller
        // has to be able to tell the two apart.
        QCOMPARE(test::await(secrets->read(QStringLiteral("identity"))).status, SecretRead::Error);
        // The write is refused too, since saving would replace the damaged bytes with a file
        // holding only the new value. The check below finds those bytes unchanged.
        QVERIFY(!test::await(secrets->write(QStringLiteral("identity"), QStringLiteral("new"))));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("{\"identity\": \"keep"));
    }

    // A value that would grow the file past what it reads back is refused, and nothing of it is
    // kept: the next start reads every secret, the refused one absent.
    void secretsNeverGrowPastWhatIsReadBack()
    {
        QVERIFY(test::await(secrets->write(QStringLiteral("identity"), QStringLiteral("keep me"))));
        // The value alone is as long as the whole file may be, so with its key and the JSON around
        // it the file would be over the limit.
        const QString huge(int(SecretStore::kMaxFileBytes), QLatin1Char('t'));
        QVERIFY(!test::await(secrets->write(QStringLiteral("token"), huge)));
        QCOMPARE(test::await(secrets->read(QStringLiteral("token"))).status, SecretRead::Absent);
        // The small size shows that the refused value never reached the file, as the `Absent`
        // above shows it did not stay in memory. The next write must succeed, so one refusal does
        // not block the store.
        QVERIFY(QFileInfo(secretsFile()).size() < 1024);
        QVERIFY(test::await(secrets->write(QStringLiteral("token"), QStringLiteral("t2"))));
        reopen();
        QCOMPARE(test::await(secrets->read(QStringLiteral("identity"))).value, QStringLiteral("keep me"));
        QCOMPARE(test::await(secrets->read(QStringLiteral("token"))).value, QStringLiteral("t2"));
    }

    void legacyValueMigratesOutOfPreferences()
    {
        QVERIFY(test::await(prefs->setString(QStringLiteral("token"), QStringLiteral("old"))));
        const SecretRead r = test::await(secrets->readMigrating(QStringLiteral("token")));
        QCOMPARE(r.value, QStringLiteral("old"));
        QVERIFY(!prefs->contains(QStringLiteral("token")));
        // Both halves of the move must have reached the disk: the key gone from the preferences
        // and the value present among the secrets.
        reopen();
        QVERIFY(!prefs->contains(QStringLiteral("token")));
        QCOMPARE(test::await(secrets->read(QStringLiteral("token"))).value, QStringLiteral("old"));
    }

    void migrationNeverOverwritesANewerSecret()
    {
        QVERIFY(test::await(secrets->write(QStringLiteral("identity"), QStringLiteral("restored"))));
        QVERIFY(test::await(prefs->setString(QStringLiteral("identity"), QStringLiteral("stale"))));
        // When both places hold a value, the secret wins, and the stale copy is still removed so
        // it cannot come back later.
        QCOMPARE(test::await(secrets->readMigrating(QStringLiteral("identity"))).value, QStringLiteral("restored"));
        QVERIFY(!prefs->contains(QStringLiteral("identity")));
    }

    void migrationKeepsTheOldCopyWhenTheWriteFails()
    {
        QVERIFY(test::await(prefs->setString(QStringLiteral("token"), QStringLiteral("old"))));
        QFile f(secretsFile());
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("not json");
        f.close();
        // The new secret store meets the broken file on its first read, instead of relying on what
        // an earlier one had loaded.
        reopen();
        QCOMPARE(test::await(secrets->readMigrating(QStringLiteral("token"))).status, SecretRead::Error);
        // The old copy may be deleted only once the new one is stored. Here that failed, so the
        // preferences hold the only usable value and must keep it.
        QCOMPARE(prefs->getString(QStringLiteral("token")), QStringLiteral("old"));
    }

    // Start-up never waits on the file: a read before the load finds nothing and starts no load,
    // and what was written before the load wins over what the file had. (Whether the load is done
    // right after `open()` returns depends on how fast the worker was, so that is not asserted.)
    void readsBeforeTheLoadDoNotBlock()
    {
        QVERIFY(test::await(prefs->open()));
        QVERIFY(test::await(prefs->setString(QStringLiteral("kept"), QStringLiteral("from disk"))));
        QVERIFY(test::await(prefs->setString(QStringLiteral("both"), QStringLiteral("old"))));
        reopen(false);
        QVERIFY(!prefs->isOpen());
        QCOMPARE(prefs->getString(QStringLiteral("kept")), std::nullopt);
        // Asked again because the read in between must not have started a load by itself.
        QVERIFY(!prefs->isOpen());
        // A QCoro task starts running when it is called, so this write begins before `open()`
        // does. Both tasks are kept and awaited afterwards, which leaves the load and the write
        // pending together.
        auto writing = prefs->setString(QStringLiteral("both"), QStringLiteral("new"));
        auto opening = prefs->open();
        QVERIFY(test::await(std::move(opening)));
        QVERIFY(test::await(std::move(writing)));
        QCOMPARE(prefs->getString(QStringLiteral("kept")), QStringLiteral("from disk"));
        QCOMPARE(prefs->getString(QStringLiteral("both")), QStringLiteral("new"));
    }

    // A job that throws on the worker fails its future with that error; the worker goes on.
    void workerJobThatThrowsFailsItsFuture()
    {
        SerialExecutor worker("qel-test-worker");
        // A coroutine lambda keeps its captures in the lambda object, not in the coroutine frame.
        // Each one here is a named variable so that it outlives the task that uses it.
        auto failing = [&]() -> QCoro::Task<int> {
            auto job = worker.run([]() -> int { throw FormatError(QStringLiteral("bad bytes")); });
            co_return co_await job;
        };
        QVERIFY_THROWS_EXCEPTION(FormatError, test::await(failing()));
        // A job without a result is tried separately, as its future has no value and must still
        // carry the error.
        auto failingVoid = [&]() -> QCoro::Task<> {
            auto job = worker.run([] { throw std::runtime_error("no result either"); });
            co_await job;
        };
        QVERIFY_THROWS_EXCEPTION(std::runtime_error, test::await(failingVoid()));
        auto next = [&]() -> QCoro::Task<int> {
            auto job = worker.run([] { return 7; });
            co_return co_await job;
        };
        // The same worker has now seen two jobs throw, and must still run a third and deliver its
        // result.
        QCOMPARE(test::await(next()), 7);
    }

    void keyedLockKeepsOrderPerKey()
    {
        KeyedAsyncLock locks;
        QStringList order;
        // Key and name are taken by value, so the coroutine owns them while it is suspended. A
        // reference to a temporary argument would dangle after the first wait.
        auto job = [&](QString key, QString name, int delayMs) -> QCoro::Task<> {
            // The guard is a local of the coroutine, so it holds the key across the timer wait and
            // lets go only when the body ends, after `:end` is recorded.
            auto guard = co_await locks.acquire(key);
            order.append(name + QStringLiteral(":start"));
            QTimer t;
            t.setSingleShot(true);
            t.start(delayMs);
            co_await t;
            order.append(name + QStringLiteral(":end"));
        };
        // Each call runs at once up to its first suspension, so `a1` holds key `a` before `a2`
        // asks for it. The order of these lines is what the test depends on.
        auto a1 = job(QStringLiteral("a"), QStringLiteral("a1"), 30);
        auto a2 = job(QStringLiteral("a"), QStringLiteral("a2"), 1);
        auto b1 = job(QStringLiteral("b"), QStringLiteral("b1"), 1);
        test::await(std::move(a1));
        test::await(std::move(a2));
        test::await(std::move(b1));
        // a2 waits for a1 to finish; b1 runs meanwhile.
        QVERIFY(order.indexOf(QStringLiteral("a1:end")) < order.indexOf(QStringLiteral("a2:start")));
        // `b1` waits 1 ms and `a1` 30 ms. If one lock served all keys, `b1` could not finish
        // before `a1`.
        QVERIFY(order.indexOf(QStringLiteral("b1:end")) < order.indexOf(QStringLiteral("a1:end")));
    }
};

// Gives the tests a core application without a GUI, which supplies the event dispatcher that
// timers need.
QTEST_GUILESS_MAIN(StorageTest)
#include "test_storage.moc"
