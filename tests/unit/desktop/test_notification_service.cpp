/*
 * Checks what an incoming message or call leads to: a toast from the host, a sound, an in-app
 * notification or silence. Each test row gets a fresh preferences store, window service and
 * notification service, wired to a fake host and a recording window that share one log. A row sets
 * preferences, the foreground answer and the open chat, then awaits one notify call. Toasts are
 * counted as host calls in the log, sounds by a counter and in-app notifications by a signal spy.
 * A toast that fails is still logged as a call, which matters when reading the expected numbers.
 */
#include "await_task.h"
#include "fake_host.h"

#include "desktop/desktop_window_service.h"
#include "desktop/notification_service.h"
#include "storage/preferences_store.h"

#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

using namespace qel;
using qel::test::FakeHost;
using qel::test::RecordingWindow;

// Preferences have three states here, unset, on and off, and the type must be registered to serve
// as a test column.
Q_DECLARE_METATYPE(std::optional<bool>)

class TestNotificationService : public QObject {
    Q_OBJECT
    std::unique_ptr<QTemporaryDir> dir;
    // Window and host both write here; the lines of the host start with "h:".
    QStringList log;
    std::unique_ptr<FakeHost> host;
    std::unique_ptr<RecordingWindow> window;
    int sounds = 0;
    std::unique_ptr<PreferencesStore> prefs;
    std::unique_ptr<DesktopWindowService> desktop;
    std::unique_ptr<NotificationService> notifications;
    std::unique_ptr<OpenChat> openChat;

    NotificationService& notes() { return *notifications; }

    // An empty value removes the key instead of storing something, so the service falls back to
    // its own default. The rows with unset show that this default is on for both notifications and
    // sound.
    void setPref(const QString& key, std::optional<bool> value)
    {
        auto& prefs = *this->prefs;
        if (value)
            qel::test::await(prefs.setBool(key, *value));
        else
            qel::test::await(prefs.remove(key));
    }

private Q_SLOTS:
    void init()
    {
        // A new directory for each row keeps a stored "off" from reaching the next one.
        dir = std::make_unique<QTemporaryDir>();
        prefs = std::make_unique<PreferencesStore>(dir->path() + QStringLiteral("/support"));
        qel::test::await(prefs->open());
        desktop = std::make_unique<DesktopWindowService>();
        notifications = std::make_unique<NotificationService>(*desktop, *prefs);
        openChat = std::make_unique<OpenChat>();
        notifications->setOpenChat(openChat.get());
        log.clear();
        sounds = 0;
        // The counter takes the place of the real sound; it is reset just above, so each row
        // starts from zero.
        notes().setAlertSound([this] { ++sounds; });
        window = std::make_unique<RecordingWindow>(log);
        host = std::make_unique<FakeHost>(log);
        // Window and host are connected before the service is initialised, and the log is emptied
        // afterwards so that start-up calls do not count.
        desktop->setWindowControl(window.get());
        desktop->setHostLink(host.get());
        qel::test::await(desktop->init());
        log.clear();
    }

    // Takes things down from user to used: the notification service was given a raw pointer to
    // openChat and was built on desktop and prefs, so it goes first. Window and host stay until
    // the next init() replaces them, when the desktop service that was given their pointers is
    // already gone.
    void cleanup()
    {
        notifications.reset();
        openChat.reset();
        desktop.reset();
        prefs.reset();
    }

    void message_data()
    {
        QTest::addColumn<bool>("foreground");
        QTest::addColumn<bool>("hidden");       // window hidden into the tray first
        QTest::addColumn<QString>("openChat");  // "" for none
        QTest::addColumn<std::optional<bool>>("notifications");
        QTest::addColumn<std::optional<bool>>("sound");
        QTest::addColumn<bool>("hostFails");
        QTest::addColumn<int>("toasts");
        QTest::addColumn<int>("expectedSounds");
        QTest::addColumn<int>("inApp");
        const std::optional<bool> unset;

        // Silence needs all three conditions: the host in front, the window not hidden, and the
        // sender's own chat open. The next three rows break one condition each, and each gets a
        // toast and a sound.
        QTest::newRow("open chat in front: nothing") << true << false << "p1" << unset << unset << false << 0 << 0 << 0;
        QTest::newRow("open chat, window behind") << false << false << "p1" << unset << unset << false << 1 << 1 << 0;
        // The host still answers that it is in front, yet the hidden window outweighs that answer.
        QTest::newRow("open chat, hidden to tray") << true << true << "p1" << unset << unset << false << 1 << 1 << 0;
        QTest::newRow("other chat in front") << true << false << "p2" << unset << unset << false << 1 << 1 << 0;
        QTest::newRow("no chat open") << true << false << "" << unset << unset << false << 1 << 1 << 0;
        QTest::newRow("notifications explicitly on") << true << false << "" << std::optional<bool>(true) << unset << false << 1 << 1 << 0;
        QTest::newRow("notifications off: not even the sound") << false << false << "" << std::optional<bool>(false) << unset << false << 0 << 0 << 0;
        QTest::newRow("sound off") << false << false << "" << unset << std::optional<bool>(false) << false << 1 << 0 << 0;
        // Here toasts means toasts that succeeded, so it is 0 although one is attempted. The sound
        // does not depend on the toast and still plays.
        QTest::newRow("host fails: in-app") << false << false << "" << unset << unset << true << 0 << 1 << 1;
    }
    void message()
    {
        QFETCH(bool, foreground);
        QFETCH(bool, hidden);
        QFETCH(QString, openChat);
        QFETCH(std::optional<bool>, notifications);
        QFETCH(std::optional<bool>, sound);
        QFETCH(bool, hostFails);
        QFETCH(int, toasts);
        QFETCH(int, expectedSounds);
        QFETCH(int, inApp);

        setPref(QStringLiteral("pref_notifications"), notifications);
        setPref(QStringLiteral("pref_sound"), sound);
        host->answers.insert(QStringLiteral("isForeground"), channel::Answer::success(channel::Value(foreground)));
        if (hostFails)
            host->answers.insert(QStringLiteral("showNotification"), channel::Answer::failure("E", "no toast"));
        if (hidden)
            qel::test::await(desktop->hideToTrayDirectly());
        if (!openChat.isEmpty())
            this->openChat->open(openChat);
        // Hiding the window above may have been logged; only what the notification does should
        // remain.
        log.clear();

        QSignalSpy spy(&notes(), &NotificationService::notification);
        qel::test::await(notes().notifyIncomingMessage(QStringLiteral("p1"), QStringLiteral("Анна")));
        // The number compared is attempts. For the failing host that is 0 + 1 = 1: the call went
        // out once, was refused, and was not repeated.
        QCOMPARE(log.count(QStringLiteral("h:showNotification title=Анна,body=Новое защищённое сообщение,peerId=p1")),
                 toasts + (hostFails ? 1 : 0));
        QCOMPARE(sounds, expectedSounds);
        QCOMPARE(spy.count(), inApp);
        if (inApp) {
            const auto n = spy.at(0).at(0).value<InAppNotification>();
            QCOMPARE(n.title, QStringLiteral("Анна"));
            QCOMPARE(n.body, QStringLiteral("Новое защищённое сообщение"));
            QCOMPARE(n.peerId, QStringLiteral("p1"));  // a click on it opens this chat
        }
    }

