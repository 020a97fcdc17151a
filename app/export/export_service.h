#pragma once

#include "models/app_user.h"
#include "models/records.h"

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <functional>
#include <optional>
#include <stdexcept>

namespace qel {

// What the save dialog is opened with.
struct SaveDialogRequest {
    QString title;
    QString suggestedFileName;
    QStringList extensions;  // without the dot

    bool operator==(const SaveDialogRequest&) const = default;
};

// Asks the user where to save; none when they cancelled. The chat screen hands in the dialog
// (saveFileDialogChooser), tests hand in a path.
using SavePathChooser = std::function<QCoro::Task<std::optional<QString>>(SaveDialogRequest)>;

// The page could not be written where the user chose; nothing was left there.
class ExportError : public std::runtime_error {
public:
    explicit ExportError(const QString& message) : std::runtime_error(message.toStdString()), _message(message) {}
    QString message() const { return _message; }

private:
    QString _message;
};

// Saves a direct conversation, as the chat screen shows it, as one self-contained HTML page.
class ExportService {
public:
    ExportService() = delete;

    // Builds the page, asks for the place and writes it there atomically. Gives the path that was
    // written, or none when the user cancelled (then nothing is written). A failed write raises
    // ExportError. Building and writing run on the thread pool.
    static QCoro::Task<std::optional<QString>> exportChatToHtml(QList<ChatMessage> messages, AppUser peer,
                                                                QHash<QString, QString> plaintexts,
                                                                std::optional<QString> ownUserId,
                                                                SavePathChooser choosePath);

    // The same for a conversation read a page at a time (a long one never whole in memory):
    // `pages` gives the next page, oldest first, or none at the end; `messageCount` is how many
    // there are. The dialog is asked first, then the page is written as the pages come.
    struct ExportPage {
        QList<ChatMessage> messages;
        QHash<QString, QString> plaintexts;
    };
    using ExportPages = std::function<QCoro::Task<std::optional<ExportPage>>()>;
    static QCoro::Task<std::optional<QString>> exportChatToHtml(ExportPages pages, qsizetype messageCount, AppUser peer,
                                                                std::optional<QString> ownUserId,
                                                                SavePathChooser choosePath);

    // The page text. Messages whose sender is `ownUserId` are outgoing. Attachments show their
    // kind, name, size and length, never their media id or key; deleted messages show as deleted.
    static QString buildChatHtml(const QDateTime& exportTime, const QList<ChatMessage>& messages,
                                 const std::optional<QString>& ownUserId, const AppUser& peer,
                                 const QHash<QString, QString>& plaintexts);

    // What a person reads about an attachment: "📎", its kind, file name, length and size. The
    // descriptor also holds the media id and the key that open the file; whatever leaves the
    // program as text (the page, a forwarded quote) carries only this.
    static QString describeAttachment(const MediaAttachment& attachment);

    // The page in three parts: the head with the count, the rows of some messages, the end.
    static QString chatHtmlHead(const QDateTime& exportTime, qsizetype messageCount, const AppUser& peer);
    static QString chatHtmlRows(const QList<ChatMessage>& messages, const std::optional<QString>& ownUserId,
                                const QHash<QString, QString>& plaintexts);
    static QString chatHtmlTail();

    // Title, "qel_chat_<username or short id>_<ms>.html" and the "html" filter.
    static SaveDialogRequest saveDialogRequest(const AppUser& peer, const QDateTime& now);

private:
    static QString escapeHtml(QStringView text);
};

}  // namespace qel
