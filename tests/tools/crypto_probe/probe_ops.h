#pragma once

#include "models/ordered_json.h"

#include <QHash>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace qel::probe {

// One operation: reads its inputs from the request, appends its results to the answer
// (after "ok": true). Throws on bad input; the caller turns that into an error answer.
using Operation = std::function<void(const QJsonObject& request, JsonWriter& answer)>;

QHash<QString, Operation> operations();

// {"ok": true, ...} or {"ok": false, "error": text, "error_kind": kind}; "id" echoed when given.
QByteArray handleLine(const QByteArray& line, const QHash<QString, Operation>& ops);

}  // namespace qel::probe
