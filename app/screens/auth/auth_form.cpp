#include "screens/auth/auth_form.h"

#include "widgets/qel_ambient_backdrop.h"
#include "widgets/qel_button.h"
#include "widgets/qel_card.h"

#include <QAction>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScrollArea>
#include <QVBoxLayout>

namespace qel {

QIcon materialIcon(const QString& name, IconStyle style, qreal size, QRgb colour)
{
    const int px = qCeil(size);
    QPixmap pm(px * 2, px * 2);
    pm.setDevicePixelRatio(2);
    pm.fill(Qt::transparent);
    {
        QPainter p(&pm);
        p.setRenderHint(QPainter::Antialiasing);
        p.setRenderHint(QPainter::TextAntialiasing);
        p.setFont(iconFont(style, size));
        p.setPen(color(colour));
        p.drawText(QRectF(0, 0, px, px), Qt::AlignCenter, iconText(name));
    }
    return QIcon(pm);
}

QLabel* makeText(const QString& text, qreal size, int weight, QRgb colour, FontFamily family, bool wrap, qreal lineHeight)
{
    auto* label = new QLabel;
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(themeFont(family, size, weight));
    label->setWordWrap(wrap);
    label->setStyleSheet(QStringLiteral("QLabel { color: %1; background: transparent; }").arg(color(colour).name(QColor::HexArgb)));
    if (lineHeight > 0)
        label->setProperty("qelLineHeight", lineHeight);
    return label;
}

QLineEdit* makeField(const QString& hint, const QString& leadingIcon, IconStyle style, qreal iconSize)
{
    auto* field = new QLineEdit;
    field->setPlaceholderText(hint);
    field->setFont(themeFont(FontFamily::dmSans, 14));
    if (!leadingIcon.isEmpty())
        field->addAction(materialIcon(leadingIcon, style, iconSize, palette::textMuted), QLineEdit::LeadingPosition);
    return field;
}

PasswordEye::PasswordEye(QLineEdit* field, std::function<void()> onToggle) : QObject(field), _field(field)
{
    _action = field->addAction(QIcon(), QLineEdit::TrailingPosition);
    _action->setObjectName(QStringLiteral("PasswordEye"));
    connect(_action, &QAction::triggered, this, [onToggle = std::move(onToggle)] { onToggle(); });
    sync(true);
}

void PasswordEye::sync(bool obscure)
{
    _field->setEchoMode(obscure ? QLineEdit::Password : QLineEdit::Normal);
    _action->setIcon(materialIcon(obscure ? QStringLiteral("visibility") : QStringLiteral("visibility_off"),
                                  IconStyle::rounded, 19, palette::textMuted));
}

QelButton* makeSubmitButton(const QString& label, std::function<void()> onPressed, const QString& objectName)
{
    auto* b = new QelButton(label, std::move(onPressed));
    b->setObjectName(objectName);
    b->setShowArrow(true);
    b->setButtonHeight(46);
    return b;
}

QWidget* labelledField(const QString& label, QWidget* field)
{
    auto* w = new QWidget;
    auto* col = new QVBoxLayout(w);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(6);
    col->addWidget(makeText(label, 12.5, 600, palette::textSecondary));
    col->addWidget(field);
    return w;
}

QPushButton* makeTextButton(const QString& text, QRgb colour, qreal size)
{
    auto* b = new QPushButton(text);
    b->setProperty("flat", true);
    b->setCursor(Qt::PointingHandCursor);
    b->setFont(themeFont(FontFamily::dmSans, size, 600));
    const QString c = color(colour).name(QColor::HexArgb);
    b->setStyleSheet(QStringLiteral("QPushButton { background: transparent; color: %1; padding: 8px 12px; font-size: %2px; }"
                                    "QPushButton:disabled { color: %3; }")
                         .arg(c)
                         .arg(size)
                         .arg(color(palette::textDim).name()));
    return b;
}

AppBar makeAppBar(const QString& title, std::function<void()> onBack)
{
    AppBar a;
    a.bar = new QWidget;
    a.bar->setObjectName(QStringLiteral("AppBar"));
    a.bar->setFixedHeight(56);
    auto* row = new QHBoxLayout(a.bar);
    row->setContentsMargins(8, 0, 8, 0);
    row->setSpacing(4);
    if (onBack) {
        a.back = new QPushButton;
        a.back->setObjectName(QStringLiteral("BackButton"));
        a.back->setToolTip(QStringLiteral("Назад"));
        a.back->setIcon(materialIcon(QStringLiteral("arrow_back"), IconStyle::rounded, 22, palette::textPrimary));
        a.back->setIconSize(QSize(22, 22));
        a.back->setFixedSize(40, 40);
        a.back->setCursor(Qt::PointingHandCursor);
        a.back->setStyleSheet(QStringLiteral("QPushButton { background: transparent; border: none; border-radius: 20px; padding: 0; }"
                                             "QPushButton:hover { background: rgba(133,130,252,28); }"));
        QObject::connect(a.back, &QPushButton::clicked, a.bar, [onBack = std::move(onBack)] { onBack(); });
        row->addWidget(a.back);
    } else {
        row->addSpacing(8);
    }
    auto* t = makeText(title, 18, 700, palette::textPrimary, FontFamily::manrope);
    t->setObjectName(QStringLiteral("AppBarTitle"));
    row->addWidget(t);
    row->addStretch();
    a.actions = new QHBoxLayout;
    a.actions->setSpacing(4);
    row->addLayout(a.actions);
    return a;
}

FormFrame buildFormFrame(QWidget* screen, qreal glow, qreal star, int maxWidth, const AppBar* appBar,
                         QMargins scrollPadding, int cardPadding)
{
    FormFrame f;
    auto* screenLayout = new QVBoxLayout(screen);
    screenLayout->setContentsMargins(0, 0, 0, 0);
    auto* backdrop = new QelAmbientBackdrop(glow, star);
    screenLayout->addWidget(backdrop);

    auto* body = new QWidget;
    body->setAttribute(Qt::WA_TranslucentBackground);
    auto* bodyColumn = new QVBoxLayout(body);
    bodyColumn->setContentsMargins(0, 0, 0, 0);
    bodyColumn->setSpacing(0);
    if (appBar)
        bodyColumn->addWidget(appBar->bar);

    auto* scroll = new QScrollArea;
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    scroll->setStyleSheet(QStringLiteral("QScrollArea { background: transparent; border: none; }"));
    scroll->viewport()->setAutoFillBackground(false);
    scroll->viewport()->setStyleSheet(QStringLiteral("background: transparent;"));
    bodyColumn->addWidget(scroll, 1);

    auto* centre = new QWidget;
    centre->setAttribute(Qt::WA_TranslucentBackground);
    centre->setStyleSheet(QStringLiteral("background: transparent;"));
    auto* centreRow = new QHBoxLayout(centre);
    centreRow->setContentsMargins(scrollPadding);
    centreRow->addStretch(1);
    f.content = new QWidget;
    f.content->setObjectName(QStringLiteral("FormColumn"));
    f.content->setMaximumWidth(maxWidth);
    f.content->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    f.outer = new QVBoxLayout(f.content);
    f.outer->setContentsMargins(0, 0, 0, 0);
    f.outer->setSpacing(0);
    auto* vcentre = new QVBoxLayout;
    vcentre->addStretch(1);
    vcentre->addWidget(f.content);
    vcentre->addStretch(1);
    centreRow->addLayout(vcentre, 100);
    centreRow->addStretch(1);
    scroll->setWidget(centre);

    f.card = new QelCard;
    f.card->setRadius(24);
    f.card->setPadding(QMargins(cardPadding, cardPadding, cardPadding, cardPadding));
    auto* inner = new QWidget;
    inner->setAttribute(Qt::WA_TranslucentBackground);
    f.column = new QVBoxLayout(inner);
    f.column->setContentsMargins(0, 0, 0, 0);
    f.column->setSpacing(0);
    f.card->setChild(inner);
    f.outer->addWidget(f.card);

    backdrop->setChild(body);
    return f;
}

}  // namespace qel

