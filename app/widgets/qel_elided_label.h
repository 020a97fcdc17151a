#pragma once

#include <QLabel>

namespace qel {

// A one-line label that cuts its text with an ellipsis to the width it is given (the whole text
// then shows as its tooltip) instead of widening its column.
class ElidedLabel : public QLabel {
    Q_OBJECT
public:
    explicit ElidedLabel(QLabel* styled);  // takes over the font and style of a made label
    void setFullText(const QString& text);
    QString fullText() const { return _full; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent*) override;

private:
    void elide();
    QString _full;
};

}  // namespace qel
