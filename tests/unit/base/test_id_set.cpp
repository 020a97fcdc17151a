// The compact set of message ids: what goes in is found, what is taken out is not, through the
// table's growth, its packing after removals and a union, against a plain set of the same ids.

#include "base/id_set.h"

#include <QSet>
#include <QTest>

#include <random>

using namespace qel;

class TestIdSet : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void holdsWhatAPlainSetHolds()
    {
        std::mt19937 rng(5);
        IdSet ids;
        QSet<QString> plain;
        const auto id = [](int n) { return QStringLiteral("%1-%2").arg(n).arg(QString(n % 40, QLatin1Char('x'))); };
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 20000; ++i) {
                const int n = int(rng() % 30000);
                QCOMPARE(ids.insert(id(n)), !plain.contains(id(n)));
                plain.insert(id(n));
            }
            // Most go again: the block is packed and the probe paths laid out anew.
            for (int i = 0; i < 25000; ++i) {
                const int n = int(rng() % 30000);
                QCOMPARE(ids.remove(id(n)), plain.remove(id(n)));
            }
            QCOMPARE(ids.size(), plain.size());
            for (int n = 0; n < 30000; ++n)
                QCOMPARE(ids.contains(id(n)), plain.contains(id(n)));
        }
        QVERIFY(!ids.insert(QString()));
        QVERIFY(!ids.contains(QString()));

        IdSet other;
        for (int n = 29000; n < 31000; ++n)
            other.insert(id(n));
        ids.unite(other);
        for (int n = 29000; n < 31000; ++n)
            QVERIFY(ids.contains(id(n)));
        ids.clear();
        QVERIFY(ids.isEmpty() && !ids.contains(id(29500)));
        QVERIFY(ids.insert(id(1)) && ids.contains(id(1)));
    }
};

QTEST_GUILESS_MAIN(TestIdSet)
#include "test_id_set.moc"
