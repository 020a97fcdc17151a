#pragma once

#include "history_view/history_source.h"
#include "history_view/media_elements.h"
#include "history_view/message_row.h"

#include <QHash>
#include <QSet>
#include <QString>

#include <memory>
#include <vector>

namespace qel {

class ChatHistory;
class MediaStates;
class PendingUploads;
struct ChatEntry;

// The text a bubble shows for an attachment record that cannot be read.
inline const QString kBrokenAttachmentText = QStringLiteral("⚠️ Вложение повреждено: его описание не читается");

// What the history view shows of a chat: one element per message of the chat's window, made
// when the view first asks for it, with the reactions, the quoted message of a reply, the search
// marks and the state of each attachment (bytes fetched, picture, playback) as `media` holds it.
class ChatSource : public HistorySource {
    Q_OBJECT
public:
    ChatSource(ChatHistory& history, MediaStates& media, QString myId, QString peerLabel, QObject* parent = nullptr);
    ~ChatSource() override;

    int count() const override;
    HistoryElement* elementAt(int index) override;
    int indexOfId(const QString& id) const override;
    // Made again from the history and the attachment state when it is needed again.
    void release(int index) override;
    // The history's window: the view nearing one of its ends moves it.
    bool hasMoreBefore() const override;
    bool hasMoreAfter() const override;
    void nearStart() override;
    void nearEnd() override;

    // The row of a message as the view shows it (without making its element); our attachments
    // on their way follow the history's rows.
    MessageRow rowAt(int index) const;
    void setUploads(PendingUploads* uploads);
    // The history's rows, before the uploads.
    int messageCount() const { return int(_elements.size()); }
    // The text of a message as copied, searched and quoted: a reply's own text, an
    // attachment's descriptor.
    static std::optional<QString> shownText(const ChatEntry& entry);
    // A short line that stands for a message in a reply's quote.
    QString snippetOf(const ChatEntry& entry) const;

    // In-chat search: the messages that match, and which of them is current (empty: none).
    void setSearch(const QSet<QString>& matches, const QString& current);

    // Attachment state, by media id, as the bubbles show it.
    TransferState transfer(const QString& mediaId) const;
    bool hasImage(const QString& mediaId) const;
    PlaybackState playback(const QString& mediaId) const;
    VideoNoteMessageElement::Ring ring(const QString& mediaId) const;

private:
    void onInserted(int first, int count);
    void onRemoved(int first, int count);
    void onChanged(int row);
    void onReset();
    void onReactions(const QString& messageId);
    void onQuoteLoaded(const QString& messageId);
    void refresh(int row);
    void applyMedia(MessageElement* element);
    void refreshMedia(const QString& mediaId);

    ChatHistory& _history;
    MediaStates& _media;
    PendingUploads* _uploads = nullptr;
    const QString _myId;
    const QString _peerLabel;
    std::vector<std::unique_ptr<MessageElement>> _elements;  // parallel to the history's rows
    QSet<QString> _matches;
    QString _current;
    mutable QHash<QString, QSet<QString>> _quotedBy;  // quoted id -> ids of the replies shown with it
    QHash<QString, QSet<QString>> _mediaMessages;  // media id -> ids of the messages with elements
};

}  // namespace qel
