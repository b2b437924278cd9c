// A small CIM-XML client over libcurl with keep-alive, for load generation and for checks that need the
// raw HTTP answer.
#ifndef KAVEL_E2E_CIMXML_CLIENT_H
#define KAVEL_E2E_CIMXML_CLIENT_H

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kavel::e2e {

using KeyBindings = std::vector<std::pair<std::string, std::string>>; // string keys, in order

// XML text of the parts of a request.
std::string escapeXml(const std::string &text);
std::string instanceNameXml(const std::string &className, const KeyBindings &keys);
std::string stringArrayParameter(const std::string &name, const std::vector<std::string> &values);
std::string uint16ArrayParameter(const std::string &name, const std::vector<unsigned> &values);
// A method parameter of one value of that CIM type, of one reference (an INSTANCENAME or INSTANCEPATH element),
// or of references.
std::string valueParameter(const std::string &name, const std::string &type, const std::string &value);
std::string referenceParameter(const std::string &name, const std::string &instanceName);
std::string referencesParameter(const std::string &name, const std::vector<std::string> &instanceNames);
// A whole request: an intrinsic call (IMETHODCALL) or a method call on an instance (METHODCALL).
std::string intrinsicRequest(const std::string &method, const std::string &nameSpace, const std::string &parameters);
std::string methodRequest(const std::string &method, const std::string &nameSpace, const std::string &instanceName,
                          const std::string &parameters);

// An intrinsic parameter: <IPARAMVALUE NAME="name">valueXml</IPARAMVALUE>, and one holding a plain VALUE.
std::string intrinsicParameter(const std::string &name, const std::string &valueXml);
std::string intrinsicValue(const std::string &name, const std::string &value);

// The answer of an Open or Pull operation (or any intrinsic one): each item of IRETURNVALUE as
// "namespace:Class.Key=value,..." (keys in the answer's order; the namespace when the path names one), the
// EnumerationContext and EndOfSequence output parameters, or the error.
struct PullAnswer {
    std::optional<int> errorCode;
    std::string errorDescription;
    std::vector<std::string> items;
    std::optional<std::string> enumerationContext;
    std::optional<bool> endOfSequence;
    std::string returnedValue;  // the text of a VALUE in IRETURNVALUE (EnumerationCount)
};
PullAnswer parsePullAnswer(const std::string &body);

// The VALUE.REFERENCE elements of a method answer's ProtocolControllers output argument, as XML text
// (empty when there are none), ready to be sent back as an argument.
std::string protocolControllerReferences(const std::string &body);
// What an output reference parameter of a method answer refers to (the element inside its VALUE.REFERENCE), or
// empty when the answer has none.
std::string outputReference(const std::string &body, const std::string &parameter);

struct HttpAnswer {
    long status = 0;   // 0: no answer (transport failure, see error)
    std::string body;
    std::string error;
};

class CimXmlClient {
public:
    CimXmlClient(std::string url, std::string user, std::string password);
    ~CimXmlClient();
    CimXmlClient(const CimXmlClient &) = delete;
    CimXmlClient &operator=(const CimXmlClient &) = delete;

    // POSTs a request with the CIMOperation, CIMMethod and CIMObject headers, on the same connection
    // as the call before.
    HttpAnswer call(const std::string &cimMethod, const std::string &cimObject, const std::string &body);

private:
    void *curl_;
    std::string url_;
    std::string user_;
    std::string password_;
};

} // namespace kavel::e2e

#endif
