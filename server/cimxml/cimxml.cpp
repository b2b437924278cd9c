/*
 * Reads CIM-XML request bodies into CimRequest values, and writes instances, classes, error
 * responses and indication exports back as XML. parseRequest checks the envelope first, then
 * passes the call's target and parameters to parseObjectName, parseArgument and parseInstance,
 * which share readValue and recurse where a value or key is itself a reference. Trouble with the
 * message as a whole is thrown as RequestError, and trouble with a name or value as CimError,
 * which parseRequest either converts or stores in the request. The write functions append to the
 * caller's XmlWriter and close what they open, so they nest freely. ResponseWriter is the
 * exception: its constructor leaves four elements open until finish().
 */
#include "server/cimxml/cimxml.h"

#include <pugixml.hpp>

#include "server/cimxml/cim_status.h"

namespace kavel::cimom {

namespace {

[[noreturn]] void notValid(const std::string &detail) { throw RequestError{400, "request-not-valid", detail}; }

// Raised by the helpers that read names, paths and values. While parseRequest reads the call it
// turns this into request-not-valid; code that calls parseObjectName or parseInstance directly
// gets the CimError itself.
[[noreturn]] void badParameter(const std::string &detail) {
    throw CimError{kCimErrInvalidParameter, detail};
}

// An empty node has an empty name and so matches nothing, which lets callers test a missing
// element without a separate check. The string_view makes this a comparison of text, not of
// pointers.
bool named(const pugi::xml_node &node, const char *name) { return std::string_view(node.name()) == name; }

// All the character data of an element (text and CDATA sections).
std::string textOf(const pugi::xml_node &node) {
    // Pieces are joined in document order: text a, a CDATA section b and text c give abc. Text
    // inside child elements is left out, and an empty node gives an empty string.
    std::string text;
    for (const auto &child : node.children())
        if (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata) text += child.value();
    return text;
}

pugi::xml_node firstElement(const pugi::xml_node &node) {
    // Skips comments and text between elements. A missing parent has no children, so the result is
    // then the empty node too, and the callers deal with both cases at once.
    for (const auto &child : node.children())
        if (child.type() == pugi::node_element) return child;
    return {};
}

std::string namespaceOf(const pugi::xml_node &localNamespacePath) {
    std::string ns;
    for (const auto &part : localNamespacePath.children("NAMESPACE")) {
        std::string name = part.attribute("NAME").value();
        if (name.empty()) badParameter("NAMESPACE without a NAME");
        // NAMESPACE elements named root and cimv2 become root/cimv2; writeLocalNamespacePath
        // splits the string again at the slashes.
        ns += (ns.empty() ? "" : "/") + name;
    }
    if (ns.empty()) badParameter("LOCALNAMESPACEPATH without a NAMESPACE");
    return ns;
}

// A missing VALUETYPE counts as string, and a recognised TYPE takes precedence over what VALUETYPE
// string or numeric alone would suggest.
Value keyValue(const pugi::xml_node &node) {
    std::string valueType = node.attribute("VALUETYPE").value();
    std::string text = textOf(node);
    if (valueType.empty() || iequals(valueType, "string")) {
        // A TYPE that typeFromName does not know is ignored here and String is used, whereas
        // typeAttributeOf rejects such a type on parameters and properties.
        auto declared = typeFromName(node.attribute("TYPE").value());
        return Value::scalar(declared ? *declared : CimType::String, text);
    }
    if (iequals(valueType, "boolean")) return Value::scalar(CimType::Boolean, text);
    if (iequals(valueType, "numeric")) {
        auto declared = typeFromName(node.attribute("TYPE").value());
        if (declared) return Value::scalar(*declared, text);
        // Without a TYPE the number's spelling decides: 1.5 and 1e3 become Real64, -5 becomes
        // Sint64 and 42 becomes Uint64. The test for a real comes first, so -1.5 is Real64 as
        // well.
        bool real = text.find_first_of(".eE") != std::string::npos;
        bool negative = !text.empty() && text[0] == '-';
        return Value::scalar(real ? CimType::Real64 : negative ? CimType::Sint64 : CimType::Uint64, text);
    }
    badParameter("KEYVALUE with VALUETYPE " + valueType);
}

// Appends the keys in document order, without looking for duplicates. A reference as a key value
// leads back into parseObjectName, which limits the depth.
void parseKeyBindings(const pugi::xml_node &instanceName, ObjectPath &path) {
    for (const auto &child : instanceName.children()) {
        if (child.type() != pugi::node_element) continue;
        if (named(child, "KEYBINDING")) {
            KeyBinding key;
            key.name = child.attribute("NAME").value();
            if (key.name.empty()) badParameter("KEYBINDING without a NAME");
            pugi::xml_node value = firstElement(child);
            if (named(value, "KEYVALUE")) key.value = keyValue(value);
            else if (named(value, "VALUE.REFERENCE")) key.value = Value::reference(parseObjectName(firstElement(value)));
            else badParameter("KEYBINDING " + key.name + " without a value");
            path.keys.push_back(std::move(key));
        } else if (named(child, "KEYVALUE")) {
            // A value standing directly in INSTANCENAME carries no key name, so it is stored with
            // an empty one; whoever uses the path has to work out which key is meant.
            path.keys.push_back(KeyBinding{"", keyValue(child)});
        } else if (named(child, "VALUE.REFERENCE")) {
            path.keys.push_back(KeyBinding{"", Value::reference(parseObjectName(firstElement(child)))});
        } else {
            badParameter(std::string("unexpected ") + child.name() + " in INSTANCENAME");
        }
    }
}

// References inside keys nest; a request nesting them without end must not exhaust the stack.
void checkNesting(const pugi::xml_node &node) {
    constexpr int kMaxDepth = 64;
    int depth = 0;
    // All ancestors count, including the envelope and the document node. An INSTANCENAME in the
    // LOCALINSTANCEPATH of a METHODCALL already has six; each reference nested through KEYBINDING,
    // VALUE.REFERENCE and INSTANCENAME adds three, so 19 more levels fit within 64. Because
    // parseObjectName calls this before it descends, the recursion stays bounded.
    for (pugi::xml_node up = node.parent(); up; up = up.parent())
        if (++depth > kMaxDepth) badParameter("object paths nested too deeply");
}

// The VALUETYPE for a key that is not a reference; whatever is neither boolean nor a number goes
// out as string. writeInstanceName adds no TYPE, so the exact type is not kept: a Uint8 key 5 read
// back by keyValue becomes Uint64.
const char *keyValueType(CimType type) {
    if (type == CimType::Boolean) return "boolean";
    if (isIntegerType(type) || type == CimType::Real32 || type == CimType::Real64) return "numeric";
    return "string";
}

void writeHost(XmlWriter &out, const ObjectPath &path) {
    out.open("NAMESPACEPATH");
    // A path with no host of its own still gets a HOST element, since NAMESPACEPATH requires one.
    out.element("HOST", path.host.empty() ? "localhost" : path.host);
    writeLocalNamespacePath(out, path.nameSpace);
    out.close();
}

void writeReferenceTarget(XmlWriter &out, const ObjectPath &path) {
    if (path.isClassPath()) {
        if (!path.nameSpace.empty()) {
            out.open("LOCALCLASSPATH");
            writeLocalNamespacePath(out, path.nameSpace);
        }
        out.element("CLASSNAME", "", {{"NAME", path.className}});
        if (!path.nameSpace.empty()) out.close();
        return;
    }
    // The form depends on how much of the path is known: host and namespace give INSTANCEPATH, a
    // namespace alone LOCALINSTANCEPATH, and anything less a bare INSTANCENAME. A host without a
    // namespace is therefore not written.
    if (!path.host.empty() && !path.nameSpace.empty()) return writeInstancePath(out, path);
    if (!path.nameSpace.empty()) {
        out.open("LOCALINSTANCEPATH");
        writeLocalNamespacePath(out, path.nameSpace);
        writeInstanceName(out, path);
        out.close();
        return;
    }
    writeInstanceName(out, path);
}

void writeQualifiers(XmlWriter &out, const Qualifiers &qualifiers) {
    for (const auto &qualifier : qualifiers) {
        XmlWriter::Attributes attributes{{"NAME", qualifier.name}, {"TYPE", typeName(qualifier.value.type)}};
        // Flags are written only where they differ from what a reader assumes for a missing
        // attribute: not propagated, overridable, passed to subclasses, not translatable.
        if (qualifier.propagated) attributes.emplace_back("PROPAGATED", "true");
        if (!qualifier.overridable) attributes.emplace_back("OVERRIDABLE", "false");
        if (!qualifier.toSubclass) attributes.emplace_back("TOSUBCLASS", "false");
        if (qualifier.translatable) attributes.emplace_back("TRANSLATABLE", "true");
        out.open("QUALIFIER", attributes);
        writeValue(out, qualifier.value);
        out.close();
    }
}

void writeProperty(XmlWriter &out, const Property &property, bool qualifiers, bool classOrigin) {
    XmlWriter::Attributes attributes{{"NAME", property.name}};
    // Held in a local so the text outlives out.open() below; an attribute entry that merely views
    // its text would dangle if given a temporary.
    std::string arraySize = std::to_string(property.arraySize);
    const char *element = "PROPERTY";
    if (property.type == CimType::Reference) {
        element = "PROPERTY.REFERENCE";
        if (!property.referenceClass.empty()) attributes.emplace_back("REFERENCECLASS", property.referenceClass);
    } else {
        if (property.isArray) element = "PROPERTY.ARRAY";
        // TYPE has to be present on these elements, so a property whose type is not known is
        // declared as string.
        attributes.emplace_back("TYPE", property.type == CimType::None ? "string" : typeName(property.type));
        if (property.isArray && property.arraySize > 0) attributes.emplace_back("ARRAYSIZE", arraySize);
    }
    if (classOrigin && !property.classOrigin.empty()) attributes.emplace_back("CLASSORIGIN", property.classOrigin);
    if (property.propagated) attributes.emplace_back("PROPAGATED", "true");
    if (!property.embeddedObject.empty() && property.type != CimType::Reference)
        attributes.emplace_back("EmbeddedObject", property.embeddedObject);
    out.open(element, attributes);
    if (qualifiers) writeQualifiers(out, property.qualifiers);
    // A null property is written as an element without a value, which readValue takes as null
    // again.
    if (!property.value.isNull) writeValue(out, property.value);
    out.close();
}

void writeParameter(XmlWriter &out, const Parameter &parameter, bool qualifiers) {
    XmlWriter::Attributes attributes{{"NAME", parameter.name}};
    std::string arraySize = std::to_string(parameter.arraySize);
    const char *element;
    if (parameter.type == CimType::Reference) {
        element = parameter.isArray ? "PARAMETER.REFARRAY" : "PARAMETER.REFERENCE";
        if (!parameter.referenceClass.empty()) attributes.emplace_back("REFERENCECLASS", parameter.referenceClass);
    } else {
        element = parameter.isArray ? "PARAMETER.ARRAY" : "PARAMETER";
        attributes.emplace_back("TYPE", typeName(parameter.type));
    }
    // Placed after both branches because, unlike a property, a parameter can be an array of
    // references, and ARRAYSIZE applies to that form too.
    if (parameter.isArray && parameter.arraySize > 0) attributes.emplace_back("ARRAYSIZE", arraySize);
    out.open(element, attributes);
    if (qualifiers) writeQualifiers(out, parameter.qualifiers);
    out.close();
}

void writeMethod(XmlWriter &out, const Method &method, const ClassFilter &filter) {
    XmlWriter::Attributes attributes{{"NAME", method.name}, {"TYPE", typeName(method.returnType)}};
    if (filter.includeClassOrigin && !method.classOrigin.empty())
        attributes.emplace_back("CLASSORIGIN", method.classOrigin);
    if (method.propagated) attributes.emplace_back("PROPAGATED", "true");
    out.open("METHOD", attributes);
    // The same filter flag governs the method's own qualifiers and those of its parameters.
    if (filter.includeQualifiers) writeQualifiers(out, method.qualifiers);
    for (const auto &parameter : method.parameters) writeParameter(out, parameter, filter.includeQualifiers);
    out.close();
}

// The value a VALUE, VALUE.ARRAY, VALUE.REFERENCE or VALUE.REFARRAY element (or none, or VALUE.NULL) holds;
// false when the element is none of them.
bool readValue(const pugi::xml_node &value, CimType scalarType, Value &out) {
    // The null carries only the scalar type. Whether it stands for an array is unknown at this
    // point, so parseInstance sets that afterwards.
    if (!value || named(value, "VALUE.NULL")) {
        out = Value::null(scalarType);
    } else if (named(value, "VALUE")) {
        out = Value::scalar(scalarType, textOf(value));
    } else if (named(value, "VALUE.ARRAY")) {
        out = Value::null(scalarType, true);
        // Cleared before any item is read, so that an empty VALUE.ARRAY becomes an array of no
        // elements and not a null.
        out.isNull = false;
        for (const auto &item : value.children()) {
            if (item.type() != pugi::node_element) continue;
            // The index is taken before the placeholder is pushed, so nullElements and items stay
            // aligned: a, VALUE.NULL, b gives the items a, empty, b and the null index 1.
            if (named(item, "VALUE.NULL")) out.nullElements.push_back(out.items.size());
            else if (!named(item, "VALUE")) badParameter(std::string("unexpected ") + item.name() + " in VALUE.ARRAY");
            out.items.push_back(named(item, "VALUE") ? textOf(item) : "");
        }
    } else if (named(value, "VALUE.REFERENCE")) {
        out = Value::reference(parseObjectName(firstElement(value)));
    } else if (named(value, "VALUE.REFARRAY")) {
        out = Value::null(CimType::Reference, true);
        out.isNull = false;
        for (const auto &item : value.children()) {
            if (item.type() != pugi::node_element) continue;
            if (named(item, "VALUE.NULL")) {
                out.nullElements.push_back(out.refs.size());
                // An empty path holds the null's place, so later references keep their positions.
                out.refs.emplace_back();
            } else if (named(item, "VALUE.REFERENCE")) {
                out.refs.push_back(parseObjectName(firstElement(item)));
            } else {
                badParameter(std::string("unexpected ") + item.name() + " in VALUE.REFARRAY");
            }
        }
    } else {
        // The output is untouched here, so parseArgument can go on to try the elements that only
        // parameters may hold.
        return false;
    }
    return true;
}

// A missing or empty attribute yields no type and leaves the default to the caller; a type that is
// present but unknown is an error, with the text in of naming the culprit.
std::optional<CimType> typeAttributeOf(const pugi::xml_node &node, const char *attribute, const std::string &of) {
    std::string typeText = node.attribute(attribute).value();
    if (typeText.empty()) return std::nullopt;
    auto declared = typeFromName(typeText);
    if (!declared) badParameter(of + " has unknown type " + typeText);
    return declared;
}

Argument parseArgument(const pugi::xml_node &node, const char *typeAttribute) {
    Argument argument;
    argument.name = node.attribute("NAME").value();
    if (argument.name.empty()) notValid(std::string(node.name()) + " without a NAME");
    std::optional<CimType> declared = typeAttributeOf(node, typeAttribute, "parameter " + argument.name);
    pugi::xml_node value = firstElement(node);
    // With no declared type the value is kept as None, not assumed to be a string as parseInstance
    // does for properties.
    CimType scalarType = declared ? *declared : CimType::None;
    if (readValue(value, scalarType, argument.value)) return argument;
    // Object names may also stand directly in the parameter, without a VALUE.REFERENCE around
    // them; they end up as the same kind of reference value.
    if (named(value, "INSTANCENAME") || named(value, "INSTANCEPATH") || named(value, "LOCALINSTANCEPATH")) {
        argument.value = Value::reference(parseObjectName(value));
    } else if (named(value, "CLASSNAME")) {
        argument.value = Value::scalar(CimType::String, value.attribute("NAME").value());
        // The class name is stored as a plain string, so this flag is what tells it apart from a
        // string sent in a VALUE.
        argument.isClassName = true;
    } else if (named(value, "INSTANCE") || named(value, "VALUE.NAMEDINSTANCE")) {
        // The object goes into argument.instance and the value stays null, so a null value alone
        // does not mean that nothing was passed.
        argument.value = Value::null(CimType::None);
        argument.instance = parseInstance(value);
    } else {
        // The code matters: parseRequest turns an invalid parameter into a refusal of the whole
        // request, but keeps the request and records the error for this one.
        throw CimError{kCimErrNotSupported, std::string("parameter values of element ") + value.name() +
                                                " are not supported"};
    }
    return argument;
}

void checkVersion(const pugi::xml_node &node, const char *attribute, const char *major, int status,
                  const char *cimError) {
    std::string version = node.attribute(attribute).value();
    // A test for the leading characters: with major 2. both 2.0 and 2.3 pass, while 20 and a
    // missing attribute, read as empty, fail.
    if (version.rfind(major, 0) != 0)
        throw RequestError{status, cimError, std::string(attribute) + " " + version + " is not supported"};
}

}  // namespace

// Names match without regard to case, and the first of several duplicates wins. The pointer leads
// into arguments, so it holds only while that vector is unchanged.
const Argument *CimRequest::find(std::string_view name) const {
    for (const auto &argument : arguments)
        if (iequals(argument.name, name)) return &argument;
    return nullptr;
}

// Accepts each form of object name and fills in what that form carries; host, namespace and keys
// it lacks stay empty. The outer forms are handled by parsing the inner INSTANCENAME or CLASSNAME
// through this same function.
ObjectPath parseObjectName(const pugi::xml_node &node) {
    ObjectPath path;
    if (!node) badParameter("missing object name");
    checkNesting(node);
    if (named(node, "INSTANCENAME")) {
        path.className = node.attribute("CLASSNAME").value();
        if (path.className.empty()) badParameter("INSTANCENAME without a CLASSNAME");
        parseKeyBindings(node, path);
    } else if (named(node, "CLASSNAME")) {
        path.className = node.attribute("NAME").value();
        if (path.className.empty()) badParameter("CLASSNAME without a NAME");
    } else if (named(node, "LOCALINSTANCEPATH") || named(node, "LOCALCLASSPATH")) {
        pugi::xml_node ns = node.child("LOCALNAMESPACEPATH");
        pugi::xml_node name = node.child(named(node, "LOCALINSTANCEPATH") ? "INSTANCENAME" : "CLASSNAME");
        if (!ns || !name) badParameter(std::string(node.name()) + " is incomplete");
        // This assignment replaces the whole path, so the namespace must be set after it or it
        // would be lost.
        path = parseObjectName(name);
        path.nameSpace = namespaceOf(ns);
    } else if (named(node, "INSTANCEPATH") || named(node, "CLASSPATH")) {
        pugi::xml_node nsPath = node.child("NAMESPACEPATH");
        pugi::xml_node name = node.child(named(node, "INSTANCEPATH") ? "INSTANCENAME" : "CLASSNAME");
        if (!nsPath || !nsPath.child("LOCALNAMESPACEPATH") || !name)
            badParameter(std::string(node.name()) + " is incomplete");
        path = parseObjectName(name);
        // HOST is optional here: without it the text is empty and so is the host.
        path.host = textOf(nsPath.child("HOST"));
        path.nameSpace = namespaceOf(nsPath.child("LOCALNAMESPACEPATH"));
    } else if (named(node, "VALUE.REFERENCE")) {
        path = parseObjectName(firstElement(node));
    } else {
        badParameter(std::string("unexpected ") + node.name() + " where an object name belongs");
    }
    return path;
}

Instance parseInstance(const pugi::xml_node &node) {
    if (named(node, "VALUE.NAMEDINSTANCE")) {
        Instance instance = parseInstance(node.child("INSTANCE"));
        // Replaces the path that the inner call made from the class name alone with the full one,
        // including its keys. If INSTANCE is missing, the inner call has already thrown.
        instance.path = parseObjectName(node.child("INSTANCENAME"));
        return instance;
    }
    if (!named(node, "INSTANCE")) badParameter(std::string("expected INSTANCE, not ") + node.name());
    Instance instance;
    instance.className = node.attribute("CLASSNAME").value();
    if (instance.className.empty()) badParameter("INSTANCE without a CLASSNAME");
    instance.path.className = instance.className;
    for (const auto &child : node.children()) {
        // Qualifiers sent with an instance are skipped, not stored.
        if (child.type() != pugi::node_element || named(child, "QUALIFIER")) continue;
        bool reference = named(child, "PROPERTY.REFERENCE");
        if (!reference && !named(child, "PROPERTY") && !named(child, "PROPERTY.ARRAY"))
            badParameter(std::string("unexpected ") + child.name() + " in INSTANCE");
        Property property;
        property.name = child.attribute("NAME").value();
        if (property.name.empty()) badParameter(std::string(child.name()) + " without a NAME");
        std::optional<CimType> declared = typeAttributeOf(child, "TYPE", "property " + property.name);
        // The element name settles references, whatever TYPE says; for other properties a missing
        // TYPE means string.
        property.type = reference ? CimType::Reference : declared.value_or(CimType::String);
        property.isArray = named(child, "PROPERTY.ARRAY");
        property.referenceClass = child.attribute("REFERENCECLASS").value();
        // Stays empty when the property has no value element, and readValue then makes it null.
        pugi::xml_node value;
        for (const auto &item : child.children())
            if (item.type() == pugi::node_element && !named(item, "QUALIFIER")) {
                value = item;
                break;
            }
        if (!readValue(value, property.type, property.value))
            badParameter(std::string("unexpected ") + value.name() + " in property " + property.name);
        // Must precede the comparison below, otherwise a PROPERTY.ARRAY without a value would be
        // rejected as if it held a scalar.
        if (property.value.isNull) property.value.isArray = property.isArray;
        // Refuses a single VALUE in a PROPERTY.ARRAY, and an array in a PROPERTY or
        // PROPERTY.REFERENCE.
        if (property.value.isArray != property.isArray)
            badParameter("property " + property.name + (property.isArray ? " needs" : " takes no") + " VALUE.ARRAY");
        instance.properties.push_back(std::move(property));
    }
    return instance;
}

CimRequest parseRequest(std::string_view body) {
    pugi::xml_document document;
    // The default options expand no DTD and no external entity.
    pugi::xml_parse_result parsed = document.load_buffer(body.data(), body.size(), pugi::parse_default);
    if (!parsed) throw RequestError{400, "request-not-well-formed", parsed.description()};

    pugi::xml_node cim = document.child("CIM");
    if (!cim) notValid("the root element is not CIM");
    // Versions are checked before the content they govern, so an unsupported one is answered with
    // 501 and its own error and not as a malformed request.
    checkVersion(cim, "CIMVERSION", "2.", 501, "unsupported-cim-version");
    checkVersion(cim, "DTDVERSION", "2.", 501, "unsupported-dtd-version");
    pugi::xml_node message = cim.child("MESSAGE");
    if (!message) notValid("no MESSAGE");
    checkVersion(message, "PROTOCOLVERSION", "1.", 501, "unsupported-protocol-version");

    CimRequest request;
    request.messageId = message.attribute("ID").value();
    if (request.messageId.empty()) notValid("MESSAGE without an ID");
    // Tested before SIMPLEREQ so that a batch gets this specific error and not the complaint about
    // a missing SIMPLEREQ.
    if (message.child("MULTIREQ")) throw RequestError{501, "multiple-requests-unsupported", "MULTIREQ"};
    pugi::xml_node simple = message.child("SIMPLEREQ");
    if (!simple) notValid("no SIMPLEREQ");

    pugi::xml_node call = simple.child("IMETHODCALL");
    // IMETHODCALL wins if both kinds of call are present. The flag also decides below where the
    // namespace comes from and which parameter elements are read.
    request.intrinsic = static_cast<bool>(call);
    if (!call) call = simple.child("METHODCALL");
    if (!call) notValid("no IMETHODCALL or METHODCALL");
    request.methodName = call.attribute("NAME").value();
    if (request.methodName.empty()) notValid(std::string(call.name()) + " without a NAME");

    // The message ID and method name are already in the request at this point, so they survive an
    // argument that cannot be read.
    try {
        if (request.intrinsic) {
            pugi::xml_node ns = call.child("LOCALNAMESPACEPATH");
            if (!ns) notValid("IMETHODCALL without LOCALNAMESPACEPATH");
            request.nameSpace = namespaceOf(ns);
            for (const auto &parameter : call.children("IPARAMVALUE"))
                request.arguments.push_back(parseArgument(parameter, "TYPE"));
        } else {
            pugi::xml_node target = call.child("LOCALINSTANCEPATH");
            if (!target) target = call.child("LOCALCLASSPATH");
            if (!target) notValid("METHODCALL without LOCALINSTANCEPATH or LOCALCLASSPATH");
            request.target = parseObjectName(target);
            // A METHODCALL has no namespace element of its own; it takes the one in its target
            // path.
            request.nameSpace = request.target.nameSpace;
            for (const auto &parameter : call.children("PARAMVALUE"))
                request.arguments.push_back(parseArgument(parameter, "PARAMTYPE"));
        }
    } catch (const CimError &error) {
        // A malformed path or parameter in the call itself: the request is not a valid CIM request.
        if (error.code == kCimErrInvalidParameter) notValid(error.description);
        // Reading stops at the first such argument: those before it are in arguments, it and the
        // later ones are not. The list may therefore be incomplete whenever unreadArgument is set.
        request.unreadArgument = error;
    }
    return request;
}

bool propertyListed(const std::optional<std::vector<std::string>> &propertyList, std::string_view name) {
    // No list at all means every property, while a list that is present but empty selects none.
    if (!propertyList) return true;
    for (const auto &listed : *propertyList)
        if (iequals(listed, name)) return true;
    return false;
}

void writeLocalNamespacePath(XmlWriter &out, std::string_view nameSpace) {
    out.open("LOCALNAMESPACEPATH");
    size_t start = 0;
    // For root/cimv2 the start moves from 0 to 5 to 11, past the length of 10, and the loop ends.
    // Empty segments are skipped, so a leading, doubled or trailing slash adds no NAMESPACE, and
    // an empty namespace gives an element without children.
    while (start <= nameSpace.size()) {
        size_t end = nameSpace.find('/', start);
        if (end == std::string_view::npos) end = nameSpace.size();
        if (end > start) out.element("NAMESPACE", "", {{"NAME", nameSpace.substr(start, end - start)}});
        start = end + 1;
    }
    out.close();
}

void writeInstanceName(XmlWriter &out, const ObjectPath &path) {
    out.open("INSTANCENAME", {{"CLASSNAME", path.className}});
    for (const auto &key : path.keys) {
        out.open("KEYBINDING", {{"NAME", key.name}});
        // Reference keys go through writeReferenceTarget, which may come back here for the
        // target's own keys. A key without a reference or an item is still written, with empty
        // content.
        if (key.value.type == CimType::Reference) {
            out.open("VALUE.REFERENCE");
            if (!key.value.refs.empty()) writeReferenceTarget(out, key.value.refs.front());
            out.close();
        } else {
            out.element("KEYVALUE", key.value.items.empty() ? "" : key.value.items.front(),
                        {{"VALUETYPE", keyValueType(key.value.type)}});
        }
        out.close();
    }
    out.close();
}

void writeInstancePath(XmlWriter &out, const ObjectPath &path) {
    out.open("INSTANCEPATH");
    writeHost(out, path);
    writeInstanceName(out, path);
    out.close();
}

void writeClassPath(XmlWriter &out, const ObjectPath &path) {
    out.open("CLASSPATH");
    writeHost(out, path);
    out.element("CLASSNAME", "", {{"NAME", path.className}});
    out.close();
}

void writeValue(XmlWriter &out, const Value &value) {
    // Nothing is written for a null, so the caller's enclosing element stays empty. Nulls inside
    // an array do appear, as VALUE.NULL.
    if (value.isNull) return;
    if (value.type == CimType::Reference) {
        if (value.isArray) out.open("VALUE.REFARRAY");
        // Serves scalars as well: a single reference is one pass of the loop without the
        // VALUE.REFARRAY around it.
        for (size_t i = 0; i < value.refs.size(); ++i) {
            if (value.isNullElement(i)) {
                out.element("VALUE.NULL", "");
                continue;
            }
            out.open("VALUE.REFERENCE");
            writeReferenceTarget(out, value.refs[i]);
            out.close();
        }
        if (value.isArray) out.close();
        return;
    }
    if (!value.isArray) {
        out.element("VALUE", value.items.empty() ? "" : value.items.front());
        return;
    }
    out.open("VALUE.ARRAY");
    // The counterpart of the array branch in readValue: the placeholder at a null index is never
    // written as an empty VALUE, which would read back as an empty string.
    for (size_t i = 0; i < value.items.size(); ++i) out.element(value.isNullElement(i) ? "VALUE.NULL" : "VALUE",
                                                               value.isNullElement(i) ? "" : value.items[i]);
    out.close();
}

void writeClass(XmlWriter &out, const CimClass &cls, const ClassFilter &filter) {
    XmlWriter::Attributes attributes{{"NAME", cls.name}};
    if (!cls.superClass.empty()) attributes.emplace_back("SUPERCLASS", cls.superClass);
    out.open("CLASS", attributes);
    if (filter.includeQualifiers) {
        Qualifiers shown;
        for (const auto &qualifier : cls.qualifiers)
            if (!filter.localOnly || !qualifier.propagated) shown.push_back(qualifier);
        writeQualifiers(out, shown);
    }
    for (const auto &property : cls.properties) {
        if (filter.localOnly && property.propagated) continue;
        // The property list narrows properties only; methods are written regardless of it.
        if (!propertyListed(filter.propertyList, property.name)) continue;
        writeProperty(out, property, filter.includeQualifiers, filter.includeClassOrigin);
    }
    for (const auto &method : cls.methods) {
        if (filter.localOnly && method.propagated) continue;
        writeMethod(out, method, filter);
    }
    out.close();
}

void writeInstance(XmlWriter &out, const Instance &instance, const InstanceFilter &filter) {
    out.open("INSTANCE", {{"CLASSNAME", instance.className}});
    // Writes each property the instance holds, as this filter is consulted only for qualifiers and
    // class origin. Any selection by name has to happen beforehand. The instance's path is not
    // written either.
    for (const auto &property : instance.properties)
        writeProperty(out, property, filter.includeQualifiers, filter.includeClassOrigin);
    out.close();
}

// Renders the instance as XML text inside a string value, so writeValue treats it like any other
// string. The property holding it needs the mark from markEmbedded for a reader to know that the
// text is an object.
Value embeddedInstance(const Instance &instance) {
    XmlWriter out = XmlWriter::fragment();
    writeInstance(out, instance, {});
    return Value::scalar(CimType::String, out.take());
}

// The class declaration decides, not the value. EmbeddedInstance carries a class name, so any
// non-null value counts, whereas EmbeddedObject is a boolean and must be true. If neither applies,
// a mark already on the property is left alone.
void markEmbedded(Property &property, const Property &declared) {
    const Qualifier *embeddedInstance = findQualifier(declared.qualifiers, "EmbeddedInstance");
    bool embedded = qualifierIsTrue(declared.qualifiers, "EmbeddedObject") ||
                    (embeddedInstance && !embeddedInstance->value.isNull);
    if (embedded) property.embeddedObject = "instance";
}

std::string exportIndicationRequest(const std::string &messageId, const Instance &indication) {
    XmlWriter out;
    out.open("CIM", {{"CIMVERSION", "2.0"}, {"DTDVERSION", "2.0"}});
    out.open("MESSAGE", {{"ID", messageId}, {"PROTOCOLVERSION", "1.0"}});
    out.open("SIMPLEEXPREQ");
    out.open("EXPMETHODCALL", {{"NAME", "ExportIndication"}});
    out.open("EXPPARAMVALUE", {{"NAME", "NewIndication"}});
    writeInstance(out, indication, {});
    // One close for each of the five opens above, from EXPPARAMVALUE out to CIM; writeInstance has
    // closed its own element. Adding a wrapper means changing this count.
    for (int i = 0; i < 5; ++i) out.close();
    out.text("\n");
    return out.take();
}

// Leaves CIM, MESSAGE, SIMPLERSP and the method response open, so whatever is written through
// xml() lands inside the response element.
ResponseWriter::ResponseWriter(const std::string &messageId, bool intrinsic, const std::string &methodName) {
    out_.open("CIM", {{"CIMVERSION", "2.0"}, {"DTDVERSION", "2.0"}});
    out_.open("MESSAGE", {{"ID", messageId}, {"PROTOCOLVERSION", "1.0"}});
    out_.open("SIMPLERSP");
    out_.open(intrinsic ? "IMETHODRESPONSE" : "METHODRESPONSE", {{"NAME", methodName}});
}

std::string ResponseWriter::finish() {
    // Matches the four elements opened by the constructor. Content added in between must have
    // closed its own elements, or these calls would close the wrong ones. Call it once, as the
    // last step.
    for (int i = 0; i < 4; ++i) out_.close();
    out_.text("\n");
    return out_.take();
}

// Builds a complete response whose only content is the ERROR element. The caller supplies the
// message ID and method name, so the client can match the error to its request.
std::string errorResponse(const std::string &messageId, bool intrinsic, const std::string &methodName,
                          const CimError &error) {
    ResponseWriter response(messageId, intrinsic, methodName);
    std::string code = std::to_string(error.code);
    response.xml().element("ERROR", "", {{"CODE", code}, {"DESCRIPTION", error.description}});
    return response.finish();
}

}  // namespace kavel::cimom
