/*
 * Builds the common skeleton of a screen: backdrop, optional bar, and a column the caller fills.
 * buildScrollPage stands on buildPage and puts a scroll area into that column, with a centred
 * column of limited width inside it.
 */
#include "screens/common/page_frame.h"

#include "widgets/qel_ambient_backdrop.h"

#include <QHBoxLayout>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qel {

// Installs the screen's layout, so the screen must not have one yet. The bar goes in first;
// whatever the caller adds to the returned column lands below it.
QVBoxLayout* buildPage(QWidget* screen, qreal glow, qreal star, QWidget* bar)
{
    auto* screenLayout = new QVBoxLayout(screen);
    screenLayout->setContentsMargins(0, 0, 0, 0);
    auto* backdrop = new QelAmbientBackdrop(glow, star);
    screenLayout->addWidget(backdrop);
    auto* body = new QWidget;
    body->setAttribute(Qt::WA_TranslucentBackground);
    auto* column = new QVBoxLayout(body);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);
    if (bar)
        column->addWidget(bar);
    backdrop->setChild(body);
    return column;
}

ScrollPage buildScrollPage(QWidget* screen, qreal glow, qreal star, QWidget* bar, int maxWidth, QMargins padding)
{
    ScrollPage page;
    QVBoxLayout* body = buildPage(screen, glow, star, bar);
    page.scroll = new QScrollArea;
    page.scroll->setFrameShape(QFrame::NoFrame);
    // The inner widget follows the viewport's width instead of keeping the size of its own hint.
    page.scroll->setWidgetResizable(true);
    page.scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    // The page itself is no Tab stop (it shows no focus); Tab still scrolls a stop inside into view.
    page.scroll->setFocusPolicy(Qt::NoFocus);
    page.scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    page.scroll->viewport()->setAutoFillBackground(false);
    page.scroll->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
    body->addWidget(page.scroll, 1);

    auto* centre = new QWidget;
    centre->setAttribute(Qt::WA_TranslucentBackground);
    centre->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* centreRow = new QHBoxLayout(centre);
    centreRow->setContentsMargins(padding);
    auto* content = new QWidget;
    content->setMaximumWidth(maxWidth);
    content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    page.column = new QVBoxLayout(content);
    page.column->setContentsMargins(0, 0, 0, 0);
    page.column->setSpacing(0);
    auto* vertical = new QVBoxLayout;
    vertical->addWidget(content);
    // Holds a short page at the top of the viewport.
    vertical->addStretch(1);
    centreRow->addStretch(1);
    // The content takes nearly all the width until maxWidth stops it; the surplus is then split
    // between the two side stretches.
    centreRow->addLayout(vertical, 100);
    centreRow->addStretch(1);
    page.scroll->setWidget(centre);
    return page;
}

}  // namespace qel
