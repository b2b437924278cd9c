/*
 * DeleteProtocolController: deletes the initiator group that one protocol-controller reference names,
 * LUNs mapped or not.
 */
#include "ccs_internal.h"

/* Traces, then looks the argument up; non-zero when it is there. An absent argument that is required,
 * or one whose look-up failed, is reported as missing. */
static int readMethodArgument(const CMPIBroker *broker, CMPIStatus *status, int required, const CMPIArgs *in,
                              const char *name, const char *traceText, CMPIData *data) {
    traceProgress(broker, traceText);
    int present = isParamPresent(CCS_CLASS_NAME, broker, in, name, data, status);
    if (status->rc == CMPI_RC_OK && present) return 1;
    if (required)
        raiseFormattedError(broker, status, CMPI_RC_ERR_NOT_FOUND, "%s: Parameter '%s' is missing.", CCS_CLASS_NAME,
                            name);
    return 0;
}

extern "C" {

char *extractProtocolControllerParam(const CMPIBroker *broker, CMPIStatus *status, int required,
                                     const CMPIArgs *in) {
    CMPIData data;
    if (!readMethodArgument(broker, status, required, in, "ProtocolController",
                            "Extracting ProtocolController parameter", &data))
        return NULL;
    if (data.type != CMPI_ref) {
        raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER,
                            "%s: Parameter '%s' must be of type, Reference.", CCS_CLASS_NAME, "ProtocolController");
        return NULL;
    }
    const char *deviceID = getKeyAsConstChar(status, data.value.ref, "DeviceID");
    if (status->rc != CMPI_RC_OK || deviceID == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED,
                       CCS_CLASS_NAME ": ProtocolController element has NULL DeviceID key.");
        return NULL;
    }
    return decodeGroupName(broker, deviceID, CCS_CLASS_NAME ": Insufficient Memory.", status);
}

CMPIBoolean extractDeleteUnitsParam(const CMPIBroker *broker, CMPIStatus *status, int required, const CMPIArgs *in) {
    CMPIData data;
    if (!readMethodArgument(broker, status, required, in, "DeleteUnits", "Extracting DeleteUnits parameter", &data))
        return 0;
    if (data.type != CMPI_boolean) {
        raiseFormattedError(broker, status, CMPI_RC_ERR_INVALID_PARAMETER, "%s: Parameter '%s' must be of type boolean.",
                            CCS_CLASS_NAME, "DeleteUnits");
        return 0;
    }
    return data.value.boolean;
}

/* Deletes the group over the call's own connection; non-zero once it is deleted. */
static int deleteGroupWithConnection(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer,
                                     const char *groupName) {
    KAVELServer *server = openFilerConnection(filer);
    if (server == NULL) {
        raiseCMPIError(broker, status, CMPI_RC_ERR_FAILED, CCS_CLASS_NAME ": Unable to create server connection.");
        return 0;
    }
    igroupDestroy(broker, server, groupName, 0, status);
    destroyServerInfo(server);
    return status->rc == CMPI_RC_OK;
}

CMPIData deleteProtocolController(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer,
                                  const CMPIArgs *in) {
    uint32_t result = CCS_RESULT_FAILED;
    traceProgress(broker, "DeleteProtocolController operation starting...");

    char *groupName = extractProtocolControllerParam(broker, status, 1, in);
    if (groupName != NULL) {
        // Logical units are never deleted: the value only has its type checked.
        (void)extractDeleteUnitsParam(broker, status, 0, in);
        if (status->rc == CMPI_RC_OK && deleteGroupWithConnection(broker, status, filer, groupName))
            result = CCS_RESULT_SUCCESS;
        wsifree(groupName);
    }
    return methodResult(result);
}

}  // extern "C"