    // A chat screen that leaves after another one came on screen leaves that one open; the
    // open chat stays quiet until it leaves itself.
    void aLeavingChatLeavesTheOpenOneOpen()
    {
        host->answers.insert(QStringLiteral("isForeground"), channel::Answer::success(channel::Value(true)));
        openChat->open(QStringLiteral("p1"));
        openChat->open(QStringLiteral("p2"));
        // Closing names the chat that leaves. Since p2 is the open one by now, closing p1 must
        // change nothing.
        openChat->close(QStringLiteral("p1"));
        QCOMPARE(notes().activeChatPeerId(), std::optional<QString>(QStringLiteral("p2")));
        log.clear();
        qel::test::await(notes().notifyIncomingMessage(QStringLiteral("p2"), QStringLiteral("Анна")));
        QCOMPARE(log.filter(QStringLiteral("showNotification")).size(), 0);
        QCOMPARE(sounds, 0);
        openChat->close(QStringLiteral("p2"));
        QCOMPARE(notes().activeChatPeerId(), std::nullopt);
        // The log was not emptied since the first message, so a total of one shows that the first
        // message raised no toast and this one did.
        qel::test::await(notes().notifyIncomingMessage(QStringLiteral("p2"), QStringLiteral("Анна")));
        QCOMPARE(log.filter(QStringLiteral("showNotification")).size(), 1);
    }

    void withoutHostTheMessageBecomesInApp()
    {
        // With neither host nor window there is nobody to show a toast; the message still has to
        // reach the user, with its sound.
        desktop->setHostLink(nullptr);
        desktop->setWindowControl(nullptr);
        QSignalSpy spy(&notes(), &NotificationService::notification);
        qel::test::await(notes().notifyIncomingMessage(QStringLiteral("p9"), QStringLiteral("Новое сообщение")));
        QCOMPARE(spy.count(), 1);
        QCOMPARE(sounds, 1);
    }

    void call_data()
    {
        QTest::addColumn<bool>("foreground");
        QTest::addColumn<std::optional<bool>>("notifications");
        QTest::addColumn<bool>("hostFails");
        QTest::addColumn<int>("toasts");
        // In front is enough for silence here: the open chat is "other" while the call comes from
        // p3. A message in the same situation would raise a toast.
        QTest::newRow("in front: nothing, whatever chat is open") << true << std::optional<bool>() << false << 0;
        QTest::newRow("behind: toast") << false << std::optional<bool>() << false << 1;
        QTest::newRow("notifications off") << false << std::optional<bool>(false) << false << 0;
        // Unlike in message_data(), toasts counts attempts, so the failing host has 1 here.
        QTest::newRow("toast fails: lost, no in-app") << false << std::optional<bool>() << true << 1;
    }
    void call()
    {
        QFETCH(bool, foreground);
        QFETCH(std::optional<bool>, notifications);
        QFETCH(bool, hostFails);
        QFETCH(int, toasts);
        setPref(QStringLiteral("pref_notifications"), notifications);
        openChat->open(QStringLiteral("other"));
        host->answers.insert(QStringLiteral("isForeground"), channel::Answer::success(channel::Value(foreground)));
        if (hostFails)
            host->answers.insert(QStringLiteral("showNotification"), channel::Answer::failure("E", "x"));
        QSignalSpy spy(&notes(), &NotificationService::notification);
        qel::test::await(notes().notifyIncomingCall(QStringLiteral("Борис"), QStringLiteral("p3")));
        QCOMPARE(log.count(QStringLiteral("h:showNotification title=Борис,body=Входящий аудиозвонок QEL...,peerId=p3")), toasts);
        // Holds for every row: a call makes no alert sound through this service, and a failed
        // toast is not replaced by an in-app notification.
        QCOMPARE(sounds, 0);
        QCOMPARE(spy.count(), 0);
    }
};

// No widgets are used, so a core application without a display is enough.
QTEST_GUILESS_MAIN(TestNotificationService)
#include "test_notification_service.moc"
