/*
 * Turns the library's playlists and the player's state into two lists of rows, draws the rows as
 * cards and turns clicks and keys on them into signals. The models keep no copy of the rows: a
 * data() call reads the library and the player at that moment, so a signal from either is enough
 * to bring the view up to date. The delegate sees the rows only through model roles. Its
 * cardRect() and buttonRect() serve painting, hit testing, tooltips and the menu key alike, so
 * what is drawn and what reacts stay in the same place.
 */
#include "screens/music/music_lists.h"
#include "base/words.h"

#include "islands/island_paint.h"
#include "media/audio_player_service.h"
#include "screens/music/music_library.h"
#include "theme/app_theme.h"
#include "widgets/key_stops.h"
#include "widgets/paint_helpers.h"

#include <QHelpEvent>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPainterPath>
#include <QScrollBar>
#include <QToolTip>

namespace qel {

using island::coverExists;
using island::paintCover;

namespace {

// Heights in pixels. A row is the card plus the gap below it: 58 + 6 = 64 for a playlist, 62 + 8 =
// 70 for a track.
constexpr int kPlaylistCard = 58;
constexpr int kPlaylistGap = 6;
constexpr int kTrackCard = 62;
constexpr int kTrackGap = 8;

// The path is dereferenced only after coverExists() said yes; an empty result makes the row fall
// back to an icon.
QString existingCover(const AudioTrack& t)
{
    return coverExists(t) ? *t.coverPath : QString();
}

// Highlighting wins over hovering for the fill and the border, so the chosen card looks the same
// under the mouse. Only a card in neither state goes without the shadow.
void paintCardBackground(QPainter& p, const QRectF& r, bool highlighted, bool hovered)
{
    const qreal radius = 16;
    if (highlighted || hovered)
        paintSoftShadow(p, r, radius, QColor(0, 0, 0, 110), 14, 4);
    QLinearGradient fill(r.topLeft(), r.bottomRight());
    fill.setColorAt(0, highlighted ? QColor(0x1A, 0x1C, 0x33) : hovered ? QColor(0x15, 0x17, 0x27) : QColor(0x10, 0x12, 0x1D));
    fill.setColorAt(1, highlighted ? QColor(0x12, 0x13, 0x24) : QColor(0x0C, 0x0E, 0x17));
    p.setPen(QPen(highlighted ? withAlpha(palette::violet, 120) : withAlpha(palette::violet, hovered ? 60 : 30), 1));
    p.setBrush(fill);
    // A pen 1 wide is centred on the path. Moving the path in by half a pixel puts the stroke on
    // whole pixels and keeps it inside the card.
    p.drawRoundedRect(r.adjusted(0.5, 0.5, -0.5, -0.5), radius, radius);
}

// Measures with the same font it draws with, so the cut text fits the width of `r`. The font and
// pen stay set on the painter afterwards.
void elidedText(QPainter& p, const QRectF& r, const QString& text, const QFont& font, const QColor& colour,
                Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter)
{
    p.setFont(font);
    p.setPen(colour);
    p.drawText(r, align, QFontMetricsF(font).elidedText(text, Qt::ElideRight, r.width()));
}

}  // namespace

// A playlist's cover: that of its first track whose cover file is there.
QString playlistCover(const MusicPlaylist& p)
{
    // Stops at the first hit. A playlist without covers is walked to its end on each read of
    // CoverRole.
    for (const AudioTrack& t : p.tracks) {
        if (coverExists(t))
            return *t.coverPath;
    }
    return {};
}

// ---------------------------------------------------------------- models

MusicListModel::MusicListModel(MusicLibrary& library, AudioPlayerService& player, QList<int> playerRoles, QObject* parent)
    : QAbstractListModel(parent), _library(library), _player(&player)
{
    // The signal does not say what changed, so the whole model is reset and the views read their
    // rows again. A reset also makes a view give up its current index.
    connect(&library, &MusicLibrary::changed, this, [this] {
        beginResetModel();
        endResetModel();
    });
    // A change in the player adds or removes no rows, so announcing the roles that depend on it is
    // enough, and the view keeps its place.
    connect(&player, &AudioPlayerService::changed, this, [this, playerRoles] {
        // With no rows the last index would be row -1, which is not a valid range to announce.
        if (rowCount() > 0)
            Q_EMIT dataChanged(index(0), index(rowCount() - 1), playerRoles);
    });
}

// ChosenRole is left out of the player's roles: the choice lives in the library, whose signal
// resets the model anyway.
PlaylistListModel::PlaylistListModel(MusicLibrary& library, AudioPlayerService& player, QObject* parent)
    : MusicListModel(library, player, {CoverRole, PlayingRole}, parent)
{
}

int PlaylistListModel::rowCount(const QModelIndex& parent) const
{
    // The list is flat, so a valid parent, which is itself a row, has no children.
    return parent.isValid() ? 0 : int(_library.playlists().size());
}

QVariant PlaylistListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _library.playlists().size())
        return {};
    const MusicPlaylist& p = _library.playlists().at(index.row());
    switch (role) {
    case TitleRole:
        return p.title;
    case CountRole:
        return int(p.tracks.size());
    case CoverRole:
        return playlistCover(p);
    case ChosenRole:
        return index.row() == _library.selectedIndex();
    case PlayingRole:
        // The player may be gone before this model, hence the null test. A paused playlist reads
        // false here.
        return _player && _player->isPlaying() && _player->currentPlaylistId() == p.id;
    default:
        return {};
    }
}

