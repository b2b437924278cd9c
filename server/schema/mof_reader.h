// A reader for the part of the MOF language our schema uses: qualifier declarations, classes with
// superclasses, qualifiers with values and flavors, properties with defaults, arrays, references,
// methods with parameters, comments and #pragma include. Other pragmas and instance declarations are
// read and ignored.
#pragma once

#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "server/schema/cim_model.h"

namespace kavel::cimom {

struct QualifierType {
    std::string name;
    CimType type = CimType::Boolean;
    bool isArray = false;
    Value defaultValue;
    bool toSubclass = true;
    bool overridable = true;
    bool translatable = false;
};

struct MofContent {
    std::vector<QualifierType> qualifierTypes;
    std::vector<CimClass> classes;

    const QualifierType *findQualifierType(std::string_view name) const;
};

// A syntax error, with the source name and line in its message.
class MofError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Reads MOF sources into one content; qualifier declarations read earlier type the qualifier values
// of what follows, also across files.
class MofReader {
public:
    // Reads a file; #pragma include names files relative to it.
    void readFile(const std::filesystem::path &path);
    // Reads text; includes are resolved relative to includeBase.
    void readText(std::string_view text, const std::string &sourceName,
                  const std::filesystem::path &includeBase = {});
    // Every *.mof file of the directory in name order (the schema files are named in the order they build).
    void readDirectory(const std::filesystem::path &directory);

    const MofContent &content() const { return content_; }
    MofContent takeContent() { return std::move(content_); }

private:
    MofContent content_;
    int includeDepth_ = 0;
};

}  // namespace kavel::cimom
