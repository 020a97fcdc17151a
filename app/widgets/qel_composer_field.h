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

Q_SIGNALS:
    void submitted();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    void changeEvent(QEvent* event) override;

private:
    void fitHeight();
};

}  // namespace qel
