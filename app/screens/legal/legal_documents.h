#pragma once

#include <QPointer>
#include <QString>
#include <QWidget>

#include <QCoro/QCoroTask>

namespace qel {

class QelModal;

// The service's three legal texts (Russian, shipped as resources, with the operator's data from
// the build settings filled in) and the dialog that shows one of them.
class LegalDocuments {
public:
    static QString personalDataConsent();
    static QString userAgreement();
    static QString privacyPolicy();

    static QString consentTitle() { return QStringLiteral("Согласие на обработку персональных данных"); }
    static QString agreementTitle() { return QStringLiteral("Пользовательское соглашение"); }
    static QString policyTitle() { return QStringLiteral("Политика обработки персональных данных"); }

    // Shows the document over `context`; ends when the dialog closes.
    static QCoro::Task<> showDocument(QWidget* context, QString title, QString text);
    // The same without waiting: the dialog that is now open.
    static QelModal* openDocument(QWidget* context, const QString& title, const QString& text);

    // Puts the operator's data from the build settings into a text's {{...}} placeholders.
    static QString fillOperatorData(QString text);
};

}  // namespace qel
