#pragma once

#include <QPair>
#include <QString>

#include <QCoro/QCoroTask>

namespace qel {

class HttpClient;
class Transfer;

// Encrypted attachments as the server keeps them: Base64 payloads with their MIME type.
class MediaApi {
public:
    // A download answer holds the Base64 of the payload: room for the largest item the media
    // cache keeps in memory (64 MiB), above the limit of other answers.
    static constexpr qint64 kMaxDownloadAnswerBytes = 96LL * 1024 * 1024;

    explicit MediaApi(HttpClient& http) : _http(http) {}

    // The new media id.
    QCoro::Task<QString> uploadMedia(QString base64Payload, QString mime);
    // (Base64 payload, MIME type)
    QCoro::Task<QPair<QString, QString>> downloadMedia(QString mediaId);

    // The same for files of tens of megabytes, whose JSON is built and read beside the event
    // loop with the two pure helpers, and whose request reports to and stops with `transfer`
    // (TransferCancelled then). Errors as above.
    static QByteArray uploadBody(const QByteArray& payload, const QString& mime);
    QCoro::Task<QString> uploadMediaBody(QByteArray body, Transfer* transfer);
    QCoro::Task<QByteArray> downloadMediaBody(QString mediaId, Transfer* transfer);
    // The Base64 text of the payload in a download answer; FormatError when it has none.
    static QByteArray payloadTextOf(const QByteArray& body);

private:
    HttpClient& _http;
};

}  // namespace qel
