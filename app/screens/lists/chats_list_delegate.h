#pragma once

#include <QStyledItemDelegate>

namespace qel {

// Paints the rows of ChatsListModel: cards for the notes row, channels, friends and hits, the
// captions between them.
class ChatsListDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;

    // Height of a row of each kind (the card and the space below it).
    static int heightOf(int kind);
};

}  // namespace qel
