// The composer's recording row in the direct chat's form and in the group's and the channel's:
// a second click where the microphone was stops the voice note and sends it, in every screen.

#include "screens/chat/chat_composer.h"
#include "theme/app_theme.h"
#include "widgets/qel_icon_box.h"

#include <QSignalSpy>
#include <QTest>

using namespace qel;

Q_DECLARE_METATYPE(qel::ComposerLook)

class TestComposer : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void initTestCase() { AppTheme::apply(); }

    // Each row gives a look and a width. The narrow row repeats the direct chat at 420 pixels,
    // where there is less room for the two buttons to share one place.
    void microphonePlaceSendsWhileRecording_data()
    {
        QTest::addColumn<ComposerLook>("look");
        QTest::addColumn<int>("width");
        QTest::newRow("direct chat") << ComposerLook::chat() << 720;
        QTest::newRow("direct chat, narrow") << ComposerLook::chat() << 420;
        QTest::newRow("group") << ComposerLook::channel(false) << 720;
        QTest::newRow("channel") << ComposerLook::channel(true) << 720;
    }
    void microphonePlaceSendsWhileRecording()
    {
        QFETCH(ComposerLook, look);
        QFETCH(int, width);
        QWidget window;
        auto* composer = new ChatComposer(look, &window);
        window.resize(width, 90);
        composer->resize(width, 90);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        QTRY_VERIFY(composer->micButton()->isVisible());
        // Measured before recording starts and kept in the composer's coordinates, so it still
        // marks the old place once the row has changed.
        const QPoint micSpot = composer->micButton()->mapTo(composer, composer->micButton()->rect().center());

        QSignalSpy sent(composer, &ChatComposer::recordingSendRequested);
        QSignalSpy discarded(composer, &ChatComposer::recordingCancelled);
        composer->setRecording(true);
        QTRY_VERIFY(composer->sendRecordingButton()->isVisible());
        // childAt returns the topmost visible child at that point. A label or another button lying
        // over the send button would be found here, while a click sent straight to the send button
        // would miss it.
        QWidget* hit = composer->childAt(micSpot);
        QVERIFY(hit);
        QCOMPARE(hit, composer->sendRecordingButton());
        // mouseClick takes a position in the target's own coordinates, so the spot is mapped from
        // the composer into the widget found.
        QTest::mouseClick(hit, Qt::LeftButton, {}, hit->mapFrom(composer, micSpot));
        QCOMPARE(sent.count(), 1);
        QCOMPARE(discarded.count(), 0);
    }
};

QTEST_MAIN(TestComposer)
#include "test_composer.moc"
