// A server floods two channels with posts, 5,000 each, while the program shows one of them and
// has the other open behind it: asked to end in the middle of it, the program (its window, then
// its root, the way the close button and SIGTERM end it) is gone within 2 s, and every post it
// had received is in its store when the folder is opened again.

#include "layout_harness.h"

#include "data/channel_feed.h"
#include "data/connection_state.h"
#include "screens/channels/channel_screen.h"
#include "storage/local_store_service.h"
#include "theme/app_theme.h"

#include <QElapsedTimer>
#include <QEventLoop>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QSet>

using namespace qel;
using namespace qel::test;

class TestChannelFlood : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;

    static constexpr int kPosts = 5000;

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void aFloodEndsPromptlyAndLosesNothing()
    {
        std::unique_ptr<SignedInApp> s = startSignedIn(*server, QStringLiteral("flood"), 1280, 750, false);
        QVERIFY(s);
        const TestUser poster = completeUser(*server, QStringLiteral("floodposter"));
        QList<ChannelInfo> channels;
        for (const QString& name : {QStringLiteral("Фон"), QStringLiteral("Поток")}) {
            const TestReply made = server->request("POST", QStringLiteral("/channels"),
                                                   QJsonObject{{"name", name}, {"is_channel", true}}, s->user.token);
            QCOMPARE(made.status, 201);
            channels << ChannelInfo::fromJson(made.object());
            const QJsonObject role{{"channel_id", channels.last().id}, {"user_id", poster.id}, {"role", "admin"}};
            QCOMPARE(server->request("POST", QStringLiteral("/__test/channel-role"), role).status, 200);
        }
        // "Фон" is opened first and stays open behind "Поток", which is on the stage.
        for (const ChannelInfo& c : std::as_const(channels)) {
            s->nav().openChannel(c);
            QTRY_VERIFY(qobject_cast<ChannelScreen*>(s->layout()->stageConversation()));
            auto* screen = qobject_cast<ChannelScreen*>(s->layout()->stageConversation());
            QCOMPARE(screen->channel().id, c.id);
            QTRY_VERIFY(!screen->feed()->isLoading());
        }
        QTRY_VERIFY(s->session().connection().isConnected());

        // Every post each feed takes in, until the feed goes with its session.
        QHash<QString, QSet<QString>> received;
        qsizetype total = 0;
        QEventLoop midFlood;
        for (const ChannelInfo& c : std::as_const(channels)) {
            ChannelFeed* feed = &s->session().channelFeed(c.id);
            connect(feed, &ChannelFeed::inserted, feed, [&received, &total, &midFlood, feed, id = c.id](int row) {
                received[id].insert(feed->messages().at(row).id);
                if (++total == kPosts * 3 / 2)
                    midFlood.quit();
            });
        }
        // Both floods at once, not waited for: the end is asked for once three quarters of the
        // posts are in (what came in the same read of the socket is in too), every post's save
        // still to be done.
        QNetworkAccessManager network;
        network.setProxy(QNetworkProxy::NoProxy);
        for (const ChannelInfo& c : std::as_const(channels)) {
            QNetworkRequest flood(server->url(QStringLiteral("/__test/flood")));
            flood.setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
            const QJsonObject body{{"channel_id", c.id}, {"user_id", poster.id}, {"count", kPosts}, {"text", c.name}};
            network.post(flood, QJsonDocument(body).toJson(QJsonDocument::Compact));
        }
        midFlood.exec();

        QElapsedTimer ending;
        ending.start();
        s->app.reset();
        closeRoot(s->root);
        const qint64 ms = ending.elapsed();
        qInfo("ended %lld ms after it was asked to, with %lld and %lld posts received", qlonglong(ms),
              qlonglong(received.value(channels[0].id).size()), qlonglong(received.value(channels[1].id).size()));
        QVERIFY(received.value(channels[0].id).size() + received.value(channels[1].id).size() >= kPosts * 3 / 2);
        QVERIFY2(ms < 2000, qPrintable(QStringLiteral("%1 ms from the request to the end").arg(ms)));

        std::unique_ptr<AppRoot> root = makeRoot(s->dir->path(), server->address());
        std::shared_ptr<Session> session = makeSession(*root, s->user);
        for (const ChannelInfo& c : std::as_const(channels)) {
            const QList<ChannelMessage> stored = await(session->localStore().loadChannelMessages(c.id));
            QSet<QString> ids;
            for (const ChannelMessage& m : stored)
                ids.insert(m.id);
            const QSet<QString>& got = received[c.id];
            QVERIFY2(ids.contains(got), qPrintable(QStringLiteral("%1 of %2 received posts of %3 stored")
                                                      .arg((ids & got).size())
                                                      .arg(got.size())
                                                      .arg(c.name)));
        }
        closeSession(session);
        closeRoot(root);
        s.reset();
    }
};

QTEST_MAIN(TestChannelFlood)
#include "test_channel_flood.moc"
