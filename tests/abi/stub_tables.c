/*
 * Builds one MI of every kind with the stub macros, as C, and checks that each factory hands out a
 * table whose entries are the provider's functions in the interface's order.
 */
#include <stdio.h>
#include <string.h>

#include "cmpimacs.h"

static const CMPIBroker *broker;
static int hookRuns;

#define UNUSED(x) (void)(x)

/* Instance MI */
static CMPIStatus TestCleanup(CMPIInstanceMI *mi, const CMPIContext *ctx, CMPIBoolean t)
{ UNUSED(mi); UNUSED(ctx); UNUSED(t); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestEnumInstanceNames(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                        const CMPIObjectPath *op)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); CMReturn(CMPI_RC_ERR_NOT_SUPPORTED); }
static CMPIStatus TestEnumInstances(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                    const CMPIObjectPath *op, const char **p)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(p); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestGetInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                  const CMPIObjectPath *op, const char **p)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(p); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestCreateInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                     const CMPIObjectPath *op, const CMPIInstance *i)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(i); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestModifyInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                     const CMPIObjectPath *op, const CMPIInstance *i, const char **p)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(i); UNUSED(p); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestDeleteInstance(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                     const CMPIObjectPath *op)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestExecQuery(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                const CMPIObjectPath *op, const char *q, const char *l)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(q); UNUSED(l); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestEnumInstancesFiltered(CMPIInstanceMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                            const CMPIObjectPath *op, const char **p, const char *q,
                                            const char *l, CMPIBoolean c)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(p); UNUSED(q); UNUSED(l); UNUSED(c); CMReturn(CMPI_RC_OK); }

/* Method MI */
static CMPIStatus TestMethodCleanup(CMPIMethodMI *mi, const CMPIContext *ctx, CMPIBoolean t)
{ UNUSED(mi); UNUSED(ctx); UNUSED(t); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestInvokeMethod(CMPIMethodMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                   const CMPIObjectPath *op, const char *m, const CMPIArgs *in, CMPIArgs *out)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(m); UNUSED(in); UNUSED(out); CMReturn(CMPI_RC_OK); }

/* Association MI */
static CMPIStatus TestAssociationCleanup(CMPIAssociationMI *mi, const CMPIContext *ctx, CMPIBoolean t)
{ UNUSED(mi); UNUSED(ctx); UNUSED(t); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestAssociators(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                  const CMPIObjectPath *op, const char *a, const char *rc, const char *ro,
                                  const char *rr, const char **p)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(a); UNUSED(rc); UNUSED(ro); UNUSED(rr); UNUSED(p); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestAssociatorNames(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                      const CMPIObjectPath *op, const char *a, const char *rc, const char *ro,
                                      const char *rr)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(a); UNUSED(rc); UNUSED(ro); UNUSED(rr); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestReferences(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                 const CMPIObjectPath *op, const char *rc, const char *ro, const char **p)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(rc); UNUSED(ro); UNUSED(p); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestReferenceNames(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                     const CMPIObjectPath *op, const char *rc, const char *ro)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(rc); UNUSED(ro); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestAssociatorsFiltered(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                          const CMPIObjectPath *op, const char *a, const char *rc, const char *ro,
                                          const char *rr, const char **p, const char *q, const char *l,
                                          CMPIBoolean c)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(a); UNUSED(rc); UNUSED(ro); UNUSED(rr); UNUSED(p); UNUSED(q); UNUSED(l); UNUSED(c); CMReturn(CMPI_RC_OK); }
static CMPIStatus TestReferencesFiltered(CMPIAssociationMI *mi, const CMPIContext *ctx, const CMPIResult *r,
                                         const CMPIObjectPath *op, const char *rc, const char *ro, const char **p,
                                         const char *q, const char *l, CMPIBoolean c)
{ UNUSED(mi); UNUSED(ctx); UNUSED(r); UNUSED(op); UNUSED(rc); UNUSED(ro); UNUSED(p); UNUSED(q); UNUSED(l); UNUSED(c); CMReturn(CMPI_RC_OK); }

CMInstanceMIStub(Test, Sample, broker, hookRuns++)
CMMethodMIStub(Test, Sample, broker, hookRuns++)
CMAssociationMIStub(Test, Sample, broker, CMNoHook)

#define EXPECT(cond)                                                                                         \
    do {                                                                                                     \
        if (!(cond)) {                                                                                       \
            fprintf(stderr, "%s:%d: %s\n", __FILE__, __LINE__, #cond);                                      \
            failures++;                                                                                      \
        }                                                                                                    \
    } while (0)

int main(void)
{
    int failures = 0;
    const CMPIBroker *const fakeBroker = (const CMPIBroker *)&failures;
    CMPIStatus st = {CMPI_RC_ERR_FAILED, NULL};

    CMPIInstanceMI *inst = Sample_Create_InstanceMI(fakeBroker, NULL, &st);
    EXPECT(broker == fakeBroker);
    EXPECT(inst->ft->ftVersion == CMPICurrentVersion);
    EXPECT(strcmp(inst->ft->miName, "instanceSample") == 0);
    EXPECT(inst->ft->cleanup == TestCleanup);
    EXPECT(inst->ft->enumerateInstanceNames == TestEnumInstanceNames);
    EXPECT(inst->ft->enumerateInstances == TestEnumInstances);
    EXPECT(inst->ft->getInstance == TestGetInstance);
    EXPECT(inst->ft->createInstance == TestCreateInstance);
    EXPECT(inst->ft->modifyInstance == TestModifyInstance);
    EXPECT(inst->ft->deleteInstance == TestDeleteInstance);
    EXPECT(inst->ft->execQuery == TestExecQuery);
    EXPECT(inst->ft->enumerateInstancesFiltered == TestEnumInstancesFiltered);
    EXPECT(inst->ft->enumerateInstanceNames(inst, NULL, NULL, NULL).rc == CMPI_RC_ERR_NOT_SUPPORTED);

    CMPIMethodMI *meth = Sample_Create_MethodMI(fakeBroker, NULL, &st);
    EXPECT(meth->ft->cleanup == TestMethodCleanup);
    EXPECT(meth->ft->invokeMethod == TestInvokeMethod);
    EXPECT(hookRuns == 2);

    CMPIAssociationMI *assoc = Sample_Create_AssociationMI(fakeBroker, NULL, &st);
    EXPECT(assoc->ft->cleanup == TestAssociationCleanup);
    EXPECT(assoc->ft->associators == TestAssociators);
    EXPECT(assoc->ft->associatorNames == TestAssociatorNames);
    EXPECT(assoc->ft->references == TestReferences);
    EXPECT(assoc->ft->referenceNames == TestReferenceNames);
    EXPECT(assoc->ft->associatorsFiltered == TestAssociatorsFiltered);
    EXPECT(assoc->ft->referencesFiltered == TestReferencesFiltered);

    return failures == 0 ? 0 : 1;
}
