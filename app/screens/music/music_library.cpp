/*
 * Keeps the user's playlists in memory, stores them as one JSON text in the preferences and keeps
 * the player in step with them. load() must run once before anything is written: until it ends,
 * save() does nothing, and playlists made meanwhile are merged behind the stored ones. Edits
 * change the list, emit changed(), save, and then tell the player where it is concerned. Slow work
 * such as parsing and reading tags is awaited, so code after a wait looks playlists up again by id
 * instead of keeping pointers or indexes.
 */
#include "screens/music/music_library.h"

#include "base/guarded.h"
#include "base/spawn.h"
#include "media/audio_player_service.h"
#include "models/errors.h"
#include "models/ordered_json.h"
#include "storage/preferences_store.h"
#include "tags/audio_metadata_service.h"

#include <QDateTime>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSet>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <algorithm>

namespace qel {

using std::chrono::milliseconds;
using namespace std::chrono_literals;

// Lower case and without a dot, as importFiles() compares them with a lowered file suffix.
const QStringList MusicLibrary::kDialogExtensions = {QStringLiteral("mp3"), QStringLiteral("wav"), QStringLiteral("m4a"),
                                                     QStringLiteral("flac"), QStringLiteral("ogg"), QStringLiteral("aac")};
// Built from kDialogExtensions, so it must stay below it: objects of one source file are
// initialised in the order of their definitions.
const QStringList MusicLibrary::kDropExtensions = kDialogExtensions + QStringList{QStringLiteral("opus"), QStringLiteral("wma")};

namespace {

// What a stored value held: its playlists (those without a readable id get an empty one) and
// whether anything in it could not be read.
struct StoredPlaylists {
    QList<MusicPlaylist> playlists;
    bool incomplete = false;
};

// Runs on a worker thread, so it works on its argument alone and touches no state of the library.
// Damage is noted and stepped over: [{"id":"a"}, 5] gives one playlist with the default title and
// no tracks, and incomplete = true because of the 5.
StoredPlaylists parseStored(const QString& text)
{
    StoredPlaylists out;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8());
    // Text that is not JSON, or whose root is not an array, gives no playlists at all. An empty
    // array is fine and leaves incomplete false.
    if (!doc.isArray()) {
        out.incomplete = true;
        return out;
    }
    for (const QJsonValue& element : doc.array()) {
        if (!element.isObject()) {
            out.incomplete = true;
            continue;
        }
        const QJsonObject o = element.toObject();
        MusicPlaylist p;
        const QJsonValue id = o.value(QStringLiteral("id"));
        const QJsonValue title = o.value(QStringLiteral("title"));
        const QJsonValue tracks = o.value(QStringLiteral("tracks"));
        // A missing or null id is not damage, but one of another type is: for 7, toString() gives
        // an empty string, and load() then makes up an id.
        if (!id.isString() && !id.isNull() && !id.isUndefined())
            out.incomplete = true;
        if (!title.isString() && !title.isNull() && !title.isUndefined())
            out.incomplete = true;
        p.id = id.toString();
        p.title = title.isString() ? title.toString() : MusicLibrary::kDefaultTitle;
        if (tracks.isArray()) {
            for (const QJsonValue& t : tracks.toArray()) {
                try {
                    if (!t.isObject())
                        throw FormatError(QStringLiteral("a track is not an object"));
                    p.tracks << AudioTrack::fromJson(t.toObject());
                } catch (const FormatError&) {
                    out.incomplete = true;  // only this track is lost
                }
            }
        } else if (!tracks.isNull() && !tracks.isUndefined()) {
            // The playlist itself is kept, without tracks.
            out.incomplete = true;
        }
        out.playlists << p;
    }
    return out;
}

// The counterpart of parseStored(): what is written here must be readable there.
QString storedText(const QList<MusicPlaylist>& playlists)
{
    QList<QByteArray> elements;
    elements.reserve(playlists.size());
    for (const MusicPlaylist& p : playlists)
        elements << p.toJson();
    return QString::fromUtf8(jsonArrayOfRaw(elements));
}

// A remembered path is not enough, since the file may have been deleted from the disk meanwhile.
bool hasUsableCover(const AudioTrack& t)
{
    return t.coverPath && !t.coverPath->isEmpty() && QFileInfo::exists(*t.coverPath);
}

}  // namespace

// parseStored() reads these same three keys, so a change to one of them has to be made in both
// places.
QByteArray MusicPlaylist::toJson() const
{
    QList<QByteArray> items;
    items.reserve(tracks.size());
    for (const AudioTrack& t : tracks)
        items << t.toJson();
    return JsonWriter().put(QStringLiteral("id"), id).put(QStringLiteral("title"), title)
        .putRaw(QStringLiteral("tracks"), jsonArrayOfRaw(items)).toJson();
}

