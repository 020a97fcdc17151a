#pragma once

#include "widgets/paint_helpers.h"

#include <QWidget>

namespace qel {

// An on/off switch: a violet track with the knob at the right while on. A click or Space asks for
// the other value through `toggled`; the switch shows what its owner sets with setChecked, so a
// switch whose change needs a dialog stays as it is until the dialog succeeds.
class QelSwitch : public QWidget {
    Q_OBJECT
public:
    explicit QelSwitch(bool checked = false, QWidget* parent = nullptr);

    bool isChecked() const { return _checked; }
    void setChecked(bool checked);

    QSize sizeHint() const override { return QSize(44, 26); }

Q_SIGNALS:
    // The user asked for `checked`.
    void toggled(bool checked);

protected:
    void paintEvent(QPaintEvent*) override;
    void mouseReleaseEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;

private:
    bool _checked;
    Animated01 _position;
};

}  // namespace qel
