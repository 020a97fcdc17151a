// qel_tag_probe [--fallback ARTIST] FILE...
// One line per file: {"file", "title", "artist", "duration_ms" (or null), "cover" (or null):
// {"mime", "bytes", "md5"}}. Exits 0 after the last file whatever the files held.

#include "models/ordered_json.h"
#include "tags/audio_metadata_service.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QFile>
#include <QTemporaryDir>

#include <cstdio>

namespace {

// Returns text that is already JSON: an object, or a bare null when there is no path or the file
// does not open. The type comes from the file's ending and not its bytes: "a.PNG" gives image/png,
// and whatever does not end in .png gives image/jpeg.
QByteArray coverJson(const std::optional<QString>& path)
{
    if (!path)
        return "null";
    QFile file(*path);
    if (!file.open(QIODevice::ReadOnly))
        return "null";
    const QByteArray bytes = file.readAll();
    const QString mime = path->endsWith(QLatin1String(".png"), Qt::CaseInsensitive) ? QStringLiteral("image/png")
                                                                                     : QStringLiteral("image/jpeg");
    return qel::JsonWriter()
        .put(QStringLiteral("mime"), mime)
        .put(QStringLiteral("bytes"), qint64(bytes.size()))
        .put(QStringLiteral("md5"), QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Md5).toHex()))
        .toJson();
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    QStringList files = app.arguments().mid(1);
    QString fallback = qel::AudioMetadataService::defaultFallbackArtist;
    // The option counts only in first place; later on it would be taken for a file name. From
    // "--fallback X a.mp3" the artist is X and the files are a.mp3 alone.
    if (!files.isEmpty() && files.first() == QLatin1String("--fallback")) {
        if (files.size() < 2) {
            std::fputs("usage: qel_tag_probe [--fallback ARTIST] FILE...\n", stderr);
            return 2;
        }
        fallback = files.at(1);
        files = files.mid(2);
    }
    // Covers are written for the run only.
    QTemporaryDir cacheRoot;
    if (!cacheRoot.isValid()) {
        std::fputs("qel_tag_probe: no temporary folder for the covers\n", stderr);
        return 1;
    }
    // The folder is declared before the service, so it is removed after the service is gone.
    qel::AudioMetadataService service(cacheRoot.filePath(QStringLiteral("qel_covers")));
    for (const QString& file : files) {
        // The result is taken before the next file starts, so the lines come in the order of the
        // arguments.
        const qel::AudioMetadataResult result = service.parseTrack(file, fallback).result();
        qel::JsonWriter line;
        line.put(QStringLiteral("file"), file)
            .put(QStringLiteral("title"), result.title.value_or(QString()))
            .put(QStringLiteral("artist"), result.artist.value_or(QString()));
        if (result.duration)
            line.put(QStringLiteral("duration_ms"), qint64(result.duration->count()));
        else
            line.putNull(QStringLiteral("duration_ms"));
        // Put in raw, since coverJson has already made JSON of it.
        line.putRaw(QStringLiteral("cover"), coverJson(result.coverPath));
        const QByteArray text = line.toJson() + '\n';
        std::fwrite(text.constData(), 1, size_t(text.size()), stdout);
        // Flushed line by line, so a program reading through a pipe gets each answer at once.
        std::fflush(stdout);
    }
    return 0;
}
