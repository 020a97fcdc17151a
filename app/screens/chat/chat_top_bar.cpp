/*
 * Builds a chat's header once, in the constructor, and afterwards only changes texts, colours and
 * icons in place. The peer and the embedded flag decide which widgets exist, so code that touches
 * them later must allow for null ones. Clicks leave as signals and are not acted on here. Presence
 * comes in through setOnline, which the constructor also calls to fill the status line.
 */
#include "screens/chat/chat_top_bar.h"

#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_avatar.h"
#include "widgets/qel_elided_label.h"
#include "widgets/qel_icon_box.h"
#include "widgets/qel_labels.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QPainter>
#include <QVBoxLayout>

namespace qel {

using namespace palette;

namespace {

// The notes' avatar: a violet-to-indigo tile with a white bookmark.
class BookmarkTile : public QWidget {
public:
    // The same 38 pixels as the avatar it stands in for, so the row is laid out alike with either.
    BookmarkTile() { setFixedSize(38, 38); }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        p.setRenderHint(QPainter::Antialiasing);
        QLinearGradient g(0, 0, width(), height());
        g.setColorAt(0, color(violet));
        g.setColorAt(1, color(indigo));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
        p.drawRoundedRect(QRectF(rect()), 12, 12);
        paintIcon(p, QRectF(rect()), QStringLiteral("bookmark"), IconStyle::rounded, 20, Qt::white);
    }
};

// QLabel guesses the format by default, so a username holding markup would be rendered instead of
// shown as typed. The label comes back without a parent, and the caller has to place it.
QLabel* plain(const QFont& font)
{
    auto* l = new QLabel;
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    return l;
}

}  // namespace

// An embedded bar gets close instead of back, and the notes get the bookmark tile with no avatar,
// lock or call button. The getters of widgets left out return null.
ChatTopBar::ChatTopBar(AppUser peer, bool embedded, QWidget* parent) : QWidget(parent), _peer(std::move(peer))
{
    setObjectName(QStringLiteral("chatTopBar"));
    setFixedHeight(62);
    auto* row = new QHBoxLayout(this);
    // The bottom pixel stays free for the line that paintEvent draws there.
    row->setContentsMargins(12, 0, 12, 1);
    row->setSpacing(10);
    if (!embedded) {
        _back = new QelIconBox(QStringLiteral("arrow_back"), [this] { Q_EMIT backRequested(); });
        _back->setTooltipText(QStringLiteral("Назад"));
        row->addWidget(_back);
    }
    if (_peer.isSavedMessages()) {
        row->addWidget(new BookmarkTile);
    } else {
        _avatar = new QelAvatar(_peer.label(), 38, false, true);
        row->addWidget(_avatar);
    }

    auto* column = new QVBoxLayout;
    column->setSpacing(2);
    auto* nameRow = new QHBoxLayout;
    nameRow->setSpacing(6);
    QLabel* styled = plain(themeFont(FontFamily::manrope, 15, 700));
    styled->setStyleSheet(QStringLiteral("color:%1").arg(color(textPrimary).name()));
    // One line: a long name is cut with an ellipsis, not clipped.
    _name = new ElidedLabel(styled);
    _name->setFullText(_peer.label());
    // The layout may squeeze the name down to 40 pixels, leaving room for the badge and buttons
    // when the bar is narrow.
    _name->setMinimumWidth(40);
    // The badge follows the name; the room left over goes after it, so it never drifts away.
    nameRow->addWidget(_name);
    _badge = new QelUserBadge(_peer.badge, 14);
    nameRow->addWidget(_badge);
    nameRow->addStretch(1);
    column->addLayout(nameRow);

    auto* statusRow = new QHBoxLayout;
    statusRow->setSpacing(0);
    _status = plain(themeFont(FontFamily::dmSans, 12));
    _status->setStyleSheet(QStringLiteral("color:%1").arg(color(textDim).name()));
    _state = plain(themeFont(FontFamily::dmSans, 12, 600));
    statusRow->addWidget(_status);
    statusRow->addWidget(_state);
    if (!_peer.isSavedMessages()) {
        auto* lock = plain(iconFont(IconStyle::rounded, 12));
        lock->setText(iconText(QStringLiteral("lock")));
        lock->setStyleSheet(QStringLiteral("color:%1;padding-left:4px").arg(color(lilac).name()));
        statusRow->addWidget(lock);
    }
    statusRow->addStretch();
    column->addLayout(statusRow);
    // The stretch of 1 gives this column the spare width and so pushes the buttons to the right
    // edge.
    row->addLayout(column, 1);

    _search = new QelIconBox(QStringLiteral("search"), [this] { Q_EMIT searchToggled(); });
    _search->setTooltipText(QStringLiteral("Поиск в переписке"));
    _search->setBoxSize(34);
    _search->setIconSize(18);
    row->addWidget(_search);
    if (!_peer.isSavedMessages()) {
        _call = new QelIconBox(QStringLiteral("call"), [this] { Q_EMIT callRequested(); });
        _call->setTooltipText(QStringLiteral("Защищённый звонок"));
        _call->setColor(color(violet));
        row->addWidget(_call);
    }
    _menu = new QelIconBox(QStringLiteral("more_vert"), [this] { Q_EMIT menuRequested(); });
    _menu->setTooltipText(QStringLiteral("Действия"));
    _menu->setBoxSize(34);
    row->addWidget(_menu);
    if (embedded) {
        _close = new QelIconBox(QStringLiteral("close"), [this] { Q_EMIT closeRequested(); });
        _close->setTooltipText(QStringLiteral("Закрыть"));
        row->addWidget(_close);
    }
    // Has to come last, as it writes to the labels and the avatar made above.
    setOnline(_peer.isOnline);
}

void ChatTopBar::setOnline(bool online)
{
    _online = online;
    if (_avatar)
        _avatar->setOnline(online);
    // The notes show a fixed line without presence, though _online has still taken the value.
    if (_peer.isSavedMessages()) {
        _status->setText(QStringLiteral("Личные заметки и файлы"));
        _state->clear();
        return;
    }
    // For the username "anna" this gives "@anna • ", which the state label completes. Without a
    // username the line holds the presence alone.
    _status->setText(_peer.username && !_peer.username->isEmpty() ? QStringLiteral("@") + *_peer.username + QStringLiteral(" • ")
                                                                   : QString());
    _state->setText(online ? QStringLiteral("в сети") : QStringLiteral("не в сети"));
    // The parameter hides the colour of the same name, hence the palette:: prefix.
    _state->setStyleSheet(QStringLiteral("color:%1").arg(color(online ? palette::online : textDim).name()));
}

void ChatTopBar::setSearchActive(bool active)
{
    _search->setIcon(active ? QStringLiteral("search_off") : QStringLiteral("search"));
    _search->setActive(active);
}

QString ChatTopBar::statusText() const
{
    return _status->text() + _state->text();
}

QString ChatTopBar::nameText() const
{
    return _name->fullText();
}

QWidget* ChatTopBar::nameLabel() const
{
    return _name;
}

QString ChatTopBar::shownNameText() const
{
    return _name->text();
}

void ChatTopBar::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), withAlpha(midnight, 210));
    // Clear at both ends, with an alpha of 110 in the middle. At a height of 62 the line fills the
    // pixel row y = 61.
    QLinearGradient line(0, 0, width(), 0);
    line.setColorAt(0, withAlpha(violet, 0));
    line.setColorAt(0.5, withAlpha(violet, 110));
    line.setColorAt(1, withAlpha(violet, 0));
    p.fillRect(QRectF(0, height() - 1, width(), 1), line);
}

}  // namespace qel
