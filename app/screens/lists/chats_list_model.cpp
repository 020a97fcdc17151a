/*
 * Merges the saved-messages row, channels, friends and message hits into one flat list of typed
 * rows. The source lists are kept whole; a row holds just its kind, an index into the matching
 * list and, for captions, a text. Changes to the lists, the filter or the results go through
 * rebuild, which resets the model, while selection, presence and unread counts leave the rows in
 * place and only announce the affected ones as changed. Since rows refer to the lists by index, a
 * list must not change without a rebuild.
 */
#include "screens/lists/chats_list_model.h"

namespace qel {

namespace {

// Lowers only the text: `lowerQuery` must already be in lower case, or nothing with capitals in
// the query would match. A missing text matches nothing.
bool containsLower(const std::optional<QString>& text, const QString& lowerQuery)
{
    return text && text->toLower().contains(lowerQuery);
}

}  // namespace

// Gives positions in `friends` in their original order, not copies, so the result is valid only as
// long as that list is unchanged. The channels category hides people altogether; an empty query
// lets everyone through.
QList<int> filteredFriends(const QList<AppUser>& friends, const QString& query, ChatCategory category)
{
    QList<int> out;
    if (category == ChatCategory::channels)
        return out;
    const QString q = query.toLower();
    out.reserve(friends.size());
    for (int i = 0; i < friends.size(); ++i) {
        const AppUser& f = friends[i];
        if (q.isEmpty() || containsLower(f.displayName, q) || containsLower(f.username, q))
            out.append(i);
    }
    return out;
}

// The counterpart for channels, left out in the personal category. Here the description is
// searched as well as the name.
QList<int> filteredChannels(const QList<ChannelInfo>& channels, const QString& query, ChatCategory category)
{
    QList<int> out;
    if (category == ChatCategory::personal)
        return out;
    const QString q = query.toLower();
    out.reserve(channels.size());
    for (int i = 0; i < channels.size(); ++i) {
        const ChannelInfo& c = channels[i];
        if (q.isEmpty() || c.name.toLower().contains(q) || containsLower(c.description, q))
            out.append(i);
    }
    return out;
}

bool savedRowMatches(const QString& query)
{
    if (query.isEmpty())
        return true;
    const QString q = query.toLower();
    // Asks whether the word contains the query, not the reverse: "изб" and "ave" match, "saved
    // messages" does not.
    return QStringLiteral("избранное").contains(q) || QStringLiteral("saved").contains(q);
}

QString channelSubtitle(const ChannelInfo& channel)
{
    // For example "Группа • 12 уч." for a group of 12.
    return (channel.isChannel ? QStringLiteral("Канал") : QStringLiteral("Группа")) + QStringLiteral(" • ")
        + QString::number(channel.memberCount) + QStringLiteral(" уч.");
}

ChatsListModel::ChatsListModel(QObject* parent) : QAbstractListModel(parent)
{
    // Without this the model would have no rows until one of the setters rebuilt it.
    rebuild();
}

void ChatsListModel::setLists(QList<AppUser> friends, QList<ChannelInfo> channels)
{
    _friends = std::move(friends);
    _channels = std::move(channels);
    rebuild();
}

void ChatsListModel::setFilter(const QString& query, ChatCategory category)
{
    // A reset makes views drop their selection and current row, so an unchanged filter must not
    // cause one.
    if (query == _query && category == _category)
        return;
    _query = query;
    _category = category;
    rebuild();
}

void ChatsListModel::setResults(QList<MessageSearchResult> results)
{
    // Clearing results that are already empty changes no row, so the reset is spared.
    if (results.isEmpty() && _results.isEmpty())
        return;
    _results = std::move(results);
    rebuild();
}

// Lays the rows out anew in a fixed order. With all categories, an empty query, 2 channels, 3
// friends and 1 hit there are 11: saved, caption, 2 channels, gap, caption, 3 friends, heading,
// hit. Hits are added whatever the category, as they aren't filtered here.
void ChatsListModel::rebuild()
{
    beginResetModel();
    _rows.clear();
    if (_category != ChatCategory::channels && savedRowMatches(_query))
        _rows.append({Kind::saved});
    const QList<int> channels = filteredChannels(_channels, _query, _category);
    const QList<int> friends = filteredFriends(_friends, _query, _category);
    // The 4 covers the two captions, the gap and the results heading; the saved row is already
    // counted in _rows.
    _rows.reserve(_rows.size() + channels.size() + friends.size() + _results.size() + 4);
    if (!channels.isEmpty()) {
        if (_category == ChatCategory::all)
            _rows.append({Kind::caption, -1, QStringLiteral("КАНАЛЫ И ГРУППЫ")});
        for (int i : channels)
            _rows.append({Kind::channel, i});
        _rows.append({Kind::gap});
    }
    if (!friends.isEmpty()) {
        // The caption only serves to set friends apart from channels above them, so it is dropped
        // when no channel is shown.
        if (_category == ChatCategory::all && !channels.isEmpty())
            _rows.append({Kind::caption, -1, QStringLiteral("ЛИЧНЫЕ ДИАЛОГИ")});
        for (int i : friends)
            _rows.append({Kind::friendChat, i});
    }
    if (!_results.isEmpty()) {
        _rows.append({Kind::resultsHeading, -1,
                      QStringLiteral("НАЙДЕННЫЕ СООБЩЕНИЯ (") + QString::number(_results.size()) + QLatin1Char(')')});
        for (int i = 0; i < _results.size(); ++i)
            _rows.append({Kind::result, i});
    }
    endResetModel();
}

bool ChatsListModel::showsEmptyState() const
{
    // The saved row never appears in this category, so the rows are empty exactly when no channel
    // matches and there are no message hits.
    return _category == ChatCategory::channels && _rows.isEmpty();
}

int ChatsListModel::rowCount(const QModelIndex& parent) const
{
    // A flat list: a row has no children, so a valid parent gets 0.
    return parent.isValid() ? 0 : int(_rows.size());
}

QVariant ChatsListModel::data(const QModelIndex& index, int role) const
{
    if (!index.isValid() || index.row() >= _rows.size())
        return {};
    const Row& r = _rows[index.row()];
    if (role == KindRole)
        return int(r.kind);
    if (role != Qt::DisplayRole)
        return {};
    switch (r.kind) {
    case Kind::saved: return QStringLiteral("Избранное");
    case Kind::caption:
    case Kind::resultsHeading: return r.text;
    case Kind::channel: return _channels[r.ref].name;
    case Kind::friendChat: return _friends[r.ref].label();
    case Kind::result: return resultUser(_results[r.ref]).label();
    case Kind::gap: break;
    }
    return {};
}

// Row numbers out of range, -1 included, and rows that stand for no person give nullopt. The saved
// row also needs our own id, as its user is made from it.
std::optional<AppUser> ChatsListModel::userAt(int row) const
{
    if (row < 0 || row >= _rows.size())
        return std::nullopt;
    const Row& r = _rows[row];
    switch (r.kind) {
    case Kind::saved:
        if (_selfId.isEmpty())
            return std::nullopt;
        return AppUser::savedMessages(_selfId);
    case Kind::friendChat: return _friends[r.ref];
    case Kind::result: return resultUser(_results[r.ref]);
    default: return std::nullopt;
    }
}

std::optional<ChannelInfo> ChatsListModel::channelAt(int row) const
{
    if (row < 0 || row >= _rows.size() || _rows[row].kind != Kind::channel)
        return std::nullopt;
    return _channels[_rows[row].ref];
}

// Friends are searched first, so a known peer comes with full data. Our own id becomes the
// saved-messages user; anyone else gets a bare user with the peer's id and a generic name, so that
// a hit always has something to show.
AppUser ChatsListModel::resultUser(const MessageSearchResult& result) const
{
    for (const AppUser& f : _friends)
        if (f.id == result.peerId)
            return f;
    if (!_selfId.isEmpty() && result.peerId == _selfId)
        return AppUser::savedMessages(_selfId);
    AppUser stranger;
    stranger.id = result.peerId;
    stranger.username = QStringLiteral("Пользователь");
    return stranger;
}

// `row` must be valid, as it isn't checked. An empty selected id means nothing is selected;
// without the isEmpty tests, an own id that is still empty would equal it and light up the saved
// row. Hits are never shown as selected.
bool ChatsListModel::isSelected(int row) const
{
    const Row& r = _rows[row];
    switch (r.kind) {
    case Kind::saved: return !_selectedPeer.isEmpty() && _selectedPeer == _selfId;
    case Kind::channel: return !_selectedChannel.isEmpty() && _channels[r.ref].id == _selectedChannel;
    case Kind::friendChat: return !_selectedPeer.isEmpty() && _friends[r.ref].id == _selectedPeer;
    default: return false;
    }
}

bool ChatsListModel::isOnline(const AppUser& user) const
{
    // While connected, the online set alone decides. Without a connection the flag stored with the
    // user counts too.
    return _connected ? _online.contains(user.id) : (_online.contains(user.id) || user.isOnline);
}

// Emits dataChanged per matching row without touching the rows themselves, so views keep their
// selection and scroll position, unlike after a rebuild.
void ChatsListModel::repaintRows(const std::function<bool(const Row&)>& which)
{
    for (int i = 0; i < _rows.size(); ++i) {
        if (which(_rows[i])) {
            const QModelIndex at = index(i);
            Q_EMIT dataChanged(at, at);
        }
    }
}

void ChatsListModel::setSelection(const QString& peerId, const QString& channelId)
{
    // The old ids are saved before they are overwritten because two rows change: the one that
    // loses the highlight and the one that gains it.
    const QString oldPeer = _selectedPeer, oldChannel = _selectedChannel;
    _selectedPeer = peerId;
    _selectedChannel = channelId;
    const QSet<QString> peers{oldPeer, peerId};
    const QSet<QString> channels{oldChannel, channelId};
    repaintRows([&](const Row& r) {
        switch (r.kind) {
        case Kind::saved: return peers.contains(_selfId);
        case Kind::friendChat: return peers.contains(_friends[r.ref].id);
        case Kind::channel: return channels.contains(_channels[r.ref].id);
        default: return false;
        }
    });
}

void ChatsListModel::setPresence(QSet<QString> online, bool connected)
{
    _online = std::move(online);
    _connected = connected;
    // Friend cards are the only rows that draw presence.
    repaintRows([](const Row& r) { return r.kind == Kind::friendChat; });
}

void ChatsListModel::setUnread(const QString& peerId, int count)
{
    // Zero or less removes the entry, so the map holds only positive counts.
    if (count <= 0)
        _unread.remove(peerId);
    else
        _unread.insert(peerId, count);
    repaintRows([&](const Row& r) { return r.kind == Kind::friendChat && _friends[r.ref].id == peerId; });
}

}  // namespace qel
