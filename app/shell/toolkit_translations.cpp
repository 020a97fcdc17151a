/*
 * Installs a translator owned by the application object, so it needs QCoreApplication to exist and
 * returns false otherwise.
 */
#include "shell/toolkit_translations.h"

#include <QCoreApplication>
#include <QTranslator>

namespace qel {

bool installToolkitTranslations()
{
    auto* app = QCoreApplication::instance();
    if (!app)
        return false;
    const QString name = QStringLiteral("QelToolkitTranslations");
    // A repeated call finds the translator by name and does not install a second one.
    if (app->findChild<QTranslator*>(name, Qt::FindDirectChildrenOnly))
        return true;
    auto* translator = new QTranslator(app);
    translator->setObjectName(name);
    if (!translator->load(QStringLiteral(":/translations/qtbase_ru.qm"))) {
        delete translator;
        return false;
    }
    return QCoreApplication::installTranslator(translator);
}

}  // namespace qel
