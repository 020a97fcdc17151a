// The history view at the sizes a long chat reaches, offscreen, with every frame painted for
// real into the window's backing store:
//   open 100,000 / 10,000   view made, source set, first paint
//   scroll 100,000          top to bottom at a fast fling, and jumps as a dragged scroll bar
//                           makes them: paint and layout time of every frame
//   append to 10,000        one message arriving at the bottom of an open chat until painted
// The history itself (the rows) is made before the clock starts: it belongs to the data layer.
// `--shot FILE` writes the first screen of a mixed chat to a PNG for looking at it.

#include "history_view/history_source.h"
#include "history_view/history_view.h"
#include "history_view/media_elements.h"
#include "theme/app_theme.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLinearGradient>
#include <QPainter>
#include <QScrollBar>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <random>
#include <vector>

using namespace qel;

namespace {

// Times a chat view as it opens, scrolls, jumps and takes new messages, and prints the results.
// Seeded random rows go into a source that builds an element the first time the view asks for its
// index; show() binds the source to a view and forces the first paint. A measured frame is a
// change followed by a synchronous viewport repaint, because no event loop runs here to deliver a
// queued one. Frame times pass through stats() into a printed line. With --shot and a file name,
// main() paints one sample chat into a picture instead.
const QStringList kWords = {
    QStringLiteral("привет"),  QStringLiteral("завтра"), QStringLiteral("встреча"), QStringLiteral("в"),
    QStringLiteral("hello"),   QStringLiteral("project"), QStringLiteral("deadline"), QStringLiteral("кофе"),
    QStringLiteral("музыка"),  QStringLiteral("weekend"), QStringLiteral("отчёт"),   QStringLiteral("фото"),
    QStringLiteral("ok"),      QStringLiteral("давай"),  QStringLiteral("посмотрим"), QStringLiteral("😂"),
    QStringLiteral("сегодня"), QStringLiteral("вечером"), QStringLiteral("the"),     QStringLiteral("release")};

// Builds the JSON text of an attachment message. It draws from the caller's generator, one number
// for the size and 41 more for a voice message, so a change in the draws here alters every row
// made after it.
QString attachmentText(const QString& kind, int i, std::mt19937& rng)
{
    QJsonObject o{{QStringLiteral("attachment"), true},
                  {QStringLiteral("kind"), kind},
                  {QStringLiteral("media_id"), QStringLiteral("media-%1").arg(i)},
                  {QStringLiteral("key"), QStringLiteral("AAAA")},
                  {QStringLiteral("mime"), kind == u"voice" ? QStringLiteral("audio/mp4") : QStringLiteral("application/pdf")},
                  {QStringLiteral("size"), qint64(rng() % 5'000'000)}};
    if (kind == u"file")
        o.insert(QStringLiteral("filename"), QStringLiteral("документ-%1.pdf").arg(i));
    if (kind == u"voice") {
        QJsonArray levels;
        for (int k = 0; k < 40; ++k)
            levels.append(int(rng() % 100));
        o.insert(QStringLiteral("waveform"), levels);
        o.insert(QStringLiteral("duration"), int(3 + rng() % 90));
    }
    return QString::fromUtf8(QJsonDocument(o).toJson(QJsonDocument::Compact));
}

// A chat as a long-used account has it: mostly short lines, some paragraphs, links, replies,
// reactions, read marks, a day change every few dozen messages, and a few attachments.
std::vector<MessageRow> makeHistory(int count, quint32 seed = 7)
{
    // The generator is seeded and its sequence is fixed by the standard, so the same count and
    // seed give the same texts and flags on each run. Some draws happen only on a condition, so
    // adding or reordering one shifts all that follow.
    std::mt19937 rng(seed);
    std::vector<MessageRow> rows;
    rows.reserve(size_t(count));
    // Times are counted in microseconds: the start is milliseconds times 1000, and each message
    // comes 10 to 1809 seconds after the one before.
    qint64 t = QDateTime(QDate(2024, 1, 1), QTime(9, 0)).toMSecsSinceEpoch() * 1000;
    for (int i = 0; i < count; ++i) {
        MessageRow r;
        r.id = QStringLiteral("m%1").arg(i);
        r.isMine = rng() % 100 < 45;
        t += qint64(10 + rng() % 1800) * 1'000'000;
        r.createdAt = IsoTime(t, true);
        const int roll = int(rng() % 100);
        if (roll < 2) {
            r.text = attachmentText(QStringLiteral("file"), i, rng);
        } else if (roll < 4) {
            r.text = attachmentText(QStringLiteral("photo"), i, rng);
        } else if (roll < 6) {
            r.text = attachmentText(QStringLiteral("voice"), i, rng);
        } else {
            // Rolls 0 to 5 went to attachments. Of the rest, 6 to 65 give 1 to 8 words, 66 to 93
            // give 10 to 39, and 94 to 99 give 60 to 149, so a roll of 70 makes a paragraph.
            const int words = roll < 66 ? 1 + int(rng() % 8) : roll < 94 ? 10 + int(rng() % 30) : 60 + int(rng() % 90);
            QString text;
            for (int w = 0; w < words; ++w) {
                // No separator goes before the first word; words 23, 46 and so on start a new
                // line, so long texts have hard breaks as well as wrapped ones.
                if (w)
                    text += w % 23 == 0 ? QLatin1Char('\n') : QLatin1Char(' ');
                text += kWords[int(rng() % kWords.size())];
            }
            if (rng() % 100 < 5)
                text += QStringLiteral(" https://example.org/page/%1?ref=chat").arg(i);
            r.text = text;
        }
        // The generator is asked only for own messages, as the left side of the condition is
        // tested first.
        if (r.isMine && rng() % 100 < 70)
            r.readAt = IsoTime(t + 60'000'000, true);
        if (rng() % 100 < 5)
            r.editedAt = IsoTime(t + 30'000'000, true);
        if (rng() % 100 < 2)
            r.deletedAt = IsoTime(t + 90'000'000, true);
        if (rng() % 100 < 8) {
            r.reactions.append(ReactionCount{QStringLiteral("❤️"), 1 + int(rng() % 3), rng() % 2 == 0});
            if (rng() % 2)
                r.reactions.append(ReactionCount{QStringLiteral("👍"), 1, false});
        }
        // The quoted message is the row just before, so the first row can't have a reply.
        if (i > 0 && rng() % 100 < 5)
            r.reply = ReplyPreview{rows[size_t(i - 1)].id, QStringLiteral("Анна"), QStringLiteral("давай завтра в кофейне")};
        rows.push_back(std::move(r));
    }
    return rows;
}

QImage samplePhoto()
{
    QImage image(560, 400, QImage::Format_ARGB32_Premultiplied);
    QPainter p(&image);
    QLinearGradient g(0, 0, 560, 400);
    g.setColorAt(0, QColor(0xFF2E3A8C));
    g.setColorAt(1, QColor(0xFFE08A5B));
    p.fillRect(image.rect(), g);
    return image;
}

// The chat screen's way of feeding the view: the rows live in the history, elements are made
// only for the indexes the view asks for.
class LazySource : public HistorySource {
public:
    // The element slots are sized from _rows, not from the moved-from parameter. This relies on
    // _rows being declared before _elements, since members are initialized in declaration order.
    explicit LazySource(std::vector<MessageRow> rows) : _rows(std::move(rows)), _elements(_rows.size()) {}

