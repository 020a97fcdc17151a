/*
 * Supplies the three legal texts and the modal dialog that shows one. A text is read from the
 * resources at its first request, has its operator placeholders filled in and is then kept for the
 * rest of the run, so callers share one finished copy. openDocument builds the panel by hand and
 * hands it to QelModal::open; showDocument wraps that in a coroutine that waits for the dialog to
 * close. Titles and texts reach the dialog as plain strings, so it isn't tied to these three
 * documents.
 */
#include "screens/legal/legal_documents.h"

#include "legal_settings.h"
#include "screens/auth/auth_form.h"
#include "theme/app_theme.h"
#include "widgets/qel_overlay.h"
#include "widgets/key_stops.h"
#include "widgets/qel_panel.h"
#include "widgets/text_label.h"

#include <QFile>
#include <QHBoxLayout>
#include <QPainter>
#include <QScrollArea>
#include <QTextBrowser>
#include <QVBoxLayout>

namespace qel {

namespace {

// `name` is a bare file name below :/legal/texts/. When the resource can't be opened the result is
// an empty string, with no message to the caller.
QString loadText(const QString& name)
{
    QFile f(QStringLiteral(":/legal/texts/") + name);
    if (!f.open(QIODevice::ReadOnly))
        return {};
    return LegalDocuments::fillOperatorData(QString::fromUtf8(f.readAll()));
}

}  // namespace

// Works on its own copy and gives that back. Each key is replaced wherever it occurs, with case
// and braces matching exactly; a placeholder not in the table stays visible in the text. The
// settings must be narrow string literals in UTF-8, since they are stored as const char*.
QString LegalDocuments::fillOperatorData(QString text)
{
    const std::pair<const char*, const char*> fields[] = {
        {"{{OPERATOR_NAME}}", QEL_OPERATOR_NAME},       {"{{OPERATOR_CONTACT}}", QEL_OPERATOR_CONTACT},
        {"{{OPERATOR_WEBSITE}}", QEL_OPERATOR_WEBSITE}, {"{{OPERATOR_LOCATION}}", QEL_OPERATOR_LOCATION},
        {"{{HOSTING_PROVIDER}}", QEL_HOSTING_PROVIDER}, {"{{MAIL_PROVIDER}}", QEL_MAIL_PROVIDER},
        {"{{EFFECTIVE_DATE}}", QEL_LEGAL_EFFECTIVE_DATE},
    };
    for (const auto& [key, value] : fields)
        text.replace(QLatin1String(key), QString::fromUtf8(value));
    return text;
}

QString LegalDocuments::personalDataConsent()
{
    // Loaded once, at the first call, and the result is kept whatever it was; the other two
    // getters do the same. Later calls only copy an implicitly shared QString.
    static const QString text = loadText(QStringLiteral("personal_data_consent.txt"));
    return text;
}

QString LegalDocuments::userAgreement()
{
    static const QString text = loadText(QStringLiteral("user_agreement.txt"));
    return text;
}

QString LegalDocuments::privacyPolicy()
{
    static const QString text = loadText(QStringLiteral("privacy_policy.txt"));
    return text;
}

QelModal* LegalDocuments::openDocument(QWidget* context, const QString& title, const QString& text)
{
    // The dialog's card, with corners a little tighter than a dialog's.
    auto* panel = new QelPanel;
    panel->setLook(18, color(palette::surface), color(0xFF1E232A));
    panel->setObjectName(QStringLiteral("LegalDocumentDialog"));
    auto* column = new QVBoxLayout(panel);
    // The side margins, 22 + 16, are the 38 that the preferred width below adds to the 600 of
    // text; change them together.
    column->setContentsMargins(22, 18, 16, 12);
    column->setSpacing(12);

    auto* titleRow = new QHBoxLayout;
    titleRow->setSpacing(10);
    auto* icon = new QLabel;
    icon->setPixmap(materialIcon(QStringLiteral("description"), IconStyle::rounded, 22, palette::violet).pixmap(22, 22));
    titleRow->addWidget(icon);
    auto* titleLabel = makeText(title, 16, 700, palette::textPrimary, FontFamily::dmSans, true);
    titleLabel->setObjectName(QStringLiteral("DocumentTitle"));
    titleRow->addWidget(titleLabel, 1);
    auto* closeIcon = new QPushButton;
    closeIcon->setObjectName(QStringLiteral("CloseIcon"));
    closeIcon->setToolTip(QStringLiteral("Закрыть"));
    closeIcon->setIcon(materialIcon(QStringLiteral("close"), IconStyle::rounded, 20, palette::textMuted));
    closeIcon->setFixedSize(36, 36);
    // Half of the 36-pixel button, as in the style sheet's border radius, so the hover area is a
    // circle.
    makeButtonStop(closeIcon, 18);
    closeIcon->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 18px; padding: 0; }"
                                            "QPushButton:hover { background: rgba(133,130,252,28); }"));
    titleRow->addWidget(closeIcon);
    column->addLayout(titleRow);

    // Selectable plain text; the width and height are bounded by the dialog's own size.
    auto* body = new QTextBrowser;
    body->setObjectName(QStringLiteral("DocumentText"));
    body->setOpenLinks(false);
    body->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    body->setFrameShape(QFrame::NoFrame);
    body->setStyleSheet(QStringLiteral("QTextBrowser { background: transparent; border: none; padding: 0; color: %1; }")
                            .arg(color(palette::textSecondary).name()));
    body->setFont(themeFont(FontFamily::dmSans, 13));
    body->setPlainText(text);
    {
        // Line height belongs to the text's blocks, so it can be set only after setPlainText has
        // created them. Selecting the whole document spreads the 155 % over every paragraph, and
        // merging leaves their other block properties alone.
        QTextCursor c(body->document());
        c.select(QTextCursor::Document);
        QTextBlockFormat f;
        f.setLineHeight(155, QTextBlockFormat::ProportionalHeight);
        c.mergeBlockFormat(f);
    }
    body->setMinimumSize(260, 160);
    column->addWidget(body, 1);

    auto* actions = new QHBoxLayout;
    actions->addStretch();
    auto* closeButton = makeTextButton(QStringLiteral("Закрыть"), palette::violet);
    closeButton->setObjectName(QStringLiteral("CloseButton"));
    actions->addWidget(closeButton);
    column->addLayout(actions);

    // At most 600 × 460 for the text, plus the title row and the action row.
    panel->setProperty("qelPreferredSize", QSize(600 + 38, 460 + 130));
    QelModal* modal = QelModal::open(context, panel);
    // The panel was made without a parent, so when no dialog opens it has to be deleted here. The
    // buttons are connected only after this point, as they need the modal to dismiss.
    if (!modal) {
        delete panel;
        return nullptr;
    }
    QObject::connect(closeIcon, &QPushButton::clicked, modal, &QelModal::dismiss);
    QObject::connect(closeButton, &QPushButton::clicked, modal, &QelModal::dismiss);
    return modal;
}

QCoro::Task<> LegalDocuments::showDocument(QWidget* context, QString title, QString text)
{
    // A QCoro task starts running when it is called, so the dialog is requested before the caller
    // awaits anything, and `context` isn't touched after the wait begins. The QPointer turns null
    // if the dialog is destroyed meanwhile, which a raw pointer would not.
    QPointer<QelModal> modal = openDocument(context, title, text);
    co_await QelModal::untilClosed(modal);
}

}  // namespace qel
