/*
 * Connects a search bar to a lookup that finishes later. Each edit of the field goes through run,
 * which starts the find hook and, once the answer is in, stores the hits, has apply refresh the
 * marks and the counter, and jumps to the first hit. _generation numbers the runs, so a late
 * answer to an older query is dropped. rerun takes the same path without the jump.
 */
#include "screens/chat/in_chat_search.h"

#include "base/guarded.h"

#include "base/spawn.h"
#include "screens/chat/chat_labels.h"
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_icon_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QCoro/QCoroSignal>

namespace qel {

using namespace palette;

InChatSearch::InChatSearch(Hooks hooks, QObject* parent) : QObject(parent), _hooks(std::move(hooks)) {}

// Builds the bar on the first call and returns the same field afterwards. Code that uses _bar or
// the arrows must have called this first, as setOpen does.
QLineEdit* InChatSearch::field()
{
    if (_field)
        return _field;
    _bar = new QWidget;
    _bar->setFixedHeight(46);
    _bar->setAttribute(Qt::WA_StyledBackground, true);
    // HexArgb keeps the alpha of 230 in the colour's name, which the default format would drop.
    _bar->setStyleSheet(QStringLiteral("background:%1").arg(withAlpha(surface, 230).name(QColor::HexArgb)));
    auto* row = new QHBoxLayout(_bar);
    row->setContentsMargins(14, 4, 10, 4);
    row->addWidget(plainLabel(iconText(QStringLiteral("search")), iconFont(IconStyle::rounded, 18), color(textMuted)));
    _field = new QLineEdit;
    _field->setAcceptDrops(false);  // dropped files go to the screen
    _field->setObjectName(QStringLiteral("chatSearchField"));
    _field->setPlaceholderText(QStringLiteral("Поиск по сообщениям в этом чате..."));
    _field->setFrame(false);
    // Plain text on the bar: the application's sheet would frame and pad it past the bar's height.
    _field->setStyleSheet(
        QStringLiteral("QLineEdit{background:transparent;border:none;padding:0;color:%1}").arg(color(textPrimary).name()));
    row->addWidget(_field, 1);
    _counter = plainLabel(QString(), themeFont(FontFamily::jetBrainsMono, 12), color(textMuted));
    row->addWidget(_counter);
    _up = new QelIconBox(QStringLiteral("keyboard_arrow_up"), [this] { navigate(-1); });
    _up->setTooltipText(QStringLiteral("Предыдущее совпадение"));
    _down = new QelIconBox(QStringLiteral("keyboard_arrow_down"), [this] { navigate(+1); });
    _down->setTooltipText(QStringLiteral("Следующее совпадение"));
    auto* close = new QelIconBox(QStringLiteral("close"), [this] { setOpen(false); });
    for (QelIconBox* b : {_up, _down, close}) {
        b->setBoxSize(30);
        row->addWidget(b);
    }
    _bar->hide();
    if (_hooks.place)
        _hooks.place(_bar);
    connect(_field, &QLineEdit::textChanged, this, [this](const QString& query) { run(query, true); });
    return _field;
}

void InChatSearch::setOpen(bool open)
{
    if (open == _open)
        return;
    _open = open;
    field();
    _bar->setVisible(open);
    if (open) {
        _field->setFocus();
    } else {
        // Clearing a field with text fires textChanged, and run then empties the hits. The lines
        // below do the same when the field was already empty and no signal came.
        _field->clear();
        ++_generation;
        _matches.clear();
        _index = 0;
        apply();
    }
    Q_EMIT openChanged(open);
}

QString InChatSearch::counterText() const
{
    if (!_field || _field->text().isEmpty())
        return QString();
    // The index counts from 0 and the display from 1: index 0 of 5 hits reads "1 из 5", and no
    // hits read "0 из 0".
    return QStringLiteral("%1 из %2").arg(_matches.isEmpty() ? 0 : _index + 1).arg(_matches.size());
}

void InChatSearch::rerun()
{
    if (_field && !_field->text().trimmed().isEmpty())
        run(_field->text(), false);
}

void InChatSearch::run(const QString& query, bool jump)
{
    const quint64 generation = ++_generation;
    const QString q = query.trimmed();
    // The generation is already raised here, so an answer still on its way cannot bring old hits
    // back. finished is emitted as well, to wake whoever waits in settled.
    if (q.isEmpty() || !_hooks.find) {
        _matches.clear();
        _index = 0;
        _running = false;
        apply();
        Q_EMIT finished();
        return;
    }
    _running = true;
    auto found = _hooks.find(q);
    // The lambda captures nothing: its parameters are copied into the coroutine, while captures
    // would be gone with the lambda object after the first suspension.
    spawn([](InChatSearch* search, QCoro::Task<QStringList> found, quint64 generation, bool jump) -> QCoro::Task<> {
        QStringList hits;
        try {
            hits = co_await guarded(search, std::move(found));
        } catch (const std::exception&) {
            hits.clear();
        }
        // The hits and _running now belong to a later run, so they are left alone.
        if (generation != search->_generation)
            co_return;
        search->_matches = hits;
        // A rerun keeps the position, limited to the new list: index 4 with 3 hits left becomes 2.
        search->_index = jump || hits.isEmpty() ? 0 : std::min(search->_index, int(hits.size()) - 1);
        search->_running = false;
        search->apply();
        if (!hits.isEmpty() && jump)
            search->jumpTo(0);
        Q_EMIT search->finished();
    }(this, std::move(found), generation, jump));
}

QCoro::Task<> InChatSearch::settled()
{
    const QPointer<InChatSearch> self(this);
    // A wait also ends after ten seconds, so _running is checked again each time. self comes first
    // because the search may be destroyed meanwhile.
    while (self && _running) {
        auto done = qCoro(this, &InChatSearch::finished, std::chrono::seconds(10));
        co_await done;
    }
}

void InChatSearch::apply()
{
    // With no hits, value() gives an empty string, which means no current message.
    if (_hooks.mark)
        _hooks.mark(QSet<QString>(_matches.cbegin(), _matches.cend()), _matches.value(_index));
    if (!_field)
        return;
    _counter->setText(counterText());
    const bool any = !_matches.isEmpty();
    const bool typed = !_field->text().isEmpty();
    _counter->setVisible(typed);
    _up->setVisible(typed);
    _down->setVisible(typed);
    _up->setEnabled(any);
    _down->setEnabled(any);
}

void InChatSearch::navigate(int step)
{
    if (_matches.isEmpty())
        return;
    const int n = int(_matches.size());
    // C++ keeps the sign in a remainder, hence the added n: from index 0 of 3, step -1 gives (-1 +
    // 3) % 3 = 2.
    _index = ((_index + step) % n + n) % n;
    apply();
    jumpTo(_index);
}

void InChatSearch::jumpTo(int position)
{
    if (position < 0 || position >= _matches.size())
        return;
    if (_hooks.jump)
        _hooks.jump(_matches[position]);
}

}  // namespace qel
