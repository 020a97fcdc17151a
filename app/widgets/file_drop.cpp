/*
 * Turns a widget into a drop target for local files through an event filter, so the widget needs
 * no drag handlers of its own. Entering decides whether a drag is taken, moves follow that
 * decision, and a drop announces its local paths in one signal. setDragging() keeps the state and
 * shows or hides an overlay, which is built at the first accepted drag and then reused. The
 * overlay is a child of the area but in no layout, so its size is set by hand.
 */
#include "widgets/file_drop.h"

#include "theme/app_theme.h"
#include "widgets/qel_card.h"
#include "widgets/text_label.h"

#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QVBoxLayout>

namespace qel {

using namespace palette;

namespace {

// What covers the area while files are dragged over it.
class DropOverlay : public QWidget {
public:
    // Both looks share one column of icon, title and optional line. The card look wraps it in a
    // highlighted card; the other centres it directly on the overlay.
    DropOverlay(QWidget* parent, FileDrop::Look look, const QString& icon, const QString& line) : QWidget(parent), _look(look)
    {
        setObjectName(QStringLiteral("dropOverlay"));
        // Qt passes over the overlay when it looks for the widget under the pointer, so it takes
        // no mouse input from the area it covers.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        const bool card = look == FileDrop::Look::card;
        auto* column = new QVBoxLayout;
        column->setSpacing(card ? 8 : 10);
        column->addWidget(makeIconLabel(icon, card ? 40 : 54, card ? lilac : violet));
        title = makeText(QString(), 18, 700, textPrimary, card ? FontFamily::manrope : FontFamily::dmSans, card);
        title->setAlignment(Qt::AlignCenter);
        column->addWidget(title);
        if (!line.isEmpty()) {
            QLabel* below = makeText(line, 13, 400, card ? textMuted : textSecondary);
            below->setAlignment(Qt::AlignCenter);
            column->addWidget(below);
        }
        auto* centre = new QVBoxLayout(this);
        if (card) {
            auto* inside = new QWidget;
            inside->setLayout(column);
            auto* box = new QelCard(inside);
            box->setPadding(QMargins(36, 28, 36, 28));
            box->setHighlighted(true);
            centre->addWidget(box, 0, Qt::AlignCenter);
        } else {
            centre->setAlignment(Qt::AlignCenter);
            centre->addLayout(column);
        }
        hide();
    }
    QLabel* title;

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter p(this);
        if (_look == FileDrop::Look::card) {
            // The card is a child widget and paints itself, so only the dimmed background is drawn
            // here.
            p.fillRect(rect(), withAlpha(midnight, 220));
            return;
        }
        p.setRenderHint(QPainter::Antialiasing);
        p.fillRect(rect(), QColor(5, 6, 11, 200));
        // The dashed frame stands 40 in from each edge: an 800 by 600 area gets one of 720 by 520.
        const QRectF box = QRectF(rect()).adjusted(40, 40, -40, -40);
        p.setPen(QPen(withAlpha(violet, 200), 2, Qt::DashLine));
        p.setBrush(withAlpha(violet, 18));
        p.drawRoundedRect(box, 24, 24);
    }

private:
    FileDrop::Look _look;
};

}  // namespace

FileDrop::FileDrop(QWidget* area, QString title, QString line, Look look, QString icon)
    : QObject(area), _area(area), _title(std::move(title)), _line(std::move(line)), _look(look), _icon(std::move(icon))
{
    // Qt sends drag events only to widgets that accept drops, so without this the filter would see
    // none of them.
    area->setAcceptDrops(true);
    area->installEventFilter(this);
}

void FileDrop::setTitle(const QString& title)
{
    // The title is kept even without an overlay, since setDragging() copies it into the label it
    // creates later.
    _title = title;
    if (_titleLabel)
        _titleLabel->setText(title);
}

void FileDrop::setDragging(bool dragging)
{
    _dragging = dragging;
    if (dragging && !_overlay) {
        auto* overlay = new DropOverlay(_area, _look, _icon, _line);
        _overlay = overlay;
        _titleLabel = overlay->title;
        _titleLabel->setText(_title);
    }
    // Ending a drag that never built an overlay leaves nothing to hide.
    if (!_overlay)
        return;
    // Position and stacking are renewed each time, as siblings may have been added or raised since
    // the last drag.
    _overlay->setGeometry(_area->rect());
    _overlay->raise();
    _overlay->setVisible(dragging);
}

bool FileDrop::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _area)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* enter = static_cast<QDragEnterEvent*>(event);
        // Without a predicate, any drag with URLs is taken. Returning false passes the event on to
        // the area's own handling.
        if (!enter->mimeData()->hasUrls() || (_accepts && !_accepts()))
            return false;
        enter->acceptProposedAction();
        setDragging(true);
        return true;
    }
    case QEvent::DragMove:
        // The predicate is asked only on entry, so a change in its answer during a drag counts
        // from the next entry.
        if (!_dragging)
            return false;
        static_cast<QDragMoveEvent*>(event)->acceptProposedAction();
        return true;
    case QEvent::DragLeave:
        setDragging(false);
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        // The overlay goes before the signal is sent, so it is not left showing while receivers
        // work, nor when the drop holds nothing usable.
        setDragging(false);
        QStringList paths;
        for (const QUrl& url : drop->mimeData()->urls())
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        // Web links also count as URLs on entry, so an accepted drag can still end here with no
        // local file.
        if (paths.isEmpty())
            return false;
        drop->acceptProposedAction();
        Q_EMIT dropped(paths);
        return true;
    }
    case QEvent::Resize:
        if (_overlay)
            _overlay->setGeometry(_area->rect());
        // The area still has to handle its own resize, so the event is not consumed.
        return false;
    default:
        return false;
    }
}

}  // namespace qel
