#pragma once

#include "storage/message_rows.h"

#include <QByteArray>
#include <QString>

namespace qel {

// The server's answer to a history request, read where the store lays it over its rows: the
// newest messages the program keeps (limits::kMaxHistoryMessages), oldest first, parsed a part at
// a time and spread over the cores. The answer's bytes are all it holds; records that cannot be
// read are skipped and logged in a few lines. The ids of the two users are shared by all records.
MessageStream historyStream(QByteArray body, QString selfId, QString peerId);

}  // namespace qel
