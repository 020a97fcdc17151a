#pragma once

#include "models/app_user.h"

#include <QAbstractListModel>
#include <QStyledItemDelegate>
#include <QWidget>

#include <memory>

class QLabel;
class QListView;

namespace qel {

class QelAvatar;

class FriendsModel : public QAbstractListModel {
    Q_OBJECT
public:
    explicit FriendsModel(QList<AppUser> friends, QObject* parent = nullptr)
        : QAbstractListModel(parent), _friends(std::move(friends))
    {
    }
    const QList<AppUser>& friends() const { return _friends; }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_friends.size()); }
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<AppUser> _friends;
};

// One friend per row: avatar, name, username and the call icon, the only part that acts.
class FriendRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    static constexpr int kRowHeight = 64;
    explicit FriendRowDelegate(QObject* parent = nullptr);
    ~FriendRowDelegate() override;
    void paint(QPainter* p, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    static QRectF callRect(const QRect& row);

Q_SIGNALS:
    void callClicked(const qel::AppUser& user);
};

// The sheet that rises from the bottom of the window to pick a friend to call. A press outside
// it or its close icon closes it; picking a friend closes it too. Deletes itself once closed.
class FriendsPickerSheet : public QWidget {
    Q_OBJECT
public:
    static FriendsPickerSheet* open(QWidget* context, QList<AppUser> friends);

    QListView* list() const { return _list; }
    // The text shown instead of the list when there are no friends; empty otherwise.
    QString emptyText() const;
    void dismiss();

Q_SIGNALS:
    void picked(const qel::AppUser& user);

protected:
    void paintEvent(QPaintEvent*) override;
    void mousePressEvent(QMouseEvent*) override;
    void keyPressEvent(QKeyEvent*) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    FriendsPickerSheet(QWidget* host, QList<AppUser> friends);
    void place();

    QWidget* _panel;
    QListView* _list = nullptr;
    QLabel* _empty = nullptr;
    bool _closed = false;
};

}  // namespace qel
