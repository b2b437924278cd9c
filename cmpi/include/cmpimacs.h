/*
 * Convenience macros of the CMPI provider interface: status handling, object factories, and short
 * forms of the function-table calls of every encapsulated object and of the broker. Also the stubs
 * that define an MI's function table and its <name>_Create_<type>MI factory function.
 */
#ifndef CMPIMACS_H
#define CMPIMACS_H

#include "cmpift.h"

/* ---------------------------------------------------------------- status */

#define CMReturn(rc)                                                                                         \
    do {                                                                                                     \
        CMPIStatus stat__ = {(CMPIrc)(rc), NULL};                                                            \
        return stat__;                                                                                       \
    } while (0)

#define CMReturnWithString(rc, str)                                                                          \
    do {                                                                                                     \
        CMPIStatus stat__ = {(CMPIrc)(rc), (str)};                                                           \
        return stat__;                                                                                       \
    } while (0)

#define CMReturnWithChars(mb, rc, chars)                                                                     \
    do {                                                                                                     \
        CMPIStatus stat__ = {(CMPIrc)(rc), NULL};                                                            \
        stat__.msg = (mb)->eft->newString((mb), (chars), NULL);                                              \
        return stat__;                                                                                       \
    } while (0)

/* A NULL status pointer means the caller does not want the status. */
#define CMSetStatus(st, rcp)                                                                                 \
    do {                                                                                                     \
        if ((st) != NULL) {                                                                                  \
            (st)->rc = (CMPIrc)(rcp);                                                                        \
            (st)->msg = NULL;                                                                                \
        }                                                                                                    \
    } while (0)

#define CMSetStatusWithString(st, rcp, string)                                                               \
    do {                                                                                                     \
        if ((st) != NULL) {                                                                                  \
            (st)->rc = (CMPIrc)(rcp);                                                                        \
            (st)->msg = (string);                                                                            \
        }                                                                                                    \
    } while (0)

#define CMSetStatusWithChars(mb, st, rcp, chars)                                                             \
    do {                                                                                                     \
        if ((st) != NULL) {                                                                                  \
            (st)->rc = (CMPIrc)(rcp);                                                                        \
            (st)->msg = (mb)->eft->newString((mb), (chars), NULL);                                           \
        }                                                                                                    \
    } while (0)

/* ---------------------------------------------------------------- tests on objects and data */

#define CMIsNullObject(obj) ((obj) == NULL || *((void **)(obj)) == NULL)
#define CMIsNullValue(val) (((val).state & CMPI_nullValue) != 0)
#define CMIsKeyValue(val) (((val).state & CMPI_keyValue) != 0)
#define CMIsArray(val) (((val).type & CMPI_ARRAY) != 0)

/* ---------------------------------------------------------------- every encapsulated object */

#define CMClone(obj, rc) ((obj)->ft->clone((obj), (rc)))
#define CMRelease(obj) ((obj)->ft->release((obj)))

/* ---------------------------------------------------------------- broker factories and services */

#define CMNewInstance(mb, path, rc) ((mb)->eft->newInstance((mb), (path), (rc)))
#define CMNewObjectPath(mb, ns, cn, rc) ((mb)->eft->newObjectPath((mb), (ns), (cn), (rc)))
#define CMNewString(mb, data, rc) ((mb)->eft->newString((mb), (data), (rc)))
#define CMNewStringCP(mb, data, cpid, rc) ((mb)->eft->newStringCP((mb), (data), (cpid), (rc)))
#define CMNewArgs(mb, rc) ((mb)->eft->newArgs((mb), (rc)))
#define CMNewArray(mb, size, type, rc) ((mb)->eft->newArray((mb), (size), (type), (rc)))
#define CMNewDateTime(mb, rc) ((mb)->eft->newDateTime((mb), (rc)))
#define CMNewDateTimeFromBinary(mb, binTime, interval, rc)                                                   \
    ((mb)->eft->newDateTimeFromBinary((mb), (binTime), (interval), (rc)))
