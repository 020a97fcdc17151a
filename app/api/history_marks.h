#pragma once

#include "api/list_answer.h"
#include "models/iso_time.h"
#include "models/records.h"

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string_view>

namespace qel::api {

// What counting a chat's unread messages needs of one message of a history answer: no content,
// no envelope.
struct MessageMark {
    QString id;
    QString senderId;
    QString receiverId;
    IsoTime createdAt;
    std::optional<IsoTime> readAt;
    std::optional<IsoTime> deletedAt;
};

struct MarksRead {
    qsizetype total = 0;    // entries of the list
    qsizetype skipped = 0;  // entries that are not messages the history would take
};

// One entry of a history answer read without a document of it: the message ChatMessage::fromJson
// reads from it, or none for one this reader does not take (also some that fromJson does, such
// as a key given twice whose first value is wrong: ask fromJson then). The text has room after it
// up to `end`, as the list reader leaves it. Any thread.
std::optional<ChatMessage> readHistoryMessage(const char* text, qsizetype size, const char* end);

// Walks a history answer (GET /messages/history) entry by entry through the list reader
// (api/list_answer.h) and hands each message's mark to `take`, newest first, without building the
// messages: memory stays that of the body. Only the newest `newest` entries are looked at, as the
// history keeps them. An entry the history would skip (not valid JSON, a key missing or of the
// wrong type, a time that does not read, an over-long text) is skipped here too. FormatError when
// the body is not a JSON list. Plain work on the body: it may run on any thread. The body may be
// reserved a little larger (the reader needs room after it).
MarksRead visitHistoryMarks(QByteArray& body, qsizetype newest, const std::function<void(const MessageMark&)>& take);

// The marks of the entries of a history answer already split by a ListSplitter (each with its
// room after it), handed in the list's order: `take(index, mark)` gets each message's mark and its
// place in the list, in the server's order (oldest first), for a reader that keeps only the newest
// (the total is known at the end only). The same entries are taken and skipped as by
// visitHistoryMarks; an entry that is no JSON text at all throws FormatError. Plain work on its
// own state: any thread, one at a time.
class HistoryMarks {
public:
    using Take = std::function<void(qsizetype index, const MessageMark& mark)>;

    explicit HistoryMarks(Take take);
    ~HistoryMarks();

    void read(const char* text, qsizetype size);
    // The entries read so far, and those skipped.
    MarksRead marks() const { return {_entries, _skipped}; }

private:
    struct Parser;
    std::unique_ptr<Parser> _parser;
    Take _take;
    qsizetype _entries = 0;
    qsizetype _skipped = 0;
};

class ListSpool;

// Each entry of a history answer read once as it is split (ListSplitter, with its room after it),
// into a spool: a message the quick reader takes goes in a form of its fields, which
// spooledHistoryMessage() turns back into it without reading JSON again; any other entry goes as
// it came, for the record reader. With `take`, each message's mark goes to it as HistoryMarks
// gives them: the same entries taken and skipped, the same places, the same FormatError. Any
// thread, one at a time.
class HistoryIntake {
public:
    explicit HistoryIntake(HistoryMarks::Take take = {});
    ~HistoryIntake();

    void read(const char* text, qsizetype size, ListSpool& spool);
    // The entries read so far, and those skipped (counted with a `take` only).
    MarksRead marks() const { return {_entries, _skipped}; }

private:
    struct Parser;
    std::unique_ptr<Parser> _parser;
    HistoryMarks::Take _take;
    qsizetype _entries = 0;
    qsizetype _skipped = 0;
    QByteArray _entry;  // the form being spooled, kept from entry to entry
};

// An entry that HistoryIntake spooled: its message, or none with `json` the entry as it came
// (empty for none). FormatError for one that does not hold together.
std::optional<ChatMessage> spooledHistoryMessage(std::string_view entry, std::string_view* json);

// The same for a history answer that arrives in pieces, read as each entry is whole: memory holds
// a piece and the entry not yet whole, never the answer. FormatError when the body is not a JSON
// list, also when it is cut short or something follows it.
class HistoryMarksReader {
public:
    using Take = HistoryMarks::Take;

    explicit HistoryMarksReader(Take take);

    void feed(QByteArrayView piece);
    // The body ended.
    MarksRead finish() const;

private:
    ListSplitter _splitter;
    HistoryMarks _marks;
};

}  // namespace qel::api
