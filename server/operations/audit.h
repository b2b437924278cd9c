// What the log keeps of the requests clients make: an audit line for every request that can change a
// storage system (who, from where, what, with which arguments, and how it ended), and a line for every
// other request answered with an error. Never a password: arguments named like one are hidden.
#pragma once

#include <string>

#include "server/cimxml/cimxml.h"

namespace kavel::cimom {

// The authenticated user (empty without authentication) and the client's address.
struct Caller {
    std::string user;
    std::string address;
};

// Extrinsic method calls and the intrinsic operations that write instances.
bool mayChangeStorage(const CimRequest &request);

// The arguments as one line: Name=value, strings quoted and escaped, arrays in [], passwords hidden.
std::string describeArguments(const std::vector<Argument> &arguments);

// Logs how a request ended: returned is the method's return value ("" when it has none).
void logSuccess(const Caller &caller, const CimRequest &request, const std::string &returned);
void logFailure(const Caller &caller, const CimRequest &request, const CimError &error);

}  // namespace kavel::cimom
