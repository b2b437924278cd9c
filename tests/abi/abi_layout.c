/*
 * Prints the size of every CMPI record and function table, and the offset and size of each member,
 * followed by the sizes of the scalar typedefs and the values of the interface's constants, in the
 * format of the reference listings. Built as C against cmpi/include.
 */
#include <stddef.h>
#include <stdio.h>

#include "cmpidt.h"
#include "cmpift.h"

#define SIZE_OF(T) printf("%-22s off=   - %-28s size=%2zu\n", #T, "(sizeof)", sizeof(T))
#define MEMBER(T, m) printf("%-22s off=%4zu %-28s size=%2zu\n", #T, offsetof(T, m), #m, sizeof(((T *)0)->m))
#define TYPE_SIZE(T) printf("%-32s%zu\n", "sizeof(" #T ")", sizeof(T))
#define CONSTANT(c) printf("%-32s %ld\n", #c, (long)(c))
#define ENTRY_NAME(c) printf("%-32s %s\n", #c, c)

static void printLayout(void)
{
    SIZE_OF(CMPIArgsFT);
    MEMBER(CMPIArgsFT, ftVersion);
    MEMBER(CMPIArgsFT, release);
    MEMBER(CMPIArgsFT, clone);
    MEMBER(CMPIArgsFT, addArg);
    MEMBER(CMPIArgsFT, getArg);
    MEMBER(CMPIArgsFT, getArgAt);
    MEMBER(CMPIArgsFT, getArgCount);

    SIZE_OF(CMPIArrayFT);
    MEMBER(CMPIArrayFT, ftVersion);
    MEMBER(CMPIArrayFT, release);
    MEMBER(CMPIArrayFT, clone);
    MEMBER(CMPIArrayFT, getSize);
    MEMBER(CMPIArrayFT, getSimpleType);
    MEMBER(CMPIArrayFT, getElementAt);
    MEMBER(CMPIArrayFT, setElementAt);

    SIZE_OF(CMPIAssociationMI);
    MEMBER(CMPIAssociationMI, hdl);
    MEMBER(CMPIAssociationMI, ft);

    SIZE_OF(CMPIAssociationMIFT);
    MEMBER(CMPIAssociationMIFT, ftVersion);
    MEMBER(CMPIAssociationMIFT, miVersion);
    MEMBER(CMPIAssociationMIFT, miName);
    MEMBER(CMPIAssociationMIFT, cleanup);
    MEMBER(CMPIAssociationMIFT, associators);
    MEMBER(CMPIAssociationMIFT, associatorNames);
    MEMBER(CMPIAssociationMIFT, references);
    MEMBER(CMPIAssociationMIFT, referenceNames);
    MEMBER(CMPIAssociationMIFT, associatorsFiltered);
    MEMBER(CMPIAssociationMIFT, referencesFiltered);

    SIZE_OF(CMPIBroker);
    MEMBER(CMPIBroker, hdl);
    MEMBER(CMPIBroker, bft);
    MEMBER(CMPIBroker, eft);
    MEMBER(CMPIBroker, xft);
    MEMBER(CMPIBroker, mft);

    SIZE_OF(CMPIBrokerEncFT);
    MEMBER(CMPIBrokerEncFT, ftVersion);
    MEMBER(CMPIBrokerEncFT, newInstance);
    MEMBER(CMPIBrokerEncFT, newObjectPath);
    MEMBER(CMPIBrokerEncFT, newArgs);
    MEMBER(CMPIBrokerEncFT, newString);
    MEMBER(CMPIBrokerEncFT, newArray);
    MEMBER(CMPIBrokerEncFT, newDateTime);
    MEMBER(CMPIBrokerEncFT, newDateTimeFromBinary);
    MEMBER(CMPIBrokerEncFT, newDateTimeFromChars);
    MEMBER(CMPIBrokerEncFT, newSelectExp);
    MEMBER(CMPIBrokerEncFT, classPathIsA);
    MEMBER(CMPIBrokerEncFT, toString);
    MEMBER(CMPIBrokerEncFT, isOfType);
    MEMBER(CMPIBrokerEncFT, getType);
    MEMBER(CMPIBrokerEncFT, getMessage);
    MEMBER(CMPIBrokerEncFT, logMessage);
    MEMBER(CMPIBrokerEncFT, trace);
    MEMBER(CMPIBrokerEncFT, newCMPIError);
    MEMBER(CMPIBrokerEncFT, openMessageFile);
    MEMBER(CMPIBrokerEncFT, closeMessageFile);
    MEMBER(CMPIBrokerEncFT, getMessage2);
    MEMBER(CMPIBrokerEncFT, newPropertyList);
    MEMBER(CMPIBrokerEncFT, newStringCP);
    MEMBER(CMPIBrokerEncFT, newEnumerationFilter);

    SIZE_OF(CMPIBrokerFT);
    MEMBER(CMPIBrokerFT, brokerCapabilities);
    MEMBER(CMPIBrokerFT, brokerVersion);
    MEMBER(CMPIBrokerFT, brokerName);
    MEMBER(CMPIBrokerFT, prepareAttachThread);
    MEMBER(CMPIBrokerFT, attachThread);
    MEMBER(CMPIBrokerFT, detachThread);
    MEMBER(CMPIBrokerFT, deliverIndication);
    MEMBER(CMPIBrokerFT, enumerateInstanceNames);
    MEMBER(CMPIBrokerFT, getInstance);
    MEMBER(CMPIBrokerFT, createInstance);
    MEMBER(CMPIBrokerFT, modifyInstance);
    MEMBER(CMPIBrokerFT, deleteInstance);
    MEMBER(CMPIBrokerFT, execQuery);
    MEMBER(CMPIBrokerFT, enumerateInstances);
    MEMBER(CMPIBrokerFT, associators);
    MEMBER(CMPIBrokerFT, associatorNames);
    MEMBER(CMPIBrokerFT, references);
    MEMBER(CMPIBrokerFT, referenceNames);
    MEMBER(CMPIBrokerFT, invokeMethod);
    MEMBER(CMPIBrokerFT, setProperty);
    MEMBER(CMPIBrokerFT, getProperty);
    MEMBER(CMPIBrokerFT, enumerateInstancesFiltered);
    MEMBER(CMPIBrokerFT, associatorsFiltered);
    MEMBER(CMPIBrokerFT, referencesFiltered);

    SIZE_OF(CMPIContextFT);
    MEMBER(CMPIContextFT, ftVersion);
    MEMBER(CMPIContextFT, release);
    MEMBER(CMPIContextFT, clone);
    MEMBER(CMPIContextFT, getEntry);
    MEMBER(CMPIContextFT, getEntryAt);
    MEMBER(CMPIContextFT, getEntryCount);
    MEMBER(CMPIContextFT, addEntry);

    SIZE_OF(CMPIData);
    MEMBER(CMPIData, type);
    MEMBER(CMPIData, state);
    MEMBER(CMPIData, value);

    SIZE_OF(CMPIDateTimeFT);
    MEMBER(CMPIDateTimeFT, ftVersion);
    MEMBER(CMPIDateTimeFT, release);
    MEMBER(CMPIDateTimeFT, clone);
    MEMBER(CMPIDateTimeFT, getBinaryFormat);
    MEMBER(CMPIDateTimeFT, getStringFormat);
    MEMBER(CMPIDateTimeFT, isInterval);

    SIZE_OF(CMPIEnumerationFT);
    MEMBER(CMPIEnumerationFT, ftVersion);
    MEMBER(CMPIEnumerationFT, release);
    MEMBER(CMPIEnumerationFT, clone);
    MEMBER(CMPIEnumerationFT, getNext);
    MEMBER(CMPIEnumerationFT, hasNext);
    MEMBER(CMPIEnumerationFT, toArray);

    SIZE_OF(CMPIInstance);
    MEMBER(CMPIInstance, hdl);
    MEMBER(CMPIInstance, ft);

    SIZE_OF(CMPIInstanceFT);
    MEMBER(CMPIInstanceFT, ftVersion);
    MEMBER(CMPIInstanceFT, release);
    MEMBER(CMPIInstanceFT, clone);
    MEMBER(CMPIInstanceFT, getProperty);
    MEMBER(CMPIInstanceFT, getPropertyAt);
    MEMBER(CMPIInstanceFT, getPropertyCount);
    MEMBER(CMPIInstanceFT, setProperty);
    MEMBER(CMPIInstanceFT, getObjectPath);
    MEMBER(CMPIInstanceFT, setPropertyFilter);
    MEMBER(CMPIInstanceFT, setObjectPath);
    MEMBER(CMPIInstanceFT, setPropertyWithOrigin);

    SIZE_OF(CMPIInstanceMI);
    MEMBER(CMPIInstanceMI, hdl);
    MEMBER(CMPIInstanceMI, ft);

    SIZE_OF(CMPIInstanceMIFT);
    MEMBER(CMPIInstanceMIFT, ftVersion);
    MEMBER(CMPIInstanceMIFT, miVersion);
    MEMBER(CMPIInstanceMIFT, miName);
    MEMBER(CMPIInstanceMIFT, cleanup);
    MEMBER(CMPIInstanceMIFT, enumerateInstanceNames);
    MEMBER(CMPIInstanceMIFT, enumerateInstances);
    MEMBER(CMPIInstanceMIFT, getInstance);
    MEMBER(CMPIInstanceMIFT, createInstance);
    MEMBER(CMPIInstanceMIFT, modifyInstance);
    MEMBER(CMPIInstanceMIFT, deleteInstance);
    MEMBER(CMPIInstanceMIFT, execQuery);
    MEMBER(CMPIInstanceMIFT, enumerateInstancesFiltered);

    SIZE_OF(CMPIMethodMI);
    MEMBER(CMPIMethodMI, hdl);
    MEMBER(CMPIMethodMI, ft);

    SIZE_OF(CMPIMethodMIFT);
    MEMBER(CMPIMethodMIFT, ftVersion);
    MEMBER(CMPIMethodMIFT, miVersion);
    MEMBER(CMPIMethodMIFT, miName);
    MEMBER(CMPIMethodMIFT, cleanup);
    MEMBER(CMPIMethodMIFT, invokeMethod);

    SIZE_OF(CMPIObjectPath);
    MEMBER(CMPIObjectPath, hdl);
    MEMBER(CMPIObjectPath, ft);

    SIZE_OF(CMPIObjectPathFT);
    MEMBER(CMPIObjectPathFT, ftVersion);
    MEMBER(CMPIObjectPathFT, release);
    MEMBER(CMPIObjectPathFT, clone);
    MEMBER(CMPIObjectPathFT, setNameSpace);
    MEMBER(CMPIObjectPathFT, getNameSpace);
    MEMBER(CMPIObjectPathFT, setHostname);
    MEMBER(CMPIObjectPathFT, getHostname);
    MEMBER(CMPIObjectPathFT, setClassName);
    MEMBER(CMPIObjectPathFT, getClassName);
    MEMBER(CMPIObjectPathFT, addKey);
    MEMBER(CMPIObjectPathFT, getKey);
    MEMBER(CMPIObjectPathFT, getKeyAt);
    MEMBER(CMPIObjectPathFT, getKeyCount);
    MEMBER(CMPIObjectPathFT, setNameSpaceFromObjectPath);
    MEMBER(CMPIObjectPathFT, setHostAndNameSpaceFromObjectPath);
    MEMBER(CMPIObjectPathFT, getClassQualifier);
    MEMBER(CMPIObjectPathFT, getPropertyQualifier);
    MEMBER(CMPIObjectPathFT, getMethodQualifier);
    MEMBER(CMPIObjectPathFT, getParameterQualifier);
    MEMBER(CMPIObjectPathFT, toString);

    SIZE_OF(CMPIResultFT);
    MEMBER(CMPIResultFT, ftVersion);
    MEMBER(CMPIResultFT, release);
    MEMBER(CMPIResultFT, clone);
    MEMBER(CMPIResultFT, returnData);
    MEMBER(CMPIResultFT, returnInstance);
    MEMBER(CMPIResultFT, returnObjectPath);
    MEMBER(CMPIResultFT, returnDone);
    MEMBER(CMPIResultFT, returnError);

    SIZE_OF(CMPIStatus);
    MEMBER(CMPIStatus, rc);
    MEMBER(CMPIStatus, msg);

    SIZE_OF(CMPIStringFT);
    MEMBER(CMPIStringFT, ftVersion);
    MEMBER(CMPIStringFT, release);
    MEMBER(CMPIStringFT, clone);
    MEMBER(CMPIStringFT, getCharPtr);
    MEMBER(CMPIStringFT, newCharsCP);

    SIZE_OF(CMPIValue);
    MEMBER(CMPIValue, Byte);
    MEMBER(CMPIValue, Double);
    MEMBER(CMPIValue, Enum);
    MEMBER(CMPIValue, Float);
    MEMBER(CMPIValue, Int);
    MEMBER(CMPIValue, Long);
    MEMBER(CMPIValue, Short);
    MEMBER(CMPIValue, args);
    MEMBER(CMPIValue, array);
    MEMBER(CMPIValue, boolean);
    MEMBER(CMPIValue, char16);
    MEMBER(CMPIValue, chars);
    MEMBER(CMPIValue, dataPtr);
    MEMBER(CMPIValue, dateTime);
    MEMBER(CMPIValue, filter);
    MEMBER(CMPIValue, inst);
    MEMBER(CMPIValue, real32);
    MEMBER(CMPIValue, real64);
    MEMBER(CMPIValue, ref);
    MEMBER(CMPIValue, sint16);
    MEMBER(CMPIValue, sint32);
    MEMBER(CMPIValue, sint64);
    MEMBER(CMPIValue, sint8);
    MEMBER(CMPIValue, string);
    MEMBER(CMPIValue, uint16);
    MEMBER(CMPIValue, uint32);
    MEMBER(CMPIValue, uint64);
    MEMBER(CMPIValue, uint8);
}

