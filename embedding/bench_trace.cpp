/*
 * Appends time-stamped lines about painting and event loop load to the file named by
 * QEL_BENCH_TRACE. A filter on the application object sees expose and paint events before their
 * receivers and turns the first expose, first paints and changed chat contents into lines.
 * Separately, a hook around the event loop's waiting closes a busy stretch before each wait that
 * may block and opens a new one after it. Both sources write through the same unbuffered file, and
 * paint lines are put off until the loop runs again.
 */
#include "bench_trace.h"

#include "core/app_root.h"
#include "core/session.h"
#include "data/chat_history.h"
#include "data/open_chat.h"

#include <QAbstractEventDispatcher>
#include <QAbstractScrollArea>
#include <QApplication>
#include <QEvent>
#include <QFile>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#ifdef QEL_HAVE_GLIB
#include <glib.h>
#endif

#include <chrono>

namespace qel {

namespace {

qint64 nowUs()
{
    using namespace std::chrono;
    return duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count();
}

const QStringList& watchedNames()
{
    static const QStringList names{QStringLiteral("LoadingPage"), QStringLiteral("MainLayout"),
                                   QStringLiteral("ChatsList"),   QStringLiteral("chatTopBar"),
                                   QStringLiteral("HistoryView")};
    return names;
}

// Owned by the application object through the parent passed to QObject. The root is held by
// reference and read at history paints, while the window is a QPointer that turns null when the
// window goes.
class BenchTrace : public QObject {
public:
    BenchTrace(const QString& path, AppRoot& root, QWidget* window) : QObject(qApp), _root(root), _window(window)
    {
        _file.setFileName(path);
        // Append keeps lines of earlier runs, and Unbuffered hands each line to the system at
        // once, so a run that ends abruptly keeps what it wrote.
        if (!_file.open(QIODevice::WriteOnly | QIODevice::Append | QIODevice::Unbuffered))
            qWarning("The bench trace cannot be written to %s", qPrintable(path));
    }

    void write(const QByteArray& text) { write(nowUs(), text); }
    void write(qint64 at, const QByteArray& text) { _file.write(QByteArray::number(at) + ' ' + text + '\n'); }

