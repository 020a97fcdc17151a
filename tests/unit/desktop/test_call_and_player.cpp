#include "await_task.h"

#include "base/spawn.h"
#include "desktop/desktop_window_service.h"
#include "media/audio_player_service.h"

#include <memory>

#include <QtTest>

using namespace qel;

class TestCallAndPlayer : public QObject {
    Q_OBJECT
    std::unique_ptr<DesktopWindowService> desktop;
    std::unique_ptr<TaskGroup> steps;
    std::unique_ptr<AudioPlayerService> player;

private Q_SLOTS:
    void init()
    {
        desktop = std::make_unique<DesktopWindowService>();
        steps = std::make_unique<TaskGroup>();
        player = std::make_unique<AudioPlayerService>(*desktop, *steps);
    }

    void cleanup()
    {
        player.reset();
        qel::test::await(steps->drained());
    }

    void playerIslandState()
    {
        auto& player = *this->player;
        QVERIFY(!player.currentTrack());
        player.togglePlay();
        player.next();
        QVERIFY(!player.isPlaying());
        player.playQueue({AudioTrack{"1", "a", "", false}, AudioTrack{"2", "b", "", true}}, 1);
        QVERIFY(player.isIslandVisible());
        QVERIFY(player.currentTrack()->isVoice);
        player.next();
        QCOMPARE(player.currentTrack()->id, QStringLiteral("1"));
        player.close();
        QVERIFY(!player.isPlaying());
        QVERIFY(!player.isIslandVisible());
        QVERIFY(player.currentTrack());  // close ends the session, the queue stays
    }
};

QTEST_GUILESS_MAIN(TestCallAndPlayer)
#include "test_call_and_player.moc"