// Pausing keeps CurrentRole true and turns PlayingRole false, so both have to be announced when
// the player changes.
TrackListModel::TrackListModel(MusicLibrary& library, AudioPlayerService& player, QObject* parent)
    : MusicListModel(library, player, {CurrentRole, PlayingRole}, parent)
{
}

int TrackListModel::rowCount(const QModelIndex& parent) const
{
    // The rows are those of whichever playlist is chosen now. Choosing another one swaps the whole
    // content, which the reset on the library's signal covers.
    const MusicPlaylist* p = _library.currentPlaylist();
    return parent.isValid() || !p ? 0 : int(p->tracks.size());
}

QString TrackListModel::durationText(qint64 ms)
{
    // The division drops the rest of a second: 187900 ms becomes 187 s and reads 3:07.
    return words::minutesSeconds(ms / 1000);
}

QVariant TrackListModel::data(const QModelIndex& index, int role) const
{
    const MusicPlaylist* p = _library.currentPlaylist();
    if (!p || !index.isValid() || index.row() >= p->tracks.size())
        return {};
    const AudioTrack& t = p->tracks.at(index.row());
    const auto current = _player ? _player->currentTrack() : std::nullopt;
    // Compared by id and not by row, so the mark stays with the track when rows move or another
    // playlist is shown.
    const bool isCurrent = current && current->id == t.id;
    switch (role) {
    case TitleRole:
        return t.title;
    case AuthorRole:
        return t.author;
    case DurationRole:
        return durationText(t.duration.count());
    case CoverRole:
        return existingCover(t);
    case CurrentRole:
        return isCurrent;
    case PlayingRole:
        // isCurrent can be true only if the player was there a few lines above, so it is not
        // tested again.
        return isCurrent && _player->isPlaying();
    case IdRole:
        return t.id;
    default:
        return {};
    }
}

// ---------------------------------------------------------------- the delegate

MusicRowDelegate::MusicRowDelegate(Kind kind, QObject* parent) : QStyledItemDelegate(parent), _kind(kind) {}

// The width is a dummy, as a vertical list stretches its rows to the viewport. The height depends
// on the kind alone, which the uniform item sizes of the view require.
QSize MusicRowDelegate::sizeHint(const QStyleOptionViewItem&, const QModelIndex&) const
{
    const int height = _kind == Kind::playlist ? kPlaylistCard + kPlaylistGap : kTrackCard + kTrackGap;
    return QSize(1, height);
}

