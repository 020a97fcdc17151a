// The settings and profile screens as the program's main layout shows them: wide, the settings in
// the middle pane and the profile on the stage, neither with a bar of its own; narrow, the settings
// with its title bar and the profile pushed over the layout with a way back.

#include "layout_harness.h"

#include "screens/profile/profile_screen.h"
#include "screens/settings/settings_rows.h"
#include "screens/settings/settings_screen.h"
#include "theme/app_theme.h"

#include <QLineEdit>
#include <QPushButton>

using namespace qel;
using namespace qel::test;

namespace {

bool hasBackButton(QWidget* screen)
{
    const QPushButton* back = screen->findChild<QPushButton*>(QStringLiteral("BackButton"));
    return back && !back->isHidden();
}

}  // namespace

class TestSettingsInLayout : public QObject {
    Q_OBJECT
    std::unique_ptr<TestServer> server;
    std::unique_ptr<SignedInApp> s;
    int users = 0;

private Q_SLOTS:
    void initTestCase()
    {
        AppTheme::apply();
        server = std::make_unique<TestServer>();
        QVERIFY2(server->isRunning(), qPrintable(server->errorString()));
    }

    void cleanup() { stop(s); }
    void cleanupTestCase() { server.reset(); }

    void wideSectionHoldsBothScreens()
    {
        s = startSignedIn(*server, QStringLiteral("wide%1").arg(++users), 1280, 750, false);
        QVERIFY(s);
        MainLayout* layout = s->layout();
        QVERIFY(layout->isWide());
        layout->showSection(Section::settings);
        auto* settings = qobject_cast<SettingsScreen*>(layout->sectionView());
        QVERIFY(settings);
        QVERIFY(settings->isEmbedded());
        auto* profile = qobject_cast<ProfileScreen*>(layout->stageView());
        QVERIFY(profile);
        QVERIFY(!hasBackButton(settings));
        QVERIFY(!hasBackButton(profile));
        QTRY_COMPARE(settings->cardName(), QStringLiteral("U wide%1").arg(users));
        QCOMPARE(profile->nameField()->text(), QStringLiteral("U wide%1").arg(users));
    }

    // Every row of the settings fits its 346-pixel pane at both window sizes: its right end (the
    // switch, "Подтверждён", the "Очистить" button) is inside the pane, and long texts are cut
    // with "…" instead of widening the list.
    void rowsFitTheirPane_data()
    {
        QTest::addColumn<QSize>("window");
        QTest::newRow("1280 x 750") << QSize(1280, 750);
        QTest::newRow("960 x 600") << QSize(960, 600);
    }
    void rowsFitTheirPane()
    {
        QFETCH(QSize, window);
        s = startSignedIn(*server, QStringLiteral("fit%1").arg(++users), window.width(), window.height(), false);
        QVERIFY(s);
        MainLayout* layout = s->layout();
        layout->showSection(Section::settings);
        auto* settings = qobject_cast<SettingsScreen*>(layout->sectionView());
        QVERIFY(settings);
        QTRY_VERIFY(settings->isVisible());
        QVERIFY(settings->width() <= MainLayout::kMiddlePaneWidth);
        const QList<SettingsRow*> rows = settings->findChildren<SettingsRow*>();
        QVERIFY(rows.size() > 10);
        for (SettingsRow* row : rows) {
            if (!row->isVisibleTo(settings))
                continue;  // the administrator's row of a user who is none
            const QRect inPane(row->mapTo(settings, QPoint(0, 0)), row->size());
            QVERIFY2(inPane.right() < settings->width(), qPrintable(row->title()));
            QWidget* trailing = row->trailing();
            const QRect end(trailing->mapTo(settings, QPoint(0, 0)), trailing->size());
            QVERIFY2(end.right() < settings->width() - 8, qPrintable(row->title()));
            // Whatever the trailing control holds is shown whole.
            for (QWidget* part : trailing->findChildren<QWidget*>())
                if (part->isVisibleTo(trailing))
                    QVERIFY2(part->width() >= part->minimumSizeHint().width(), qPrintable(row->title()));
        }
    }

    void narrowSectionPushesTheProfile()
    {
        s = startSignedIn(*server, QStringLiteral("narrow%1").arg(++users), 800, 750, false);
        QVERIFY(s);
        MainLayout* layout = s->layout();
        QVERIFY(!layout->isWide());
        layout->showSection(Section::settings);
        auto* settings = qobject_cast<SettingsScreen*>(layout->sectionView());
        QVERIFY(settings);
        QVERIFY(!settings->isEmbedded());
        settings->openProfile();
        auto* profile = qobject_cast<ProfileScreen*>(s->app->pages()->top());
        QVERIFY(profile);
        QVERIFY(hasBackButton(profile));
        profile->findChild<QPushButton*>(QStringLiteral("BackButton"))->click();
        QTRY_COMPARE(s->app->pages()->top(), static_cast<QWidget*>(layout));
        QCOMPARE(layout->sectionView(), static_cast<QWidget*>(settings));
    }
};

QTEST_MAIN(TestSettingsInLayout)
#include "test_settings_in_layout.moc"