// Tells lengths that only fill a gap from real ones. A track that truly lasts 200000 ms counts as
// a placeholder too, so refreshTags() reads it again after each load that finds it.
bool MusicLibrary::isPlaceholderDuration(milliseconds d)
{
    return d == 0ms || d == 200000ms || d == AudioMetadataService::importPlaceholderDuration;
}

MusicLibrary::MusicLibrary(PreferencesStore& prefs, AudioMetadataService& reader, AudioPlayerService& player, QObject* parent)
    : QObject(parent), _prefs(prefs), _reader(reader), _player(&player)
{
    // The listener is registered under this, which is also what the destructor hands back to
    // remove it.
    player.setDurationListener(this, [this](const QString& id, milliseconds d) { onDurationLearned(id, d); });
}

MusicLibrary::~MusicLibrary()
{
    // A listener that a newer library installed meanwhile stays.
    if (_player)
        _player->clearDurationListener(this);
}

// The pointer leads into _playlists, so use it at once: adding or removing a playlist may leave it
// dangling. Null when the list is empty, even though the selected index is then 0.
const MusicPlaylist* MusicLibrary::currentPlaylist() const
{
    if (_selectedIndex < 0 || _selectedIndex >= _playlists.size())
        return nullptr;
    return &_playlists[_selectedIndex];
}

// The cast only lets const callers share find(), which changes nothing itself.
const MusicPlaylist* MusicLibrary::playlist(const QString& id) const
{
    return const_cast<MusicLibrary*>(this)->find(id);
}

MusicPlaylist* MusicLibrary::find(const QString& id)
{
    for (MusicPlaylist& p : _playlists) {
        if (p.id == id)
            return &p;
    }
    return nullptr;
}

QString MusicLibrary::newPlaylistId(const QString& prefix) const
{
    // Milliseconds since the epoch, moved on until no playlist bears it: two made within one
    // millisecond, or stored ones without an id, never share one.
    qint64 stamp = QDateTime::currentMSecsSinceEpoch();
    // The whole id is compared, prefix included. With "pl-1000" taken and the clock at 1000, the
    // loop moves on to "pl-1001", while "chat-1000" would still be free.
    QString id;
    do {
        id = prefix + QString::number(stamp++);
    } while (playlist(id));
    return id;
}

// Brings the index back into the list after it has shrunk: with index 2 and two playlists left it
// becomes 1. For an empty list it becomes 0.
void MusicLibrary::correctSelection()
{
    if (_selectedIndex >= _playlists.size())
        _selectedIndex = std::max(0, int(_playlists.size()) - 1);
    if (_selectedIndex < 0)
        _selectedIndex = 0;
}

// ---------------------------------------------------------------- load and save

QCoro::Task<> MusicLibrary::load()
{
    // A second call returns at once, even while the first is still waiting, so its end does not
    // mean that the playlists are there.
    if (_loadStarted)
        co_return;
    _loadStarted = true;
    co_await guarded(this, _prefs.open());
    if (!_prefs.getBool(kWipedKey).value_or(false)) {
        // Playlists stored before this flag existed are discarded once.
        spawn(_prefs.remove(kPlaylistsKey), QStringLiteral("wipe old playlists"));
        spawn(_prefs.setBool(kWipedKey, true), QStringLiteral("wipe old playlists"));
        // Must come before save(), which writes nothing while this is false.
        _loaded = true;
        if (!_playlists.isEmpty())
            save();  // made while the load ran
        Q_EMIT changed();
        co_return;
    }
    const std::optional<QString> text = _prefs.getString(kPlaylistsKey);
    StoredPlaylists stored;
    if (text) {
        const QString value = *text;
        // Parsed off this thread, as the text grows with the number of tracks. value stays in the
        // coroutine because the unread original may be needed below.
        QFuture<StoredPlaylists> parsing = QtConcurrent::run(parseStored, value);
        stored = co_await guarded(this, parsing);
        // The next save() replaces the stored text with only what could be read, so the original
        // is first kept under a key of its own.
        if (stored.incomplete)
            spawn(_prefs.setString(kUnreadableKey, value), QStringLiteral("keep unreadable playlists"));
    }
    // Playlists made while the load ran come after the stored ones.
    const QList<MusicPlaylist> madeMeanwhile = std::exchange(_playlists, {});
    // The selection is remembered by id because the index shifts: a playlist made at index 0 moves
    // to index 2 behind two stored ones.
    const QString chosenId = madeMeanwhile.isEmpty() ? QString() : madeMeanwhile.value(_selectedIndex).id;
    QSet<QString> ids;
    // The first playlist with an id keeps it. For the ids "a", "" and "a", the second and third
    // are blanked and get new ones below.
    for (MusicPlaylist& p : stored.playlists) {
        if (p.id.isEmpty() || ids.contains(p.id))
            p.id = QString();  // given one below, once every stored id is known
        else
            ids.insert(p.id);
    }
    _playlists = stored.playlists;
    // This runs after the assignment to _playlists because newPlaylistId() looks for taken ids
    // there. Each new id is thus seen by the next call, even within one millisecond.
    for (MusicPlaylist& p : _playlists) {
        if (p.id.isEmpty())
            p.id = newPlaylistId(QStringLiteral("pl-"));
    }
    for (const MusicPlaylist& p : madeMeanwhile) {
        MusicPlaylist copy = p;
        if (playlist(copy.id))
            copy.id = newPlaylistId(QStringLiteral("chat-"));
        _playlists << copy;
        // Compared with the id before any renaming, as copy may just have been given another one.
        if (p.id == chosenId)
            _selectedIndex = int(_playlists.size()) - 1;
    }
    correctSelection();
    _loaded = true;
    // A load that merged nothing writes nothing, so ids made up above reach the store only with a
    // later save.
    if (!madeMeanwhile.isEmpty())
        save();
    Q_EMIT changed();
    if (text)
        spawn(refreshTags(), QStringLiteral("refresh track tags"));
}