// The gap is cut from the bottom of the row, so it belongs to the row but is neither painted nor
// clickable.
QRect MusicRowDelegate::cardRect(const QRect& row) const
{
    return row.adjusted(0, 0, 0, -(_kind == Kind::playlist ? kPlaylistGap : kTrackGap));
}

// Takes the whole row, not the card. For a playlist row at 0,0 of 258 x 64 the card is 258 x 58,
// its right() is 257 and its centre y is 28, so the button covers x 215 to 244 and y 14 to 43. The
// + 1 makes up for the centre of an even height being rounded down.
QRect MusicRowDelegate::buttonRect(const QRect& row) const
{
    const QRect card = cardRect(row);
    const int size = 30;
    return QRect(card.right() - 12 - size, card.center().y() - size / 2 + 1, size, size);
}

void MusicRowDelegate::paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const
{
    QPainter& p = *painter;
    // The view hands the same painter to one row after another; without save and restore the font,
    // pen and brush of this row would leak into the next.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    const bool hovered = option.state.testFlag(QStyle::State_MouseOver);
    if (_kind == Kind::playlist)
        paintPlaylist(p, cardRect(option.rect), index, hovered);
    else
        paintTrack(p, cardRect(option.rect), index, hovered);
    // Drawn last so that the card does not cover the focus ring; 16 is the corner radius of the
    // card.
    paintRowFocus(p, option, cardRect(option.rect), 16);
    p.restore();
}

// Lays the row out from both ends: the tile on the left, the button and the playing dot on the
// right, and the text in what is left between them.
void MusicRowDelegate::paintPlaylist(QPainter& p, const QRect& card, const QModelIndex& index, bool hovered) const
{
    const bool chosen = index.data(PlaylistListModel::ChosenRole).toBool();
    const bool playing = index.data(PlaylistListModel::PlayingRole).toBool();
    const QString cover = index.data(PlaylistListModel::CoverRole).toString();
    paintCardBackground(p, card, chosen, hovered);

    const QRectF tile(card.left() + 12, card.center().y() - 19 + 1, 38, 38);
    if (chosen) {
        QLinearGradient g(tile.topLeft(), tile.bottomRight());
        g.setColorAt(0, color(palette::violetBright));
        g.setColorAt(1, color(palette::indigo));
        p.setPen(Qt::NoPen);
        p.setBrush(g);
    } else {
        p.setPen(QPen(withAlpha(palette::violet, 40), 1));
        p.setBrush(QColor(0x16, 0x18, 0x28));
    }
    p.drawRoundedRect(tile, 11, 11);
    if (!cover.isEmpty())
        paintCover(p, tile, cover, 11);
    else
        paintIcon(p, tile, playing ? QStringLiteral("equalizer") : QStringLiteral("library_music"), IconStyle::rounded, 19,
                  chosen ? QColor(Qt::white) : color(palette::lilac));

    // buttonRect() cuts the gap off by itself, so the gap is added back first. Passing the bare
    // card would draw the button 3 px above the place that reacts to clicks.
    const QRect button = buttonRect(card.adjusted(0, 0, 0, kPlaylistGap));
    qreal right = button.left() - 6;
    if (playing) {
        const QPointF dot(right - 4, card.center().y() + 1);
        paintGlowCircle(p, dot, 7, withAlpha(palette::online, 120), 5);
        p.setPen(Qt::NoPen);
        p.setBrush(color(palette::online));
        p.drawEllipse(dot, 3.5, 3.5);
        // The dot takes 14 px from the text, so a long title is cut before it instead of running
        // under it.
        right -= 14;
    }
    // `right` is where the text must end. With a card of 58 the text box is 38 high, split into 19
    // for the title and 19 for the count.
    const QRectF text(tile.right() + 12, card.top() + 10, right - tile.right() - 12, card.height() - 20);
    elidedText(p, QRectF(text.left(), text.top(), text.width(), text.height() / 2), index.data(PlaylistListModel::TitleRole).toString(),
               themeFont(FontFamily::manrope, 13.5, chosen ? 800 : 600), chosen ? color(palette::textPrimary) : color(palette::textSecondary));
    elidedText(p, QRectF(text.left(), text.center().y(), text.width(), text.height() / 2),
               words::count(index.data(PlaylistListModel::CountRole).toInt(), QStringLiteral("трек"), QStringLiteral("трека"), QStringLiteral("треков")),
               themeFont(FontFamily::dmSans, 11.5, 500), color(palette::textMuted));
    paintIcon(p, button, QStringLiteral("more_vert"), IconStyle::rounded, 18, color(palette::textMuted));
}

