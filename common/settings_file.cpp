#include "common/settings_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "common/ascii.h"

namespace kavel::settings {

namespace {

std::string_view lineAt(const std::string &text, size_t number) {
    size_t start = 0;
    for (size_t line = 1; line < number; ++line) {
        start = text.find('\n', start);
        if (start == std::string::npos) return {};
        ++start;
    }
    size_t end = text.find('\n', start);
    return std::string_view(text).substr(start, end == std::string::npos ? std::string::npos : end - start);
}

bool mentionsPassword(std::string_view line) {
    return storageapi::asciiLowered(line).find("password") != std::string::npos;
}

std::string quoted(std::string_view key) { return "\"" + std::string(key) + "\""; }

}  // namespace

SettingsFile SettingsFile::read(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw SettingsError(path + ": cannot be read: " + std::strerror(errno));
    std::ostringstream text;
    text << in.rdbuf();
    return parse(text.str(), path);
}

SettingsFile SettingsFile::parse(const std::string &text, const std::string &path) {
    try {
        return SettingsFile(toml::parse(text, path), path);
    } catch (const toml::parse_error &error) {
        const toml::source_position &at = error.source().begin;
        std::string position = path + ":" + std::to_string(at.line) + ":" + std::to_string(at.column) + ": ";
        if (mentionsPassword(lineAt(text, at.line)))
            throw SettingsError(position + "syntax error on a line that sets a password");
        throw SettingsError(position + std::string(error.description()));
    }
}

std::string SettingsFile::where(const toml::source_region &source) const {
    if (!source.begin) return path_;
    return path_ + ":" + std::to_string(source.begin.line);
}

std::string SettingsFile::where(const toml::node &node) const { return where(node.source()); }

void SettingsFile::fail(const toml::node &node, const std::string &problem) const {
    throw SettingsError(where(node) + ": " + problem);
}

Section SettingsFile::section(std::string_view name) const {
    static const toml::table empty;
    const toml::node *node = root_.get(name);
    if (node == nullptr) return Section(*this, empty, std::string(name));
    if (!node->is_table()) fail(*node, "[" + std::string(name) + "] must be a table of settings");
    return Section(*this, *node->as_table(), std::string(name));
}

std::string Section::nameOf(std::string_view key) const {
    return name_.empty() ? std::string(key) : name_ + "." + std::string(key);
}

void Section::fail(const toml::node &node, const std::string &problem) const { file_.fail(node, problem); }

void Section::allowOnly(std::initializer_list<std::string_view> known) const {
    for (auto &&[key, node] : table_) {
        std::string_view name = key.str();
        if (std::find(known.begin(), known.end(), name) != known.end()) continue;
        std::string problem = "unknown setting " + quoted(name);
        if (!name_.empty()) problem += " in [" + name_ + "]";
        std::string hyphenated(name);
        std::replace(hyphenated.begin(), hyphenated.end(), '_', '-');
        if (hyphenated != name && std::find(known.begin(), known.end(), hyphenated) != known.end())
            problem += " (settings are spelled with hyphens: " + quoted(hyphenated) + ")";
        throw SettingsError((key.source().begin ? file_.where(key.source()) : file_.where(node)) + ": " + problem);
    }
}

std::optional<std::string> Section::string(std::string_view key) const {
    const toml::node *node = get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_string()) fail(*node, "setting " + nameOf(key) + " must be a string");
    return node->as_string()->get();
}

std::optional<bool> Section::boolean(std::string_view key) const {
    const toml::node *node = get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_boolean()) fail(*node, "setting " + nameOf(key) + " must be true or false");
    return node->as_boolean()->get();
}

std::optional<int64_t> Section::integer(std::string_view key, int64_t low, int64_t high) const {
    const toml::node *node = get(key);
    if (node == nullptr) return std::nullopt;
    if (!node->is_integer() || node->as_integer()->get() < low || node->as_integer()->get() > high)
        fail(*node, "setting " + nameOf(key) + " must be a number from " + std::to_string(low) + " to " +
                        std::to_string(high));
    return node->as_integer()->get();
}

std::optional<std::vector<std::string>> Section::strings(std::string_view key) const {
    const toml::node *node = get(key);
    if (node == nullptr) return std::nullopt;
    std::string problem = "setting " + nameOf(key) + " must be a list of strings";
    const toml::array *array = node->as_array();
    if (array == nullptr) fail(*node, problem);
    std::vector<std::string> values;
    for (const toml::node &element : *array) {
        if (!element.is_string()) fail(element, problem);
        values.push_back(element.as_string()->get());
    }
    return values;
}

}  // namespace kavel::settings
