// The microphone picker over a private PulseAudio: the capture devices it lists, a live level that
// rises when a tone plays into the source, the call's microphone left alone, the recorder released
// when the dialog closes, and the choice stored by the settings screen only when it is made.

#include "base/words.h"
#include "app_fixture.h"
#include "await_task.h"
#include "pcm_samples.h"
#include "screen_host.h"
#include "sound_server.h"

#include "base/spawn.h"
#include "core/app_root.h"
#include "core/session.h"
#include "media/call_service.h"
#include "screens/common/choice_list.h"
#include "screens/settings/mic_picker_dialog.h"
#include "screens/settings/settings_rows.h"
#include "screens/settings/settings_screen.h"
#include "storage/preferences_store.h"
#include "voice/mic_stream.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

using namespace qel;
using qel::test::clickButton;
using qel::test::ScreenHost;

// Opens the picker with real or invented devices, feeds a tone into the private server's source,
// and counts the recording streams there to see whether a closed picker let go of its recorder.
// Root, session and window are made once and shared, so each test has to close its dialogs and end
// its calls. Tests that need real capture skip themselves when the sound server did not start;
// those on texts, lists and the call run regardless. Pickers delete themselves some time after
// finish(), which is why several are held by QPointer.
class TestMicPicker : public QObject {
    Q_OBJECT
    test::SoundServer sound;
    bool hasSound = false;
    // Filled by the sound server's start when it fails, and given as the reason by the tests that
    // skip.
    QString why;
    QTemporaryDir dir;
    std::unique_ptr<AppRoot> root;
    std::unique_ptr<ScreenHost> host;
    std::shared_ptr<Session> session;

    // Finds the private server's source by its label QelMic; the streams are counted under its
    // system name, qel_mic_in. Empty when the source is not listed, which callers check before
    // using the id.
    std::optional<CaptureDevice> microphone()
    {
        for (const CaptureDevice& d : listInputDevices()) {
            if (d.label == QLatin1String("QelMic"))
                return d;
        }
        return std::nullopt;
    }

    // A picker opened now gets the source's only stream: this process's commands reach the sound
    // server in order, so once the new stream carries the tone, a stream an earlier picker left
    // (or opened late) would be listed too, and one it closed is gone.
    void onlyTheNextStream(const CaptureDevice& mic)
    {
        sound.feedMicrophone(test::sinePcm(48000, 2, 48000 * 4, 440, 0.5));
        QPointer<MicPickerDialog> next = openPicker(listInputDevices(), mic.id);
        // Waiting for the tone, and not just for the test to start, proves that the new stream is
        // really recording before the streams are counted.
        QTRY_VERIFY_WITH_TIMEOUT(next->testLevel() > 0.3, 5000);
        QCOMPARE(sound.recordingsOf(QStringLiteral("qel_mic_in")), 1);
        next->finish(false);
        QTRY_VERIFY(!next);
        // The dialog being gone does not mean that the server has dropped the stream yet, so the
        // count is polled until it reaches 0.
        QTRY_COMPARE(sound.recordingsOf(QStringLiteral("qel_mic_in")), 0);
    }

    // The device list is handed in, so a test can offer devices that do not exist. Without a call
    // service the picker has no call to follow and records by itself. The raw pointer returned
    // must not be used once the dialog has finished and the event loop has run; callers that wait
    // longer keep it in a QPointer.
    MicPickerDialog* openPicker(QList<CaptureDevice> devices, const QString& initialId, QPointer<CallService> calls = nullptr)
    {
        auto* dialog = new MicPickerDialog(std::move(devices), initialId, std::move(calls));
        dialog->open(&host->window);
        return dialog;
    }

private Q_SLOTS:
    void initTestCase()
    {
        // A failed start is remembered, not reported as a failure, so the tests that need no sound
        // still run on a machine without PulseAudio.
        hasSound = sound.start(why);
        root = test::makeRoot(dir.path());
        session = test::await(root->openSession(QStringLiteral("token"), AppUser{QStringLiteral("me")}, false));
        host = std::make_unique<ScreenHost>(*root);
    }

