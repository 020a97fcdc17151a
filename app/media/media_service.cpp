#include "media/media_service.h"

#include "api/media_api.h"
#include "crypto/codec.h"
#include "crypto/media_crypto.h"
#include "storage/local_store_service.h"

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <QCoro/QCoroFuture>

#include <exception>
#include <memory>

namespace qel {

namespace {

// Encrypting, decrypting and Base64 of a file of tens of megabytes run on the thread pool. The
// job's exception travels back and is raised again on the event loop with its own type.
template<typename R, typename F>
QFuture<std::pair<R, std::exception_ptr>> runOffLoop(F job)
{
    using Out = std::pair<R, std::exception_ptr>;
    auto promise = std::make_shared<QPromise<Out>>();
    QFuture<Out> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, job = std::move(job)]() mutable {
        Out out{};
        try {
            out.first = job();
        } catch (...) {
            out.second = std::current_exception();
        }
        promise->addResult(std::move(out));
        promise->finish();
    });
    return future;
}

struct Sealed {
    QString base64Payload;
    QByteArray key;
};

}  // namespace

QString guessKind(const QString& mime)
{
    if (mime.startsWith(QStringLiteral("image/")))
        return QStringLiteral("photo");
    if (mime.startsWith(QStringLiteral("video/")))
        return QStringLiteral("video");
    if (mime.startsWith(QStringLiteral("audio/")))
        return QStringLiteral("audio");
    return QStringLiteral("file");
}

QCoro::Task<MediaAttachment> MediaService::upload(QByteArray bytes, QString mime, QString fileName)
{
    auto sealing = runOffLoop<Sealed>([bytes] {
        const EncryptedMedia media = encryptMediaBytes(bytes);
        return Sealed{b64e(media.payload), media.key};
    });
    auto done = co_await sealing;
    if (done.second)
        std::rethrow_exception(done.second);
    const Sealed sealed = std::move(done.first);
    done = {};
    const QString mediaId = co_await _api.uploadMedia(sealed.base64Payload, mime);
    co_await _cache.cacheMedia(mediaId, bytes);

    MediaAttachment a;
    a.kind = guessKind(mime);
    a.mediaId = mediaId;
    a.key = b64e(sealed.key);
    a.mime = mime;
    a.size = bytes.size();
    a.filename = fileName;
    co_return a;
}

QCoro::Task<QByteArray> MediaService::download(MediaAttachment attachment)
{
    const std::optional<QByteArray> cached = co_await _cache.getCachedMedia(attachment.mediaId);
    if (cached)
        co_return *cached;
    const QPair<QString, QString> answer = co_await _api.downloadMedia(attachment.mediaId);
    auto opening = runOffLoop<QByteArray>([data = answer.first, key = attachment.key] {
        return decryptMediaBytes(b64d(QStringView(data)), b64d(QStringView(key)));
    });
    auto opened = co_await opening;
    if (opened.second)
        std::rethrow_exception(opened.second);
    const QByteArray plain = std::move(opened.first);
    co_await _cache.cacheMedia(attachment.mediaId, plain);
    co_return plain;
}

}  // namespace qel