    int count() const override { return int(_rows.size()); }
    HistoryElement* elementAt(int index) override
    {
        // An index outside the rows gives null rather than an element.
        if (index < 0 || index >= count())
            return nullptr;
        // The slot is taken by reference, so the element made below stays in it: a second request
        // for the same index returns the same pointer. The source keeps ownership.
        auto& e = _elements[size_t(index)];
        if (!e) {
            e = makeMessageElement(_rows[size_t(index)]);
            if (auto* photo = dynamic_cast<PhotoMessageElement*>(e.get()))
                photo->setImage(_photo);
        }
        return e.get();
    }
    int indexOfId(const QString& id) const override
    {
        // Finds the row without a search, because ids are "m" plus the index: "m123" leads to row
        // 123. Text that is no number converts to 0, so the comparison with the stored id is what
        // turns "local-1" into -1 instead of row 0.
        const int i = id.mid(1).toInt();
        return i >= 0 && i < count() && _rows[size_t(i)].id == id ? i : -1;
    }
    void append(MessageRow row)
    {
        // Both vectors grow before the signal, so a slot that reads count() or elementAt() already
        // finds the new row. Growth may move the owning pointers but not the elements, so pointers
        // handed out earlier stay valid.
        _rows.push_back(std::move(row));
        _elements.emplace_back();
        Q_EMIT inserted(count() - 1, 1);
    }
    int created() const
    {
        // Filled slots are never emptied, so this is the number of different rows asked for so
        // far, not of those on screen.
        return int(std::count_if(_elements.begin(), _elements.end(), [](const auto& e) { return bool(e); }));
    }

private:
    std::vector<MessageRow> _rows;
    std::vector<std::unique_ptr<MessageElement>> _elements;
    // One picture for all photo rows, painted once with the source, so drawing it does not count
    // in the frame times.
    QImage _photo = samplePhoto();
};

constexpr QSize kPane(820, 640);

double ms(qint64 ns)
{
    return double(ns) / 1e6;
}

// Resident memory of the process, from Linux's own account; 0 where there is none.
long residentMegabytes()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return 0;
    // A line such as "VmRSS:  204800 kB" loses its label and outer spaces, the first field is read
    // as 204800 kB, and the division gives 200.
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmRSS:"))
            return line.mid(6).trimmed().split(' ').value(0).toLong() / 1024;
    }
    return 0;
}

