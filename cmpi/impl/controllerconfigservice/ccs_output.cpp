/*
 * What the method bodies share after their storage requests succeeded: the output argument
 * ProtocolControllers, the cache update after an unmapping and the refresh of the cached mapping state of
 * LUNs.
 */
#include "ccs_internal.h"
#include "cmpimacs.h"

extern "C" {

// Returns a one-element reference array holding the protocol controller path for groupName. Each
// step runs only while status is still OK, so the first error stays in status. After a failure the
// pointer can still be non-NULL with its element not set, so callers must go by status and not by
// the pointer.
CMPIArray *buildProtocolControllerArray(const CMPIBroker *broker, CMPIStatus *status, KAVELFiler *filer,
                                        const CMPIObjectPath *path, const char *groupName) {
    CMPIArray *array = NULL;
    char *systemName = encodeSystemName(broker, status, filer->name);
    if (status->rc == CMPI_RC_OK) array = CMNewArray(broker, 1, CMPI_ref, status);
    CMPIObjectPath *controller = NULL;
    if (status->rc == CMPI_RC_OK)
        controller = newProtocolControllerObjectPath(broker, path, groupName, systemName, status);
    // Only a path built without error is stored: the array was created for exactly one element, at
    // index 0.
    if (status->rc == CMPI_RC_OK) {
        CMPIValue element;
        element.ref = controller;
        *status = CMSetArrayElementAt(array, 0, &element, CMPI_ref);
    }
    wsifree(systemName);
    return array;
}

// Writes status only on a refusal, so a successful add leaves an error already in status as it
// was.
void addProtocolControllersOut(CMPIArgs *out, CMPIArray *controllers, CMPIStatus *status) {
    CMPIValue value;
    value.array = controllers;
    // A client told of success must also get the output argument: a refused addArg is a failure.
    CMPIStatus added = CMAddArg(out, "ProtocolControllers", &value, CMPI_refA);
    if (added.rc != CMPI_RC_OK) *status = added;
}

// Builds first and adds second: when building fails, out is left untouched.
void setProtocolControllersOut(const CMPIBroker *broker, KAVELFiler *filer, const CMPIObjectPath *path,
                               const char *groupName, CMPIArgs *out, CMPIStatus *status) {
    CMPIArray *array = buildProtocolControllerArray(broker, status, filer, path, groupName);
    if (status->rc == CMPI_RC_OK) addProtocolControllersOut(out, array, status);
}

void traceBookkeepingFailure(const CMPIBroker *broker, const CMPIStatus *bookkeeping) {
    if (bookkeeping->rc == CMPI_RC_OK) return;
    // A failed status may carry no message, hence the fallback text below.
    const char *reason = bookkeeping->msg != NULL ? CMGetCharPtr(bookkeeping->msg) : NULL;
    // formatMessage cuts the text at 256 characters, so a long reason loses its end.
    char *text = formatMessage("The change is complete; the cache will read it from the storage system (%s)",
                               reason != NULL ? reason : "no reason given");
    // Without memory for the text the trace is skipped and no error is raised.
    if (text == NULL) return;
    CMTraceMessage(broker, CMPI_LEV_WARNING, CCS_CLASS_NAME, text, NULL);
    wsifree(text);
}

void refreshLUNMappingState(const CMPIBroker *broker, KAVELFiler *filer, WSIList *lunPaths, CMPIStatus *status) {
    KAVELStatus kstatus = {1, 0, NULL};
    // With three paths and a failure on the second, the first is refreshed and the third is not
    // tried. An error already in status on entry means no path is refreshed.
    for (WSIListNode *node = WSIList_getFirst(lunPaths); node != NULL && status->rc == CMPI_RC_OK;
         node = WSIList_getNext(node)) {
        const char *lunPath = static_cast<const char *>(WSIList_getElement(node));
        FilerCache_updateLUNMappingState(filer, lunPath, &kstatus);
        if (checkStatus(&kstatus)) raiseCMPIErrorKAVEL(broker, status, &kstatus);
    }
    clearKAVELStatus(&kstatus);
}

}  // extern "C"