static void printConstants(void)
{
    TYPE_SIZE(CMPIType);
    TYPE_SIZE(CMPIValueState);
    TYPE_SIZE(CMPIrc);
    TYPE_SIZE(CMPIFlags);
    TYPE_SIZE(CMPICount);
    TYPE_SIZE(CMPIBoolean);
    TYPE_SIZE(CMPIChar16);
    TYPE_SIZE(CMPISeverity);
    TYPE_SIZE(CMPILevel);
    TYPE_SIZE(CMPIData);
    TYPE_SIZE(CMPIValue);
    TYPE_SIZE(CMPIStatus);
    CONSTANT(CMPI_null);
    CONSTANT(CMPI_SIMPLE);
    CONSTANT(CMPI_boolean);
    CONSTANT(CMPI_char16);
    CONSTANT(CMPI_REAL);
    CONSTANT(CMPI_real32);
    CONSTANT(CMPI_real64);
    CONSTANT(CMPI_UINT);
    CONSTANT(CMPI_uint8);
    CONSTANT(CMPI_uint16);
    CONSTANT(CMPI_uint32);
    CONSTANT(CMPI_uint64);
    CONSTANT(CMPI_SINT);
    CONSTANT(CMPI_sint8);
    CONSTANT(CMPI_sint16);
    CONSTANT(CMPI_sint32);
    CONSTANT(CMPI_sint64);
    CONSTANT(CMPI_INTEGER);
    CONSTANT(CMPI_ENC);
    CONSTANT(CMPI_instance);
    CONSTANT(CMPI_ref);
    CONSTANT(CMPI_args);
    CONSTANT(CMPI_class);
    CONSTANT(CMPI_filter);
    CONSTANT(CMPI_enumeration);
    CONSTANT(CMPI_string);
    CONSTANT(CMPI_chars);
    CONSTANT(CMPI_dateTime);
    CONSTANT(CMPI_ptr);
    CONSTANT(CMPI_charsptr);
    CONSTANT(CMPI_ARRAY);
    CONSTANT(CMPI_instanceA);
    CONSTANT(CMPI_refA);
    CONSTANT(CMPI_stringA);
    CONSTANT(CMPI_charsA);
    CONSTANT(CMPI_dateTimeA);
    CONSTANT(CMPI_uint32A);
    CONSTANT(CMPI_uint16A);
    CONSTANT(CMPI_goodValue);
    CONSTANT(CMPI_nullValue);
    CONSTANT(CMPI_keyValue);
    CONSTANT(CMPI_notFound);
    CONSTANT(CMPI_badValue);
    CONSTANT(CMPI_RC_OK);
    CONSTANT(CMPI_RC_ERR_FAILED);
    CONSTANT(CMPI_RC_ERR_ACCESS_DENIED);
    CONSTANT(CMPI_RC_ERR_INVALID_NAMESPACE);
    CONSTANT(CMPI_RC_ERR_INVALID_PARAMETER);
    CONSTANT(CMPI_RC_ERR_INVALID_CLASS);
    CONSTANT(CMPI_RC_ERR_NOT_FOUND);
    CONSTANT(CMPI_RC_ERR_NOT_SUPPORTED);
    CONSTANT(CMPI_RC_ERR_CLASS_HAS_CHILDREN);
    CONSTANT(CMPI_RC_ERR_CLASS_HAS_INSTANCES);
    CONSTANT(CMPI_RC_ERR_INVALID_SUPERCLASS);
    CONSTANT(CMPI_RC_ERR_ALREADY_EXISTS);
    CONSTANT(CMPI_RC_ERR_NO_SUCH_PROPERTY);
    CONSTANT(CMPI_RC_ERR_TYPE_MISMATCH);
    CONSTANT(CMPI_RC_ERR_QUERY_LANGUAGE_NOT_SUPPORTED);
    CONSTANT(CMPI_RC_ERR_INVALID_QUERY);
    CONSTANT(CMPI_RC_ERR_METHOD_NOT_AVAILABLE);
    CONSTANT(CMPI_RC_ERR_METHOD_NOT_FOUND);
    CONSTANT(CMPI_RC_DO_NOT_UNLOAD);
    CONSTANT(CMPI_RC_NEVER_UNLOAD);
    CONSTANT(CMPI_RC_ERR_INVALID_HANDLE);
    CONSTANT(CMPI_RC_ERR_INVALID_DATA_TYPE);
    CONSTANT(CMPI_RC_ERROR_SYSTEM);
    CONSTANT(CMPI_RC_ERROR);
    CONSTANT(CMPI_FLAG_LocalOnly);
    CONSTANT(CMPI_FLAG_DeepInheritance);
    CONSTANT(CMPI_FLAG_IncludeQualifiers);
    CONSTANT(CMPI_FLAG_IncludeClassOrigin);
    CONSTANT(CMPI_MB_Class_0);
    CONSTANT(CMPI_MB_Class_1);
    CONSTANT(CMPI_MB_Class_2);
    CONSTANT(CMPI_MB_AssociationTraversal);
    CONSTANT(CMPI_MB_QueryNormalization);
    CONSTANT(CMPI_MB_Indications);
    CONSTANT(CMPI_MB_OSEncapsulationSupport);
    ENTRY_NAME(CMPIInitNameSpace);
    ENTRY_NAME(CMPIPrincipal);
    ENTRY_NAME(CMPIInvocationFlags);
    ENTRY_NAME(CMPIRole);
    ENTRY_NAME(CMPIAcceptLanguage);
    ENTRY_NAME(CMPIContentLanguage);
}

int main(int argc, char **argv)
{
    /* "layout" or "consts" selects one listing; no argument prints both. */
    int layout = argc < 2 || argv[1][0] == 'l';
    int consts = argc < 2 || argv[1][0] == 'c';
    if (layout)
        printLayout();
    if (consts)
        printConstants();
    return 0;
}