#define CMNewDateTimeFromChars(mb, utcTime, rc) ((mb)->eft->newDateTimeFromChars((mb), (utcTime), (rc)))
#define CMNewSelectExp(mb, query, lang, projection, rc)                                                      \
    ((mb)->eft->newSelectExp((mb), (query), (lang), (projection), (rc)))
#define CMNewCMPIError(mb, owner, msgID, msg, sev, pc, cimStatusCode, rc)                                    \
    ((mb)->eft->newCMPIError((mb), (owner), (msgID), (msg), (sev), (pc), (cimStatusCode), (rc)))
#define CMNewPropertyList(mb, properties, rc) ((mb)->eft->newPropertyList((mb), (properties), (rc)))
#define CMNewEnumerationFilter(mb, filterQuery, filterQueryLanguage, rc)                                     \
    ((mb)->eft->newEnumerationFilter((mb), (filterQuery), (filterQueryLanguage), (rc)))

#define CMClassPathIsA(mb, classPath, className, rc) ((mb)->eft->classPathIsA((mb), (classPath), (className), (rc)))
#define CDToString(mb, obj, rc) ((mb)->eft->toString((mb), (void *)(obj), (rc)))
#define CDIsOfType(mb, obj, type, rc) ((mb)->eft->isOfType((mb), (void *)(obj), (type), (rc)))
#define CDGetType(mb, obj, rc) ((mb)->eft->getType((mb), (void *)(obj), (rc)))

#define CMLogMessage(mb, severity, id, text, string)                                                         \
    ((mb)->eft->logMessage((mb), (severity), (id), (text), (string)))
#define CMTraceMessage(mb, level, component, text, string)                                                   \
    ((mb)->eft->trace((mb), (level), (component), (text), (string)))

/* Message look-up; parms is one of the CMFmtArgsN lists below. */
#define CMGetMessage(mb, msgId, defMsg, rc, parms) ((mb)->eft->getMessage((mb), (msgId), (defMsg), (rc), parms))
#define CMOpenMessageFile(mb, msgFile, msgFileHandle) ((mb)->eft->openMessageFile((mb), (msgFile), (msgFileHandle)))
#define CMCloseMessageFile(mb, msgFileHandle) ((mb)->eft->closeMessageFile((mb), (msgFileHandle)))
#define CMGetMessage2(mb, msgId, msgFileHandle, defMsg, rc, parms)                                           \
    ((mb)->eft->getMessage2((mb), (msgId), (msgFileHandle), (defMsg), (rc), parms))

#define CMFmtSint(v) CMPI_sint32, ((long int)(v))
#define CMFmtUint(v) CMPI_uint32, ((unsigned long int)(v))
#define CMFmtSint64(v) CMPI_sint64, ((long long int)(v))
#define CMFmtUint64(v) CMPI_uint64, ((unsigned long long int)(v))
#define CMFmtReal(v) CMPI_real64, ((double)(v))
#define CMFmtBoolean(v) CMPI_boolean, ((int)(v))
#define CMFmtChars(v) CMPI_chars, ((const char *)(v))
#define CMFmtString(v) CMPI_string, ((CMPIString *)(v))

#define CMFmtArgs0() 0
#define CMFmtArgs1(v1) 1, v1
#define CMFmtArgs2(v1, v2) 2, v1, v2
#define CMFmtArgs3(v1, v2, v3) 3, v1, v2, v3
#define CMFmtArgs4(v1, v2, v3, v4) 4, v1, v2, v3, v4
#define CMFmtArgs5(v1, v2, v3, v4, v5) 5, v1, v2, v3, v4, v5
#define CMFmtArgs6(v1, v2, v3, v4, v5, v6) 6, v1, v2, v3, v4, v5, v6
#define CMFmtArgs7(v1, v2, v3, v4, v5, v6, v7) 7, v1, v2, v3, v4, v5, v6, v7
#define CMFmtArgs8(v1, v2, v3, v4, v5, v6, v7, v8) 8, v1, v2, v3, v4, v5, v6, v7, v8
#define CMFmtArgs9(v1, v2, v3, v4, v5, v6, v7, v8, v9) 9, v1, v2, v3, v4, v5, v6, v7, v8, v9
#define CMFmtArgs10(v1, v2, v3, v4, v5, v6, v7, v8, v9, v10) 10, v1, v2, v3, v4, v5, v6, v7, v8, v9, v10

