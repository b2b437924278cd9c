// The compact line form of whole lists, read as it streams in.
#include "list_stream.h"

#include <algorithm>
#include <charconv>
#include <cstring>

namespace kavel::storageapi {

namespace {

// Reads a list answer that arrives in arbitrary pieces and hands its records to a sink one at a
// time, without holding the whole answer. Bytes collect in a buffer until a newline completes a
// line; the first line must be the header, and later ones are records until the end line. Values
// are unescaped inside that buffer and passed on as views of it. Records reach the sink before the
// answer is known to be whole, so a caller must feed all pieces and then see finish() return an
// empty string before relying on them.
constexpr std::string_view kFormTag = "kavel-list ";
constexpr std::string_view kFormVersion = "1";
constexpr std::string_view kEndLine = "end";

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// Decodes "%XX" in place (the text only shrinks); false when a '%' is not followed by two hex digits.
bool unescapeInPlace(char *begin, char *&end) {
    char *out = begin;
    for (char *in = begin; in < end; ++in) {
        if (*in != '%') {
            *out++ = *in;
            continue;
        }
        // The length test comes first so that a '%' in the last two places, as in "%4", fails
        // without reading past the end. "%41" gives 4 * 16 + 1 = 65, 'A'; a '%' decoded from "%25"
        // is not looked at again.
        if (end - in < 3 || hexValue(in[1]) < 0 || hexValue(in[2]) < 0) return false;
        *out++ = static_cast<char>(hexValue(in[1]) * 16 + hexValue(in[2]));
        in += 2;
    }
    end = out;
    return true;
}

template <typename Number>
bool parseWhole(std::string_view text, Number &number) {
    auto [stop, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    // Requiring the parse to stop at the end of the text refuses "12x"; a number too large for the
    // type comes back as an error.
    return error == std::errc() && stop == text.data() + text.size() && !text.empty();
}

// "name=" at the start of text: the rest up to the next space, or false.
bool takeSetting(std::string_view &text, std::string_view name, std::string_view &value) {
    if (!text.starts_with(name) || text.size() <= name.size() || text[name.size()] != '=') return false;
    text.remove_prefix(name.size() + 1);
    const size_t space = text.find(' ');
    value = text.substr(0, space);
    text.remove_prefix(space == std::string_view::npos ? text.size() : space + 1);
    return true;
}

}  // namespace

const std::string_view *findField(const FieldViews &fields, std::string_view name) {
    for (const auto &[field, value] : fields)
        if (field == name) return &value;
    return nullptr;
}

std::string_view fieldOf(const FieldViews &fields, std::string_view name) {
    const std::string_view *value = findField(fields, name);
    // A field with an empty value and a missing field look alike here; findField tells them apart
    // by returning NULL for the missing one.
    return value ? *value : std::string_view();
}

FieldViews fieldViewsOf(const NamedValues &values) {
    FieldViews views;
    views.reserve(values.size());
    // The views refer to the strings in values, which must outlive the result.
    for (const auto &[name, value] : values) views.emplace_back(name, value);
    return views;
}

bool LineListReader::beginsLineForm(std::string_view start) { return start.starts_with(kFormTag); }

void LineListReader::fail(std::string why) {
    // Only the first failure is kept; once it is set, feed ignores further bytes.
    if (error_.empty()) error_ = "line " + std::to_string(lineNumber_) + ": " + std::move(why);
}

void LineListReader::feed(std::string_view bytes) {
    if (!error_.empty()) return;
    pending_.append(bytes);
    char *start = pending_.data();
    char *const stop = start + pending_.size();
    for (char *newline; error_.empty() && (newline = static_cast<char *>(std::memchr(start, '\n', stop - start)));
         start = newline + 1)
        takeLine(start, newline);
    // Erasing waits until all complete lines are taken, because the lines and field views point
    // into this buffer. What remains is the start of an unfinished line.
    pending_.erase(0, static_cast<size_t>(start - pending_.data()));
}

std::string LineListReader::finish() {
    // The end line needs its newline too: a bare "end" is still pending here and fails.
    if (error_.empty() && !pending_.empty()) fail("the answer ends within a line");
    if (error_.empty() && !ended_) fail("the answer ends before its end line");
    return error_;
}

void LineListReader::takeLine(char *begin, char *end) {
    ++lineNumber_;
    const std::string_view line(begin, static_cast<size_t>(end - begin));
    if (ended_) return fail("text after the end line");
    if (!headerSeen_) return takeHeader(line);
    if (line == kEndLine) {
        if (taken_ != announced_)
            return fail(std::to_string(taken_) + " records where " + std::to_string(announced_) + " were announced");
        ended_ = true;
        return;
    }
    takeRecord(begin, end);
}

// "kavel-list 1 generation=G records=N history=H": the history, escaped, takes the rest of the line.
void LineListReader::takeHeader(std::string_view line) {
    if (!line.starts_with(kFormTag)) return fail("not a list in line form");
    line.remove_prefix(kFormTag.size());
    // The space must follow at once, so that version "12" is not taken for "1".
    if (!line.starts_with(kFormVersion) || line.size() <= kFormVersion.size() || line[kFormVersion.size()] != ' ')
        return fail("a list in a line form of another version");
    line.remove_prefix(kFormVersion.size() + 1);
    std::string_view generation, records;
    if (!takeSetting(line, "generation", generation) || !parseWhole(generation, generation_) ||
        !takeSetting(line, "records", records) || !parseWhole(records, announced_) || !line.starts_with("history="))
        return fail("the first line does not give generation, records and history");
    line.remove_prefix(std::strlen("history="));
    // Copied because the text behind the view is read-only here, while unescaping writes in place.
    history_.assign(line);
    char *begin = history_.data();
    char *end = begin + history_.size();
    if (!unescapeInPlace(begin, end)) return fail("a '%' that does not begin an escape");
    history_.resize(static_cast<size_t>(end - begin));
    headerSeen_ = true;
    sink_.expect(announced_);
}

// "<kind>\t<name>=<value>\t...": values escaped, names and the kind plain.
void LineListReader::takeRecord(char *begin, char *end) {
    fields_.clear();
    char *cursor = std::find(begin, end, '\t');
    if (cursor == begin) return fail("a record without a kind");
    char *const kindEnd = cursor;
    while (cursor < end) {
        char *const fieldBegin = cursor + 1;
        char *const fieldEnd = std::find(fieldBegin, end, '\t');
        char *const equals = std::find(fieldBegin, fieldEnd, '=');
        // This also refuses a trailing tab, which leaves an empty field. Only the first '='
        // separates, so a value may contain more.
        if (equals == fieldEnd || equals == fieldBegin) return fail("a field that is not name=value");
        char *valueEnd = fieldEnd;
        // Unescaping comes after the split, so an escaped tab ("%09") stays part of its value.
        // "lun\tpath=a%20b" gives kind "lun" and path "a b".
        if (!unescapeInPlace(equals + 1, valueEnd)) return fail("a '%' that does not begin an escape");
        fields_.emplace_back(std::string_view(fieldBegin, static_cast<size_t>(equals - fieldBegin)),
                             std::string_view(equals + 1, static_cast<size_t>(valueEnd - equals - 1)));
        // Continues from the field's original end, not valueEnd, since leftover bytes lie between
        // them when the value shrank.
        cursor = fieldEnd;
    }
    // Checked before the sink is called, so it never receives more records than expect()
    // announced.
    if (++taken_ > announced_) return fail("more records than were announced");
    sink_.take(std::string_view(begin, static_cast<size_t>(kindEnd - begin)), fields_);
}

}  // namespace kavel::storageapi
