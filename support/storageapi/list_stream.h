// Whole lists taken in record by record as their answer arrives, so that no answer body and no
// document tree of it is ever held: the compact line form of a list (docs/storage-api.md, "Compact
// lists") is read as it streams in; an answer in XML is handed on record by record once parsed.
#ifndef KAVEL_STORAGEAPI_LIST_STREAM_H
#define KAVEL_STORAGEAPI_LIST_STREAM_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "element.h"

namespace kavel::storageapi {

// One record's fields, in the order answered; the views last until the next record is taken.
using FieldViews = std::vector<std::pair<std::string_view, std::string_view>>;

// The value of the first field of that name; empty when the record has none.
std::string_view fieldOf(const FieldViews &fields, std::string_view name);
const std::string_view *findField(const FieldViews &fields, std::string_view name);
FieldViews fieldViewsOf(const NamedValues &values);

// Takes the records of one list answer.
class ListSink {
public:
    virtual ~ListSink() = default;
    // The number of records announced before them, so that tables are sized once.
    virtual void expect(size_t records) = 0;
    // A record of that kind ("lun", "igroup", ...) with its fields.
    virtual void take(std::string_view kind, const FieldViews &fields) = 0;
};

// Reads a list answer in its compact line form, fed in pieces as they arrive.
class LineListReader {
public:
    explicit LineListReader(ListSink &sink) : sink_(sink) {}
    // Whether an answer body that begins so is in the line form.
    static bool beginsLineForm(std::string_view start);
    static constexpr size_t kFormTagBytes = 11;  // "kavel-list "

    void feed(std::string_view bytes);
    // After the last piece: empty when the answer was whole and well-formed, else what was wrong.
    std::string finish();
    uint64_t generation() const { return generation_; }
    const std::string &history() const { return history_; }

private:
    void takeLine(char *begin, char *end);
    void takeHeader(std::string_view line);
    void takeRecord(char *begin, char *end);
    void fail(std::string why);

    ListSink &sink_;
    std::string pending_;  // a line not yet ended
    FieldViews fields_;
    bool headerSeen_ = false;
    bool ended_ = false;
    std::string error_;
    size_t announced_ = 0;
    size_t taken_ = 0;
    size_t lineNumber_ = 0;
    uint64_t generation_ = 0;
    std::string history_;
};

}  // namespace kavel::storageapi

#endif