/* ---------------------------------------------------------------- CMPIString */

/* Both go through the string's function table, so they work with any broker's strings. */
#define CMGetCharPtr(str) ((char *)(str)->ft->getCharPtr((str), NULL))
#define CMGetCharsPtr(str, rc) ((str)->ft->getCharPtr((str), (rc)))
#define CMNewCharsCP(str, cpid, rc) ((str)->ft->newCharsCP((str), (cpid), (rc)))

/* ---------------------------------------------------------------- CMPIArray */

#define CMGetArrayCount(array, rc) ((array)->ft->getSize((array), (rc)))
#define CMGetArrayType(array, rc) ((array)->ft->getSimpleType((array), (rc)))
#define CMGetArrayElementAt(array, index, rc) ((array)->ft->getElementAt((array), (index), (rc)))
#define CMSetArrayElementAt(array, index, value, type)                                                       \
    ((array)->ft->setElementAt((array), (index), (const CMPIValue *)(value), (type)))

/* ---------------------------------------------------------------- CMPIObjectPath */

#define CMSetNameSpace(op, ns) ((op)->ft->setNameSpace((op), (ns)))
#define CMGetNameSpace(op, rc) ((op)->ft->getNameSpace((op), (rc)))
#define CMSetHostname(op, hn) ((op)->ft->setHostname((op), (hn)))
#define CMGetHostname(op, rc) ((op)->ft->getHostname((op), (rc)))
#define CMSetClassName(op, cn) ((op)->ft->setClassName((op), (cn)))
#define CMGetClassName(op, rc) ((op)->ft->getClassName((op), (rc)))
#define CMAddKey(op, name, value, type) ((op)->ft->addKey((op), (name), (const CMPIValue *)(value), (type)))
#define CMGetKey(op, name, rc) ((op)->ft->getKey((op), (name), (rc)))
#define CMGetKeyAt(op, index, name, rc) ((op)->ft->getKeyAt((op), (index), (name), (rc)))
#define CMGetKeyCount(op, rc) ((op)->ft->getKeyCount((op), (rc)))
#define CMSetNameSpaceFromObjectPath(op, src) ((op)->ft->setNameSpaceFromObjectPath((op), (src)))
#define CMSetHostAndNameSpaceFromObjectPath(op, src) ((op)->ft->setHostAndNameSpaceFromObjectPath((op), (src)))
#define CMGetClassQualifier(op, qName, rc) ((op)->ft->getClassQualifier((op), (qName), (rc)))
#define CMGetPropertyQualifier(op, pName, qName, rc) ((op)->ft->getPropertyQualifier((op), (pName), (qName), (rc)))
#define CMGetMethodQualifier(op, mName, qName, rc) ((op)->ft->getMethodQualifier((op), (mName), (qName), (rc)))
#define CMGetParameterQualifier(op, mName, pName, qName, rc)                                                 \
    ((op)->ft->getParameterQualifier((op), (mName), (pName), (qName), (rc)))
#define CMObjectPathToString(op, rc) ((op)->ft->toString((op), (rc)))

/* ---------------------------------------------------------------- CMPIInstance */

#define CMGetProperty(inst, name, rc) ((inst)->ft->getProperty((inst), (name), (rc)))
#define CMGetPropertyAt(inst, index, name, rc) ((inst)->ft->getPropertyAt((inst), (index), (name), (rc)))
#define CMGetPropertyCount(inst, rc) ((inst)->ft->getPropertyCount((inst), (rc)))
#define CMSetProperty(inst, name, value, type)                                                               \
    ((inst)->ft->setProperty((inst), (name), (const CMPIValue *)(value), (type)))
#define CMGetObjectPath(inst, rc) ((inst)->ft->getObjectPath((inst), (rc)))
#define CMSetPropertyFilter(inst, properties, keys) ((inst)->ft->setPropertyFilter((inst), (properties), (keys)))
#define CMSetObjectPath(inst, op) ((inst)->ft->setObjectPath((inst), (op)))
#define CMSetPropertyWithOrigin(inst, name, value, type, origin)                                             \
    ((inst)->ft->setPropertyWithOrigin((inst), (name), (const CMPIValue *)(value), (type), (origin)))

