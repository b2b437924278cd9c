// A private tgtd for tests: its own control port and an iSCSI portal on 127.0.0.1 at a free port,
// stopped cleanly (targets offline and deleted, then the system). See array/README.md.
#ifndef KAVEL_ARRAY_TGTD_FIXTURE_H
#define KAVEL_ARRAY_TGTD_FIXTURE_H

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "simulator.h"

namespace kavel::array {

class ChildProcess;

class TgtdInstance {
public:
    // Whether a tgtd can be started here (root, tgtd, tgtadm and iscsi-ls on PATH); if not, why in *reason.
    static bool available(std::string *reason);

    // Starts tgtd; throws std::runtime_error saying why when it cannot.
    TgtdInstance();
    ~TgtdInstance();
    TgtdInstance(const TgtdInstance &) = delete;
    TgtdInstance &operator=(const TgtdInstance &) = delete;

    // Takes every target offline and deletes it, then the system; kills tgtd if it does not end in time.
    void stop();

    std::uint16_t portalPort() const { return port_; }
    const std::string &controlPort() const { return controlPort_; }
    std::string portalUrl() const;  // "iscsi://127.0.0.1:PORT/"
    // The tgt settings of a simulator that realises its groups on this tgtd.
    TgtOptions simulatorSettings() const;

    // "tgtadm --mode target --op show" of this instance.
    std::string show() const;
    // Targets and their disk LUN ids that an initiator of this name sees through iscsi-ls.
    std::map<std::string, std::vector<unsigned>> visibleLuns(const std::string &initiator) const;
    // The raw iscsi-ls -s output for that initiator.
    std::string iscsiLs(const std::string &initiator) const;
    // The raw iscsi-inq output of a VPD page (0x80 unit serial, 0x83 device identification) of one LUN, as
    // that initiator reads it.
    std::string inquiry(const std::string &initiator, const std::string &target, unsigned lun, unsigned page) const;

private:
    std::uint16_t port_ = 0;
    std::string controlPort_;
    std::string logFile_;
    std::unique_ptr<ChildProcess> daemon_;
};

// Parses iscsi-ls -s output into target -> disk LUN ids.
std::map<std::string, std::vector<unsigned>> parseIscsiLs(const std::string &output);

}  // namespace kavel::array

#endif
