#pragma once

#include <QPair>
#include <QString>

#include <QCoro/QCoroTask>

namespace qel {

class HttpClient;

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

private:
    HttpClient& _http;
};

}  // namespace qel