/* ---------------------------------------------------------------- CMPIArgs */

#define CMAddArg(args, name, value, type) ((args)->ft->addArg((args), (name), (const CMPIValue *)(value), (type)))
#define CMGetArg(args, name, rc) ((args)->ft->getArg((args), (name), (rc)))
#define CMGetArgAt(args, index, name, rc) ((args)->ft->getArgAt((args), (index), (name), (rc)))
#define CMGetArgCount(args, rc) ((args)->ft->getArgCount((args), (rc)))

/* ---------------------------------------------------------------- CMPIDateTime */

#define CMGetStringFormat(dt, rc) ((dt)->ft->getStringFormat((dt), (rc)))
#define CMGetBinaryFormat(dt, rc) ((dt)->ft->getBinaryFormat((dt), (rc)))
#define CMIsInterval(dt, rc) ((dt)->ft->isInterval((dt), (rc)))

/* ---------------------------------------------------------------- CMPIEnumeration */

#define CMGetNext(en, rc) ((en)->ft->getNext((en), (rc)))
#define CMHasNext(en, rc) ((en)->ft->hasNext((en), (rc)))
#define CMToArray(en, rc) ((en)->ft->toArray((en), (rc)))

/* ---------------------------------------------------------------- CMPIResult */

#define CMReturnData(rslt, value, type) ((rslt)->ft->returnData((rslt), (const CMPIValue *)(value), (type)))
#define CMReturnInstance(rslt, inst) ((rslt)->ft->returnInstance((rslt), (inst)))
#define CMReturnObjectPath(rslt, ref) ((rslt)->ft->returnObjectPath((rslt), (ref)))
#define CMReturnDone(rslt) ((rslt)->ft->returnDone((rslt)))
#define CMReturnError(rslt, er) ((rslt)->ft->returnError((rslt), (er)))

/* ---------------------------------------------------------------- CMPIContext */

#define CMGetContextEntry(ctx, name, rc) ((ctx)->ft->getEntry((ctx), (name), (rc)))
#define CMGetContextEntryAt(ctx, index, name, rc) ((ctx)->ft->getEntryAt((ctx), (index), (name), (rc)))
#define CMGetContextEntryCount(ctx, rc) ((ctx)->ft->getEntryCount((ctx), (rc)))
#define CMAddContextEntry(ctx, name, value, type)                                                            \
    ((ctx)->ft->addEntry((ctx), (name), (const CMPIValue *)(value), (type)))

/* ---------------------------------------------------------------- queries */

#define CMGetSelExpString(se, rc) ((se)->ft->getString((se), (rc)))
#define CMEvaluateSelExp(se, inst, rc) ((se)->ft->evaluate((se), (inst), (rc)))
#define CMEvaluateSelExpUsingAccessor(se, accessor, parm, rc)                                                \
    ((se)->ft->evaluateUsingAccessor((se), (accessor), (parm), (rc)))
#define CMGetDoc(se, rc) ((se)->ft->getDOC((se), (rc)))
#define CMGetCod(se, rc) ((se)->ft->getCOD((se), (rc)))
#define CMGetSubCondCountAndType(sc, type, rc) ((sc)->ft->getCountAndType((sc), (type), (rc)))
#define CMGetSubCondAt(sc, index, rc) ((sc)->ft->getSubCondAt((sc), (index), (rc)))
#define CMGetPredicateCount(sc, rc) ((sc)->ft->getCount((sc), (rc)))
#define CMGetPredicateAt(sc, index, rc) ((sc)->ft->getPredicateAt((sc), (index), (rc)))
#define CMGetPredicate(sc, name, rc) ((sc)->ft->getPredicate((sc), (name), (rc)))
#define CMGetPredicateData(pr, type, op, lhs, rhs) ((pr)->ft->getData((pr), (type), (op), (lhs), (rhs)))
#define CMEvaluatePredicateUsingAccessor(pr, accessor, parm, rc)                                             \
    ((pr)->ft->evaluateUsingAccessor((pr), (accessor), (parm), (rc)))