    void cleanupTestCase()
    {
        // The window was built over the root and the session was opened by it, so both are
        // released before the root is closed.
        host.reset();
        session.reset();
        test::closeRoot(root);
    }

    void entriesAndTheBar_data()
    {
        QTest::addColumn<QString>("id");
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QList<int>>("rates");
        QTest::addColumn<QString>("subtitle");
        // The subtitle is the kind in words, then the first rate of the list: {48000, 44100} gives
        // 48000. With no rates the bullet and the number are left out.
        QTest::newRow("usb") << "id" << "usb" << QList<int>{48000, 44100} << "USB-устройство • 48000 Гц";
        QTest::newRow("bluetooth") << "id" << "bluetoothSco" << QList<int>{} << "Bluetooth";
        QTest::newRow("built-in") << "id" << "builtInMic" << QList<int>{16000} << "Встроенный • 16000 Гц";
        QTest::newRow("headset") << "id" << "wiredHeadset" << QList<int>{} << "Гарнитура / Линейный вход";
        // No kind made up: the device's own system name.
        QTest::newRow("other") << "qel_mic_in" << "audioinput" << QList<int>{44100} << "qel_mic_in • 44100 Гц";
        // The test function gives each device the label "label", so here id and label are equal;
        // the id would only repeat the title, and the subtitle stays empty.
        QTest::newRow("other, named as labelled") << "label" << "audioinput" << QList<int>{} << "";
        // The kinds the system names tell.
        QTest::newRow("PulseAudio USB") << "alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo"
                                        << captureDeviceKind(QStringLiteral("alsa_input.usb-Blue_Microphones_Yeti-00.analog-stereo"))
                                        << QList<int>{} << "USB-устройство";
        QTest::newRow("PulseAudio Bluetooth") << "bluez_input.00_1B_66_AA_BB_CC.0"
                                              << captureDeviceKind(QStringLiteral("bluez_input.00_1B_66_AA_BB_CC.0")) << QList<int>{}
                                              << "Bluetooth";
        QTest::newRow("PulseAudio sound card") << "alsa_input.pci-0000_00_1f.3.analog-stereo"
                                               << captureDeviceKind(QStringLiteral("alsa_input.pci-0000_00_1f.3.analog-stereo"))
                                               << QList<int>{48000} << "Встроенный • 48000 Гц";
    }
    void entriesAndTheBar()
    {
        QFETCH(QString, id);
        QFETCH(QString, kind);
        QFETCH(QList<int>, rates);
        QFETCH(QString, subtitle);
        QCOMPARE(MicPickerDialog::deviceSubtitle(CaptureDevice{id, QStringLiteral("label"), kind, rates}), subtitle);
        // The bar is the level times 2.2, cut off at full: 0.05 gives 0.11, 0.04 gives 0.088, and
        // 0.6 would give 1.32 and so fills it at 1.0. It turns green somewhere above 0.04 and no
        // later than 0.05.
        QCOMPARE(MicPickerDialog::barFill(0.05), 0.11);
        QVERIFY(MicPickerDialog::barIsGreen(0.05));
        QCOMPARE(MicPickerDialog::barFill(0.04), 0.088);
        QVERIFY(!MicPickerDialog::barIsGreen(0.04));
        QCOMPARE(MicPickerDialog::barFill(0.6), 1.0);
    }

    void whatTheListOffers()
    {
        // A stored device that is gone selects the system default.
        MicPickerDialog* gone = openPicker({CaptureDevice{QStringLiteral("a"), QStringLiteral("A")}}, QStringLiteral("missing"));
        QCOMPARE(gone->selectedId(), QString());
        QCOMPARE(gone->choice().label, QStringLiteral("По умолчанию (Системный микрофон)"));
        gone->finish(false);

        MicPickerDialog* none = openPicker({}, QString());
        // The system default takes row 0 whatever devices there are, so with no devices the list
        // holds that entry and the note.
        QCOMPARE(none->list()->items().size(), 2);
        QVERIFY(none->list()->items()[1].isNote);
        QCOMPARE(none->list()->items()[1].title,
                 QStringLiteral("Дополнительные микрофоны не обнаружены. Проверьте подключения в настройках звука %1.")
                     .arg(words::onWindows() ? QStringLiteral("Windows") : QStringLiteral("системы")));
        none->finish(false);

        // A device without a label is listed under its id and answers its empty label.
        MicPickerDialog* unnamed = openPicker({CaptureDevice{QStringLiteral("hw:3"), QString()}}, QString());
        QCOMPARE(unnamed->list()->items()[1].title, QStringLiteral("hw:3"));
        // Row 1 is the first device, after the system default. The id stands in for the title in
        // the list alone: choice() still hands back the empty label.
        unnamed->list()->choose(1);
        QCOMPARE(unnamed->choice().id, QStringLiteral("hw:3"));
        QCOMPARE(unnamed->choice().label, QString());
        unnamed->finish(false);
    }

