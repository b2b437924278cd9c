// Reading the objects of a wbemcli answer (ei, ein, ai, ain, ri, gi): their paths, properties and keys.
#ifndef KAVEL_E2E_WBEMCLI_ANSWER_H
#define KAVEL_E2E_WBEMCLI_ANSWER_H

#include <map>
#include <set>
#include <string>
#include <vector>

namespace kavel::e2e {

// One object of a wbemcli answer: its path (without the host) and, for instances, its properties.
struct Answered {
    std::string path;
    std::map<std::string, std::string> properties;  // values without quotes; arrays as wbemcli writes them
    std::string text;  // the properties as written (references keep their keys here)
};

// Reads "name=value,name=\"value\",..." where unquoted values (numbers, arrays) end before ",<name>=".
std::map<std::string, std::string> parseProperties(const std::string &text);

// Each line's path part (what follows "host:port/" or "host/", up to the first blank outside quotes) and
// properties.
std::vector<Answered> parseAnswer(const std::string &out);

// The value of key in a path ("...,DeviceID=\"x\"" gives x).
std::string keyOf(const std::string &path, const std::string &key);

// A key of the object a reference property names ("Dependent", "DeviceID").
std::string referencedKey(const Answered &object, const std::string &role, const std::string &key);

std::set<std::string> keysOf(const std::vector<Answered> &objects, const std::string &key);

}  // namespace kavel::e2e

#endif
