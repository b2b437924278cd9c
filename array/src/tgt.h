// Realising iSCSI initiator groups as targets on a running tgtd, driven through tgtadm.
//
// A group is realised while it is of type iscsi and has at least one LUN with a backing file mapped at an id
// above 0: one target per group, named by targetIqn(), its LUNs at their LUN ids, its access list exactly the
// group's initiator names. Targets whose names do not decode to a group of this system are never touched.
#ifndef KAVEL_ARRAY_TGT_H
#define KAVEL_ARRAY_TGT_H

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "engine.h"
#include "simulator.h"

namespace kavel::array {

// One target as tgtd shows it, or as a group asks for it.
struct Target {
    int tid = 0;
    std::string iqn;
    std::map<unsigned, std::string> luns;  // LUN id -> backing file
    std::set<std::string> acl;             // initiator names
    std::map<unsigned, std::string> serials = {};  // LUN id -> unit serial: the LUN's NAA identifier
    // LUN id -> the size tgtd was given the LUN at; absent when not known (what tgtd shows is rounded)
    std::map<unsigned, std::uint64_t> sizes = {};
    bool operator==(const Target &) const = default;
};

// Every target of a tgtd, parsed from "tgtadm --mode target --op show".
std::vector<Target> parseTargets(const std::string &show);

// The portals ("host:port") of "tgtadm --mode portal --op show", in tgtd's order.
std::vector<std::string> parsePortals(const std::string &show);

// Reverses targetIqn (simulator.h); nullopt for a name that is not ours.
std::optional<std::string> groupOfIqn(const std::string &prefix, const std::string &systemId, const std::string &iqn);

// Moves every LUN that an iSCSI group maps at id 0 (groups made while tgt mode was off start there) to the
// group's lowest free id from 1 on, in one transaction, each move logged as its lun-unmap and lun-map
// changes: tgtd keeps id 0 of every target for its controller, so such a group would not be realised.
// Returns how many moved; throws RequestError when a group has no free id.
unsigned moveLunsOffTheControllerId(sql::Connection &db);

class TgtRealiser : public ChangeSink {
public:
    // Checks the settings and reads what tgtd has; throws std::runtime_error when tgtd cannot be reached.
    explicit TgtRealiser(const Options &options);
    void apply(sql::Connection &db, const Changes &changes, std::function<void()> &undo) override;
    void synchronise(sql::Connection &db) override;

    // The portals tgtd serves iSCSI on: the configured one when tgtd lists it, else every one tgtd lists
    // (none when it lists none).
    std::vector<std::string> servedPortals() const;

    // The arguments that start every tgtadm command (program, control port, driver).
    std::vector<std::string> tgtadmPrefix() const;

    struct Step;

private:
    std::optional<Target> desired(sql::Connection &db, const std::string &group) const;
    std::vector<Target> showTargets() const;
    // Runs the steps that take each group from what is realised to what is desired; undo takes back the
    // steps done, also those done before a step that throws.
    void bringInStep(sql::Connection &db, const std::vector<std::string> &groups, std::function<void()> &undo);
    void run(const std::vector<std::string> &arguments) const;

    const Options &options_;
    std::mutex mutex_;
    std::map<std::string, Target> realised_;  // by group name
};

}  // namespace kavel::array

#endif
