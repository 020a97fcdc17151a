/*
 * Supplies the choosers that ask for a path with a QFileDialog, one for saving and one for
 * opening. A chooser holds its parent widget weakly; calling it starts a coroutine that opens the
 * dialog and waits on a future. The dialog's signals settle that future with the chosen path, or
 * with none.
 */
#include "export/save_file_dialog.h"

#include <QFileDialog>
#include <QFuture>
#include <QPointer>
#include <QPromise>

#include <QCoro/QCoroFuture>

#include <memory>

namespace qel {

namespace {

// {"jpg", "png"} gives "JPG PNG (*.jpg *.png)"; an empty list gives an empty filter.
QString nameFilter(const QStringList& extensions)
{
    if (extensions.isEmpty())
        return QString();
    QStringList patterns;
    for (const QString& extension : extensions)
        patterns << QStringLiteral("*.") + extension;
    return extensions.join(QLatin1Char(' ')).toUpper() + QStringLiteral(" (") + patterns.join(QLatin1Char(' '))
           + QLatin1Char(')');
}

// Opened without a nested event loop; the answer arrives as a future that is settled exactly once,
// also when the dialog dies with its parent before the user answered.
QFuture<std::optional<QString>> openDialog(QWidget* parent, const SaveDialogRequest& request, QFileDialog::AcceptMode mode)
{
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    auto settle = [promise](std::optional<QString> path) {
        // Closing the dialog settles the answer, and its later destruction calls this again; the
        // check lets the first answer stand.
        if (promise->future().isFinished())
            return;
        promise->addResult(std::move(path));
        promise->finish();
    };

    auto* dialog = new QFileDialog(parent, request.title, request.suggestedFileName, nameFilter(request.extensions));
    dialog->setAcceptMode(mode);
    // Saving has to accept a name that does not exist yet, while opening requires an existing
    // file.
    dialog->setFileMode(mode == QFileDialog::AcceptSave ? QFileDialog::AnyFile : QFileDialog::ExistingFile);
    QObject::connect(dialog, &QFileDialog::finished, dialog, [dialog, settle](int result) {
        const QStringList files = dialog->selectedFiles();
        if (result == QDialog::Accepted && !files.isEmpty() && !files.first().isEmpty())
            settle(files.first());
        else
            settle(std::nullopt);
        // Deferred, because the dialog is still emitting its own signal here.
        dialog->deleteLater();
    });
    // The lambda holds the promise, not the dialog, whose derived parts are already gone when this
    // signal fires.
    QObject::connect(dialog, &QObject::destroyed, [settle] { settle(std::nullopt); });
    dialog->open();
    return promise->future();
}

QCoro::Task<std::optional<QString>> askWithDialog(QPointer<QWidget> parent, SaveDialogRequest request,
                                                  QFileDialog::AcceptMode mode)
{
    // The parent may have been destroyed between making the chooser and calling it; that counts as
    // a cancel.
    if (!parent)
        co_return std::nullopt;
    QFuture<std::optional<QString>> answer = openDialog(parent.data(), request, mode);
    const std::optional<QString> path = co_await answer;
    co_return path;
}

}  // namespace

SavePathChooser saveFileDialogChooser(QWidget* parent)
{
    return [guard = QPointer<QWidget>(parent)](SaveDialogRequest request) {
        return askWithDialog(guard, std::move(request), QFileDialog::AcceptSave);
    };
}

SavePathChooser openFileDialogChooser(QWidget* parent)
{
    return [guard = QPointer<QWidget>(parent)](SaveDialogRequest request) {
        return askWithDialog(guard, std::move(request), QFileDialog::AcceptOpen);
    };
}

}  // namespace qel