/* ---------------------------------------------------------------- CMPIError */

#define CMGetErrorType(er, rc) ((er)->ft->getErrorType((er), (rc)))
#define CMGetOtherErrorType(er, rc) ((er)->ft->getOtherErrorType((er), (rc)))
#define CMGetOwningEntity(er, rc) ((er)->ft->getOwningEntity((er), (rc)))
#define CMGetMessageID(er, rc) ((er)->ft->getMessageID((er), (rc)))
#define CMGetErrorMessage(er, rc) ((er)->ft->getMessage((er), (rc)))
#define CMGetPerceivedSeverity(er, rc) ((er)->ft->getPerceivedSeverity((er), (rc)))
#define CMGetProbableCause(er, rc) ((er)->ft->getProbableCause((er), (rc)))
#define CMGetProbableCauseDescription(er, rc) ((er)->ft->getProbableCauseDescription((er), (rc)))
#define CMGetRecommendedActions(er, rc) ((er)->ft->getRecommendedActions((er), (rc)))
#define CMGetErrorSource(er, rc) ((er)->ft->getErrorSource((er), (rc)))
#define CMGetErrorSourceFormat(er, rc) ((er)->ft->getErrorSourceFormat((er), (rc)))
#define CMGetOtherErrorSourceFormat(er, rc) ((er)->ft->getOtherErrorSourceFormat((er), (rc)))
#define CMGetCIMStatusCode(er, rc) ((er)->ft->getCIMStatusCode((er), (rc)))
#define CMGetCIMStatusCodeDescription(er, rc) ((er)->ft->getCIMStatusCodeDescription((er), (rc)))
#define CMGetMessageArguments(er, rc) ((er)->ft->getMessageArguments((er), (rc)))
#define CMSetErrorType(er, et) ((er)->ft->setErrorType((er), (et)))
#define CMSetOtherErrorType(er, oet) ((er)->ft->setOtherErrorType((er), (oet)))
#define CMSetProbableCauseDescription(er, pcd) ((er)->ft->setProbableCauseDescription((er), (pcd)))
#define CMSetRecommendedActions(er, ra) ((er)->ft->setRecommendedActions((er), (ra)))
#define CMSetErrorSource(er, es) ((er)->ft->setErrorSource((er), (es)))
#define CMSetErrorSourceFormat(er, esf) ((er)->ft->setErrorSourceFormat((er), (esf)))
#define CMSetOtherErrorSourceFormat(er, oesf) ((er)->ft->setOtherErrorSourceFormat((er), (oesf)))
#define CMSetCIMStatusCodeDescription(er, cd) ((er)->ft->setCIMStatusCodeDescription((er), (cd)))
#define CMSetMessageArguments(er, ma) ((er)->ft->setMessageArguments((er), (ma)))

/* ---------------------------------------------------------------- broker up-calls */

#define CBGetBrokerCapabilities(mb) ((mb)->bft->brokerCapabilities)
#define CBBrokerVersion(mb) ((mb)->bft->brokerVersion)
#define CBBrokerName(mb) ((mb)->bft->brokerName)
#define CBPrepareAttachThread(mb, ctx) ((mb)->bft->prepareAttachThread((mb), (ctx)))
#define CBAttachThread(mb, ctx) ((mb)->bft->attachThread((mb), (ctx)))
#define CBDetachThread(mb, ctx) ((mb)->bft->detachThread((mb), (ctx)))
#define CBDeliverIndication(mb, ctx, ns, ind) ((mb)->bft->deliverIndication((mb), (ctx), (ns), (ind)))
#define CBEnumInstanceNames(mb, ctx, op, rc) ((mb)->bft->enumerateInstanceNames((mb), (ctx), (op), (rc)))
#define CBEnumInstances(mb, ctx, op, properties, rc)                                                         \
    ((mb)->bft->enumerateInstances((mb), (ctx), (op), (properties), (rc)))
