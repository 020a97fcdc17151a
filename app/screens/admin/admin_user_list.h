#pragma once

#include <QAbstractListModel>
#include <QHash>
#include <QJsonObject>
#include <QList>
#include <QPixmap>
#include <QStyledItemDelegate>

namespace qel {

// The text under `key` of an account as the server sends it; empty where there is none.
QString userText(const QJsonObject& user, const char* key);

// The accounts the panel lists, in the server's order.
class AdminUserModel : public QAbstractListModel {
    Q_OBJECT
public:
    using QAbstractListModel::QAbstractListModel;

    void setUsers(QList<QJsonObject> users);
    const QJsonObject& user(int row) const { return _users[row]; }
    int rowCount(const QModelIndex& parent = {}) const override { return parent.isValid() ? 0 : int(_users.size()); }
    QVariant data(const QModelIndex& index, int role) const override;

private:
    QList<QJsonObject> _users;
};

// One account card: avatar, name with badge and tags, login, username and e-mail, the reason of a
// block, and the three actions at the right (badge, block or unblock, delete). The own account's
// block and delete are shown inert.
class AdminUserDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    enum class Action { badge, ban, remove };

    AdminUserDelegate(QString ownId, QObject* parent);

    QSize sizeHint(const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    void paint(QPainter* painter, const QStyleOptionViewItem& option, const QModelIndex& index) const override;
    bool editorEvent(QEvent* event, QAbstractItemModel* model, const QStyleOptionViewItem& option,
                     const QModelIndex& index) override;
    bool helpEvent(QHelpEvent* event, QAbstractItemView* view, const QStyleOptionViewItem& option,
                   const QModelIndex& index) override;

    // Where an action's button sits in a row of `rowRect`.
    static QRect actionRect(const QRect& rowRect, Action action);
    bool isEnabled(const QJsonObject& user, Action action) const;
    QString tooltip(const QJsonObject& user, Action action) const;

Q_SIGNALS:
    void actionTriggered(const QJsonObject& user, qel::AdminUserDelegate::Action action);

private:
    QPixmap avatarFor(const QString& name) const;
    QPixmap badgeFor(const QString& badge) const;

    QString _ownId;
    mutable QHash<QString, QPixmap> _avatars;
    mutable QHash<QString, QPixmap> _badges;
};

}  // namespace qel
