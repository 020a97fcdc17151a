#pragma once

// A window with a page stack whose first page is a plain stand-in, and the navigator that knows
// every page; the screens under test are pushed on top. Helpers find what a user sees in it: the
// open dialogs, the snack bars, the buttons by their text.

#include "screens/common/dialog_panel.h"
#include "screens/register_screens.h"
#include "screens/screen_context.h"
#include "shell/navigation.h"
#include "widgets/qel_button.h"
#include "widgets/qel_overlay.h"

#include <QPushButton>
#include <QTest>
#include <QVBoxLayout>

namespace qel::test {

struct ScreenHost {
    QWidget window;
    PageStack* stack;
    Navigator nav;
    ScreenContext ctx;

    explicit ScreenHost(AppRoot& root) : stack(new PageStack), nav(stack), ctx{root, nav}
    {
        auto* layout = new QVBoxLayout(&window);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->addWidget(stack);
        registerScreens(ctx);
        stack->push(makeStandInPage(QStringLiteral("Below")));
        window.resize(1000, 900);
        window.show();
    }

    template<typename T>
    T* push(T* page)
    {
        stack->push(page);
        return page;
    }

    // The open dialog of that object name, or null.
    template<typename T = DialogPanel>
    T* dialog(const QString& name) const
    {
        for (T* d : window.findChildren<T*>(name)) {
            if (d->isOpen())
                return d;
        }
        return nullptr;
    }

    QStringList snacks() const
    {
        QStringList texts;
        for (const QelSnackBar* s : window.findChildren<QelSnackBar*>())
            texts << s->text();
        return texts;
    }
};

// Clicks the button of `within` that reads `text` (a text action or a pill); false when none.
inline bool clickButton(QWidget* within, const QString& text)
{
    for (QPushButton* b : within->findChildren<QPushButton*>()) {
        if (b->text() == text && b->isVisible()) {
            b->click();
            return true;
        }
    }
    for (QelButton* b : within->findChildren<QelButton*>()) {
        if (b->label() == text && b->isVisible()) {
            QTest::mouseClick(b, Qt::LeftButton);
            return true;
        }
    }
    return false;
}

}  // namespace qel::test
