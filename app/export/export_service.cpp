/*
 * Turns a conversation into one HTML page and saves it at a path the user picks. The page is a
 * head, a run of message rows and a tail, and both exports join the same three parts in that
 * order. The list export renders on the thread pool while the save dialog is open, then writes the
 * finished bytes in one go. The paged export asks first, then alternates between fetching a page
 * and appending its rows through PageFile. Either way the bytes go to a temporary file that
 * replaces the target only on commit. Names and message text pass through escapeHtml before they
 * enter the markup.
 */
#include "export/export_service.h"
#include "base/serial_executor.h"
#include "base/words.h"
#include "models/message_body.h"

#include <QLocale>
#include <QSaveFile>
#include <QTimeZone>
#include <QtConcurrent/QtConcurrentRun>

#include <QCoro/QCoroFuture>

#include <initializer_list>
#include <memory>

namespace qel {

namespace {

struct StyleRule {
    const char* selector;
    bool multiLine;
    // Each declaration brings its own semicolon. The lists' backing arrays live as long as
    // kStyleSheet because they are written directly in its braces; a list built inside a function
    // and kept in a rule would dangle.
    std::initializer_list<const char*> declarations;
};

// The page's look; a single-line rule puts its declarations on the selector's line.
const StyleRule kStyleSheet[] = {
    {"*", false, {"box-sizing: border-box;", "margin: 0;", "padding: 0;"}},
    {"body",
     true,
     {"background-color: #08090E;", "color: #E2E2E9;",
      "font-family: -apple-system, BlinkMacSystemFont, \"Segoe UI\", Roboto, Helvetica, Arial, sans-serif;",
      "line-height: 1.5;", "display: flex;", "justify-content: center;", "padding: 20px;"}},
    {".container",
     true,
     {"width: 100%;", "max-width: 740px;", "background-color: #0E1017;", "border-radius: 16px;",
      "border: 1px solid rgba(255, 255, 255, 0.08);", "overflow: hidden;", "box-shadow: 0 10px 40px rgba(0,0,0,0.6);"}},
    {".header",
     true,
     {"background-color: #171A29;", "padding: 20px 24px;", "border-bottom: 1px solid rgba(255, 255, 255, 0.08);",
      "display: flex;", "align-items: center;", "justify-content: space-between;"}},
    {".peer-info h2", false, {"font-size: 18px;", "color: #FFFFFF;", "font-weight: 600;"}},
    {".peer-info p", false, {"font-size: 13px;", "color: #8582FC;", "margin-top: 2px;"}},
    {".meta", false, {"font-size: 11px;", "color: #8E9099;", "text-align: right;"}},
    {".chat-body", false, {"padding: 24px;", "display: flex;", "flex-direction: column;", "gap: 12px;"}},
    {".msg",
     true,
     {"max-width: 75%;", "padding: 10px 14px;", "border-radius: 14px;", "position: relative;", "font-size: 14px;",
      "word-break: break-word;"}},
    {".incoming",
     true,
     {"align-self: flex-start;", "background-color: #1A1D27;", "color: #E2E2E9;", "border-bottom-left-radius: 4px;",
      "border: 1px solid rgba(255, 255, 255, 0.06);"}},
    {".outgoing",
     true,
     {"align-self: flex-end;", "background: linear-gradient(135deg, #8582FC 0%, #6E6AF6 100%);", "color: #FFFFFF;",
      "border-bottom-right-radius: 4px;"}},
    {".msg-footer",
     true,
     {"display: flex;", "align-items: center;", "justify-content: flex-end;", "gap: 4px;", "font-size: 11px;",
      "margin-top: 4px;", "opacity: 0.75;"}},
    {".footer",
     true,
     {"background-color: #171A29;", "padding: 14px;", "text-align: center;", "font-size: 12px;", "color: #8E9099;",
      "border-top: 1px solid rgba(255, 255, 255, 0.08);"}},
};

// The text goes through QLatin1String, so the table has to stay within Latin-1. The "*" rule, for
// instance, comes out as "    * { box-sizing: border-box; margin: 0; padding: 0; }" on one line.
void appendStyleSheet(QString& out)
{
    for (const StyleRule& rule : kStyleSheet) {
        out += QLatin1String("    ") + QLatin1String(rule.selector);
        if (rule.multiLine) {
            out += QLatin1String(" {\n");
            for (const char* declaration : rule.declarations)
                out += QLatin1String("      ") + QLatin1String(declaration) + QLatin1Char('\n');
            out += QLatin1String("    }\n");
        } else {
            out += QLatin1String(" {");
            for (const char* declaration : rule.declarations)
                out += QLatin1Char(' ') + QLatin1String(declaration);
            out += QLatin1String(" }\n");
        }
    }
}

// There is no default case, so a compiler can warn when a new kind is added. `file` breaks out to
// the last line, which also answers for a value outside the enum.
QString kindLabel(AttachmentKind kind)
{
    switch (kind) {
    case AttachmentKind::photo:
    case AttachmentKind::image: return QStringLiteral("Фото");
    case AttachmentKind::video: return QStringLiteral("Видео");
    case AttachmentKind::videoNote: return QStringLiteral("Видеосообщение");
    case AttachmentKind::audio: return QStringLiteral("Аудио");
    case AttachmentKind::voice: return QStringLiteral("Голосовое сообщение");
    case AttachmentKind::file: break;
    }
    return QStringLiteral("Файл");
}

QString formatSize(qint64 bytes)
{
    return words::byteSize(bytes);
}

// A message deleted for everyone keeps no text on the page, whatever the screen still held.
QString messageText(const ChatMessage& m, const QHash<QString, QString>& plaintexts)
{
    if (m.deletedAt)
        return QStringLiteral("Сообщение удалено");
    // A decrypted text stored under the message id wins over the message's own content, which is
    // used only when the map has no entry for it.
    const auto it = plaintexts.constFind(m.id);
    const QString& text = it != plaintexts.constEnd() ? *it : m.content;
    const MessageBody body = MessageBody::parse(text);
    // Text without an attachment is returned as it was, not rebuilt from the parsed body. Nothing
    // is escaped yet; chatHtmlRows does that to the result.
    return body.attachment ? ExportService::describeAttachment(*body.attachment) : text;
}

// Keeps ASCII letters, digits, "_" and "-" and turns each other UTF-16 unit into "_", so the
// length stays the same: "anna.k" becomes "anna_k", and a character stored as a surrogate pair
// gives two underscores. A missing or empty username falls back to the first 8 characters of the
// id.
QString nameForFile(const AppUser& peer)
{
    QString name = peer.username && !peer.username->isEmpty() ? *peer.username : peer.id.left(8);
    for (QChar& c : name) {
        const char16_t u = c.unicode();
        const bool keep = (u >= 'a' && u <= 'z') || (u >= 'A' && u <= 'Z') || (u >= '0' && u <= '9') || u == '_' || u == '-';
        if (!keep)
            c = QLatin1Char('_');
    }
    return name;
}

// Carries the result from the pool thread back to the coroutine, which turns a failure into an
// ExportError. `error` stays empty when the write succeeded.
struct WriteOutcome {
    bool written = false;
    QString error;
};

// The user's old file stays whole until the new one is complete beside it; any failure removes
// the half-written copy.
WriteOutcome writeAtomically(const QString& path, const QByteArray& bytes)
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return {false, file.errorString()};
    // A short count and the -1 of a failed write both count as failure. The error text is taken
    // before cancelling, so that cancelWriting cannot affect it.
    if (file.write(bytes) != bytes.size()) {
        const QString error = file.errorString();
        file.cancelWriting();
        return {false, error};
    }
    // Only this call puts the new file in the old one's place. Returning earlier leaves the
    // QSaveFile uncommitted, and its destructor drops the temporary copy.
    if (!file.commit())
        return {false, file.errorString()};
    return {true, {}};
}

}  // namespace