// The duration is measured before the texts are placed, because the title and author get only the
// width it leaves.
void MusicRowDelegate::paintTrack(QPainter& p, const QRect& card, const QModelIndex& index, bool hovered) const
{
    const bool current = index.data(TrackListModel::CurrentRole).toBool();
    const bool playing = index.data(TrackListModel::PlayingRole).toBool();
    const QString cover = index.data(TrackListModel::CoverRole).toString();
    paintCardBackground(p, card, current, hovered);

    const QRectF square(card.left() + 12, card.center().y() - 21, 42, 42);
    p.setPen(QPen(withAlpha(palette::violet, 40), 1));
    p.setBrush(QColor(0x16, 0x18, 0x28));
    p.drawRoundedRect(square, 11, 11);
    if (!cover.isEmpty())
        paintCover(p, square, cover, 11);
    else
        paintIcon(p, square, QStringLiteral("music_note"), IconStyle::rounded, 20, current ? color(palette::violet) : color(palette::textMuted));
    // The play or pause mark over the square, on a tint that shows which track is current.
    const QColor tint = current ? withAlpha(palette::violet, 150) : !cover.isEmpty() ? QColor(0, 0, 0, 110) : QColor(0, 0, 0, 0);
    p.setPen(Qt::NoPen);
    p.setBrush(tint);
    p.drawRoundedRect(square, 11, 11);
    // A paused current track shows the play arrow; the pause mark appears only while it sounds. An
    // idle row without a cover keeps its note alone.
    if (current || hovered || !cover.isEmpty())
        paintIcon(p, square, playing ? QStringLiteral("pause") : QStringLiteral("play_arrow"), IconStyle::rounded, 20, Qt::white);

    // As for playlists, the gap goes back on, because buttonRect() expects the row.
    const QRect button = buttonRect(card.adjusted(0, 0, 0, kTrackGap));
    const QString duration = index.data(TrackListModel::DurationRole).toString();
    const QFont mono = themeFont(FontFamily::jetBrainsMono, 12, 500);
    // The 4 px of slack keep rounding from making elidedText() cut the digits.
    const qreal durationWidth = QFontMetricsF(mono).horizontalAdvance(duration) + 4;
    const QRectF durationRect(button.left() - 14 - durationWidth, card.top(), durationWidth, card.height());
    elidedText(p, durationRect, duration, mono, playing ? color(palette::violet) : color(palette::textMuted), Qt::AlignRight | Qt::AlignVCenter);

    // Leaves 14 px on both sides. A card of 62 gives a text height of 40, of which the title gets
    // 22 and the author 18.
    const QRectF text(square.right() + 14, card.top() + 11, durationRect.left() - 14 - square.right() - 14, card.height() - 22);
    elidedText(p, QRectF(text.left(), text.top(), text.width(), text.height() * 0.55), index.data(TrackListModel::TitleRole).toString(),
               themeFont(FontFamily::manrope, 13.5, current ? 800 : 600), current ? color(palette::textPrimary) : color(palette::textSecondary));
    elidedText(p, QRectF(text.left(), text.top() + text.height() * 0.55, text.width(), text.height() * 0.45),
               index.data(TrackListModel::AuthorRole).toString(), themeFont(FontFamily::dmSans, 11.5, 400), color(palette::textMuted));

    // The frame brightens with the whole row, not just when the mouse is on the button.
    p.setPen(QPen(withAlpha(palette::violet, hovered ? 60 : 30), 1));
    p.setBrush(QColor(255, 255, 255, hovered ? 12 : 6));
    p.drawRoundedRect(QRectF(button).adjusted(0.5, 0.5, -0.5, -0.5), 9, 9);
    paintIcon(p, button, QStringLiteral("close"), IconStyle::rounded, 15, color(palette::textMuted));
}