void MusicLibrary::save()
{
    // Until the load has ended, what is stored is not known yet: writing now could replace it.
    if (!_loaded)
        return;
    // The text is built before the write is spawned, so later edits do not alter a write already
    // under way. Each save writes the whole list.
    spawn(_prefs.setString(kPlaylistsKey, storedText(_playlists)), QStringLiteral("save playlists"));
}

QCoro::Task<> MusicLibrary::flush()
{
    co_await _prefs.flush();
}

// ---------------------------------------------------------------- editing

void MusicLibrary::select(int index)
{
    // Choosing the current playlist again emits nothing. The selection is not saved; it lives in
    // memory only.
    if (index < 0 || index >= _playlists.size() || index == _selectedIndex)
        return;
    _selectedIndex = index;
    Q_EMIT changed();
}

// A title such as "   " is refused with false and changes nothing. Called before the load has
// ended, it still adds the playlist; save() then skips the write and load() does it after merging.
bool MusicLibrary::createPlaylist(const QString& title)
{
    const QString name = title.trimmed();
    if (name.isEmpty())
        return false;
    _playlists << MusicPlaylist{newPlaylistId(QStringLiteral("chat-")), name, {}};
    _selectedIndex = int(_playlists.size()) - 1;
    Q_EMIT changed();
    save();
    return true;
}

void MusicLibrary::renamePlaylist(int index, const QString& title)
{
    const QString name = title.trimmed();
    if (index < 0 || index >= _playlists.size() || name.isEmpty())
        return;
    _playlists[index].title = name;
    Q_EMIT changed();
    save();
}

void MusicLibrary::deletePlaylist(int index)
{
    if (index < 0 || index >= _playlists.size())
        return;
    // The id is taken out with the playlist because the player, told last, needs it after the
    // entry has gone.
    const QString id = _playlists.takeAt(index).id;
    correctSelection();
    Q_EMIT changed();
    save();
    if (_player)
        _player->handlePlaylistRemoved(id);
}

void MusicLibrary::removeTrack(int playlistIndex, int trackIndex)
{
    if (playlistIndex < 0 || playlistIndex >= _playlists.size())
        return;
    QList<AudioTrack>& tracks = _playlists[playlistIndex].tracks;
    if (trackIndex < 0 || trackIndex >= tracks.size())
        return;
    const QString id = tracks.takeAt(trackIndex).id;
    Q_EMIT changed();
    save();
    if (_player)
        _player->handleTrackRemoved(id);
}

void MusicLibrary::play(int trackIndex)
{
    const MusicPlaylist* p = currentPlaylist();
    if (!p || p->tracks.isEmpty() || !_player)
        return;
    // The player gets the playlist's id with its tracks; the same id is used later to update its
    // queue or report the playlist removed.
    _player->playPlaylist(p->id, p->tracks, trackIndex);
}

// ---------------------------------------------------------------- imports

