// The window control of an application inside a host: each operation is one call on the
// desktop channel, the reads take what the host answers at once, and nothing is done to the
// embedded view except its own clip when the host will not shape its window.

#include "fake_host.h"

#include "shell/hosted_window_control.h"

#include <QApplication>
#include <QTest>
#include <QWidget>

#include <functional>

using namespace qel;
using namespace qel::test;
using channel::Answer;
using channel::Value;

// QTest columns hold their values as QVariant, so this function type has to be registered before a
// row can carry it. The macro belongs at global scope, ahead of the Operation alias, so the type
// is spelled out in full.
Q_DECLARE_METATYPE(std::function<void(qel::WindowControl&)>)

namespace {

using Operation = std::function<void(WindowControl&)>;

// The rectangle travels as position and size, not as two corners: rect(18, 41, 1264, 681) has to
// come back from the control as QRect(18, 41, 1264, 681).
Value rect(int x, int y, int width, int height)
{
    Value::Map m;
    m.emplace_back("x", Value(x));
    m.emplace_back("y", Value(y));
    m.emplace_back("width", Value(width));
    m.emplace_back("height", Value(height));
    return Value(std::move(m));
}

// Bounds come in as a plain Value so that a test can put something other than a rectangle there.
// Visible is fixed at false, the opposite of what the control reports before any answer, which
// makes it clear where a reading came from.
Value state(bool minimized, bool maximized, Value bounds)
{
    Value::Map m;
    m.emplace_back("visible", Value(false));
    m.emplace_back("minimized", Value(minimized));
    m.emplace_back("maximized", Value(maximized));
    m.emplace_back("bounds", std::move(bounds));
    m.emplace_back("workArea", rect(0, 0, 2560, 1400));
    return Value(std::move(m));
}

}  // namespace

class TestHostedWindowControl : public QObject {
    Q_OBJECT
    QStringList _log;

private Q_SLOTS:
    void operationsAreHostCalls_data()
    {
        QTest::addColumn<Operation>("operation");
        QTest::addColumn<QString>("call");
        // Taking Operation by value converts each lambda to the exact column type. Streamed
        // directly, a lambda would have its own type and QTest would reject the row.
        const auto row = [](const char* name, Operation op, const char* call) { QTest::newRow(name) << op << QString(call); };
        row("show", [](WindowControl& w) { w.show(); }, "h:showFromTray");
        row("hide", [](WindowControl& w) { w.hide(); }, "h:hideToTray");
        row("focus", [](WindowControl& w) { w.focus(); }, "h:focusWindow");
        row("minimize", [](WindowControl& w) { w.minimize(); }, "h:performMinimize");
        row("restore", [](WindowControl& w) { w.restore(); }, "h:restoreWindow");
        row("maximize", [](WindowControl& w) { w.maximize(); }, "h:maximizeWindow");
        row("unmaximize", [](WindowControl& w) { w.unmaximize(); }, "h:unmaximizeWindow");
        row("destroy", [](WindowControl& w) { w.destroy(); }, "h:quitApp");
        row("skip taskbar", [](WindowControl& w) { w.setSkipTaskbar(true); }, "h:setSkipTaskbar true");
        row("bounds", [](WindowControl& w) { w.setBounds(QRect(680, 0, 560, 56)); },
            "h:setWindowBounds x=680,y=0,width=560,height=56");
        row("minimum size", [](WindowControl& w) { w.setMinimumSize(QSize(960, 600)); },
            "h:setMinimumSize width=960,height=600");
        row("fixed", [](WindowControl& w) { w.setResizable(false); }, "h:setResizable false");
        row("on top", [](WindowControl& w) { w.setAlwaysOnTop(true); }, "h:setAlwaysOnTop true");
        row("not on top", [](WindowControl& w) { w.setAlwaysOnTop(false); }, "h:setAlwaysOnTop false");
    }
    void operationsAreHostCalls()
    {
        QFETCH(Operation, operation);
        QFETCH(QString, call);
        // The log belongs to the test object and survives from row to row. It is emptied before
        // the control is built, so a host call made by the constructor would also break the
        // comparison below.
        _log.clear();
        FakeHost host(_log);
        QWidget view;
        view.resize(800, 500);
        HostedWindowControl control(host, &view);
        operation(control);
        // The whole list is compared, so a second call fails the row as surely as a missing or
        // misspelt one.
        QCOMPARE(_log, QStringList{call});
        // The bounds row asks for 560x56 and the view still has to measure 800x500; likewise
        // show() must not make the view itself visible.
        QCOMPARE(view.size(), QSize(800, 500));
        QVERIFY(view.mask().isEmpty());
        QVERIFY(!view.isVisible());
    }