// Acts on the release of the left button. Returning true tells the view that the event has been
// dealt with.
bool MusicRowDelegate::editorEvent(QEvent* event, QAbstractItemModel*, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    if (event->type() != QEvent::MouseButtonRelease)
        return false;
    auto* me = static_cast<QMouseEvent*>(event);
    // A release in the gap below a card is outside cardRect() and does nothing.
    if (me->button() != Qt::LeftButton || !cardRect(option.rect).contains(me->position().toPoint()))
        return false;
    // The button lies inside the card, so it has to be tested first. Its signal carries the global
    // position so that a menu can open there.
    if (buttonRect(option.rect).contains(me->position().toPoint()))
        Q_EMIT buttonClicked(index.row(), me->globalPosition().toPoint());
    else
        Q_EMIT rowClicked(index.row());
    return true;
}

bool MusicRowDelegate::helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option, const QModelIndex& index)
{
    // Only the button has a tooltip of its own; elsewhere the base class decides.
    if (buttonRect(option.rect).contains(event->pos())) {
        QToolTip::showText(event->globalPos(), _kind == Kind::playlist ? QStringLiteral("Опции") : QStringLiteral("Удалить из чата"), view);
        return true;
    }
    return QStyledItemDelegate::helpEvent(event, view, option, index);
}

MusicListView::MusicListView(MusicRowDelegate::Kind kind, QWidget* parent)
    : QListView(parent), _delegate(new MusicRowDelegate(kind, this))
{
    setItemDelegate(_delegate);
    setFrameShape(QFrame::NoFrame);
    // Without tracking the view gets mouse moves only while a button is held, and the hover look
    // would not follow the pointer.
    setMouseTracking(true);
    // Lets the view reuse one size for the rows, so sizeHint() must not come to depend on a row's
    // content.
    setUniformItemSizes(true);
    // The highlighted row comes from the library through the model roles, so the view's own
    // selection would be a second, competing mark.
    setSelectionMode(QAbstractItemView::NoSelection);
    // Enter goes out through the delegate's signal, so the owner of the list handles keys and
    // clicks in one slot.
    addListKeys(this, {}, [this](const QModelIndex& index) { Q_EMIT _delegate->rowClicked(index.row()); });
    setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The view and its viewport both paint no background, so the backdrop shows between the cards.
    setAttribute(Qt::WA_TranslucentBackground);
    viewport()->setAutoFillBackground(false);
    setStyleSheet(QStringLiteral("QListView { background: transparent; border: none; }"));
}

void MusicListView::keyPressEvent(QKeyEvent* e)
{
    const bool menuKey = e->key() == Qt::Key_Menu || (e->key() == Qt::Key_F10 && e->modifiers() == Qt::ShiftModifier);
    // Needs a current row, otherwise the key goes to the base class. What the signal does is up to
    // the list's owner: in the playlists it opens a menu, in the tracks it removes the row.
    if (menuKey && currentIndex().isValid()) {
        const QRect button = _delegate->buttonRect(visualRect(currentIndex()));
        // visualRect() is in viewport coordinates, so the viewport does the mapping. The bottom
        // left corner puts a menu just under the button.
        Q_EMIT _delegate->buttonClicked(currentIndex().row(), viewport()->mapToGlobal(button.bottomLeft()));
        return;
    }
    QListView::keyPressEvent(e);
}

}  // namespace qel