#define CBGetInstance(mb, ctx, op, properties, rc) ((mb)->bft->getInstance((mb), (ctx), (op), (properties), (rc)))
#define CBCreateInstance(mb, ctx, op, inst, rc) ((mb)->bft->createInstance((mb), (ctx), (op), (inst), (rc)))
#define CBModifyInstance(mb, ctx, op, inst, properties)                                                      \
    ((mb)->bft->modifyInstance((mb), (ctx), (op), (inst), (properties)))
#define CBDeleteInstance(mb, ctx, op) ((mb)->bft->deleteInstance((mb), (ctx), (op)))
#define CBExecQuery(mb, ctx, op, query, lang, rc) ((mb)->bft->execQuery((mb), (ctx), (op), (query), (lang), (rc)))
#define CBAssociators(mb, ctx, op, assocClass, resultClass, role, resultRole, properties, rc)                 \
    ((mb)->bft->associators((mb), (ctx), (op), (assocClass), (resultClass), (role), (resultRole), (properties), \
                            (rc)))
#define CBAssociatorNames(mb, ctx, op, assocClass, resultClass, role, resultRole, rc)                         \
    ((mb)->bft->associatorNames((mb), (ctx), (op), (assocClass), (resultClass), (role), (resultRole), (rc)))
#define CBReferences(mb, ctx, op, resultClass, role, properties, rc)                                         \
    ((mb)->bft->references((mb), (ctx), (op), (resultClass), (role), (properties), (rc)))
#define CBReferenceNames(mb, ctx, op, resultClass, role, rc)                                                 \
    ((mb)->bft->referenceNames((mb), (ctx), (op), (resultClass), (role), (rc)))
#define CBInvokeMethod(mb, ctx, op, method, in, out, rc)                                                     \
    ((mb)->bft->invokeMethod((mb), (ctx), (op), (method), (in), (out), (rc)))
#define CBSetProperty(mb, ctx, op, name, value, type)                                                        \
    ((mb)->bft->setProperty((mb), (ctx), (op), (name), (const CMPIValue *)(value), (type)))
#define CBGetProperty(mb, ctx, op, name, rc) ((mb)->bft->getProperty((mb), (ctx), (op), (name), (rc)))
#define CBEnumInstancesFiltered(mb, ctx, op, properties, filterQuery, filterQueryLanguage, continueOnError, rc) \
    ((mb)->bft->enumerateInstancesFiltered((mb), (ctx), (op), (properties), (filterQuery), (filterQueryLanguage), \
                                           (continueOnError), (rc)))
#define CBAssociatorsFiltered(mb, ctx, op, assocClass, resultClass, role, resultRole, properties, filterQuery,  \
                              filterQueryLanguage, continueOnError, rc)                                       \
    ((mb)->bft->associatorsFiltered((mb), (ctx), (op), (assocClass), (resultClass), (role), (resultRole),      \
                                    (properties), (filterQuery), (filterQueryLanguage), (continueOnError), (rc)))
#define CBReferencesFiltered(mb, ctx, op, resultClass, role, properties, filterQuery, filterQueryLanguage,      \
                             continueOnError, rc)                                                             \
    ((mb)->bft->referencesFiltered((mb), (ctx), (op), (resultClass), (role), (properties), (filterQuery),      \
                                   (filterQueryLanguage), (continueOnError), (rc)))

/* ---------------------------------------------------------------- MI stubs and factory functions */

/*
 * Each stub defines the MI's function table from functions named with the given prefix and the
 * exported factory <pn>_Create_<type>MI(const CMPIBroker *, const CMPIContext *, CMPIStatus *).
 * `broker` is the provider's static broker pointer, set before `hook` runs.
 */
#define CMNoHook

#ifdef CMPI_VER_210
#define CMInstanceMIStubFiltered__(pfx) , pfx##EnumInstancesFiltered
#define CMAssociationMIStubFiltered__(pfx) , pfx##AssociatorsFiltered, pfx##ReferencesFiltered
#define CMPropertyMIStubOrigin__(pfx) , pfx##SetPropertyWithOrigin
#define CMIndicationMIStubCollections__(pfx)                                                                 \
    , pfx##AuthorizeFilterCollection, pfx##ActivateFilterCollection, pfx##DeActivateFilterCollection
