#pragma once

#include "media/audio_player_service.h"

#include "shell/navigation.h"

#include <QPointer>
#include <QStringList>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <functional>

class QLabel;
class QLineEdit;
class QSlider;
class QStackedWidget;

namespace qel {

class ElidedLabel;
class FileDrop;
class MusicLibrary;
class MusicListView;
class PlaylistListModel;
class QelButton;
class QelIconBox;
class QelModal;
class Session;
class TrackListModel;

// The music section: the user's playlists ("музыкальные чаты") in a rail on the left, the chosen
// one on the right with its tracks, the player's shuffle, repeat, mute and volume, and the ways
// to add music: the open-file dialog and dropping files onto the pane.
class MusicScreen : public QWidget {
    Q_OBJECT
public:
    // Asks the user for audio files; an empty list when cancelled.
    using FileChooser = std::function<QCoro::Task<QStringList>(QWidget* parent, QStringList extensions)>;

    // "embedded" (bool) in `args`: shown inside the main layout's wide form.
    MusicScreen(Session& session, Navigator& nav, const Navigator::Args& args, QWidget* parent = nullptr);
    ~MusicScreen() override;

    bool isEmbedded() const { return _embedded; }
    MusicLibrary* library() const { return _library; }
    // Completes when the stored playlists are shown.
    QCoro::Task<> loaded();

    // The dialogs, each over this screen.
    QelModal* openCreateDialog();
    QelModal* openRenameDialog(int index);
    QelModal* openDeleteDialog(int index);
    // The import through the open-file dialog into the chosen playlist.
    QCoro::Task<> pickAudioFiles();
    void setFileChooser(FileChooser chooser) { _chooseFiles = std::move(chooser); }
    // The import of dropped paths into the chosen playlist; a snack bar names what was skipped.
    QCoro::Task<> dropFiles(QStringList paths);

    // What the screen shows, for those who look at it.
    MusicListView* playlistList() const { return _playlistList; }
    MusicListView* trackList() const { return _trackList; }
    QWidget* playlistPane() const { return _pane; }
    bool showsWelcome() const;
    bool showsEmptyPlaylist() const;
    bool isDragOver() const;
    QelButton* listenButton() const { return _listen; }
    QelButton* addMusicButton() const { return _addMusic; }
    QelIconBox* shuffleButton() const { return _shuffle; }
    QelIconBox* repeatButton() const { return _repeat; }
    QelIconBox* muteButton() const { return _mute; }
    QSlider* volumeSlider() const { return _volumeSlider; }
    QString paneTitle() const;
    QString paneSubtitle() const;
    QString railEmptyText() const;

    // The label of the dialog's text field hint etc. are the texts the user sees.
    static const QString kSkippedFilesText;

private:
    AudioPlayerService* player() const;
    void rebuild();
    void syncPlayerControls();
    void onTrackClicked(int row);
    void onPlaylistOptions(int row, QPoint globalPos);
    QWidget* buildRail();
    QWidget* buildWelcome();
    QWidget* buildPane();

    const bool _embedded;
    QPointer<AudioPlayerService> _player;
    MusicLibrary* _library = nullptr;
    PlaylistListModel* _playlistModel = nullptr;
    TrackListModel* _trackModel = nullptr;
    FileChooser _chooseFiles;

    QStackedWidget* _railBody = nullptr;
    MusicListView* _playlistList = nullptr;
    QStackedWidget* _right = nullptr;
    QWidget* _welcome = nullptr;
    QWidget* _pane = nullptr;
    FileDrop* _drop = nullptr;
    QWidget* _tile = nullptr;
    ElidedLabel* _paneTitle = nullptr;
    ElidedLabel* _paneSubtitle = nullptr;
    QelIconBox* _shuffle = nullptr;
    QelIconBox* _repeat = nullptr;
    QelIconBox* _mute = nullptr;
    QSlider* _volumeSlider = nullptr;
    QelButton* _listen = nullptr;
    QStackedWidget* _middle = nullptr;
    MusicListView* _trackList = nullptr;
    QWidget* _emptyPlaylist = nullptr;
    QelButton* _addMusic = nullptr;
};

// The open-file dialog for several audio files, opened without a nested event loop.
QCoro::Task<QStringList> chooseAudioFiles(QWidget* parent, QStringList extensions);

}  // namespace qel