#include "widgets/paint_helpers.h"

namespace qel {

IconTile::IconTile(qreal size, qreal radius, QWidget* parent) : QWidget(parent), _size(size), _radius(radius)
{
    setFixedSize(sizeHint());
}

QSize IconTile::sizeHint() const
{
    const int margin = qCeil(_blur + _spread) + 2;
    return QSize(qCeil(_size) + 2 * margin, qCeil(_size) + 2 * margin);
}

void IconTile::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setRenderHint(QPainter::SmoothPixmapTransform);
    const QRectF tile((width() - _size) / 2, (height() - _size) / 2, _size, _size);
    paintSoftShadow(p, tile, _radius, withAlpha(palette::violet, _glowAlpha), _blur, 0, _spread);
    QLinearGradient g(tile.topLeft(), tile.bottomRight());
    g.setColorAt(0, color(_from));
    g.setColorAt(1, color(_to));
    p.setBrush(g);
    p.setPen(QPen(color(palette::violetOutline), 1));
    p.drawRoundedRect(tile.adjusted(0.5, 0.5, -0.5, -0.5), _radius, _radius);
    if (!_image.isNull()) {
        QPainterPath clip;
        clip.addRoundedRect(tile.adjusted(1, 1, -1, -1), _radius - 1, _radius - 1);
        p.setClipPath(clip);
        p.drawPixmap(tile.adjusted(1, 1, -1, -1).toRect(), _image);
    } else if (!_icon.isEmpty()) {
        paintIcon(p, tile, _icon, IconStyle::rounded, _iconSize, color(_iconColour));
    }
}

}  // namespace qel
