#pragma once

#include <QLabel>

#include <optional>

namespace qel {

// The tinted box under a form that carries its one error (red) or notice (green) as plain text.
// It is hidden while it has no text.
class QelMessageBox : public QLabel {
    Q_OBJECT
public:
    enum class Kind { error, info };
    explicit QelMessageBox(Kind kind = Kind::error, Qt::Alignment align = Qt::AlignLeft | Qt::AlignVCenter,
                           QWidget* parent = nullptr);
    // An absent text hides the box.
    void setMessage(const std::optional<QString>& text);
    Kind kind() const { return _kind; }

protected:
    void paintEvent(QPaintEvent*) override;

private:
    Kind _kind;
};

}  // namespace qel