#else
/* An MI written for an earlier version leaves the later entries empty. */
#define CMInstanceMIStubFiltered__(pfx) , NULL
#define CMAssociationMIStubFiltered__(pfx) , NULL, NULL
#define CMPropertyMIStubOrigin__(pfx) , NULL
#define CMIndicationMIStubCollections__(pfx) , NULL, NULL, NULL
#endif

/* The exported factory shared by the stubs: remembers the broker, runs the hook, hands out the MI. */
#define CMMIFactory__(kind, pn, table, broker, hook)                                                         \
    CMPI_EXTERN_C CMPI##kind##MI *pn##_Create_##kind##MI(const CMPIBroker *brkr, const CMPIContext *ctx,     \
                                                         CMPIStatus *rc)                                     \
    {                                                                                                        \
        static CMPI##kind##MI mi = {NULL, &table};                                                           \
        (void)ctx;                                                                                           \
        (void)rc;                                                                                            \
        broker = brkr;                                                                                       \
        hook;                                                                                                \
        return &mi;                                                                                          \
    }

#define CMInstanceMIStub(pfx, pn, broker, hook)                                                              \
    static CMPIInstanceMIFT instMIFT__ = {CMPI_VERSION,                                                      \
                                          CMPI_VERSION,                                                      \
                                          "instance" #pn,                                                    \
                                          pfx##Cleanup,                                                      \
                                          pfx##EnumInstanceNames,                                            \
                                          pfx##EnumInstances,                                                \
                                          pfx##GetInstance,                                                  \
                                          pfx##CreateInstance,                                               \
                                          pfx##ModifyInstance,                                               \
                                          pfx##DeleteInstance,                                               \
                                          pfx##ExecQuery CMInstanceMIStubFiltered__(pfx)};                   \
    CMMIFactory__(Instance, pn, instMIFT__, broker, hook)

#define CMAssociationMIStub(pfx, pn, broker, hook)                                                           \
    static CMPIAssociationMIFT assocMIFT__ = {CMPI_VERSION,                                                  \
                                              CMPI_VERSION,                                                  \
                                              "association" #pn,                                             \
                                              pfx##AssociationCleanup,                                       \
                                              pfx##Associators,                                              \
                                              pfx##AssociatorNames,                                          \
                                              pfx##References,                                               \
                                              pfx##ReferenceNames CMAssociationMIStubFiltered__(pfx)};       \
    CMMIFactory__(Association, pn, assocMIFT__, broker, hook)

#define CMMethodMIStub(pfx, pn, broker, hook)                                                                \
    static CMPIMethodMIFT methMIFT__ = {CMPI_VERSION, CMPI_VERSION, "method" #pn, pfx##MethodCleanup,        \
                                        pfx##InvokeMethod};                                                  \
    CMMIFactory__(Method, pn, methMIFT__, broker, hook)

#define CMPropertyMIStub(pfx, pn, broker, hook)                                                              \
    static CMPIPropertyMIFT propMIFT__ = {CMPI_VERSION,     CMPI_VERSION,                                    \
                                          "property" #pn,   pfx##PropertyCleanup,                            \
                                          pfx##SetProperty, pfx##GetProperty CMPropertyMIStubOrigin__(pfx)}; \
    CMMIFactory__(Property, pn, propMIFT__, broker, hook)

#define CMIndicationMIStub(pfx, pn, broker, hook)                                                            \
    static CMPIIndicationMIFT indMIFT__ = {CMPI_VERSION,                                                     \
                                           CMPI_VERSION,                                                     \
                                           "indication" #pn,                                                 \
                                           pfx##IndicationCleanup,                                           \
                                           pfx##AuthorizeFilter,                                             \
                                           pfx##MustPoll,                                                    \
                                           pfx##ActivateFilter,                                              \
                                           pfx##DeActivateFilter,                                            \
                                           pfx##EnableIndications,                                           \
                                           pfx##DisableIndications CMIndicationMIStubCollections__(pfx)};    \
    CMMIFactory__(Indication, pn, indMIFT__, broker, hook)

#endif /* CMPIMACS_H */
