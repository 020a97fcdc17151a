#pragma once

#include "history_view/history_element.h"
#include "history_view/media_elements.h"
#include "history_view/message_row.h"
#include "models/records.h"
#include "net/transfer.h"

#include <QList>
#include <QObject>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

namespace qel {

// Our attachments on their way up, shown at the end of a history from the moment they are sent
// until their message is in it: the upload's progress and a cancel on the bubble, and after a
// failed upload a retry or a drop. A history source lists them after its own rows and hands
// their controls here; the composer that sends them drives their stages.
class PendingUploads : public QObject {
    Q_OBJECT
public:
    enum class Stage {
        preparing,  // read, encrypted or recorded: no byte has gone out yet
        uploading,  // the request runs
        posting,    // the server has the file; its message is on its way
        failed,     // the upload failed: retry or drop
    };
    struct Upload {
        QString id;  // "local-upload-N": pending in the view, unknown to any history
        MediaAttachment draft;
        IsoTime createdAt;
        Stage stage = Stage::preparing;
        std::optional<qreal> progress;
        TransferHandle transfer;  // of the running attempt
    };

    explicit PendingUploads(QObject* parent = nullptr);
    ~PendingUploads() override;

    int count() const { return int(_uploads.size()); }
    const Upload& at(int index) const { return _uploads[size_t(index)]; }
    int indexOf(const QString& id) const;
    bool contains(const QString& id) const { return indexOf(id) >= 0; }

    // What the view shows of one.
    MessageRow rowAt(int index) const;
    TransferState transferAt(int index) const;
    // Made on demand and kept while the upload lives.
    HistoryElement* elementAt(int index);

    // A bubble for `draft` (its kind, MIME type, size and name; a voice note's length and bars)
    // at once, preparing. Gives its id.
    QString add(MediaAttachment draft);
    // A new attempt: a fresh transfer whose progress the bubble shows and whose cancel removes it.
    TransferHandle start(const QString& id);
    void setStage(const QString& id, Stage stage);
    void remove(const QString& id);

    // A control of the bubble at `index`: cancel stops the attempt (the one who awaits it sees
    // TransferCancelled) and drops the bubble; retry asks for another attempt.
    void control(int index, MediaControl control);

Q_SIGNALS:
    void inserted(int index);
    void removed(int index);
    void changed(const QString& id);
    void retryRequested(const QString& id);

private:
    void onProgress(const QString& id, const Transfer* transfer);
    void refresh(int index);

    std::vector<Upload> _uploads;
    std::vector<std::unique_ptr<MessageElement>> _elements;  // parallel, made on demand
    int _next = 0;
};

}  // namespace qel
