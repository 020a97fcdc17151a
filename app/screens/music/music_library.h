#pragma once

#include "media/audio_player_service.h"

#include "tags/audio_track.h"

#include <QList>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>

namespace qel {

class AudioMetadataService;
class PreferencesStore;

// A named list of the user's own audio files ("музыкальный чат"), in the order of import.
struct MusicPlaylist {
    QString id;
    QString title;
    QList<AudioTrack> tracks;

    QByteArray toJson() const;
    bool operator==(const MusicPlaylist&) const = default;
};

// The playlists of the music screen: their stored form in the preferences (one entry that every
// account on this computer shares), imports through the tag reader, the refresh of tags after a
// load, the lengths that playback learns, and keeping the player's queue in step. The screen owns
// one while it is shown; it is the only writer of the stored playlists.
//
// Stored data is taken as it comes: an element that cannot be read costs only itself (the stored
// text is kept aside under kUnreadableKey first), and nothing is written before the load ended.
class MusicLibrary : public QObject {
    Q_OBJECT
public:
    static inline const QString kPlaylistsKey = QStringLiteral("qel_music_playlists");
    static inline const QString kWipedKey = QStringLiteral("qel_music_mock_cleared_v1");
    // A copy of stored playlists that could not all be read, so that a later save loses nothing.
    static inline const QString kUnreadableKey = QStringLiteral("qel_music_playlists_unreadable");
    static inline const QString kDefaultTitle = QStringLiteral("Плейлист");
    // Extensions the open-file dialog offers, and those a drop takes.
    static const QStringList kDialogExtensions;
    static const QStringList kDropExtensions;
    // Stored lengths that only say "not read yet": such tracks are read again after a load.
    static bool isPlaceholderDuration(std::chrono::milliseconds d);

    MusicLibrary(PreferencesStore& prefs, AudioMetadataService& reader, AudioPlayerService& player,
                 QObject* parent = nullptr);
    ~MusicLibrary() override;

    const QList<MusicPlaylist>& playlists() const { return _playlists; }
    int selectedIndex() const { return _selectedIndex; }
    const MusicPlaylist* currentPlaylist() const;
    const MusicPlaylist* playlist(const QString& id) const;
    bool isLoaded() const { return _loaded; }

    // Reads the stored playlists (once per library). The refresh of their tags follows without
    // being awaited; `refreshed` says when it is done.
    QCoro::Task<> load();
    void select(int index);
    // False, and nothing happens, for a name that is empty once trimmed.
    bool createPlaylist(const QString& title);
    // An empty name keeps the old one.
    void renamePlaylist(int index, const QString& title);
    void deletePlaylist(int index);
    void removeTrack(int playlistIndex, int trackIndex);

    struct ImportResult {
        int added = 0;
        int skipped = 0;  // not a regular file, or not an audio file (drops only)
    };
    // Reads the tags of `paths` off the event loop and appends the tracks to the playlist `id`
    // (which stays the target whatever is chosen meanwhile). A drop checks each path itself.
    QCoro::Task<ImportResult> importFiles(QString playlistId, QStringList paths, bool fromDrop);

    // Plays the chosen playlist from `trackIndex`.
    void play(int trackIndex);

    // Completes when every save asked for so far is on disk.
    QCoro::Task<> flush();

Q_SIGNALS:
    // The list of playlists, one of them, or the choice changed.
    void changed();
    // The refresh after a load has ended.
    void refreshed();

private:
    QCoro::Task<> refreshTags();
    void save();
    void onDurationLearned(const QString& trackId, std::chrono::milliseconds duration);
    void correctSelection();
    QString newPlaylistId(const QString& prefix) const;
    MusicPlaylist* find(const QString& id);

    PreferencesStore& _prefs;
    AudioMetadataService& _reader;
    // The player of the session; gone with it, which can happen before this screen goes.
    QPointer<AudioPlayerService> _player;
    QList<MusicPlaylist> _playlists;
    int _selectedIndex = 0;
    bool _loaded = false;
    bool _loadStarted = false;
    bool _saving = false;
    bool _saveAgain = false;
};

}  // namespace qel