    void busyStarts(qint64 at) { _busySince = at; }
    void busyEnds(qint64 at)
    {
        // A negative start means no stretch is open, so a second end without a start between adds
        // nothing.
        if (_busySince < 0)
            return;
        const qint64 stretch = at - _busySince;
        _busySince = -1;
        _busyTotal += stretch;
        if (stretch >= 5000)
            write(at, "stall " + QByteArray::number(stretch));
        // Lines only for what adds up to a millisecond: an idle program writes nothing.
        if (_busyTotal - _busyReported >= 1000) {
            // Stretches of 400 and 700 make 1100 and write "busy 1100"; a further 300 gives 1400,
            // only 300 past the last report, and stays silent until more adds up.
            _busyReported = _busyTotal;
            write(at, "busy " + QByteArray::number(_busyTotal));
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The expose goes to the native window, not the widget. Comparing it with `watched` first
        // also covers a window handle that is still null.
        if (event->type() == QEvent::Expose && !_mapped && _window && watched == _window->windowHandle() &&
            _window->windowHandle()->isExposed()) {
            _mapped = true;
            write("mapped");
        } else if (event->type() == QEvent::Paint && watched->isWidgetType()) {
            painted(static_cast<QWidget*>(watched));
        }
        return QObject::eventFilter(watched, event);
    }

private:
    void painted(QWidget* widget)
    {
        // A scroll area paints its viewport: the area names it.
        QWidget* subject = widget;
        // Viewport coordinates are still taken from `widget` below; only the name and the painted
        // mark belong to the area.
        if (auto* area = qobject_cast<QAbstractScrollArea*>(widget->parentWidget()); area && area->viewport() == widget)
            subject = area;
        QString name = subject->objectName();
        // Without an object name the class name serves, cut to its last part: "qel::HistoryView"
        // becomes "HistoryView".
        if (name.isEmpty())
            name = QString::fromLatin1(subject->metaObject()->className()).section(QStringLiteral("::"), -1);
        if (!watchedNames().contains(name))
            return;
        QByteArray line;
        if (!subject->property("qelBenchPainted").toBool()) {
            // The mark sits on the widget itself, so a page that is destroyed and built again
            // reports its first paint again.
            subject->setProperty("qelBenchPainted", true);
            const QPoint at = widget->mapToGlobal(QPoint(0, 0));
            line = "paint " + name.toUtf8() + ' ' + QByteArray::number(at.x()) + ' ' + QByteArray::number(at.y()) + ' ' +
                   QByteArray::number(widget->width()) + ' ' + QByteArray::number(widget->height());
        }
        // The history can add a chat line to its paint line or write one alone; remembering it
        // here keeps repaints of the same state silent.
        if (name == QLatin1String("HistoryView"))
            if (const QByteArray chat = chatState(); !chat.isEmpty() && chat != _lastChat)
                line += (line.isEmpty() ? "" : "\n") + (_lastChat = chat);
        if (line.isEmpty())
            return;
        // Written once this paint has finished.
        QTimer::singleShot(0, this, [this, line] {
            const QByteArray stamp = QByteArray::number(nowUs()) + ' ';
            // Two joined lines get the same stamp, since each line of the file must begin with a
            // time.
            _file.write(stamp + QByteArray(line).replace('\n', "\n" + stamp) + '\n');
        });
    }

    QByteArray chatState() const
    {
        Session* session = _root.session();
        if (!session || session->openChat().peerId().isEmpty())
            return {};
        const ChatHistory& chat = session->chat(session->openChat().peerId());
        const int rows = chat.count();
        const ChatEntry* newest = rows > 0 ? &chat.at(rows - 1) : nullptr;
        // An open chat without rows gives "chat 0 - 0".
        return "chat " + QByteArray::number(rows) + ' ' + (newest ? newest->message.id.toUtf8() : QByteArray("-")) + ' ' +
               (newest && newest->text ? '1' : '0');
    }

    QFile _file;
    AppRoot& _root;
    QPointer<QWidget> _window;
    bool _mapped = false;
    QByteArray _lastChat;
    qint64 _busySince = -1;
    qint64 _busyTotal = 0;
    qint64 _busyReported = 0;
};

#ifdef QEL_HAVE_GLIB
// The loop is busy whenever it is not waiting in a poll that may block.
BenchTrace* g_trace = nullptr;
GPollFunc g_poll = nullptr;

gint tracedPoll(GPollFD* fds, guint count, gint timeout)
{
    // A poll with timeout 0 returns at once, so it counts as part of the busy stretch.
    if (timeout == 0)
        return g_poll(fds, count, timeout);
    g_trace->busyEnds(nowUs());
    const gint result = g_poll(fds, count, timeout);
    g_trace->busyStarts(nowUs());
    return result;
}
#endif

}  // namespace

void installBenchTrace(AppRoot& root, QWidget* window)
{
    const QString path = qEnvironmentVariable("QEL_BENCH_TRACE");
    if (path.isEmpty())
        return;
    auto* trace = new BenchTrace(path, root, window);
    qApp->installEventFilter(trace);
    // The first stretch opens here, so start-up work before the first wait is counted.
    trace->busyStarts(nowUs());
    QAbstractEventDispatcher* loop = QAbstractEventDispatcher::instance();
#ifdef QEL_HAVE_GLIB
    if (loop && loop->inherits("QEventDispatcherGlib")) {
        g_trace = trace;
        g_poll = g_main_context_get_poll_func(g_main_context_default());
        g_main_context_set_poll_func(g_main_context_default(), &tracedPoll);
        // Returning here keeps the signals below from measuring the same waits a second time.
        return;
    }
#endif
    if (loop) {
        QObject::connect(loop, &QAbstractEventDispatcher::aboutToBlock, trace, [trace] { trace->busyEnds(nowUs()); });
        QObject::connect(loop, &QAbstractEventDispatcher::awake, trace, [trace] { trace->busyStarts(nowUs()); });
    }
}

}  // namespace qel