QCoro::Task<MusicLibrary::ImportResult> MusicLibrary::importFiles(QString playlistId, QStringList paths, bool fromDrop)
{
    // An unknown playlist or an empty selection gives zero added. Dropping song.MP3, notes.txt and
    // a folder skips two and reads only the first; paths that do not come from a drop are not
    // filtered here.
    ImportResult result;
    const MusicPlaylist* target = playlist(playlistId);
    if (!target)
        co_return result;
    // Copied now, because target must not be used after the wait below: the list may have changed
    // by then.
    const QString title = target->title;
    QStringList accepted;
    for (const QString& path : std::as_const(paths)) {
        const QFileInfo info(path);
        if (fromDrop && (!info.isFile() || !kDropExtensions.contains(info.suffix().toLower())))
            ++result.skipped;
        else
            accepted << path;
    }
    if (accepted.isEmpty())
        co_return result;
    QFuture<AudioTrack> reading = _reader.readTracks(accepted, playlistId, title);
    co_await guarded(this, reading);
    const QList<AudioTrack> tracks = reading.results();
    MusicPlaylist* still = find(playlistId);
    if (!still || tracks.isEmpty())
        co_return result;  // deleted meanwhile: the tracks go with it
    still->tracks.append(tracks);
    result.added = int(tracks.size());
    Q_EMIT changed();
    save();
    if (_player)
        _player->syncPlaylistQueue(still->id, still->tracks);
    co_return result;
}

QCoro::Task<> MusicLibrary::refreshTags()
{
    // Holds ids instead of pointers, since the lists can change during the waits.
    struct Pending {
        QString playlistId;
        QString trackId;
        QFuture<AudioMetadataResult> answer;
    };
    QList<Pending> pending;
    for (const MusicPlaylist& p : std::as_const(_playlists)) {
        for (const AudioTrack& t : p.tracks) {
            if (!t.filePath || t.filePath->isEmpty())
                continue;
            // Both must be in order for a track to be skipped. One with a cover but length 0 is
            // read again, and so is one of 185000 ms whose cover file is missing.
            if (hasUsableCover(t) && !isPlaceholderDuration(t.duration))
                continue;
            pending.append({p.id, t.id, _reader.parseTrack(*t.filePath, p.title)});
        }
    }
    bool anyChanged = false;
    // All reads were requested above before the first wait here; the answers are taken in the
    // order of the requests.
    for (Pending& item : pending) {
        const AudioMetadataResult read = co_await guarded(this, item.answer);
        // The user may have removed the track or its playlist meanwhile.
        MusicPlaylist* p = find(item.playlistId);
        if (!p)
            continue;
        const auto at = std::find_if(p->tracks.begin(), p->tracks.end(), [&](const AudioTrack& t) { return t.id == item.trackId; });
        if (at == p->tracks.end())
            continue;
        const bool titleDiffers = read.title && *read.title != at->title;
        const bool durationDiffers = read.duration && *read.duration != at->duration;
        if (!read.coverPath && !titleDiffers && !durationDiffers)
            continue;
        // A length that playback learned is exact; the reader's is an estimate and only fills in
        // for a placeholder.
        const std::optional<milliseconds> duration = isPlaceholderDuration(at->duration) ? read.duration : std::nullopt;
        // A stored 185000 ms against a read 184000 ms passes the test above, but duration is then
        // empty, so the stored length stays. If nothing else differs, the comparison below finds
        // no change.
        const AudioTrack updated = at->copyWith(read.title, read.artist, duration, read.coverPath);
        if (updated != *at) {
            *at = updated;
            anyChanged = true;
        }
    }
    // One signal and one write for the whole pass, however many tracks changed.
    if (anyChanged) {
        Q_EMIT changed();
        save();
    }
    // Emitted at the end of the pass even when no track changed, so listeners can wait for it.
    Q_EMIT refreshed();
}

// Takes the length the player reports over whatever is stored, placeholder or not, in each
// playlist that holds the track. A length already known changes nothing, so repeated reports cause
// no signal and no write.
void MusicLibrary::onDurationLearned(const QString& trackId, milliseconds duration)
{
    std::optional<QString> touched;
    for (MusicPlaylist& p : _playlists) {
        for (AudioTrack& t : p.tracks) {
            if (t.id == trackId && t.duration != duration) {
                t = t.copyWith({}, {}, duration);
                touched = p.id;
            }
        }
    }
    if (!touched)
        return;
    Q_EMIT changed();
    save();
    // Looked up by id again, as a listener of changed() may have altered the list.
    const MusicPlaylist* p = playlist(*touched);
    if (p && _player)
        _player->syncPlaylistQueue(p->id, p->tracks);
}

}  // namespace qel
