#include "server/schema/repository.h"

#include <algorithm>
#include <functional>
#include <set>

namespace kavel::cimom {

namespace {

Qualifiers inheritedQualifiers(const Qualifiers &parent, const Qualifiers &local) {
    Qualifiers merged = local;
    for (const auto &qualifier : parent) {
        if (!qualifier.toSubclass || findQualifier(local, qualifier.name)) continue;
        Qualifier inherited = qualifier;
        inherited.propagated = true;
        merged.push_back(std::move(inherited));
    }
    return merged;
}

template <typename Element>
void markPropagated(std::vector<Element> &elements) {
    for (auto &element : elements) {
        element.propagated = true;
        Qualifiers kept;
        for (auto &qualifier : element.qualifiers) {
            if (!qualifier.toSubclass) continue;
            qualifier.propagated = true;
            kept.push_back(qualifier);
        }
        element.qualifiers = std::move(kept);
    }
}

// Places each local element over the inherited one of the same name, or after the inherited ones.
template <typename Element>
void overlay(std::vector<Element> &inherited, const std::vector<Element> &local) {
    for (const auto &element : local) {
        auto same = std::find_if(inherited.begin(), inherited.end(),
                                 [&](const Element &e) { return iequals(e.name, element.name); });
        if (same == inherited.end()) {
            inherited.push_back(element);
            continue;
        }
        Element replaced = element;
        replaced.qualifiers = inheritedQualifiers(same->qualifiers, element.qualifiers);
        *same = std::move(replaced);
    }
}

CimClass resolve(const CimClass &local, const CimClass *parent) {
    if (!parent) return local;
    CimClass resolved;
    resolved.name = local.name;
    resolved.superClass = parent->name;
    resolved.qualifiers = inheritedQualifiers(parent->qualifiers, local.qualifiers);
    resolved.properties = parent->properties;
    resolved.methods = parent->methods;
    markPropagated(resolved.properties);
    markPropagated(resolved.methods);
    overlay(resolved.properties, local.properties);
    overlay(resolved.methods, local.methods);
    return resolved;
}

}  // namespace

void Repository::load(const MofContent &content, const std::vector<std::string> &namespaces) {
    namespaces_ = namespaces;
    qualifierTypes_ = content.qualifierTypes;
    classes_.clear();
    order_.clear();

    std::map<std::string, const CimClass *> declared;
    for (const auto &cls : content.classes)
        if (!declared.emplace(toLower(cls.name), &cls).second) throw MofError("class " + cls.name + " declared twice");

    std::set<std::string> visiting;
    std::function<void(const CimClass &)> add = [&](const CimClass &cls) {
        std::string key = toLower(cls.name);
        if (classes_.count(key)) return;
        if (!visiting.insert(key).second) throw MofError("class " + cls.name + " inherits from itself");
        const CimClass *parent = nullptr;
        if (!cls.superClass.empty()) {
            auto found = declared.find(toLower(cls.superClass));
            if (found == declared.end())
                throw MofError("class " + cls.name + ": unknown superclass " + cls.superClass);
            add(*found->second);
            parent = &classes_.at(found->first);
        }
        classes_.emplace(key, resolve(cls, parent));
        order_.push_back(key);
        visiting.erase(key);
    };
    for (const auto &cls : content.classes) add(cls);
}

bool Repository::hasNamespace(std::string_view nameSpace) const {
    return std::any_of(namespaces_.begin(), namespaces_.end(),
                       [&](const std::string &ns) { return iequals(ns, nameSpace); });
}

const CimClass *Repository::findClass(std::string_view className) const {
    auto found = classes_.find(toLower(className));
    return found == classes_.end() ? nullptr : &found->second;
}

std::vector<const CimClass *> Repository::subclasses(std::string_view className, bool deep) const {
    std::vector<const CimClass *> result;
    for (const auto &key : order_) {
        const CimClass &cls = classes_.at(key);
        bool matches = className.empty() ? cls.superClass.empty() || deep
                                         : (deep ? !iequals(cls.name, className) && isA(cls.name, className)
                                                 : iequals(cls.superClass, className));
        if (matches) result.push_back(&cls);
    }
    return result;
}

std::vector<const CimClass *> Repository::classAndSubclasses(std::string_view className) const {
    const CimClass *cls = findClass(className);
    if (!cls) return {};
    std::vector<const CimClass *> classes{cls};
    for (const CimClass *sub : subclasses(cls->name, true)) classes.push_back(sub);
    return classes;
}

bool Repository::isA(std::string_view className, std::string_view ancestor) const {
    for (const auto &name : superclassChain(className))
        if (iequals(name, ancestor)) return true;
    return false;
}

std::vector<std::string> Repository::superclassChain(std::string_view className) const {
    std::vector<std::string> chain;
    for (const CimClass *cls = findClass(className); cls; cls = cls->superClass.empty() ? nullptr : findClass(cls->superClass))
        chain.push_back(cls->name);
    return chain;
}

const QualifierType *Repository::findQualifierType(std::string_view name) const {
    for (const auto &type : qualifierTypes_)
        if (iequals(type.name, name)) return &type;
    return nullptr;
}

}  // namespace kavel::cimom
