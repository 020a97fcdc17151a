#pragma once

#include <QColor>
#include <QPlainTextEdit>

namespace qel {

// A composer's text field: one line growing to four, each shown whole, scrolling beyond. Enter
// (main or keypad) without Shift asks to send and inserts nothing, its auto-repeat is swallowed;
// Shift+Enter breaks the line.
class ComposerField : public QPlainTextEdit {
    Q_OBJECT
public:
    static constexpr int kMaxLines = 4;

    ComposerField(QColor fill, int fontPixels, QWidget* parent = nullptr);
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    // The grey text of the empty field, on one line cut with "…" (the stock placeholder wraps
    // onto lines the one-line field does not show).
    void setHint(const QString& hint);
    QString hint() const { return _hint; }
    // The hint as it fits the field's width now.
    QString shownHint() const;

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void fitHeight();
    QString _hint;
};

}  // namespace qel