QString ExportService::describeAttachment(const MediaAttachment& a)
{
    QString text = QStringLiteral("📎 ") + kindLabel(a.attachmentKind());
    // An absent or empty name is skipped together with its quotes. The duration is tested for
    // presence, so a length of zero is still shown. The size comes last in every case.
    if (a.filename && !a.filename->isEmpty())
        text += QStringLiteral(" «") + *a.filename + QStringLiteral("»");
    if (a.duration)
        text += QStringLiteral(", ") + words::minutesSeconds(*a.duration);
    return text + QStringLiteral(", ") + formatSize(a.size);
}

// Works in a single pass, so the "&" of an entity it has just added is not escaped again: "<b>"
// gives "&lt;b&gt;". A newline becomes <br> because HTML would otherwise fold it into a space.
QString ExportService::escapeHtml(QStringView text)
{
    QString out;
    // Leaves an eighth of spare room for entities, so 800 characters reserve 900; text with more
    // markup simply makes the string grow.
    out.reserve(text.size() + text.size() / 8);
    for (const QChar c : text) {
        switch (c.unicode()) {
        case '&': out += QLatin1String("&amp;"); break;
        case '<': out += QLatin1String("&lt;"); break;
        case '>': out += QLatin1String("&gt;"); break;
        case '"': out += QLatin1String("&quot;"); break;
        case '\'': out += QLatin1String("&#39;"); break;
        case '\n': out += QLatin1String("<br>"); break;
        default: out += c;
        }
    }
    return out;
}

