/*
 * Reads the lines wbemcli prints into objects that tests can query. parseAnswer splits a line into
 * the object's path and the text after it, keeps that text and has parseProperties make a map of
 * it. keyOf reads a key out of a path; keysOf applies it to many objects, and referencedKey to a
 * reference within the kept text.
 */
#include "wbemcli_answer.h"

#include <cctype>

namespace kavel::e2e {

// Reads "name=value,name=\"value\",..." where unquoted values (numbers, arrays) end before ",<name>=", and
// string arrays ("a","b") read as their elements joined with ",".
std::map<std::string, std::string> parseProperties(const std::string &text) {
    std::map<std::string, std::string> properties;
    size_t at = 0;
    while (at < text.size()) {
        size_t equals = text.find('=', at);
        if (equals == std::string::npos) break;
        std::string name = text.substr(at, equals - at);
        std::string value;
        size_t next = equals + 1;
        if (next < text.size() && text[next] == '"') {
            // A string, or an array of strings ("a","b"): its elements joined with ",".
            for (bool first = true; next < text.size() && text[next] == '"'; first = false) {
                // A quote after a backslash does not end the string, and the backslash stays in
                // the value.
                size_t close = next + 1;
                while (close < text.size() && !(text[close] == '"' && text[close - 1] != '\\')) ++close;
                value += (first ? "" : ",") + text.substr(next + 1, close - next - 1);
                next = close + 1;
                // Steps over the comma only if another string follows; a comma before a name is
                // left for the end of the outer loop.
                if (next + 1 < text.size() && text[next] == ',' && text[next + 1] == '"') ++next;
            }
        } else {
            size_t end = next;
            for (; end < text.size(); ++end) {
                // A comma ends the value only if a name and = follow. In Roles=1,2,Name="x" the
                // first comma is followed by 2 and another comma, the second by Name=, so the
                // value is 1,2.
                if (text[end] != ',') continue;
                size_t probe = end + 1;
                while (probe < text.size() && (std::isalnum(static_cast<unsigned char>(text[probe])) || text[probe] == '_')) ++probe;
                if (probe < text.size() && text[probe] == '=' && probe > end + 1) break;
            }
            value = text.substr(next, end - next);
            next = end;
        }
        properties[name] = value;
        at = next < text.size() && text[next] == ',' ? next + 1 : next;
    }
    return properties;
}

// The path part that follows "host:port/" or "host/", up to the first blank outside quotes.
std::vector<Answered> parseAnswer(const std::string &out) {
    std::vector<Answered> objects;
    size_t start = 0;
    while (start < out.size()) {
        size_t end = out.find('\n', start);
        if (end == std::string::npos) end = out.size();
        std::string line = out.substr(start, end - start);
        start = end + 1;
        size_t slash = line.find('/');
        if (line.empty() || slash == std::string::npos) continue;
        bool quoted = false;
        size_t blank = slash;
        for (; blank < line.size(); ++blank) {
            // Blanks within quotes belong to a key: host/ns:C.Name="a b" X=1 gives the path
            // ns:C.Name="a b" and the text X=1.
            if (line[blank] == '"' && line[blank - 1] != '\\') quoted = !quoted;
            if (line[blank] == ' ' && !quoted) break;
        }
        Answered object{line.substr(slash + 1, blank - slash - 1), {}, ""};
        if (blank < line.size()) object.text = line.substr(blank + 1);
        object.properties = parseProperties(object.text);
        objects.push_back(std::move(object));
    }
    return objects;
}

// The value of key in a path ("...,DeviceID=\"x\"" gives x).
std::string keyOf(const std::string &path, const std::string &key) {
    for (size_t found = path.find(key + "=\""); found != std::string::npos; found = path.find(key + "=\"", found + 1)) {
        // Skips a longer name that ends in key: in C.SystemName="a",Name="b" the first hit for
        // Name follows an m, the second a comma, so the result is b.
        if (found != 0 && path[found - 1] != '.' && path[found - 1] != ',') continue;
        size_t begin = found + key.size() + 2;
        return path.substr(begin, path.find('"', begin) - begin);
    }
    return "";
}

// A key of the object a reference property names ("Dependent", "DeviceID").
std::string referencedKey(const Answered &object, const std::string &role, const std::string &key) {
    // Searches the raw text because parseProperties ends an unquoted value at the next name and =,
    // which would cut an object path after its first key.
    size_t found = object.text.find(role + "=");
    return found == std::string::npos ? "" : keyOf(object.text.substr(found + role.size() + 1), key);
}

std::set<std::string> keysOf(const std::vector<Answered> &objects, const std::string &key) {
    std::set<std::string> keys;
    // Equal keys count once, and an object without the key adds an empty string.
    for (const Answered &object : objects) keys.insert(keyOf(object.path, key));
    return keys;
}

}  // namespace kavel::e2e
