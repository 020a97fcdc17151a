/*
 * Encodes and decodes real channel messages in memory, so that the desktop service under test runs
 * its own codec paths while nothing native is involved. FakeHost decodes each outgoing call, logs
 * it with an "h:" prefix and replies as its mode or a per-method answer says; events go the other
 * way through the handler that the service installed. RecordingWindow logs changes with a "w:"
 * prefix and keeps enough state for the service to read back. The log is a QStringList owned by
 * the test, which must outlive both objects. Tests compare it as plain strings, so changing an
 * entry's wording breaks their expected lists.
 */
#pragma once

// A stand-in for the native host's end of the desktop channel (the real one is a Windows
// program) and a window that records what is done to it. Both write into one log, so that the
// order of host calls and window fallbacks can be checked together.

#include "method_codec.h"
#include "desktop/host_link.h"
#include "desktop/window_control.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <optional>

namespace qel::test {

inline QByteArray toQt(const channel::Bytes& b)
{
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

inline channel::Bytes fromQt(const QByteArray& b)
{
    return channel::Bytes(b.begin(), b.end());
}

// Turns a call argument into the tail of a log entry, with its own leading space, so that a call
// without an argument logs the bare method name. A map recurses into its entries and trims that
// space from each: title "A" and body "B" become " title=A,body=B". A value of a kind not tested
// here yields an empty string.
inline QString describe(const channel::Value& v)
{
    if (const auto b = v.asBool())
        return *b ? QStringLiteral(" true") : QStringLiteral(" false");
    if (const auto i = v.asInt())
        return QLatin1Char(' ') + QString::number(*i);
    if (const auto s = v.asString())
        return QLatin1Char(' ') + QString::fromStdString(*s);
    if (const auto* m = v.asMap()) {
        QStringList parts;
        for (const auto& [k, e] : *m)
            parts << QString::fromStdString(k) + QLatin1Char('=') + describe(e).trimmed();
        return QLatin1Char(' ') + parts.join(QLatin1Char(','));
    }
    return {};
}

class FakeHost : public HostLink {
public:
    // answering succeeds, failing returns an error answer, notImplemented replies with empty
    // bytes, and silent never calls the reply, which leaves the caller to its own timeout.
    enum class Mode { answering, failing, notImplemented, silent };

    explicit FakeHost(QStringList& log) : _log(log) {}

    Mode mode = Mode::answering;
    // Per-method answers that override the mode.
    QHash<QString, channel::Answer> answers;
    int handlerInstalls = 0;

    // Replies before it returns, except in silent mode. The call is logged before an answer is
    // picked, so refused and unanswered calls show up in the log too.
    void send(const QString& channel, const QByteArray& message, Reply reply) override
    {
        const auto call = channel::decodeMethodCall(fromQt(message));
        if (channel != QStringLiteral("qel/desktop") || !call.ok()) {
            _log << QStringLiteral("h:<bad call>");
            reply(QByteArray());
            return;
        }
        const QString method = QString::fromStdString(call.value->method);
        _log << QStringLiteral("h:") + method + describe(call.value->argument);
        // Checked before the mode, so one method can fail while the rest of the host still
        // answers.
        if (answers.contains(method)) {
            reply(toQt(channel::encodeAnswer(answers.value(method))));
            return;
        }
        switch (mode) {
        case Mode::answering:
            // Only initTray and isForeground get the value true; other methods succeed without a
            // value.
            reply(toQt(channel::encodeAnswer(channel::Answer::success(
                method == QStringLiteral("initTray") || method == QStringLiteral("isForeground") ? channel::Value(true)
                                                                                                  : channel::Value()))));
            break;
        case Mode::failing:
            reply(toQt(channel::encodeAnswer(channel::Answer::failure("E_HOST", "refused"))));
            break;
        case Mode::notImplemented:
            reply(QByteArray());
            break;
        case Mode::silent:
            break;
        }
    }

    void setHandler(const QString&, Handler handler) override
    {
        // Tested before the move empties the argument. Clearing the handler with an empty one is
        // not counted.
        if (handler)
            ++handlerInstalls;
        _handler = std::move(handler);
    }

    bool hasHandler() const { return bool(_handler); }

    // Sends a host event to the application; the answer is stored in `lastAnswer` when it comes.
    void deliver(const QString& method, const channel::Value& argument = {})
    {
        deliverRaw(toQt(channel::encodeMethodCall({method.toStdString(), argument})));
    }
    void deliverRaw(const QByteArray& bytes)
    {
        // Reset before the handler runs, because the answer may come within the call itself. The
        // callback captures this object, so it must live until a late answer has arrived.
        lastAnswer.reset();
        _handler(bytes, [this](const QByteArray& answer) { lastAnswer = answer; });
    }
    std::optional<QByteArray> lastAnswer;

private:
    QStringList& _log;
    Handler _handler;
};

class RecordingWindow : public WindowControl {
public:
    explicit RecordingWindow(QStringList& log) : _log(log) {}

    // Public so that a test can set the state directly, without a log entry, as if the user had
    // acted on the window.
    bool visible = true, minimized = false, maximized = false, skipTaskbar = false;
    QRect rect{100, 100, 1280, 750};

    void show() override { _log << QStringLiteral("w:show"); visible = true; }
    void hide() override { _log << QStringLiteral("w:hide"); visible = false; }
    void focus() override { _log << QStringLiteral("w:focus"); }
    void minimize() override { _log << QStringLiteral("w:minimize"); minimized = true; }
    void restore() override { _log << QStringLiteral("w:restore"); minimized = false; }
    void maximize() override { _log << QStringLiteral("w:maximize"); maximized = true; }
    void unmaximize() override { _log << QStringLiteral("w:unmaximize"); maximized = false; }
    void destroy() override { _log << QStringLiteral("w:destroy"); visible = false; }
    void setSkipTaskbar(bool skip) override
    {
        _log << QStringLiteral("w:skipTaskbar %1").arg(skip);
        skipTaskbar = skip;
    }
    bool isVisible() const override { return visible; }
    bool isMinimized() const override { return minimized; }
    bool isMaximized() const override { return maximized; }
    QRect bounds() const override { return rect; }
    void setBounds(const QRect& r) override
    {
        // Only the size is logged; the position is kept in rect but does not appear in the
        // expected lists.
        _log << QStringLiteral("w:bounds %1x%2").arg(r.width()).arg(r.height());
        rect = r;
    }
    QRect screenArea() const override { return QRect(0, 0, 1920, 1080); }
    void setMinimumSize(const QSize& s) override { _log << QStringLiteral("w:minSize %1x%2").arg(s.width()).arg(s.height()); }
    void setResizable(bool r) override { _log << QStringLiteral("w:resizable %1").arg(r); }
    void setAlwaysOnTop(bool t) override { _log << QStringLiteral("w:onTop %1").arg(t); }
    void setRoundedShape(bool r) override { _log << QStringLiteral("w:rounded %1").arg(r); }

private:
    QStringList& _log;
};

}  // namespace qel::test
