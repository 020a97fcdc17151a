#include "base/guarded.h"
#include "base/log_service.h"
#include "base/spawn.h"

#include <QFuture>
#include <QPromise>
#include <QTemporaryDir>
#include <QTest>

#include <QCoro/QCoroFuture>
#include <QCoro/QCoroTask>

#include <memory>
#include <stdexcept>

using namespace qel;

namespace {

// A step that ends when the test opens its gate: with `value`, or with an error.
QCoro::Task<int> step(QFuture<void> gate, int value, bool fails)
{
    co_await gate;
    if (fails)
        throw std::runtime_error("refused");
    co_return value;
}

// Says when the coroutine that holds it has unwound.
struct Ended {
    bool* flag;
    ~Ended() { *flag = true; }
};

// The guard of a page that may stop being wanted, made the way whileShown() makes it.
Guard whileWanted(const QObject* owner, const bool* wanted)
{
    return Guard(owner, [wanted] { return *wanted; });
}

// A widget's step: waits, guarded, inside a coroutine of its own. The guard is a temporary of the
// co_await expression, as in the screens.
QCoro::Task<int> waitFor(const QObject* owner, const bool* wanted, QFuture<void> gate, bool fails)
{
    const int value = co_await guarded(whileWanted(owner, wanted), step(gate, 7, fails));
    co_return value + 1;
}

// Whoever awaits that step, catching its errors the way screens do.
QCoro::Task<> caller(const QObject* owner, const bool* wanted, QFuture<void> gate, bool fails, QString* outcome, bool* ended)
{
    const Ended marker{ended};
    try {
        const int value = co_await waitFor(owner, wanted, gate, fails);
        *outcome = QStringLiteral("value %1").arg(value);
    } catch (const std::exception& e) {
        *outcome = QStringLiteral("error ") + QString::fromUtf8(e.what());
    }
}

}  // namespace

class GuardedTest : public QObject {
    Q_OBJECT

    QTemporaryDir _dir;
    std::unique_ptr<LogService> _log;

    bool unhandledLogged() const
    {
        for (const LogEntry& e : _log->logs())
            if (e.tag == QStringLiteral("UnhandledError"))
                return true;
        return false;
    }

private Q_SLOTS:
    void init()
    {
        _log = std::make_unique<LogService>(_dir.path() + QStringLiteral("/logs"));
        _log->install();
    }

    void theWaitGoesOnOnlyForItsOwner_data()
    {
        QTest::addColumn<bool>("ownerGoes");
        QTest::addColumn<bool>("stillWanted");
        QTest::addColumn<bool>("fails");
        QTest::addColumn<QString>("outcome");
        QTest::newRow("value") << false << true << false << QStringLiteral("value 8");
        QTest::newRow("error") << false << true << true << QStringLiteral("error refused");
        QTest::newRow("owner gone") << true << true << false << QString();
        QTest::newRow("owner gone, error") << true << true << true << QString();
        QTest::newRow("no longer wanted") << false << false << false << QString();
        QTest::newRow("no longer wanted, error") << false << false << true << QString();
    }

    void theWaitGoesOnOnlyForItsOwner()
    {
        QFETCH(bool, ownerGoes);
        QFETCH(bool, stillWanted);
        QFETCH(bool, fails);
        QFETCH(QString, outcome);
        auto owner = std::make_unique<QObject>();
        bool wanted = true;
        QPromise<void> gate;
        gate.start();
        QString seen;
        bool ended = false;
        spawn(caller(owner.get(), &wanted, gate.future(), fails, &seen, &ended), QStringLiteral("guarded"));
        if (ownerGoes)
            owner.reset();
        wanted = stillWanted;
        gate.finish();
        // An abandoned wait unwinds the coroutine and the one awaiting it, past its catch of
        // std::exception, and the runner of detached steps logs nothing for it.
        QTRY_VERIFY(ended);
        QCOMPARE(seen, outcome);
        QVERIFY(!unhandledLogged());
    }

    void whatItKeepsLivesUntilTheStepEnds()
    {
        auto owner = std::make_unique<QObject>();
        auto session = std::make_shared<int>(1);
        const std::weak_ptr<int> watch = session;
        QPromise<void> gate;
        gate.start();
        spawn(guarded(owner.get(), keeping(std::move(session), step(gate.future(), 1, false))));
        owner.reset();
        QVERIFY(!watch.expired());
        gate.finish();
        QTRY_VERIFY(watch.expired());
        QVERIFY(!unhandledLogged());
    }
};

QTEST_GUILESS_MAIN(GuardedTest)
#include "test_guarded.moc"