struct Stats {
    double worst = 0, p99 = 0, p50 = 0, mean = 0;
    size_t frames = 0;
};

// Takes the times by value because it sorts them. An empty list gives all zeros.
Stats stats(std::vector<qint64> ns)
{
    Stats s;
    if (ns.empty())
        return s;
    std::sort(ns.begin(), ns.end());
    s.frames = ns.size();
    s.worst = ms(ns.back());
    // The index is rounded down and kept within the list: 200 frames give index 198, the second
    // slowest, and 2000 give index 1980.
    s.p99 = ms(ns[std::min(ns.size() - 1, size_t(double(ns.size()) * 0.99))]);
    // With an even number of frames this is the upper of the two middle values, not their average.
    s.p50 = ms(ns[ns.size() / 2]);
    double sum = 0;
    for (qint64 v : ns)
        sum += double(v);
    s.mean = sum / double(ns.size()) / 1e6;
    return s;
}

void printStats(const char* what, const Stats& s)
{
    std::printf("%-38s frames %6zu  worst %6.2f ms  p99 %5.2f ms  p50 %5.2f ms  mean %5.2f ms\n", what, s.frames, s.worst,
                s.p99, s.p50, s.mean);
}

void show(HistoryView& view, HistorySource* source)
{
    // The size is set before the source, so the first layout already has the final width. The view
    // must be shown before the repaint, as a hidden widget paints nothing.
    view.resize(kPane);
    view.setSource(source);
    view.show();
    view.viewport()->repaint();
}

// View made, source set, shown, first frame painted.
double openOnce(int count, std::unique_ptr<HistoryView>& view, std::unique_ptr<LazySource>& source)
{
    std::vector<MessageRow> rows = makeHistory(count);
    // The old view goes before the source it points to. Both are gone, and the new rows are in
    // place, before the clock starts.
    view.reset();
    source.reset();
    source = std::make_unique<LazySource>(std::move(rows));
    QElapsedTimer timer;
    timer.start();
    view = std::make_unique<HistoryView>();
    show(*view, source.get());
    return ms(timer.nsecsElapsed());
}

void benchOpen(int count)
{
    std::unique_ptr<HistoryView> view;
    std::unique_ptr<LazySource> source;
    std::vector<double> warm;
    // Of six openings the first is reported alone, since it may carry work done once per process;
    // the median and the worst come from the other five, so the median is index 2 after sorting.
    for (int i = 0; i < 6; ++i)
        warm.push_back(openOnce(count, view, source));
    const double cold = warm.front();
    warm.erase(warm.begin());
    std::sort(warm.begin(), warm.end());
    std::printf("open %6d messages, first paint         first in process %6.2f ms  again: median %5.2f ms  worst %5.2f ms"
                "  (elements made: %d)\n",
                count, cold, warm[warm.size() / 2], warm.back(), source->created());
}

