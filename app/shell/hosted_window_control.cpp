/*
 * Turns window operations into encoded method calls on the desktop channel of the host link.
 * Commands go out through call(), whose reply handler ignores the answer. Reads go through
 * state(), which asks for "getWindowState" each time and merges the reply into the cached _state,
 * so a value the host leaves out keeps its last known content. Only setRoundedShape() bypasses the
 * host and works on the embedded view.
 */
#include "shell/hosted_window_control.h"

#include "desktop/desktop_window_service.h"
#include "desktop/host_link.h"
#include "shell/qt_window_control.h"

#include <memory>

namespace qel {

using channel::Value;

namespace {

QByteArray encodedCall(const char* method, Value argument)
{
    // The QByteArray constructor copies the bytes, so the result outlives the local buffer.
    const channel::Bytes b = channel::encodeMethodCall(channel::MethodCall{method, std::move(argument)});
    return QByteArray(reinterpret_cast<const char*>(b.data()), static_cast<qsizetype>(b.size()));
}

Value rectArgument(const QRect& r)
{
    Value::Map m;
    m.emplace_back("x", Value(r.x()));
    m.emplace_back("y", Value(r.y()));
    m.emplace_back("width", Value(r.width()));
    m.emplace_back("height", Value(r.height()));
    return Value(std::move(m));
}

// All or nothing: a rectangle lacking one of its four numbers counts as absent, so a half-filled
// one never replaces the cached value.
std::optional<QRect> rectEntry(const Value& state, const char* key)
{
    const Value* r = state.find(key);
    if (!r)
        return std::nullopt;
    const auto part = [r](const char* name) { return r->find(name) ? r->find(name)->asInt() : std::nullopt; };
    const auto x = part("x"), y = part("y"), width = part("width"), height = part("height");
    if (!x || !y || !width || !height)
        return std::nullopt;
    return QRect(int(*x), int(*y), int(*width), int(*height));
}

}  // namespace

void HostedWindowControl::call(const char* method, Value argument)
{
    _host.send(DesktopWindowService::kChannel, encodedCall(method, std::move(argument)), [](const QByteArray&) {});
}

std::optional<Value> HostedWindowControl::answerNow(const char* method) const
{
    // Shared with the reply handler, which may run after this method has returned: a late answer
    // then writes into a holder nobody reads instead of a dead stack variable.
    auto answer = std::make_shared<std::optional<Value>>();
    _host.send(DesktopWindowService::kChannel, encodedCall(method, Value()), [answer](const QByteArray& bytes) {
        const channel::Bytes b(bytes.begin(), bytes.end());
        auto decoded = channel::decodeAnswer(b);
        if (decoded.ok() && decoded.value->isSuccess())
            *answer = std::move(decoded.value->value);
    });
    // Empty when the handler has not run yet, the bytes did not decode, or the host answered with
    // an error.
    return *answer;
}

const HostedWindowControl::State& HostedWindowControl::state() const
{
    // Without a map as answer the cache is returned untouched. The reference points into _state,
    // which the next read may change.
    if (const auto s = answerNow("getWindowState"); s && s->isMap()) {
        const auto flag = [&s](const char* key, bool& into) {
            if (const Value* v = s->find(key))
                into = v->asBool().value_or(into);
        };
        flag("visible", _state.visible);
        flag("minimized", _state.minimized);
        flag("maximized", _state.maximized);
        _state.bounds = rectEntry(*s, "bounds").value_or(_state.bounds);
        _state.workArea = rectEntry(*s, "workArea").value_or(_state.workArea);
    }
    return _state;
}

void HostedWindowControl::show() { call("showFromTray"); }
void HostedWindowControl::hide() { call("hideToTray"); }
void HostedWindowControl::focus() { call("focusWindow"); }
void HostedWindowControl::minimize() { call("performMinimize"); }
void HostedWindowControl::restore() { call("restoreWindow"); }
void HostedWindowControl::maximize() { call("maximizeWindow"); }
void HostedWindowControl::unmaximize() { call("unmaximizeWindow"); }
void HostedWindowControl::destroy() { call("quitApp"); }
void HostedWindowControl::setSkipTaskbar(bool skip) { call("setSkipTaskbar", Value(skip)); }
bool HostedWindowControl::isVisible() const { return state().visible; }
bool HostedWindowControl::isMinimized() const { return state().minimized; }
bool HostedWindowControl::isMaximized() const { return state().maximized; }

QRect HostedWindowControl::bounds() const
{
    // Until the host has reported bounds or setBounds() has stored some, the cached QRect is the
    // default one, which is invalid; the view's own geometry stands in while the view exists.
    const QRect known = state().bounds;
    return known.isValid() || !_view ? known : _view->geometry();
}

void HostedWindowControl::setBounds(const QRect& bounds)
{
    // Stored before the call, so that bounds() returns the requested rectangle if the host gives
    // no immediate answer; the next reported bounds overwrite it.
    _state.bounds = bounds;
    call("setWindowBounds", rectArgument(bounds));
}

QRect HostedWindowControl::screenArea() const { return state().workArea; }

void HostedWindowControl::setMinimumSize(const QSize& size)
{
    Value::Map m;
    m.emplace_back("width", Value(size.width()));
    m.emplace_back("height", Value(size.height()));
    call("setMinimumSize", Value(std::move(m)));
}

void HostedWindowControl::setResizable(bool resizable) { call("setResizable", Value(resizable)); }
void HostedWindowControl::setAlwaysOnTop(bool onTop) { call("setAlwaysOnTop", Value(onTop)); }

void HostedWindowControl::setRoundedShape(bool rounded)
{
    if (!_view)
        return;
    _view->setProperty("qelRoundedShape", rounded);
    QtWindowControl::applyShape(_view);
}

}  // namespace qel
