/*
 * ExposePaths: creates a view for host initiators with LUNs mapped to it, or adds LUNs or initiators to
 * an existing view.
 */
#include <vector>

#include "ccs_internal.h"

namespace {

/* The highest LUN id the storage system maps (docs/storage-api.md, LUN map). */
const unsigned highestLUNId = 4095;

/* The decimal LUN id a DeviceNumbers element gives, as ProtocolControllerForUnit's DeviceNumber shows
 * it; non-zero when it is one the storage system can map. */
int parseDeviceNumber(const char *text, unsigned *lunId) {
    unsigned value = 0;
    if (*text == '\0') return 0;
    for (const char *c = text; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9') return 0;
        value = value * 10 + static_cast<unsigned>(*c - '0');
        if (value > highestLUNId) return 0;
    }
    *lunId = value;
    return 1;
}

/* The LUN ids DeviceNumbers asks for, one for each LUN path in list order, each at most once (absent:
 * none, the storage system chooses). Non-zero when they can be asked for; otherwise the error is raised
 * and nothing is to be sent. */
int readDeviceNumbers(const CMPIBroker *broker, WSIList *deviceNumbers, WSIList *lunPaths,
                      std::vector<unsigned> *lunIds, CMPIStatus *status) {
    if (deviceNumbers == NULL) return 1;
    const size_t lunCount = lunPaths != NULL ? WSIList_getLength(lunPaths) : 0;
    if (WSIList_getLength(deviceNumbers) != lunCount) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                       CCS_CLASS_NAME ": DeviceNumbers size is not equal to LUNames size.");
        return 0;
    }
    for (WSIListNode *node = WSIList_getFirst(deviceNumbers); node != NULL; node = WSIList_getNext(node)) {
        const char *text = static_cast<const char *>(WSIList_getElement(node));
        unsigned lunId = 0;
        if (!parseDeviceNumber(text, &lunId)) {
            raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                                "%s: DeviceNumbers element \"%s\" is not a number from 0 to %u", CCS_CLASS_NAME,
                                text, highestLUNId);
            return 0;
        }
        for (unsigned taken : *lunIds)
            if (taken == lunId) {
                raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                                    "%s: DeviceNumbers gives %u for more than one LUN", CCS_CLASS_NAME, lunId);
                return 0;
            }
        lunIds->push_back(lunId);
    }
    return 1;
}

/* The output argument, made as the build's last step so that failing to make it undoes the build. */
struct ViewOutput {
    // Borrowed pointers: the record lives on the stack of buildAndFinishView and is read only
    // through the callback's context, so nothing here is freed with it.
    KAVELFiler *filer;
    const CMPIObjectPath *path;
    CMPIArgs *out;
};

// Callback handed to buildViewAndComplete; context must point to a ViewOutput. The group name
// comes as an argument because the record is filled before a new view has a name. A failure is
// reported through status alone.
void writeViewOutput(const CMPIBroker *broker, const char *groupName, void *context, CMPIStatus *status) {
    const ViewOutput *output = static_cast<const ViewOutput *>(context);
    CMPIArray *controllers = buildProtocolControllerArray(broker, status, output->filer, output->path, groupName);
    // The array is used only once it has been built without error; otherwise the output stays
    // unset and status carries the failure back to the build.
    if (status->rc == CMPI_RC_OK) addProtocolControllersOut(output->out, controllers, status);
}

/* Builds the view with its output argument, then refreshes the mapping state of its LUNs; the name
 * buildView made is freed on every path. Once the build has passed the change is complete, and the answer
 * is success. */
uint32_t buildAndFinishView(const CMPIBroker *broker, CMPIStatus *status, const char *groupName, WSIList *lunPaths,
                            const std::vector<unsigned> &lunIds, WSIList *initiators, const CMPIObjectPath *path,
                            KAVELFiler *filer, KAVELServer *server, CMPIArgs *out) {
    ViewOutput output = {filer, path, out};
    char *name = buildViewAndComplete(broker, filer, server, groupName, lunPaths, lunIds.empty() ? NULL : lunIds.data(),
                                      initiators, writeViewOutput, &output, status);
    uint32_t result = CCS_RESULT_FAILED;
    if (status->rc == CMPI_RC_OK) {
        CMPIStatus bookkeeping = {CMPI_RC_OK, NULL};
        refreshLUNMappingState(broker, filer, lunPaths, &bookkeeping);
        traceBookkeepingFailure(broker, &bookkeeping);
        result = CCS_RESULT_SUCCESS;
    }
    wsifree(name);
    return result;
}

}  // namespace

extern "C" {

// Validates the optional access list before anything is built. NULL passes, since the caller asked
// for no particular access; otherwise there must be one entry per LUN path, so 3 paths with 2
// accesses are refused.
void checkDeviceAccesses(const CMPIBroker *broker, WSIList *deviceAccesses, WSIList *lunPaths, CMPIStatus *status) {
    if (deviceAccesses == NULL) return;
    if (WSIList_getLength(deviceAccesses) != WSIList_getLength(lunPaths)) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                       CCS_CLASS_NAME " LUNames size is not equal to DeviceAccesses size.");
        return;
    }
    // The status test ends the walk at the first refused entry, so the error raised for it is the
    // one reported.
    for (WSIListNode *node = WSIList_getFirst(deviceAccesses); node != NULL && status->rc == CMPI_RC_OK;
         node = WSIList_getNext(node)) {
        uint16_t access = *static_cast<const uint16_t *>(WSIList_getElement(node));
        // With entries 2, 0, 3 the first two pass and the third raises access denied.
        if (access != 0 && access != 2)
            raiseCMPIError(broker, status, CMPI_RC_ERR_ACCESS_DENIED,
                           CCS_CLASS_NAME " 'Read Only' and 'No Access' are not supported.");
    }
}