void benchScroll(int count)
{
    // Declared before the view, so that it is destroyed after it: the view works on a plain
    // pointer to the source.
    auto source = std::make_unique<LazySource>(makeHistory(count));
    HistoryView view;
    show(view, source.get());
    QScrollBar* bar = view.verticalScrollBar();

    // Top to bottom at 480 px a frame, a quick fling; each frame lays out what comes into view.
    bar->setValue(0);
    // The move to the top is painted off the clock, so the first measured frame is an ordinary 480
    // px step.
    view.viewport()->repaint();
    std::vector<qint64> frames;
    QElapsedTimer timer;
    // The maximum is read anew for each frame, as the range may change while rows are laid out.
    // The scroll bar limits a step past the end to its maximum, which ends the loop.
    while (bar->value() < bar->maximum()) {
        timer.start();
        bar->setValue(bar->value() + 480);
        view.viewport()->repaint();
        frames.push_back(timer.nsecsElapsed());
    }
    printStats("scroll 100,000 top to bottom, 480 px", stats(frames));

    std::printf("    elements made: %d of %d; rows measured: %d; resident memory now %ld MB\n", source->created(), count,
                view.measuredCount(), residentMegabytes());
}

// The scroll bar dragged over a freshly opened chat: every frame lands among rows never laid out.
void benchJumps(int count)
{
    auto source = std::make_unique<LazySource>(makeHistory(count));
    HistoryView view;
    show(view, source.get());
    QScrollBar* bar = view.verticalScrollBar();
    std::mt19937 rng(11);
    std::vector<qint64> frames;
    QElapsedTimer timer;
    int moved = 0;
    for (int i = 0; i < 2000; ++i) {
        // Read before the clock starts, to tell afterwards whether the jump brought another row to
        // the top.
        const int before = view.firstVisible();
        timer.start();
        // The lower bound of 1 avoids a division by zero when everything fits and the maximum is
        // 0; the target is then 0.
        bar->setValue(int(rng() % quint32(qMax(1, bar->maximum()))));
        view.viewport()->repaint();
        frames.push_back(timer.nsecsElapsed());
        // Adds 1 when the first visible row changed. A low count would mean that the frame times
        // mostly describe repaints in place.
        moved += view.firstVisible() != before;
    }
    printStats("scroll bar dragged to random places", stats(frames));
    std::printf("    frames that moved: %d; elements made: %d of %d; rows measured: %d\n", moved, source->created(),
                count, view.measuredCount());
}

