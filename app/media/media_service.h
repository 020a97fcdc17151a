#pragma once

#include "models/records.h"
#include "net/transfer.h"

#include <QByteArray>
#include <QString>

#include <QCoro/QCoroTask>

namespace qel {

class LocalStoreService;
class MediaApi;

// "photo", "video", "audio" or "file" by the MIME type's prefix (case-sensitive).
QString guessKind(const QString& mime);

// Moves attachments to and from the server: encrypted under a fresh key per file on the way up,
// decrypted and kept in the local store's media cache on the way down.
class MediaService {
public:
    MediaService(MediaApi& api, LocalStoreService& cache) : _api(api), _cache(cache) {}

    // Errors of the encryption and of the REST call reach the caller; the plain bytes are cached
    // under the new media id, so the sender's own download is served locally. The request
    // reports to `transfer`, and its cancel, at any step before the server's answer, ends the
    // upload with TransferCancelled and nothing cached.
    QCoro::Task<MediaAttachment> upload(QByteArray bytes, QString mime, QString fileName, TransferHandle transfer = {});
    // From the cache when present; otherwise downloaded, decrypted with the attachment's key and
    // cached. Errors of the REST call, of Base64 and of the decryption reach the caller. Progress
    // and cancel as for an upload: a cancelled download caches nothing.
    QCoro::Task<QByteArray> download(MediaAttachment attachment, TransferHandle transfer = {});

private:
    MediaApi& _api;
    LocalStoreService& _cache;
};

}  // namespace qel
