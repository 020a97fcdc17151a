// The chats list with 1,000 conversations (800 friends, 200 channels and groups) in a window of
// the middle pane's size, offscreen, every frame painted for real:
//   type              each query typed letter by letter and erased again: the filter, the
//                     list's layout and the paint of each keystroke as one frame
//   type with hits    the same with 300 message hits under the rows
//   categories        switching the chips
//   scroll            the whole list top to bottom
// `--shot FILE` writes the first screen to a PNG for looking at it.

#include "screens/lists/chats_list_delegate.h"
#include "screens/lists/chats_list_model.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QListView>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <random>
#include <vector>

using namespace qel;

namespace {

// Times how fast a chats list filters, lays out and paints, using a list view over a model filled
// with seeded random friends and channels. Each step goes through frame(), which applies a change
// and then forces layout and paint at once, as no event loop runs here. The steps share one model
// and view, so each leaves the filter, results and scroll range as the next one needs them. Times
// are gathered in nanoseconds and reduced by stats() to the printed milliseconds.
const QStringList kFirst = {QStringLiteral("Александр"), QStringLiteral("Мария"), QStringLiteral("Иван"),
                            QStringLiteral("Ольга"),     QStringLiteral("Дмитрий"), QStringLiteral("Анна"),
                            QStringLiteral("Sergey"),    QStringLiteral("Kate"),    QStringLiteral("Павел"),
                            QStringLiteral("Елена")};
const QStringList kLast = {QStringLiteral("Иванов"), QStringLiteral("Смирнова"), QStringLiteral("Kuznetsov"),
                           QStringLiteral("Попова"), QStringLiteral("Соколов"), QStringLiteral("Lebedeva"),
                           QStringLiteral("Новиков"), QStringLiteral("Морозова")};
const QStringList kTopics = {QStringLiteral("Новости"), QStringLiteral("Команда"), QStringLiteral("Музыка"),
                             QStringLiteral("Release notes"), QStringLiteral("Фото"), QStringLiteral("Дизайн")};

struct Stats {
    size_t frames = 0;
    double worst = 0, p99 = 0, p50 = 0, mean = 0;
};

// Sorts its own copy of the times; an empty list gives all zeros. The 99th percentile index is
// rounded down, so 84 frames give index 83, which is also the worst frame.
Stats stats(std::vector<qint64> ns)
{
    Stats s;
    if (ns.empty())
        return s;
    std::sort(ns.begin(), ns.end());
    s.frames = ns.size();
    s.worst = ns.back() / 1e6;
    s.p99 = ns[std::min(ns.size() - 1, size_t(ns.size() * 0.99))] / 1e6;
    s.p50 = ns[ns.size() / 2] / 1e6;
    double sum = 0;
    for (qint64 v : ns)
        sum += v;
    s.mean = sum / ns.size() / 1e6;
    return s;
}

// The verdict rests on the single worst frame, so one slow frame among thousands is enough to
// change it.
void print(const char* what, const Stats& s)
{
    std::printf("%-28s frames %5zu  worst %6.2f ms  p99 %5.2f ms  p50 %5.2f ms  mean %5.2f ms  %s\n", what, s.frames,
                s.worst, s.p99, s.p50, s.mean, s.worst <= 16.0 ? "(no frame over 16 ms)" : "(FRAMES OVER 16 ms)");
}

// One frame: what changed, then the list laid out and painted.
template<typename F>
qint64 frame(QListView& view, F&& change)
{
    QElapsedTimer t;
    t.start();
    change();
    // The view would otherwise put its layout off until the event loop runs, and the cost would
    // fall outside the measured frame.
    view.doItemsLayout();
    view.viewport()->repaint();
    return t.nsecsElapsed();
}

// A query of n letters gives 2n frames: "zzz" is filtered as z, zz, zzz, then zz, z and the empty
// text. Ending on the empty filter means that the next query starts from the full list.
std::vector<qint64> typeQueries(ChatsListModel& model, QListView& view, const QStringList& queries, ChatCategory category)
{
    std::vector<qint64> frames;
    for (const QString& q : queries) {
        for (int n = 1; n <= q.size(); ++n)
            frames.push_back(frame(view, [&] { model.setFilter(q.left(n), category); }));
        // The size is made signed, so that the count can pass below 0 and end the loop after the
        // empty filter.
        for (int n = int(q.size()) - 1; n >= 0; --n)
            frames.push_back(frame(view, [&] { model.setFilter(q.left(n), category); }));
    }
    return frames;
}

}  // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::apply();
    const QStringList args = app.arguments();

    // The fixed seed gives the same names in each run, so the filter has the same matches to find.
    std::mt19937 rng(7);
    QList<AppUser> friends;
    for (int i = 0; i < 800; ++i) {
        AppUser u;
        u.id = QStringLiteral("user-%1").arg(i);
        u.displayName = kFirst[rng() % kFirst.size()] + QLatin1Char(' ') + kLast[rng() % kLast.size()];
        u.username = QStringLiteral("user_%1").arg(i);
        if (i % 7 == 0)
            u.badge = QStringLiteral("verified");
        u.isOnline = i % 3 == 0;
        friends.append(u);
    }
    QList<ChannelInfo> channels;
    for (int i = 0; i < 200; ++i) {
        ChannelInfo c;
        c.id = QStringLiteral("channel-%1").arg(i);
        // The running number keeps names distinct although there are only six topics, and gives
        // the query "Новости 1" a digit to narrow by.
        c.name = kTopics[rng() % kTopics.size()] + QStringLiteral(" %1").arg(i);
        c.description = QStringLiteral("Обсуждение и анонсы");
        c.isChannel = i % 2 == 0;
        c.memberCount = 1 + rng() % 500;
        channels.append(c);
    }
    QList<MessageSearchResult> hits;
    for (int i = 0; i < 300; ++i)
        hits.append({friends[rng() % friends.size()].id,
                     QStringLiteral("...давай встретимся завтра у метро, возьми с собой отчёт и фото %1...").arg(i),
                     IsoTime::nowUtc(), QStringLiteral("m%1").arg(i)});

    // Declared before the view, so that it outlives the view that reads from it.
    ChatsListModel model;
    model.setSelfId(QStringLiteral("me"));
    QListView view;
    view.setModel(&model);
    // The view does not take ownership of a delegate set on it; passing the view as parent is what
    // gets it deleted.
    view.setItemDelegate(new ChatsListDelegate(&view));
    view.setFrameShape(QFrame::NoFrame);
    view.setMouseTracking(true);
    view.setSelectionMode(QAbstractItemView::NoSelection);
    // The scroll bar then counts pixels instead of rows, which the 240 px steps further down
    // depend on.
    view.setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    view.setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    view.setUniformItemSizes(false);
    view.setStyleSheet(QStringLiteral("QListView { background: #08090E; border: none; }"));
    view.resize(346, 900);
    // Shown while the model is still empty, so that window setup stays out of the first measured
    // layout; the repaint needs a visible widget.
    view.show();
    QElapsedTimer t;
    t.start();
    model.setLists(friends, channels);
    view.doItemsLayout();
    view.viewport()->repaint();
    std::printf("1,000 conversations, first layout and paint: %.2f ms (%d rows)\n", t.nsecsElapsed() / 1e6, model.rowCount());
    model.setSelection(friends[3].id, {});

    const QStringList queries = {QStringLiteral("александр"), QStringLiteral("Новости 1"), QStringLiteral("user_42"),
                                 QStringLiteral("лебед"), QStringLiteral("избранное"), QStringLiteral("zzz")};
    // A warm-up pass: the fonts' first glyphs and the icon font are loaded once per process.
    typeQueries(model, view, queries, ChatCategory::all);
    print("type into the filter", stats(typeQueries(model, view, queries, ChatCategory::all)));
    // The hits stay in the model through the whole pass and are cleared after it, so the chips and
    // the scroll are measured without them.
    model.setResults(hits);
    print("type, 300 hits below", stats(typeQueries(model, view, queries, ChatCategory::all)));
    model.setResults({});

    std::vector<qint64> chips;
    // The remainder runs through 0, 1 and 2, so each of these categories is switched to 20 times.
    for (int i = 0; i < 60; ++i)
        chips.push_back(frame(view, [&] { model.setFilter({}, ChatCategory(i % 3)); }));
    print("switch categories", stats(chips));

    // The last switch was to 59 % 3 = 2, so the full list has to be restored, and laid out, before
    // the scroll bar's range is right for the loop.
    model.setFilter({}, ChatCategory::all);
    view.doItemsLayout();
    std::vector<qint64> scroll;
    QScrollBar* bar = view.verticalScrollBar();
    // Positions are multiples of 240 up to the maximum: a maximum of 1000 gives 0, 240, 480, 720
    // and 960, five frames.
    for (int y = 0; y <= bar->maximum(); y += 240)
        scroll.push_back(frame(view, [&] { bar->setValue(y); }));
    print("scroll top to bottom, 240 px", stats(scroll));

    // Taken after all measurements, so the grab cannot affect them; the list goes back to the top
    // first.
    const qsizetype shot = args.indexOf(QStringLiteral("--shot"));
    if (shot >= 0 && shot + 1 < args.size()) {
        bar->setValue(0);
        view.grab().save(args[shot + 1]);
    }
    return 0;
}