    void readsTakeTheHostsAnswerOrWhatWasLastKnown()
    {
        _log.clear();
        FakeHost host(_log);
        QWidget view;
        view.setGeometry(5, 6, 700, 400);
        HostedWindowControl control(host, &view);
        // Before anything is known: the view's own geometry.
        host.mode = FakeHost::Mode::silent;
        QCOMPARE(control.bounds(), QRect(5, 6, 700, 400));
        // The view was never shown, so this true is the control's own starting assumption and not
        // the widget's state.
        QVERIFY(control.isVisible());
        // The mode stays silent from here on; an entry in answers takes precedence over it for
        // that one method.
        host.answers.insert(QStringLiteral("getWindowState"), Answer::success(state(true, true, rect(18, 41, 1264, 681))));
        QVERIFY(control.isMinimized() && control.isMaximized() && !control.isVisible());
        QCOMPARE(control.bounds(), QRect(18, 41, 1264, 681));
        QCOMPARE(control.screenArea(), QRect(0, 0, 2560, 1400));
        // A host that stops answering, or answers nonsense, leaves the last state.
        host.answers.clear();
        QVERIFY(control.isMinimized());
        // Fields are taken one by one: minimized turns false although the bounds beside it are a
        // string, and the rectangle stays at 18,41 1264x681.
        host.answers.insert(QStringLiteral("getWindowState"), Answer::success(state(false, false, Value("wide"))));
        QVERIFY(!control.isMinimized());
        QCOMPARE(control.bounds(), QRect(18, 41, 1264, 681));
        host.answers.insert(QStringLiteral("getWindowState"), Answer::failure("E", "no"));
        QVERIFY(!control.isMinimized());
        // A rectangle that was set counts as the last known one, without a state answer to confirm
        // it: the silent read below gives 679,0 and no longer 18,41.
        control.setBounds(QRect(679, 0, 560, 56));
        host.mode = FakeHost::Mode::silent;
        host.answers.clear();
        QCOMPARE(control.bounds(), QRect(679, 0, 560, 56));
    }

    // The host refused its island shape: the view clips itself to the pill, as its own mask.
    void roundedShapeClipsTheViewOnly()
    {
        _log.clear();
        FakeHost host(_log);
        QWidget view;
        view.resize(560, 56);
        // Asking for the id creates the native window. It is compared at the end because a view
        // that got a new native window would no longer be the one whose handle was handed out.
        const WId native = view.winId();
        HostedWindowControl control(host, &view);
        control.setRoundedShape(true);
        QVERIFY(!view.mask().isEmpty());
        // The corner lies outside the pill, while 280,28, the middle of 560x56, lies inside it.
        QVERIFY(!view.mask().contains(QPoint(0, 0)));
        QVERIFY(view.mask().contains(QPoint(280, 28)));
        control.setRoundedShape(false);
        QVERIFY(view.mask().isEmpty());
        QCOMPARE(view.winId(), native);
        QCOMPARE(_log, QStringList{});
    }
};

// Widgets need a QApplication, which this form of main creates.
QTEST_MAIN(TestHostedWindowControl)
#include "test_hosted_window_control.moc"
