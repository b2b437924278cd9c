// Reading a TOML settings file the one way every program of the project does: settings are spelled in
// kebab-case, a setting the reader does not know is refused, and every refusal names the file and line.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <toml++/toml.h>

namespace kavel::settings {

// Says what is wrong, beginning with "<file>:<line>:".
class SettingsError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SettingsFile;

// One table of a settings file, with the name messages give it ("" for the top level).
class Section {
public:
    Section(const SettingsFile &file, const toml::table &table, std::string name)
        : file_(file), table_(table), name_(std::move(name)) {}

    // Refuses every key not among known.
    void allowOnly(std::initializer_list<std::string_view> known) const;

    // Typed values; absent gives nullopt, a wrong type or range is refused.
    std::optional<std::string> string(std::string_view key) const;
    std::optional<bool> boolean(std::string_view key) const;
    std::optional<int64_t> integer(std::string_view key, int64_t low, int64_t high) const;
    std::optional<std::vector<std::string>> strings(std::string_view key) const;

    const toml::node *get(std::string_view key) const { return table_.get(key); }
    const toml::table &table() const { return table_; }
    // "section.key", or "key" at the top level.
    std::string nameOf(std::string_view key) const;
    [[noreturn]] void fail(const toml::node &node, const std::string &problem) const;

private:
    const SettingsFile &file_;
    const toml::table &table_;
    std::string name_;
};

// A parsed settings file. A syntax error on a line that mentions a password is reported by its position
// alone, since the description may quote the secret.
class SettingsFile {
public:
    static SettingsFile read(const std::string &path);
    static SettingsFile parse(const std::string &text, const std::string &path);

    const toml::table &root() const { return root_; }
    const std::string &path() const { return path_; }
    Section top() const { return Section(*this, root_, ""); }
    // A table of the top level (empty when absent); refuses a value that is not a table.
    Section section(std::string_view name) const;

    // "<file>:<line>" of a node, or the file alone when the node carries no position.
    std::string where(const toml::node &node) const;
    std::string where(const toml::source_region &source) const;
    [[noreturn]] void fail(const toml::node &node, const std::string &problem) const;

private:
    SettingsFile(toml::table root, std::string path) : root_(std::move(root)), path_(std::move(path)) {}

    toml::table root_;
    std::string path_;
};

// Stores a value that was given, leaving the default otherwise (numbers were range-checked by integer()).
template <typename Target, typename Value>
void assignIfSet(std::optional<Value> value, Target &target) {
    if (value) target = static_cast<Target>(std::move(*value));
}

}  // namespace kavel::settings