void benchAppend()
{
    auto source = std::make_unique<LazySource>(makeHistory(10'000));
    HistoryView view;
    show(view, source.get());
    // Another seed gives other texts than the open chat has. Only the last 200 rows are used,
    // those with indexes 10,000 to 10,199.
    std::vector<MessageRow> incoming = makeHistory(10'200, 99);
    std::vector<qint64> frames;
    QElapsedTimer timer;
    for (int i = 10'000; i < 10'200; ++i) {
        MessageRow row = incoming[size_t(i)];
        row.id = QStringLiteral("m%1").arg(i);
        timer.start();
        // The new row's id number must equal its index in the source, or indexOfId() would not
        // find it.
        source->append(std::move(row));
        view.viewport()->repaint();
        frames.push_back(timer.nsecsElapsed());
        // Checked off the clock after each message: the view must have followed to the bottom and
        // show the last row. A miss is printed, and the run goes on.
        if (!view.isAtBottom() || view.lastVisible() != source->count() - 1)
            std::printf("    append %d did not land at the bottom\n", i);
    }
    printStats("append 1 to an open 10,000, painted", stats(frames));
}

// Every form once, for looking at it.
int shot(const QString& path)
{
    std::mt19937 rng(5);
    const qint64 now = QDateTime::currentMSecsSinceEpoch() * 1000;
    std::vector<MessageRow> rows;
    // Returns a reference into the vector, so that the caller can fill in more fields. The next
    // call may reallocate the rows, so each reference must be used up before it. Rows are added
    // oldest first.
    const auto add = [&](bool mine, std::optional<QString> text, qint64 minutesAgo) -> MessageRow& {
        MessageRow r;
        r.id = QStringLiteral("m%1").arg(rows.size());
        r.isMine = mine;
        r.text = std::move(text);
        // One minute is 60,000,000 microseconds, the unit of `now`.
        r.createdAt = IsoTime(now - minutesAgo * 60'000'000, true);
        rows.push_back(r);
        return rows.back();
    };
    add(false, QStringLiteral("Вчерашнее сообщение со ссылкой www.example.org."), 60 * 26);
    MessageRow& a = add(true, QStringLiteral("Ответ на него, с реакциями"), 60 * 25);
    a.reply = ReplyPreview{QStringLiteral("m0"), QStringLiteral("Анна"), QStringLiteral("Вчерашнее сообщение со ссылкой")};
    a.reactions = {{QStringLiteral("❤️"), 2, true}, {QStringLiteral("👍"), 1, false}};
    a.readAt = IsoTime(now - qint64(60 * 24) * 60'000'000, true);
    add(false, attachmentText(QStringLiteral("photo"), 1, rng), 50);
    add(true, attachmentText(QStringLiteral("photo"), 2, rng), 49);
    add(false, attachmentText(QStringLiteral("file"), 3, rng), 48);
    MessageRow& audio = add(true, QStringLiteral(R"({"attachment":true,"kind":"audio","media_id":"x","key":"k","mime":"audio/mpeg","size":3145728,"filename":"track.mp3"})"), 47);
    audio.readAt = IsoTime(now, true);
    add(false, attachmentText(QStringLiteral("voice"), 5, rng), 46);
    add(true, attachmentText(QStringLiteral("voice"), 6, rng), 45);
    add(false, QStringLiteral(R"({"attachment":true,"kind":"video_note","media_id":"v","key":"k","mime":"video/mp4","size":1000,"duration":14})"), 44);
    // The text holds tags and an ampersand, so the picture shows whether they are drawn as typed.
    MessageRow& edited = add(true, QStringLiteral("<b>не жирный</b> & <i>plain</i>"), 10);
    edited.editedAt = IsoTime(now, true);
    MessageRow& deleted = add(false, QStringLiteral("x"), 9);
    deleted.deletedAt = IsoTime(now, true);
    add(false, std::nullopt, 8);
    add(false, QStringLiteral("⚠️ Не удалось расшифровать: нет локальной сессии шифрования (переустановка или сброс ключей)"), 7);
    MessageRow& pending = add(true, QStringLiteral("Ещё не дошло"), 1);
    pending.id = QStringLiteral("local-1");
    pending.search = SearchMark::current;

    ListHistorySource source;
    // Transfer and playback states are not part of a row, so they are set on the element, before
    // the source takes ownership of it. Each cast gives null for the other kinds of message.
    for (const MessageRow& r : rows) {
        std::unique_ptr<MessageElement> e = makeMessageElement(r);
        if (auto* photo = dynamic_cast<PhotoMessageElement*>(e.get())) {
            if (r.isMine)
                photo->setTransfer(TransferState{true, std::nullopt, false});
            else
                photo->setImage(samplePhoto());
        }
        if (auto* voice = dynamic_cast<VoiceMessageElement*>(e.get()); voice && !r.isMine)
            voice->setPlayback(PlaybackState{true, true, 12'000, 0});
        if (auto* file = dynamic_cast<FileMessageElement*>(e.get()); file && !file->isAudio())
            file->setTransfer(TransferState{true, 0.4, false});
        source.append(std::move(e));
    }
    HistoryView view;
    // Much taller than the measured pane, to give the different kinds of message room in one
    // picture.
    view.resize(QSize(820, 2200));
    view.setSource(&source);
    view.show();
    view.viewport()->repaint();
    // The image format follows from the file name's suffix. A failed save becomes exit code 1.
    return view.grab().save(path) ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv)
{
    // Must come before the application object, which chooses its platform when constructed. A
    // value already set is kept, so the run can also be watched on a real screen.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    AppTheme::apply();
    const QStringList args = app.arguments();
    const int shotAt = int(args.indexOf(QStringLiteral("--shot")));
    // Index 0 is the program's own name and -1 means absent. Without a file name after it, the
    // option is passed over and the measurements run.
    if (shotAt > 0 && shotAt + 1 < args.size())
        return shot(args[shotAt + 1]);

    benchOpen(100'000);
    benchOpen(10'000);
    benchScroll(100'000);
    benchJumps(100'000);
    benchAppend();
    return 0;
}
