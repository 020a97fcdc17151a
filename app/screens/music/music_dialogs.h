#pragma once

#include <QString>

#include <functional>

class QWidget;

namespace qel {

class QelModal;

// A dialog with a text field and two actions: "Отмена" closes it, the confirming pill button
// hands the text to `onConfirm`, which answers whether the dialog may close. The field has no
// submit action of its own.
QelModal* openNameDialog(QWidget* context, const QString& title, const QString& hint, const QString& initial,
                         const QString& confirmLabel, int confirmWidth, std::function<bool(const QString&)> onConfirm);

// A question with "Отмена" and a light-red confirming button; only that button goes on.
QelModal* openConfirmDialog(QWidget* context, const QString& title, const QString& text, const QString& confirmLabel,
                           std::function<void()> onConfirm);

}  // namespace qel
