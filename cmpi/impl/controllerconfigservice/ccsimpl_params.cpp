/*
 * The path parameter record of ExposePaths and HidePaths: the arguments read, checked and resolved in
 * a fixed order (which fixes which error a client sees first), and freed.
 */
#include "ccsimpl.h"

namespace {

/* The arguments both methods take. Logical-unit names are resolved before the port IDs are read. */
void extractCommonParameters(const CMPIBroker *broker, KAVELFiler *filer, const CMPIArgs *in,
                             PathParameters *params, int allowCreate, CMPIStatus *status) {
    WSIList *luNames = NULL;
    WSIList *portIDs = NULL;
    params->groupName = extractGroupNameParam(broker, in, "ProtocolControllers", status);
    if (status->rc == CMPI_RC_OK) luNames = extractStringArrayParam(broker, in, "LUNames", status);
    if (status->rc == CMPI_RC_OK) params->lunPaths = resolveLUNPaths(broker, filer, luNames, status);
    if (status->rc == CMPI_RC_OK) portIDs = extractStringArrayParam(broker, in, "InitiatorPortIDs", status);
    if (status->rc == CMPI_RC_OK)
        params->initiators = resolveInitiators(broker, filer, portIDs, allowCreate, status);
    if (status->rc == CMPI_RC_OK) params->targetPortIDs = extractStringArrayParam(broker, in, "TargetPortIDs", status);
    WSIList_free(portIDs, wsifree);
    WSIList_free(luNames, wsifree);
}

} // namespace

extern "C" {

void extractExposePathsParameters(const CMPIBroker *broker, KAVELFiler *filer, const CMPIArgs *in,
                                  PathParameters *params, CMPIStatus *status) {
    extractCommonParameters(broker, filer, in, params, 1, status);
    if (status->rc == CMPI_RC_OK) params->deviceNumbers = extractStringArrayParam(broker, in, "DeviceNumbers", status);
    if (status->rc == CMPI_RC_OK)
        params->deviceAccesses = extractUint16ArrayParam(broker, in, "DeviceAccesses", status);
    if (status->rc != CMPI_RC_OK) freePathParameters(params);
}

void extractHidePathsParameters(const CMPIBroker *broker, KAVELFiler *filer, const CMPIArgs *in,
                                PathParameters *params, CMPIStatus *status) {
    extractCommonParameters(broker, filer, in, params, 0, status);
    if (status->rc != CMPI_RC_OK) freePathParameters(params);
}

void freePathParameters(PathParameters *params) {
    wsifree(params->groupName);
    params->groupName = NULL;
    WSIList_free(params->lunPaths, wsifree);
    params->lunPaths = NULL;
    WSIList_free(params->initiators, freeKAVELInitiator);
    params->initiators = NULL;
    WSIList_free(params->targetPortIDs, wsifree);
    params->targetPortIDs = NULL;
    WSIList_free(params->deviceNumbers, wsifree);
    params->deviceNumbers = NULL;
    WSIList_free(params->deviceAccesses, wsifree);
    params->deviceAccesses = NULL;
}

} // extern "C"