    void levelRisesWithAToneIntoTheSource()
    {
        if (!hasSound)
            QSKIP(qPrintable(why));
        const std::optional<CaptureDevice> mic = microphone();
        QVERIFY2(mic, "the private sound server's source is not listed");
        QPointer<MicPickerDialog> dialog = openPicker(listInputDevices(), mic->id);
        QCOMPARE(dialog->selectedId(), mic->id);
        // Listed under its own description and its own system name, not under a kind made up.
        bool listed = false;
        // Goes through all entries, since the made-up kind must not appear on any of them, and
        // notes whether the source was among them. Its subtitle is compared by its start because a
        // sample rate may follow the name.
        for (const ChoiceItem& item : dialog->list()->items()) {
            QVERIFY2(!item.subtitle.contains(QStringLiteral("Системный ввод")), qPrintable(item.subtitle));
            if (item.value == mic->id) {
                listed = true;
                QCOMPARE(item.title, QStringLiteral("QelMic"));
                QVERIFY2(item.subtitle.startsWith(QStringLiteral("qel_mic_in")), qPrintable(item.subtitle));
            }
        }
        QVERIFY(listed);
        QTRY_VERIFY(dialog->isTesting());
        QCOMPARE(dialog->statusLine(), QStringLiteral("Скажите что-нибудь — шкала покажет, слышит ли вас выбранный микрофон."));
        // 300 ms of the source's silence, on the sound server's clock.
        QVERIFY(sound.microphone().waitFor(300));
        // Silence has to stay under 0.04, a level at which the bar is not yet green, so the rise
        // checked next can only come from the tone.
        QVERIFY2(dialog->shownLevel() < 0.04, qPrintable(QString::number(dialog->shownLevel())));

        sound.feedMicrophone(test::sinePcm(48000, 2, 48000 * 4, 440, 0.5));
        QTRY_VERIFY_WITH_TIMEOUT(dialog->shownLevel() > 0.3, 5000);
        QVERIFY(MicPickerDialog::barIsGreen(dialog->shownLevel()));
        QCOMPARE(sound.killRecordingsOf(QStringLiteral("qel_mic_in")), 1);  // the test's own stream

        // Another entry starts the test again for it.
        dialog->select(QString());
        // Read without waiting: selecting another entry has to drop the old level at once, so that
        // the loud tone of the previous device is not shown for the new one.
        QCOMPARE(dialog->testLevel(), 0.0);
        QTRY_VERIFY(dialog->isTesting());
        dialog->finish(false);
        // The dialog may be deleted already or merely closed, so the pointer is tested before it
        // is used.
        QTRY_VERIFY(!dialog || !dialog->isOpen());
    }

    void closingWhileStartingReleasesTheRecorder()
    {
        if (!hasSound)
            QSKIP(qPrintable(why));
        const std::optional<CaptureDevice> mic = microphone();
        QVERIFY(mic);
        QPointer<MicPickerDialog> dialog = openPicker(listInputDevices(), mic->id);
        // Closed without the event loop having run in between, so a recorder whose start is still
        // pending must not come up later and keep the source.
        dialog->finish(false);
        QTRY_VERIFY(!dialog);
        onlyTheNextStream(*mic);

        // Closed while testing: its stream goes with it.
        dialog = openPicker(listInputDevices(), mic->id);
        QTRY_VERIFY(dialog->isTesting());
        dialog->finish(false);
        QTRY_VERIFY(!dialog);
        onlyTheNextStream(*mic);
    }

