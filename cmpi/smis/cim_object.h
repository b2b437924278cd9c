// CIM objects as the storage providers build them, before they become CMPI objects: a class name, its
// keys and its properties. Plain values keep the providers' code free of broker calls and testable alone.
#ifndef KAVEL_SMIS_CIM_OBJECT_H
#define KAVEL_SMIS_CIM_OBJECT_H

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace kavel::smis {

struct ObjectName;

struct Value {
    enum class Kind { String, Boolean, Uint16, Uint32, Uint64, StringArray, Uint16Array, Reference, Datetime };
    Kind kind = Kind::String;
    std::string text;
    std::uint64_t number = 0;
    bool flag = false;
    std::vector<std::string> texts;
    std::vector<std::uint16_t> numbers;
    std::shared_ptr<const ObjectName> reference;

    static Value string(std::string text);
    static Value boolean(bool flag);
    static Value uint16(std::uint16_t number);
    static Value uint32(std::uint32_t number);
    static Value uint64(std::uint64_t number);
    // A point in time (microseconds since the Unix epoch, UTC) or, with interval, a length of time.
    static Value datetime(std::uint64_t microseconds, bool interval);
    static Value strings(std::vector<std::string> texts);
    static Value uint16s(std::vector<std::uint16_t> numbers);
    static Value ref(ObjectName name);
    // A reference to name without a copy of it: for a value that name outlives.
    static Value borrowedRef(const ObjectName &name);
};

using NamedValue = std::pair<std::string, Value>;

struct ObjectName {
    std::string className;
    std::vector<NamedValue> keys;  // in the order they are added to a path

    // A key's string, or NULL when absent or not a string (names compare ignoring ASCII case).
    const std::string *stringKey(const std::string &key) const;
    // A reference key, or NULL.
    const ObjectName *referenceKey(const std::string &key) const;
    bool isOfClass(const char *name) const;
};

// Two names of the same object: the same class and the same key values (key names and class names
// compare ignoring ASCII case, values exactly, references recursively). Key order does not count.
bool sameObject(const ObjectName &left, const ObjectName &right);

struct CimObject {
    ObjectName name;
    std::vector<NamedValue> properties;  // the keys are properties too: toInstance adds them

    CimObject &set(std::string property, Value value);
};

}  // namespace kavel::smis

#endif
