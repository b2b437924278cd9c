// The class repository: the classes read from MOF, resolved with what they inherit, served in each
// configured namespace. Read-only after loading, so threads share it without locks.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "server/schema/cim_model.h"
#include "server/schema/mof_reader.h"

namespace kavel::cimom {

class Repository {
public:
    // Resolves the classes (superclasses first) and serves them in every namespace given. Throws MofError
    // for an unknown superclass, an inheritance cycle or a class declared twice.
    void load(const MofContent &content, const std::vector<std::string> &namespaces);

    bool hasNamespace(std::string_view nameSpace) const;
    const std::vector<std::string> &namespaces() const { return namespaces_; }

    // The class with its inherited properties and methods (propagated set on those); nullptr when unknown.
    const CimClass *findClass(std::string_view className) const;
    // The direct subclasses (or all descendants when deep) of className; of the root classes when it is empty.
    std::vector<const CimClass *> subclasses(std::string_view className, bool deep) const;
    // The class (when known) followed by all its descendants: the classes an enumeration of it covers.
    std::vector<const CimClass *> classAndSubclasses(std::string_view className) const;
    // True when className is ancestor or derives from it.
    bool isA(std::string_view className, std::string_view ancestor) const;
    // className, its superclass, ..., the root class; empty when className is unknown.
    std::vector<std::string> superclassChain(std::string_view className) const;
    const QualifierType *findQualifierType(std::string_view name) const;

private:
    std::vector<std::string> namespaces_;
    std::map<std::string, CimClass> classes_;  // by lower-cased name
    std::vector<std::string> order_;           // lower-cased names, superclasses first
    std::vector<QualifierType> qualifierTypes_;
};

}  // namespace kavel::cimom