// Leaves the container and chat-body divs open for the rows; chatHtmlTail closes them. The count
// is printed here, so it must be known before any row is rendered.
QString ExportService::chatHtmlHead(const QDateTime& exportTime, qsizetype messageCount, const AppUser& peer)
{
    // A fixed locale keeps the digits of the date the same whatever language the system uses.
    const QLocale dates(QLocale::English, QLocale::UnitedStates);
    const QString label = escapeHtml(peer.label());
    const QString subtitle = peer.username ? QLatin1Char('@') + escapeHtml(*peer.username)
                                           : QStringLiteral("Защищённый диалог QEL");

    QString out;
    out.reserve(4096);
    // The declared charset has to match the toUtf8 calls with which both exports encode the page.
    out += QStringLiteral("<!DOCTYPE html>\n"
                          "<html lang=\"ru\">\n"
                          "<head>\n"
                          "  <meta charset=\"UTF-8\">\n"
                          "  <meta name=\"viewport\" content=\"width=device-width, initial-scale=1.0\">\n");
    out += QStringLiteral("  <title>История переписки — ") + label + QStringLiteral(" (QEL)</title>\n");
    out += QStringLiteral("  <style>\n");
    appendStyleSheet(out);
    out += QStringLiteral("  </style>\n"
                          "</head>\n"
                          "<body>\n"
                          "  <div class=\"container\">\n"
                          "    <div class=\"header\">\n"
                          "      <div class=\"peer-info\">\n");
    out += QStringLiteral("        <h2>") + label + QStringLiteral("</h2>\n");
    out += QStringLiteral("        <p>") + subtitle + QStringLiteral("</p>\n");
    out += QStringLiteral("      </div>\n"
                          "      <div class=\"meta\">\n");
    out += QStringLiteral("        <div>Экспорт: ") + dates.toString(exportTime.toLocalTime(), QStringLiteral("dd.MM.yyyy HH:mm"))
           + QStringLiteral("</div>\n");
    out += QStringLiteral("        <div>Сообщений: ") + QString::number(messageCount) + QStringLiteral("</div>\n");
    out += QStringLiteral("      </div>\n"
                          "    </div>\n"
                          "    <div class=\"chat-body\">\n");
    return out;
}

