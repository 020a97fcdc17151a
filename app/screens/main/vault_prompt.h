#pragma once

#include "widgets/qel_overlay.h"
#include "widgets/qel_panel.h"

#include <QPointer>
#include <QWidget>

#include <QCoro/QCoroTask>

#include <memory>

class QLineEdit;
class QPushButton;

namespace qel {

class QelButton;
class QelMessageBox;
class Session;

// The offer to bring the keys and conversations over from the server's key vault, on a device
// that holds no conversation of the user. A dialog that only its buttons close: "Позже" puts it
// off, "Восстановить" restores with the master password exactly as typed. A wrong password, or a
// restore that fails, is said in the dialog, which stays open for another try.
class VaultPrompt : public QelPanel {
    Q_OBJECT
public:
    static inline const QString kSuccessText = QStringLiteral("История и сессии успешно синхронизированы!");

    // Opens it over `context` (the layer over the pages of its window).
    static VaultPrompt* open(QWidget* context, std::shared_ptr<Session> session);

    QLineEdit* passwordField() const { return _password; }
    QelButton* restoreButton() const { return _restore; }
    QPushButton* laterButton() const { return _later; }
    QelMessageBox* errorBox() const { return _error; }
    bool isBusy() const { return _busy; }
    QelModal* modal() const { return _modal; }
    // Closes it without a restore ("Позже").
    void dismiss();

Q_SIGNALS:
    // The restore went through; the dialog has closed.
    void restored();
    // The dialog closed on a failure there is no point in trying again (the vault has gone).
    void failed(const QString& text);

private:
    explicit VaultPrompt(std::shared_ptr<Session> session);
    void submit();
    QCoro::Task<> run(QString password);
    void setBusy(bool busy);

    std::shared_ptr<Session> _session;
    QPointer<QelModal> _modal;
    QLineEdit* _password;
    QelButton* _restore;
    QPushButton* _later;
    QelMessageBox* _error;
    bool _busy = false;
};

}  // namespace qel