uint32_t createView(const CMPIBroker *broker, CMPIStatus *status, PathParameters *params, const CMPIObjectPath *path,
                    KAVELFiler *filer, KAVELServer *server, CMPIArgs *out) {
    if (WSIList_isEmpty(params->initiators)) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                       CCS_CLASS_NAME ": InitiatorPortIDs cannot be empty creating a view");
        return CCS_RESULT_INVALID_PARAMETER;
    }
    checkDeviceAccesses(broker, params->deviceAccesses, params->lunPaths, status);
    if (status->rc != CMPI_RC_OK) return CCS_RESULT_INVALID_PARAMETER;
    std::vector<unsigned> lunIds;
    if (!readDeviceNumbers(broker, params->deviceNumbers, params->lunPaths, &lunIds, status))
        return CCS_RESULT_INVALID_PARAMETER;
    return buildAndFinishView(broker, status, NULL, params->lunPaths, lunIds, params->initiators, path, filer, server,
                              out);
}

uint32_t addLogicalUnitsToView(const CMPIBroker *broker, CMPIStatus *status, const char *groupName,
                               WSIList *lunPaths, WSIList *deviceAccesses, WSIList *deviceNumbers,
                               const CMPIObjectPath *path, KAVELFiler *filer, KAVELServer *server, CMPIArgs *out) {
    checkDeviceAccesses(broker, deviceAccesses, lunPaths, status);
    if (status->rc != CMPI_RC_OK) return CCS_RESULT_FAILED;
    std::vector<unsigned> lunIds;
    if (!readDeviceNumbers(broker, deviceNumbers, lunPaths, &lunIds, status)) return CCS_RESULT_INVALID_PARAMETER;
    return buildAndFinishView(broker, status, groupName, lunPaths, lunIds, NULL, path, filer, server, out);
}

uint32_t addInitiatorsToView(const CMPIBroker *broker, CMPIStatus *status, const char *groupName,
                             WSIList *initiators, WSIList *deviceNumbers, const CMPIObjectPath *path,
                             KAVELFiler *filer, KAVELServer *server, CMPIArgs *out) {
    // No LUN is mapped here, so no number can be honoured: only an empty DeviceNumbers is accepted.
    std::vector<unsigned> lunIds;
    if (!readDeviceNumbers(broker, deviceNumbers, NULL, &lunIds, status)) return CCS_RESULT_INVALID_PARAMETER;
    return buildAndFinishView(broker, status, groupName, NULL, lunIds, initiators, path, filer, server, out);
}

uint32_t modifyView(const CMPIBroker *broker, CMPIStatus *status, PathParameters *params, const CMPIObjectPath *path,
                    KAVELFiler *filer, KAVELServer *server, CMPIArgs *out) {
    if (params->lunPaths != NULL && params->initiators == NULL)
        return addLogicalUnitsToView(broker, status, params->groupName, params->lunPaths, params->deviceAccesses,
                                     params->deviceNumbers, path, filer, server, out);
    if (params->initiators != NULL && params->lunPaths == NULL)
        return addInitiatorsToView(broker, status, params->groupName, params->initiators, params->deviceNumbers,
                                   path, filer, server, out);
    raiseCMPIError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                   CCS_CLASS_NAME " Modify operation can only specify ONE of the following parameters:LUNames, "
                                  "InitiatorPortIDs");
    return CCS_RESULT_INVALID_PARAMETER;
}

/* Opens the call's connection and carries out the mode that the record asks for. */
static uint32_t exposeWithConnection(const CMPIBroker *broker, CMPIStatus *status, PathParameters *params,
                                     KAVELFiler *filer, const CMPIObjectPath *path, CMPIArgs *out) {
    KAVELServer *server = openFilerConnection(filer);
    if (server == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, CCS_CLASS_NAME " Unable to create server connection");
        return CCS_RESULT_FAILED;
    }
    // Both modes share this one connection and return here whatever the outcome, so the single
    // release below covers success and failure alike.
    uint32_t result = params->groupName == NULL ? createView(broker, status, params, path, filer, server, out)
                                                : modifyView(broker, status, params, path, filer, server, out);
    destroyServerInfo(server);
    return result;
}

CMPIData exposePaths(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer, const CMPIObjectPath *path,
                     const CMPIArgs *in, CMPIArgs *out) {
    // Starts all NULL so that freePathParameters can run even when extraction stops halfway.
    PathParameters params = {NULL, NULL, NULL, NULL, NULL, NULL};
    uint32_t result = CCS_RESULT_FAILED;
    traceProgress(broker, "ExposePaths operation starting...");

    extractExposePathsParameters(broker, filer, in, &params, status);
    if (status->rc == CMPI_RC_OK) result = exposeWithConnection(broker, status, &params, filer, path, out);
    // Freed only now because the build and the cache update work directly on these lists and the
    // group name.
    freePathParameters(&params);
    return methodResult(result);
}

}  // extern "C"
