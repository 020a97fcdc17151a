// The real application started the way QEL.exe starts it, call for call and in its order: the
// engine is made and started and its view embedded before the host's message loop first runs;
// from then on the loop drives it, and the host's window messages, tray clicks and the
// application's channel calls go through the host's own rules.

#include "host_loop.h"
#include "test_host.h"

#include <QTemporaryDir>
#include <QTest>

using namespace qel::test;

class TestHostSequence : public QObject {
    Q_OBJECT
    QTemporaryDir _dir;
    TestHost _host;

private Q_SLOTS:
    void startsAsTheHostStartsIt()
    {
        QVERIFY(_dir.isValid());
        const QByteArray data = _dir.path().toUtf8();
        QByteArray code("data\\app.so");
        const QelProject project{nullptr, data.constData(), code.constData(), 0, nullptr};
        // A null view here ends QEL.exe with exit code 1.
        QVERIFY2(_host.createEngine(project, 1264, 681), "the view's window exists when start returns");
        QVERIFY(qel_engine_device_pixel_ratio(_host.engine()) > 0);
        _host.embedView();
        QCOMPARE(_host.take(), (QStringList{"tray add", "attach view"}));
        QCOMPARE(_host.frames, 0);
    }

    void showsAfterTheFirstFrame()
    {
        QVERIFY(pumpUntil([this] { return _host.frames > 0; }));
        QVERIFY(_host.facts.visible);
        // The application asked for its tray icon through the host's channel.
        QVERIFY(pumpUntil([this] { return _host.calls().contains(QStringLiteral("initTray")); }));
        QCOMPARE(_host.view(), qel_engine_view_window(_host.engine()));
        // One callback per request.
        qel_engine_schedule_frame(_host.engine());
        pumpUntil([] { return false; }, 200);
        QCOMPARE(_host.frames, 1);
        _host.take();
    }

    void windowMessagesReachTheEngineAfterTheBridge()
    {
        QVERIFY(!_host.windowMessage(message::size, 0, (681 << 16) | 1264));
        QVERIFY(!_host.windowMessage(message::activate, 1));
        QVERIFY(!_host.windowMessage(message::fontChange));
        QCOMPARE(_host.take(), QStringList{});
    }

    void hostEventsReachTheApplication()
    {
        // Nobody signed in, no music: a close hides into the tray, whose click brings it back.
        QVERIFY(_host.windowMessage(message::close));
        QVERIFY(pumpUntil([this] { return !_host.facts.visible; }));
        QVERIFY(_host.calls().contains(QStringLiteral("hideToTray")));
        QVERIFY(_host.windowMessage(message::trayCallback, 1001, message::leftButtonUp));
        QVERIFY(pumpUntil([this] { return _host.calls().count(QStringLiteral("showFromTray")) == 2; }));
        QVERIFY(_host.facts.visible && _host.facts.taskbarButton);
        _host.take();
        // A minimise from the system menu is the application's to decide: it minimises.
        QVERIFY(_host.windowMessage(message::sysCommand, message::minimizeCommand));
        QVERIFY(pumpUntil([this] { return _host.facts.minimized; }));
        QCOMPARE(_host.calls(), QStringList{"performMinimize"});
        QCOMPARE(_host.view(), qel_engine_view_window(_host.engine()));
    }

    void cleanupTestCase() { _host.destroy(); }
};

QTEST_APPLESS_MAIN(TestHostSequence)
#include "test_host_sequence.moc"