    // Needs no sound server: the picker is given the call service and takes status and level from
    // the running call, with no recorder of its own.
    void aCallKeepsItsMicrophone()
    {
        AppUser peer;
        peer.id = QStringLiteral("peer");
        session->calls().startCall(peer);
        MicPickerDialog* dialog = openPicker(listInputDevices(), QString(), &session->calls());
        QCOMPARE(dialog->statusText(), std::optional<QString>(QStringLiteral("Идёт звонок — проверка использует активный поток")));
        // What the opening queued has run: a call queued after it has.
        bool turned = false;
        // Queued calls to objects of one thread run in the order they were posted, so once this
        // one has run, a test start queued by open() would have run too and isTesting() would
        // tell.
        QMetaObject::invokeMethod(dialog, [&turned] { turned = true; }, Qt::QueuedConnection);
        QTRY_VERIFY(turned);
        QVERIFY(!dialog->isTesting());
        QCOMPARE(dialog->shownLevel(), session->calls().inputLevel());
        dialog->finish(false);
        // The session is shared by the tests, so a call left running would still be there for the
        // ones after this.
        session->calls().hangup();
    }

    void theSettingsScreenStoresOnlyAChoiceMade()
    {
        if (!hasSound)
            QSKIP(qPrintable(why));
        const std::optional<CaptureDevice> mic = microphone();
        QVERIFY(mic);
        auto* screen = host->push(new SettingsScreen(host->ctx, false));
        QTRY_VERIFY(screen->isLoaded());
        PreferencesStore& prefs = root->preferences();
        // Counts the settings stored from here on. The cancelled round must leave it empty, which
        // is why exactly 1 is expected after the second round.
        QSignalSpy saved(screen, &SettingsScreen::settingSaved);

        QCoro::Task<> cancelled = screen->showAudioInputDialog();
        // The dialog need not be open yet when the call returns, so it is polled for before the
        // pointer is taken.
        QTRY_VERIFY(host->dialog<MicPickerDialog>(QStringLiteral("MicPickerDialog")));
        MicPickerDialog* dialog = host->dialog<MicPickerDialog>(QStringLiteral("MicPickerDialog"));
        // Choosing a row here just marks it; the button pressed next decides whether the mark is
        // kept.
        dialog->list()->choose(dialog->list()->rowOf(mic->id));
        QVERIFY(clickButton(dialog, QStringLiteral("Отмена")));
        test::await(std::move(cancelled));  // the whole step: a choice would be stored by now
        QVERIFY(saved.isEmpty());
        QVERIFY(!prefs.contains(QStringLiteral("pref_audio_input_id")));

        spawn(screen->showAudioInputDialog());
        QTRY_VERIFY(host->dialog<MicPickerDialog>(QStringLiteral("MicPickerDialog")));
        dialog = host->dialog<MicPickerDialog>(QStringLiteral("MicPickerDialog"));
        dialog->list()->choose(dialog->list()->rowOf(mic->id));
        QVERIFY(clickButton(dialog, QStringLiteral("Выбрать")));
        QTRY_COMPARE(saved.size(), 1);
        // Id and label are stored under separate keys: the id picks the device again at the next
        // opening, the label is what the settings row shows.
        QCOMPARE(prefs.getString(QStringLiteral("pref_audio_input_id")), std::optional<QString>(mic->id));
        QCOMPARE(prefs.getString(QStringLiteral("pref_audio_input")), std::optional<QString>(QStringLiteral("QelMic")));
        QCOMPARE(screen->row(prefs::audioInput)->subtitle(), QStringLiteral("QelMic"));

        // The next opening starts on the stored device.
        spawn(screen->showAudioInputDialog());
        QTRY_VERIFY(host->dialog<MicPickerDialog>(QStringLiteral("MicPickerDialog")));
        dialog = host->dialog<MicPickerDialog>(QStringLiteral("MicPickerDialog"));
        QCOMPARE(dialog->selectedId(), mic->id);
        dialog->finish(false);
    }
};

QTEST_MAIN(TestMicPicker)
#include "test_mic_picker.moc"