// Renders rows in the order of the list, without sorting. Each row closes its own tags, so the
// results of several calls can be joined, which is what the paged export relies on.
QString ExportService::chatHtmlRows(const QList<ChatMessage>& messages, const std::optional<QString>& ownUserId,
                                    const QHash<QString, QString>& plaintexts)
{
    const QLocale dates(QLocale::English, QLocale::UnitedStates);
    QString out;
    // An estimate of 320 characters a message, markup included; 100 messages reserve 32,000.
    out.reserve(messages.size() * 320);
    // The zone's rules are read once here; a conversion to local time of its own would ask the C
    // library, which looks at the zone file again for every message.
    const QTimeZone zone = QTimeZone::systemTimeZone();
    const auto local = [&zone](const IsoTime& t) {
        // When the system zone cannot be determined, each time is converted by Qt's own local-time
        // rules instead.
        return zone.isValid() ? QDateTime::fromMSecsSinceEpoch(t.msecsSinceEpoch(), zone) : t.toDateTime().toLocalTime();
    };
    const QString timePattern = QStringLiteral("HH:mm, dd.MM");
    for (const ChatMessage& m : messages) {
        // Without an own user id each row counts as incoming, and so no row gets tick marks.
        const bool outgoing = ownUserId && m.senderId == *ownUserId;
        out += QStringLiteral("      <div class=\"msg ") + (outgoing ? QLatin1String("outgoing") : QLatin1String("incoming"))
               + QStringLiteral("\">\n");
        // Escaping comes after messageText has chosen the text, so it also covers the file name
        // inside an attachment's description.
        out += QStringLiteral("        <div class=\"text\">") + escapeHtml(messageText(m, plaintexts)) + QStringLiteral("</div>\n");
        out += QStringLiteral("        <div class=\"msg-footer\">\n");
        out += QStringLiteral("          <span>") + dates.toString(local(m.createdAt), timePattern)
               + QStringLiteral("</span>\n");
        // Two ticks mean that a read time is set, one that it is not.
        if (outgoing)
            out += m.readAt ? QStringLiteral("          <span> ✓✓</span>\n") : QStringLiteral("          <span> ✓</span>\n");
        out += QStringLiteral("        </div>\n"
                              "      </div>\n");
    }
    return out;
}

// Must follow the last rows: the first </div> closes chat-body, and the one after the footer
// closes the container.
QString ExportService::chatHtmlTail()
{
    return QStringLiteral("    </div>\n"
                          "    <div class=\"footer\">\n"
                          "      Экспортировано из защищённого мессенджера QEL • E2E Signal Protocol Encrypted\n"
                          "    </div>\n"
                          "  </div>\n"
                          "</body>\n"
                          "</html>\n");
}

// Uses only its arguments, which lets the list export call it on a pool thread.
QString ExportService::buildChatHtml(const QDateTime& exportTime, const QList<ChatMessage>& messages,
                                     const std::optional<QString>& ownUserId, const AppUser& peer,
                                     const QHash<QString, QString>& plaintexts)
{
    return chatHtmlHead(exportTime, messages.size(), peer) + chatHtmlRows(messages, ownUserId, plaintexts) + chatHtmlTail();
}

// The milliseconds keep repeated exports of one chat apart: for "anna" at 1700000000000 the name
// is "qel_chat_anna_1700000000000.html".
SaveDialogRequest ExportService::saveDialogRequest(const AppUser& peer, const QDateTime& now)
{
    return {QStringLiteral("Сохранить историю чата в HTML"),
            QStringLiteral("qel_chat_") + nameForFile(peer) + QLatin1Char('_') + QString::number(now.toMSecsSinceEpoch())
                + QStringLiteral(".html"),
            {QStringLiteral("html")}};
}

// The parameters are taken by value because the coroutine outlives the call that starts it;
// references could dangle at the first suspension.
QCoro::Task<std::optional<QString>> ExportService::exportChatToHtml(QList<ChatMessage> messages, AppUser peer,
                                                                    QHash<QString, QString> plaintexts,
                                                                    std::optional<QString> ownUserId,
                                                                    SavePathChooser choosePath)
{
    // One moment serves both the export time on the page and the number in the suggested file
    // name.
    const QDateTime now = QDateTime::currentDateTime();
    // A long history takes a while to render; it does so while the user picks the place.
    QFuture<QByteArray> building = QtConcurrent::run([now, messages, ownUserId, peer, plaintexts] {
        return buildChatHtml(now, messages, ownUserId, peer, plaintexts).toUtf8();
    });

    auto asking = choosePath(saveDialogRequest(peer, now));
    const std::optional<QString> chosen = co_await std::move(asking);
    // Cancelling does not stop the rendering. It works on its own copies, so it can finish after
    // the coroutine has ended, and its result is dropped.
    if (!chosen || chosen->isEmpty())
        co_return std::nullopt;
    const QString path = *chosen;

    // Continues without delay if the page was ready before the user answered, and otherwise waits
    // here.
    const QByteArray page = co_await building;
    QFuture<WriteOutcome> writing = QtConcurrent::run([path, page] { return writeAtomically(path, page); });
    const WriteOutcome outcome = co_await writing;
    if (!outcome.written)
        throw ExportError(QStringLiteral("Не удалось сохранить историю чата: ") + outcome.error);
    co_return path;
}

}  // namespace qel

