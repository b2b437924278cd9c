// CIM-XML: reading operation requests and writing the elements of answers.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/cimxml/xml_writer.h"
#include "server/schema/cim_model.h"

namespace pugi {
class xml_node;
}

namespace kavel::cimom {

// A request the transport rejects before any operation runs: an HTTP status and the CIMError header value.
struct RequestError {
    int httpStatus;
    std::string cimError;
    std::string detail;
};

// A parameter of a request. Its value keeps the type the request named; CimType::None when it named
// none (an untyped VALUE), to be typed from the class's declaration.
struct Argument {
    std::string name;
    Value value;
    bool isClassName = false;  // a CLASSNAME element (an object name that names a class)
    std::optional<Instance> instance{};  // an INSTANCE or VALUE.NAMEDINSTANCE element (value stays null)
};

struct CimRequest {
    std::string messageId;
    bool intrinsic = true;
    std::string methodName;
    std::string nameSpace;
    ObjectPath target;  // the object of an extrinsic call
    std::vector<Argument> arguments;
    // A parameter the reader does not take (a value element it has no model for): the operation answers
    // this error when it is one that is served.
    std::optional<CimError> unreadArgument;

    const Argument *find(std::string_view name) const;
};

// Parses a request body; throws RequestError when it is not well formed or not a valid CIM request, and
// nothing else but std::bad_alloc.
CimRequest parseRequest(std::string_view body);

// Parses an INSTANCENAME, INSTANCEPATH, LOCALINSTANCEPATH, CLASSNAME, CLASSPATH or LOCALCLASSPATH element.
// Throws CimError (invalid parameter) when it is malformed.
ObjectPath parseObjectName(const pugi::xml_node &node);

// Parses an INSTANCE element (its properties as given, typed string where it names no type) or a
// VALUE.NAMEDINSTANCE (the instance with its path). Throws CimError (invalid parameter) when malformed.
Instance parseInstance(const pugi::xml_node &node);

struct ClassFilter {
    bool localOnly = false;
    bool includeQualifiers = true;
    bool includeClassOrigin = false;
    std::optional<std::vector<std::string>> propertyList;
};

struct InstanceFilter {
    bool includeQualifiers = false;
    bool includeClassOrigin = false;
};

bool propertyListed(const std::optional<std::vector<std::string>> &propertyList, std::string_view name);

void writeClass(XmlWriter &out, const CimClass &cls, const ClassFilter &filter);
void writeInstance(XmlWriter &out, const Instance &instance, const InstanceFilter &filter);
void writeInstanceName(XmlWriter &out, const ObjectPath &path);
// INSTANCEPATH with its host and namespace.
void writeInstancePath(XmlWriter &out, const ObjectPath &path);
// CLASSPATH with its host and namespace.
void writeClassPath(XmlWriter &out, const ObjectPath &path);
// VALUE, VALUE.ARRAY, VALUE.REFERENCE, VALUE.REFARRAY or nothing for a null scalar.
void writeValue(XmlWriter &out, const Value &value);
void writeLocalNamespacePath(XmlWriter &out, std::string_view nameSpace);

// An embedded instance as CIM-XML carries it: a string holding the INSTANCE element.
Value embeddedInstance(const Instance &instance);
// Gives the property of an instance the EmbeddedObject attribute its declaration asks for.
void markEmbedded(Property &property, const Property &declared);

// The body of a DSP0200 export request: ExportIndication with the indication as NewIndication.
std::string exportIndicationRequest(const std::string &messageId, const Instance &indication);

// Opens CIM, MESSAGE, SIMPLERSP and the (I)METHODRESPONSE of the request; close() ends them.
class ResponseWriter {
public:
    ResponseWriter(const std::string &messageId, bool intrinsic, const std::string &methodName);
    XmlWriter &xml() { return out_; }
    std::string finish();

private:
    XmlWriter out_;
};

std::string errorResponse(const std::string &messageId, bool intrinsic, const std::string &methodName,
                          const CimError &error);

}  // namespace kavel::cimom
