#pragma once

#include "storage/user_settings.h"

#include <QString>
#include <QStringList>

#include <QCoro/QCoroTask>

#include <variant>

namespace qel {

class PreferencesStore;

inline const QString kDefaultMicrophoneLabel = QStringLiteral("По умолчанию (Системный микрофон)");

// A choice row: its key, the dialog's heading, the options in display order and the default.
struct ChoiceSetting {
    QString key;
    QString heading;
    QStringList options;
    QString defaultValue;
};

namespace choices {
const ChoiceSetting& lastSeen();
const ChoiceSetting& avatar();
const ChoiceSetting& calls();
const ChoiceSetting& forwarding();
const ChoiceSetting& preview();
const ChoiceSetting& mediaAuto();
const ChoiceSetting& mediaKeep();
const ChoiceSetting& theme();
const ChoiceSetting& fontSize();
}  // namespace choices

// What the settings screen shows: the stored settings, and the microphone's label.
struct SettingsValues : UserSettings {
    QString inputDeviceLabel = kDefaultMicrophoneLabel;

    // The microphone label shows only with a stored device id; without one it is the default.
    static SettingsValues load(const PreferencesStore& store);
    // The field of a choice row.
    QString& choice(const QString& key);
};

// Stores a boolean with the boolean setter and a text with the text setter; false when it could
// not be written (the screen keeps the value on screen all the same).
QCoro::Task<bool> saveSetting(PreferencesStore& store, QString key, std::variant<bool, QString> value);

}  // namespace qel
