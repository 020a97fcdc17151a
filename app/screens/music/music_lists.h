#pragma once

#include "media/audio_player_service.h"

#include <QAbstractListModel>
#include <QListView>
#include <QPointer>
#include <QStyledItemDelegate>

namespace qel {

class MusicLibrary;
struct MusicPlaylist;

// A playlist's cover: that of its first track whose cover file is there.
QString playlistCover(const MusicPlaylist& p);

// The rows of the music screen's two lists, read from the library and the player. Both models
// announce a reset when the library changes and repaint their rows when the player does.
class MusicListModel : public QAbstractListModel {
    Q_OBJECT
protected:
    // `playerRoles`: what the rows show of the player.
    MusicListModel(MusicLibrary& library, AudioPlayerService& player, QList<int> playerRoles, QObject* parent);

    MusicLibrary& _library;
    QPointer<AudioPlayerService> _player;
};

class PlaylistListModel : public MusicListModel {
    Q_OBJECT
public:
    enum Role { TitleRole = Qt::DisplayRole, CountRole = Qt::UserRole + 1, CoverRole, ChosenRole, PlayingRole };

    PlaylistListModel(MusicLibrary& library, AudioPlayerService& player, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;
};

class TrackListModel : public MusicListModel {
    Q_OBJECT
public:
    enum Role {
        TitleRole = Qt::DisplayRole,
        AuthorRole = Qt::UserRole + 1,
        DurationRole,  // text: 3:07
        CoverRole,     // path of an existing cover file, or empty
        CurrentRole,
        PlayingRole,
        IdRole,
    };

    TrackListModel(MusicLibrary& library, AudioPlayerService& player, QObject* parent = nullptr);
    int rowCount(const QModelIndex& parent = {}) const override;
    QVariant data(const QModelIndex& index, int role) const override;

    // Whole minutes without a leading zero, then the seconds as two digits: 187 s read 3:07.
    static QString durationText(qint64 ms);
};

// Paints one row of either list as a card and answers where its button is. A press on the button
// emits `buttonClicked`, anywhere else `rowClicked`.
class MusicRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum class Kind { playlist, track };
    MusicRowDelegate(Kind kind, QObject* parent = nullptr);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // The row's button (options of a playlist, removal of a track) within `row`.
    QRect buttonRect(const QRect& row) const;
    // The card of a row within the space the view gives it.
    QRect cardRect(const QRect& row) const;

Q_SIGNALS:
    void rowClicked(int row);
    void buttonClicked(int row, QPoint globalPos);

private:
    void paintPlaylist(QPainter& p, const QRect& card, const QModelIndex& index, bool hovered) const;
    void paintTrack(QPainter& p, const QRect& card, const QModelIndex& index, bool hovered) const;
    Kind _kind;
};

// A list of rows painted by MusicRowDelegate, with hover tracking and no frame. From the
// keyboard: a Tab stop, arrows move the ring, Enter opens the row as a click does, and the menu
// key (or Shift+F10) presses the row's button.
class MusicListView : public QListView {
    Q_OBJECT
public:
    MusicListView(MusicRowDelegate::Kind kind, QWidget* parent = nullptr);
    MusicRowDelegate* rowDelegate() const { return _delegate; }

protected:
    void keyPressEvent(QKeyEvent* e) override;

private:
    MusicRowDelegate* _delegate;
};

}  // namespace qel
