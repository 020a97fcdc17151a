#pragma once

#include "api/list_spool.h"
#include "storage/message_rows.h"

#include <QString>

#include <memory>

namespace qel {

// The server's answer to a history request, read where the store lays it over its rows: the
// newest messages the program keeps (limits::kMaxHistoryMessages), oldest first, read from the
// spool a run at a time and parsed spread over the cores, so that it holds one run. Records that
// cannot be read are skipped and logged in a few lines. The ids of the two users are shared by
// all records. `gaps`, when given, learns on the worker what the answer held beyond what it gives:
// it is whole once the last part is given.
MessageStream historyStream(std::shared_ptr<api::ListSpool> answer, QString selfId, QString peerId,
                            std::shared_ptr<HistoryGaps> gaps = {});

}  // namespace qel
