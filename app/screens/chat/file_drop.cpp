/*
 * Watches a screen's drag events through an event filter, so the screen needs no drag handlers of
 * its own for files. A drag that carries URLs shows the overlay, and leaving or dropping hides it
 * again. A drop is reduced to local paths, which go out through the dropped signal. The overlay is
 * kept between drags and follows the screen's size.
 */
#include "screens/chat/file_drop.h"

#include "screens/chat/chat_labels.h"
#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_card.h"

#include <QDragEnterEvent>
#include <QLabel>
#include <QMimeData>
#include <QPainter>
#include <QVBoxLayout>

namespace qel {

using namespace palette;

namespace {

// What covers the screen while files are dragged over it.
class DropOverlay : public QWidget {
public:
    DropOverlay(QWidget* parent, const QString& title, const QString& line) : QWidget(parent)
    {
        setObjectName(QStringLiteral("dropOverlay"));
        // Mouse events pass through to the widgets below instead of stopping at this layer.
        setAttribute(Qt::WA_TransparentForMouseEvents);
        auto* centre = new QVBoxLayout(this);
        auto* inside = new QWidget;
        auto* column = new QVBoxLayout(inside);
        column->setSpacing(8);
        auto* icon = plainLabel(iconText(QStringLiteral("upload_file")), iconFont(IconStyle::rounded, 40), color(lilac));
        icon->setAlignment(Qt::AlignCenter);
        column->addWidget(icon);
        auto* heading = plainLabel(title, themeFont(FontFamily::manrope, 18, 700), color(textPrimary));
        heading->setAlignment(Qt::AlignCenter);
        heading->setWordWrap(true);
        column->addWidget(heading);
        if (!line.isEmpty()) {
            auto* below = plainLabel(line, themeFont(FontFamily::dmSans, 13), color(textMuted));
            below->setAlignment(Qt::AlignCenter);
            column->addWidget(below);
        }
        auto* card = new QelCard(inside);
        card->setPadding(QMargins(36, 28, 36, 28));
        card->setHighlighted(true);
        centre->addWidget(card, 0, Qt::AlignCenter);
        hide();
    }

protected:
    void paintEvent(QPaintEvent*) override { QPainter(this).fillRect(rect(), withAlpha(midnight, 220)); }
};

}  // namespace

// The screen is also the parent, so the filter lives no longer than what it watches. Without
// setAcceptDrops, Qt would not offer the screen any drags.
FileDrop::FileDrop(QWidget* screen, QString title, QString line)
    : QObject(screen), _screen(screen), _title(std::move(title)), _line(std::move(line))
{
    screen->setAcceptDrops(true);
    screen->installEventFilter(this);
}

void FileDrop::setDragging(bool dragging)
{
    _dragging = dragging;
    if (dragging && !_overlay)
        _overlay = new DropOverlay(_screen, _title, _line);
    if (!_overlay)
        return;
    // Size and stacking are renewed on each call, since the screen may have gained children that
    // would otherwise lie above the overlay.
    _overlay->setGeometry(_screen->rect());
    _overlay->raise();
    _overlay->setVisible(dragging);
}

// Returning true ends the event here, while false lets the screen handle it as usual.
bool FileDrop::eventFilter(QObject* watched, QEvent* event)
{
    if (watched != _screen)
        return false;
    switch (event->type()) {
    case QEvent::DragEnter: {
        auto* enter = static_cast<QDragEnterEvent*>(event);
        // A drag without URLs, such as selected text, brings up no overlay.
        if (!enter->mimeData()->hasUrls())
            return false;
        enter->acceptProposedAction();
        setDragging(true);
        return true;
    }
    case QEvent::DragLeave:
        setDragging(false);
        return true;
    case QEvent::Drop: {
        auto* drop = static_cast<QDropEvent*>(event);
        // Hidden before the paths are examined, so the overlay goes away even when the drop is
        // refused. A web link dropped with one local file yields one path.
        setDragging(false);
        QStringList paths;
        for (const QUrl& url : drop->mimeData()->urls())
            if (url.isLocalFile())
                paths.append(url.toLocalFile());
        if (paths.isEmpty())
            return false;
        drop->acceptProposedAction();
        Q_EMIT dropped(paths);
        return true;
    }
    case QEvent::Resize:
        if (_overlay)
            _overlay->setGeometry(_screen->rect());
        // The screen still needs the resize for its own layout.
        return false;
    default:
        return false;
    }
}

}  // namespace qel