namespace qel {

namespace {

// The page being written, a part at a time, on the export's own thread: the user's old file
// stays whole until the new one is complete beside it.
struct PageFile {
    // Null until the first write, so the file is created and opened on the worker and not in the
    // coroutine.
    std::unique_ptr<QSaveFile> file;
    // The first failure stays here and blocks later writes; empty means none so far.
    QString error;

    // Opens the file on the first call; later calls ignore `path`. If opening fails, `file` is set
    // but `error` is too, so another call neither reopens nor writes and returns false again.
    bool write(const QString& path, const QString& text)
    {
        if (!file) {
            file = std::make_unique<QSaveFile>(path);
            if (!file->open(QIODevice::WriteOnly)) {
                error = file->errorString();
                return false;
            }
        }
        const QByteArray bytes = text.toUtf8();
        // The error is tested first, so nothing is appended behind a part that failed.
        if (error.isEmpty() && file->write(bytes) != bytes.size())
            error = file->errorString();
        return error.isEmpty();
    }
    // Refuses after an earlier error, and also when nothing was ever written; in that second case
    // `error` stays empty.
    bool commit()
    {
        if (!error.isEmpty() || !file) {
            if (file)
                file->cancelWriting();
            return false;
        }
        if (!file->commit()) {
            error = file->errorString();
            return false;
        }
        return true;
    }
};

}  // namespace

// The next page is requested only after the previous one has been written, so pages do not pile up
// when the disk is slower than the source.
QCoro::Task<std::optional<QString>> ExportService::exportChatToHtml(ExportPages pages, qsizetype messageCount, AppUser peer,
                                                                    std::optional<QString> ownUserId,
                                                                    SavePathChooser choosePath)
{
    const QDateTime now = QDateTime::currentDateTime();
    auto asking = choosePath(saveDialogRequest(peer, now));
    const std::optional<QString> chosen = co_await std::move(asking);
    if (!chosen || chosen->isEmpty())
        co_return std::nullopt;
    const QString path = *chosen;
    SerialExecutor worker("qel-export");
    // Shared between the coroutine and its jobs. It has no lock: each job is awaited before the
    // next one is queued, so two never touch it at once.
    auto page = std::make_shared<PageFile>();
    // The head is rendered here, while the capture is set up; only the encoding and writing happen
    // in the job.
    auto head = worker.run([page, path, head = chatHtmlHead(now, messageCount, peer)] { return page->write(path, head); });
    bool written = co_await head;
    while (written) {
        // If fetching a page throws, the function is left without a commit, and destroying the
        // QSaveFile discards what was written so far.
        std::optional<ExportPage> next = co_await pages();
        if (!next)
            break;
        auto rows = worker.run([page, path, next = std::move(*next), ownUserId] {
            return page->write(path, chatHtmlRows(next.messages, ownUserId, next.plaintexts));
        });
        // A failed write ends the loop before another page is fetched.
        written = co_await rows;
    }
    // Evaluated left to right: a failed part skips the tail and the commit. A conversation without
    // messages still gets a page, made of head and tail.
    auto end = worker.run([page, path, written] { return written && page->write(path, chatHtmlTail()) && page->commit(); });
    const bool committed = co_await end;
    if (!committed) {
        // Needed because the job above does not reach commit() after a failed write. If the disk
        // fills up on the third page, `written` is false, the tail is skipped, and this job
        // cancels the file and brings back the error text.
        auto cancel = worker.run([page] {
            if (page->file)
                page->file->cancelWriting();
            return page->error;
        });
        const QString error = co_await cancel;
        throw ExportError(QStringLiteral("Не удалось сохранить историю чата: ") + error);
    }
    co_return path;
}

}  // namespace qel
