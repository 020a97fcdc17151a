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
    QByteArray body;  // the request's JSON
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

QCoro::Task<MediaAttachment> MediaService::upload(QByteArray bytes, QString mime, QString fileName, TransferHandle transfer)
{
    // The request's whole body is built beside the event loop: encrypted, in Base64, as JSON.
    auto sealing = runOffLoop<Sealed>([bytes, mime] {
        const EncryptedMedia media = encryptMediaBytes(bytes);
        return Sealed{MediaApi::uploadBody(media.payload, mime), media.key};
    });
    auto done = co_await sealing;
    if (done.second)
        std::rethrow_exception(done.second);
    Sealed sealed = std::move(done.first);
    done = {};
    const QString mediaId = co_await _api.uploadMediaBody(std::move(sealed.body), transfer.get());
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

QCoro::Task<QByteArray> MediaService::download(MediaAttachment attachment, TransferHandle transfer)
{
    const std::optional<QByteArray> cached = co_await _cache.getCachedMedia(attachment.mediaId);
    if (cached)
        co_return *cached;
    QByteArray answer = co_await _api.downloadMediaBody(attachment.mediaId, transfer.get());
    // Reading the answer's JSON and Base64 of tens of megabytes is as long as decrypting it.
    auto opening = runOffLoop<QByteArray>([body = std::move(answer), key = attachment.key] {
        return decryptMediaBytes(b64d(MediaApi::payloadTextOf(body)), b64d(QStringView(key)));
    });
    auto opened = co_await opening;
    if (opened.second)
        std::rethrow_exception(opened.second);
    if (transfer && transfer->isCancelled())
        throw TransferCancelled();
    const QByteArray plain = std::move(opened.first);
    co_await _cache.cacheMedia(attachment.mediaId, plain);
    co_return plain;
}

}  // namespace qel
