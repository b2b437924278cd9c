// Conversion between the object manager's CIM model and CMPI objects made through a CMPI broker.
// Runs inside a call scope: the CMPI objects made here belong to it.
#pragma once

#include <string>

#include "cmpidt.h"
#include "cmpift.h"
#include "server/cimxml/cimxml.h"
#include "server/schema/cim_model.h"
#include "server/schema/repository.h"

namespace kavel::cimom {

class CmpiBridge {
public:
    CmpiBridge(const CMPIBroker *broker, const Repository &repository) : broker_(broker), repository_(repository) {}

    // Key values are typed from the class's key properties where the path's own types are loose.
    // Throws CimError (invalid parameter) for a value that does not fit its type.
    CMPIObjectPath *toObjectPath(const ObjectPath &path) const;
    // A value of a declared type; sets value and type for a CMPI call.
    void toCmpiValue(const Value &value, CMPIValue &out, CMPIType &type) const;
    CMPIArgs *toArgs(const std::vector<Argument> &arguments) const;
    // An instance with its path and its properties as their values are typed.
    CMPIInstance *toInstance(const Instance &instance) const;

    ObjectPath fromObjectPath(const CMPIObjectPath *path) const;
    Value fromData(const CMPIData &data) const;
    Instance fromInstance(const CMPIInstance *instance) const;

private:
    const CMPIBroker *broker_;
    const Repository &repository_;

    CMPIString *newString(const std::string &text) const;
    void scalarToCmpi(CimType type, const std::string &text, CMPIValue &out) const;
    std::string scalarText(CMPIType type, const CMPIValue &value) const;
};


// The model type of a CMPI type code (array bit ignored); CimType::None for types the model has not.
CimType cimTypeOf(CMPIType type);
CMPIType cmpiTypeOf(CimType type);

// Throws CimError with the status's code and message when rc is not OK.
void throwOnError(const CMPIStatus &status, const std::string &what);

}  // namespace kavel::cimom
