#include "screens/chat/chat_composer.h"

#include "theme/app_theme.h"
#include "widgets/paint_helpers.h"
#include "widgets/qel_icon_box.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QStackedWidget>
#include <QTimer>


namespace qel {

using namespace palette;

// --- gradient button -----------------------------------------------------------------------------

GradientButton::GradientButton(QString icon, qreal size, QString tooltip, QWidget* parent)
    : QWidget(parent), _icon(std::move(icon)), _size(size)
{
    setFixedSize(int(size), int(size));
    setToolTip(tooltip);
    setFocusPolicy(Qt::NoFocus);
    setCursor(Qt::PointingHandCursor);
}

QSize GradientButton::sizeHint() const
{
    return QSize(int(_size), int(_size));
}

void GradientButton::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, width(), height());
    g.setColorAt(0, color(violet));
    g.setColorAt(1, color(violetDeep));
    p.setPen(Qt::NoPen);
    p.setBrush(g);
    p.drawRoundedRect(QRectF(rect()), _size * 0.32, _size * 0.32);
    paintIcon(p, QRectF(rect()), _icon, IconStyle::rounded, _size * 0.48, Qt::white);
}

void GradientButton::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton && rect().contains(event->position().toPoint()))
        Q_EMIT clicked();
}

// --- composer ------------------------------------------------------------------------------------

ChatComposer::ChatComposer(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("chatComposer"));
    _rows = new QStackedWidget(this);
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(14, 10, 14, 12);
    outer->addWidget(_rows);

    auto* compose = new QWidget;
    auto* row = new QHBoxLayout(compose);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    _attach = new QelIconBox(QStringLiteral("attach_file"), [this] { Q_EMIT attachRequested(); });
    _attach->setTooltipText(QStringLiteral("Вложения"));
    _field = new ComposerField(color(fieldFill), 14);
    _field->setObjectName(QStringLiteral("composerField"));
    _field->setPlaceholderText(QStringLiteral("Сообщение... (Enter — отправить, Shift+Enter — перенос)"));
    _camera = new QelIconBox(QStringLiteral("photo_camera"), [this] { Q_EMIT cameraRequested(); });
    _camera->setTooltipText(QStringLiteral("Отправить фото"));
    _mic = new QelIconBox(QStringLiteral("mic"), [this] { Q_EMIT micRequested(); });
    _mic->setTooltipText(QStringLiteral("Голосовое сообщение"));
    _send = new GradientButton(QStringLiteral("send"), 40, QStringLiteral("Отправить"));
    connect(_send, &GradientButton::clicked, this, [this] { Q_EMIT sendRequested(); });
    connect(_field, &ComposerField::submitted, this, [this] { Q_EMIT sendRequested(); });
    for (QelIconBox* b : {_attach, _camera, _mic})
        b->setBoxSize(40);
    row->addWidget(_attach, 0, Qt::AlignBottom);
    row->addWidget(_field, 1, Qt::AlignBottom);
    row->addWidget(_camera, 0, Qt::AlignBottom);
    row->addWidget(_mic, 0, Qt::AlignBottom);
    row->addWidget(_send, 0, Qt::AlignBottom);
    _rows->addWidget(compose);

    auto* recording = new QWidget;
    auto* rec = new QHBoxLayout(recording);
    rec->setContentsMargins(6, 0, 0, 0);
    rec->setSpacing(10);
    auto* dot = new QWidget;
    dot->setFixedSize(18, 18);
    dot->setObjectName(QStringLiteral("recordDot"));
    _recordLabel = new QLabel;
    _recordLabel->setTextFormat(Qt::PlainText);
    _recordLabel->setFont(themeFont(FontFamily::jetBrainsMono, 13.5, 600));
    _recordLabel->setStyleSheet(QStringLiteral("color:%1").arg(color(error).name()));
    _cancelRecording = new QelIconBox(QStringLiteral("delete"), [this] { Q_EMIT recordingCancelled(); });
    _cancelRecording->setTooltipText(QStringLiteral("Отмена"));
    _cancelRecording->setColor(color(error));
    _sendRecording = new GradientButton(QStringLiteral("send"), 38, QStringLiteral("Отправить голосовое"));
    connect(_sendRecording, &GradientButton::clicked, this, [this] { Q_EMIT recordingSendRequested(); });
    rec->addWidget(dot);
    rec->addWidget(_recordLabel);
    rec->addStretch();
    rec->addWidget(_cancelRecording);
    rec->addWidget(_sendRecording);
    _rows->addWidget(recording);
    setRecordSeconds(0);
}

void ChatComposer::setText(const QString& text)
{
    _field->setPlainText(text);
    QTextCursor c = _field->textCursor();
    c.movePosition(QTextCursor::End);
    _field->setTextCursor(c);
}

void ChatComposer::focusField()
{
    _field->setFocus(Qt::OtherFocusReason);
}

void ChatComposer::setUploading(bool uploading)
{
    _uploading = uploading;
    _attach->setEnabled(!uploading);
}

void ChatComposer::setRecording(bool recording)
{
    _recording = recording;
    _rows->setCurrentIndex(recording ? 1 : 0);
    if (!recording)
        setRecordSeconds(0);
}

QString ChatComposer::recordText(int seconds)
{
    return QStringLiteral("Запись: %1:%2").arg(seconds / 60, 2, 10, QLatin1Char('0')).arg(seconds % 60, 2, 10, QLatin1Char('0'));
}

void ChatComposer::setRecordSeconds(int seconds)
{
    _recordLabel->setText(recordText(seconds));
}

QString ChatComposer::recordLabel() const
{
    return _recordLabel->text();
}

void ChatComposer::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.fillRect(rect(), withAlpha(midnight, 200));
    p.setPen(QPen(color(hairline), 1));
    p.drawLine(0, 0, width(), 0);
    if (_recording) {
        // The recording dot with its glow, left of the label.
        const QWidget* dot = findChild<QWidget*>(QStringLiteral("recordDot"));
        if (dot) {
            const QPointF c = dot->mapTo(this, QPointF(dot->width() / 2.0, dot->height() / 2.0));
            p.setRenderHint(QPainter::Antialiasing);
            paintGlowCircle(p, c, 10, withAlpha(error, 120), 6);
            p.setPen(Qt::NoPen);
            p.setBrush(color(error));
            p.drawEllipse(c, 5, 5);
        }
    }
}

}  // namespace qel
