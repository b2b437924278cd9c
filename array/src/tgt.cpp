#include "tgt.h"

#include <spdlog/spdlog.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <sstream>

#include "common/iscsi_names.h"
#include "naa.h"
#include "protocol.h"
#include "store.h"
#include "subprocess.h"

namespace kavel::array {

namespace {

constexpr size_t kMaxIqnBytes = 223;
constexpr int kTgtadmTimeoutMs = 30000;

using Arguments = std::vector<std::string>;

// tgtd reads the values of a request as comma-separated key=value pairs, so a value must not carry a
// comma (it would add parameters of its own, such as an access for every initiator). Initiator names are
// held to the characters an iSCSI name may have.
bool safeInitiatorName(const std::string &name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '.' || c == ':' || c == '-';
    });
}

bool safeBackingFile(const std::string &path) {
    return path.size() > 1 && path[0] == '/' &&
           std::none_of(path.begin(), path.end(), [](unsigned char c) { return c == ',' || c < 0x20 || c == 0x7f; });
}

std::string trimmed(const std::string &text) {
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos) return "";
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

int leadingSpaces(const std::string &line) {
    int count = 0;
    while (count < static_cast<int>(line.size()) && line[count] == ' ') ++count;
    return count;
}

bool startsWith(const std::string &text, const std::string &prefix) { return text.rfind(prefix, 0) == 0; }

}  // namespace

struct TgtRealiser::Step {
    Arguments action;
    std::vector<Arguments> undo;  // run in order to take the action back
};

std::vector<Target> parseTargets(const std::string &show) {
    std::vector<Target> targets;
    std::istringstream lines(show);
    std::string line;
    std::string section;
    long lun = -1;
    while (std::getline(lines, line)) {
        std::string text = trimmed(line);
        int indent = leadingSpaces(line);
        if (indent == 0 && startsWith(text, "Target ")) {
            size_t colon = text.find(':');
            if (colon == std::string::npos) continue;
            Target target;
            target.tid = std::stoi(text.substr(7, colon - 7));
            target.iqn = trimmed(text.substr(colon + 1));
            targets.push_back(std::move(target));
            section.clear();
            continue;
        }
        if (targets.empty()) continue;
        Target &target = targets.back();
        if (indent == 4) {
            section = text;
            lun = -1;
        } else if (section == "LUN information:" && startsWith(text, "LUN: ")) {
            lun = std::stol(text.substr(5));
        } else if (section == "LUN information:" && startsWith(text, "Backing store path: ") && lun > 0) {
            target.luns[static_cast<unsigned>(lun)] = text.substr(20);
        } else if (section == "LUN information:" && startsWith(text, "SCSI SN: ") && lun > 0) {
            target.serials[static_cast<unsigned>(lun)] = text.substr(9);
        } else if (section == "ACL information:" && indent == 8 && !text.empty()) {
            target.acl.insert(text);
        }
    }
    return targets;
}

std::vector<std::string> parsePortals(const std::string &show) {
    std::vector<std::string> portals;
    std::istringstream lines(show);
    std::string line;
    while (std::getline(lines, line)) {
        std::string text = trimmed(line);
        if (!startsWith(text, "Portal: ")) continue;
        std::string portal = trimmed(text.substr(8));
        portals.push_back(portal.substr(0, portal.rfind(',')));  // without the portal group tag
    }
    return portals;
}

std::string targetIqn(const std::string &prefix, const std::string &systemId, const std::string &group) {
    return iscsi::targetNameOfGroup(prefix + "." + systemId, group);
}

std::optional<std::string> groupOfIqn(const std::string &prefix, const std::string &systemId, const std::string &iqn) {
    return iscsi::groupOfTargetName(prefix + "." + systemId, iqn);
}

TgtRealiser::TgtRealiser(const Options &options) : options_(options) {
    const std::string &id = options.systemId;
    bool idUsable = !id.empty() && std::all_of(id.begin(), id.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    });
    if (!idUsable)
        throw std::runtime_error("system id '" + id + "' cannot be part of an iSCSI name: use a-z, 0-9, '-' and '.'");
    if (!startsWith(options.tgt.iqnPrefix, "iqn.")) throw std::runtime_error("the target name prefix must begin with iqn.");
    showTargets();  // tgtd must answer
}

std::vector<std::string> TgtRealiser::tgtadmPrefix() const {
    Arguments prefix = {options_.tgt.tgtadm};
    if (!options_.tgt.controlPort.empty()) {
        prefix.push_back("--control-port");
        prefix.push_back(options_.tgt.controlPort);
    }
    prefix.push_back("--lld");
    prefix.push_back("iscsi");
    return prefix;
}

std::vector<std::string> TgtRealiser::servedPortals() const {
    Arguments arguments = tgtadmPrefix();
    arguments.insert(arguments.end(), {"--mode", "portal", "--op", "show"});
    std::string output;
    if (runCommand(arguments, &output, kTgtadmTimeoutMs) != 0)
        throw std::runtime_error("cannot read the portals of tgtd through " + options_.tgt.tgtadm + ": " + trimmed(output));
    std::vector<std::string> portals = parsePortals(output);
    const std::string &configured = options_.tgt.portal;
    if (std::find(portals.begin(), portals.end(), configured) != portals.end()) return {configured};
    if (!configured.empty())
        spdlog::warn("tgtd does not serve the portal {}: reporting the {} portal(s) it serves", configured, portals.size());
    return portals;
}

std::vector<Target> TgtRealiser::showTargets() const {
    Arguments arguments = tgtadmPrefix();
    arguments.insert(arguments.end(), {"--mode", "target", "--op", "show"});
    std::string output;
    int status = runCommand(arguments, &output, kTgtadmTimeoutMs);
    if (status != 0) throw std::runtime_error("cannot reach tgtd through " + options_.tgt.tgtadm + ": " + trimmed(output));
    return parseTargets(output);
}

void TgtRealiser::run(const Arguments &arguments) const {
    std::string output;
    int status = runCommand(arguments, &output, kTgtadmTimeoutMs);
    std::string command;
    for (size_t i = tgtadmPrefix().size(); i < arguments.size(); ++i) command += " " + arguments[i];
    if (status != 0) {
        spdlog::warn("tgtadm{} failed ({}): {}", command, status, trimmed(output));
        throw RequestError(kTargetRefused, "tgtd refused the change (tgtadm" + command + "): " + trimmed(output));
    }
    spdlog::debug("tgtadm{}", command);
}

std::optional<Target> TgtRealiser::desired(sql::Connection &db, const std::string &groupName) const {
    auto group = store::findGroup(db, groupName);
    if (!group || group->type != "iscsi") return std::nullopt;
    Target target;
    for (const LunMap &map : store::mapsOfGroup(db, groupName)) {
        auto lun = store::findLun(db, map.path);
        if (!lun || lun->backingFile.empty()) continue;
        if (map.lunId == 0) {
            spdlog::warn("LUN '{}' of group '{}' is mapped at id 0, which tgtd keeps for its controller: not realised",
                         map.path, groupName);
            continue;
        }
        if (!safeBackingFile(lun->backingFile))
            throw RequestError(kTargetRefused, "backing file '" + lun->backingFile + "' of LUN '" + lun->path +
                                                   "' cannot be given to tgtd (an absolute path without commas)");
        target.luns[map.lunId] = lun->backingFile;
        target.serials[map.lunId] = lunNaa(options_.systemId, lun->uuid);
        target.sizes[map.lunId] = lun->size;
    }
    if (target.luns.empty()) return std::nullopt;
    target.iqn = targetIqn(options_.tgt.iqnPrefix, options_.systemId, groupName);
    if (target.iqn.size() > kMaxIqnBytes)
        throw RequestError(kTargetRefused, "the target name of initiator group '" + groupName + "' would be longer than " +
                                               std::to_string(kMaxIqnBytes) + " bytes");
    for (const std::string &member : group->members) {
        if (!safeInitiatorName(member))
            throw RequestError(kTargetRefused, "initiator name '" + member + "' cannot be given to tgtd");
        target.acl.insert(member);
    }
    return target;
}

namespace {

Arguments with(Arguments prefix, std::initializer_list<std::string> rest) {
    prefix.insert(prefix.end(), rest);
    return prefix;
}

}  // namespace

void TgtRealiser::bringInStep(sql::Connection &db, const std::vector<std::string> &groups, std::function<void()> &undo) {
    std::unique_lock lock(mutex_);
    const Arguments p = tgtadmPrefix();
    auto targetNew = [&](int tid, const std::string &iqn) {
        return with(p, {"--mode", "target", "--op", "new", "--tid", std::to_string(tid), "--targetname", iqn});
    };
    auto targetDelete = [&](int tid) {
        return with(p, {"--mode", "target", "--op", "delete", "--force", "--tid", std::to_string(tid)});
    };
    auto lunNew = [&](int tid, unsigned lun, const std::string &path) {
        return with(p, {"--mode", "logicalunit", "--op", "new", "--tid", std::to_string(tid), "--lun", std::to_string(lun),
                        "--backing-store", path});
    };
    // A host reads the LUN's NAA identifier in VPD page 0x83 (tgtd takes the designator from scsi_id's hex
    // digits, and shows scsi_id itself as the T10 vendor designator) and as its unit serial number.
    auto lunIdentify = [&](int tid, unsigned lun, const std::string &naa) {
        return with(p, {"--mode", "logicalunit", "--op", "update", "--tid", std::to_string(tid), "--lun", std::to_string(lun),
                        "--params", "scsi_id=naa." + naa + ",scsi_sn=" + naa});
    };
    auto lunDelete = [&](int tid, unsigned lun) {
        return with(p, {"--mode", "logicalunit", "--op", "delete", "--tid", std::to_string(tid), "--lun", std::to_string(lun)});
    };
    auto bind = [&](int tid, const std::string &name) {
        return with(p, {"--mode", "target", "--op", "bind", "--tid", std::to_string(tid), "--initiator-name", name});
    };
    auto unbind = [&](int tid, const std::string &name) {
        return with(p, {"--mode", "target", "--op", "unbind", "--tid", std::to_string(tid), "--initiator-name", name});
    };
    auto build = [&](const Target &target) {
        std::vector<Step> steps;
        steps.push_back({targetNew(target.tid, target.iqn), {targetDelete(target.tid)}});
        for (const auto &[lun, path] : target.luns) {
            steps.push_back({lunNew(target.tid, lun, path), {lunDelete(target.tid, lun)}});
            steps.push_back({lunIdentify(target.tid, lun, target.serials.at(lun)), {}});
        }
        // Access last, so that no initiator sees a target half built.
        for (const std::string &name : target.acl) steps.push_back({bind(target.tid, name), {unbind(target.tid, name)}});
        return steps;
    };

    int nextTid = 0;
    auto allocateTid = [&] {
        if (nextTid == 0) {
            for (const Target &target : showTargets()) nextTid = std::max(nextTid, target.tid);
            for (const auto &[group, target] : realised_) nextTid = std::max(nextTid, target.tid);
        }
        return ++nextTid;
    };

    std::vector<Step> steps;
    std::map<std::string, std::optional<Target>> before, after;
    for (const std::string &group : std::set<std::string>(groups.begin(), groups.end())) {
        std::optional<Target> want = desired(db, group);
        auto found = realised_.find(group);
        std::optional<Target> have = found == realised_.end() ? std::nullopt : std::optional<Target>(found->second);
        if (want && have) want->tid = have->tid;
        if (want == have) continue;
        before[group] = have;
        if (have && !want) {
            std::vector<Arguments> rebuild;
            for (const Step &step : build(*have)) rebuild.push_back(step.action);
            steps.push_back({targetDelete(have->tid), rebuild});
        } else if (want && !have) {
            want->tid = allocateTid();
            for (Step &step : build(*want)) steps.push_back(std::move(step));
        } else {
            int tid = have->tid;
            auto sameLun = [&](unsigned lun) {
                auto wanted = want->luns.find(lun);
                auto had = have->luns.find(lun);
                // A LUN resized since it was given to tgtd is given anew: tgtd reads the size when it is made.
                auto hadSize = have->sizes.find(lun);
                return wanted != want->luns.end() && had != have->luns.end() && wanted->second == had->second &&
                       want->serials[lun] == have->serials[lun] &&
                       (hadSize == have->sizes.end() || hadSize->second == want->sizes[lun]);
            };
            for (const auto &[lun, path] : have->luns) {
                if (sameLun(lun)) continue;
                std::vector<Arguments> rebuild = {lunNew(tid, lun, path)};
                if (auto serial = have->serials.find(lun); serial != have->serials.end())
                    rebuild.push_back(lunIdentify(tid, lun, serial->second));
                steps.push_back({lunDelete(tid, lun), rebuild});
            }
            for (const std::string &name : have->acl)
                if (!want->acl.count(name)) steps.push_back({unbind(tid, name), {bind(tid, name)}});
            for (const auto &[lun, path] : want->luns) {
                if (sameLun(lun)) continue;
                steps.push_back({lunNew(tid, lun, path), {lunDelete(tid, lun)}});
                steps.push_back({lunIdentify(tid, lun, want->serials.at(lun)), {}});
            }
            for (const std::string &name : want->acl)
                if (!have->acl.count(name)) steps.push_back({bind(tid, name), {unbind(tid, name)}});
        }
        after[group] = want;
    }

    auto runUndo = [this](const std::vector<Step> &done) {
        for (auto step = done.rbegin(); step != done.rend(); ++step) {
            for (const Arguments &undo : step->undo) {
                try {
                    run(undo);
                } catch (const RequestError &error) {
                    spdlog::error("could not take a tgtd change back: {}", error.what());
                }
            }
        }
    };
    auto record = [this](const std::map<std::string, std::optional<Target>> &entries) {
        for (const auto &[group, target] : entries) {
            if (target)
                realised_[group] = *target;
            else
                realised_.erase(group);
        }
    };

    // A refused step leaves the steps done before it to the caller's undo: a request that changed a backing
    // file takes that back first, so that a LUN given back to tgtd is read at its size from before.
    auto done = std::make_shared<std::vector<Step>>();
    undo = [this, done, runUndo] {
        std::lock_guard relock(mutex_);
        runUndo(*done);
    };
    for (const Step &step : steps) {
        run(step.action);
        done->push_back(step);
    }
    record(after);
    if (done->empty()) {
        undo = nullptr;
        return;
    }
    undo = [this, done, before, runUndo, record] {
        std::lock_guard relock(mutex_);
        runUndo(*done);
        record(before);
    };
}

void TgtRealiser::apply(sql::Connection &db, const Changes &changes, std::function<void()> &undo) {
    std::vector<std::string> groups = changes.groups;
    if (changes.everything) {
        for (const InitiatorGroup &group : store::groups(db)) groups.push_back(group.name);
        std::lock_guard lock(mutex_);
        for (const auto &[group, target] : realised_) groups.push_back(group);
    }
    bringInStep(db, groups, undo);
}

namespace {

// A change made here as a request would make it: the generation grows by one and the change log says so.
void recordOwnChange(sql::Connection &db, const std::string &request, const std::vector<std::pair<std::string, std::string>> &fields) {
    store::bumpGeneration(db);
    store::recordChange(db, store::generation(db), request, fields);
}

}  // namespace

unsigned moveLunsOffTheControllerId(sql::Connection &db) {
    sql::Transaction tx(db, true);
    unsigned moved = 0;
    for (const InitiatorGroup &group : store::groups(db)) {
        if (group.type != "iscsi") continue;
        std::vector<LunMap> maps = store::mapsOfGroup(db, group.name);
        for (LunMap &map : maps) {
            if (map.lunId != 0) continue;
            const unsigned id = lowestFreeLunId(map, maps, store::mapsSharingInitiatorsWith(db, group.name), 1);
            store::deleteMap(db, group.name, map.path);
            recordOwnChange(db, "lun-unmap", {{"initiator-group", group.name}, {"path", map.path},
                                              {"mapped", store::lunIsMapped(db, map.path) ? "true" : "false"}});
            map.lunId = id;
            store::insertMap(db, map);
            recordOwnChange(db, "lun-map", {{"initiator-group", group.name}, {"path", map.path}, {"lun-id", std::to_string(id)}});
            spdlog::info("LUN '{}' of initiator group '{}' moved from LUN id 0, which tgtd keeps for its controller, to {}",
                         map.path, group.name, id);
            ++moved;
        }
    }
    tx.commit();
    return moved;
}

void TgtRealiser::synchronise(sql::Connection &db) {
    std::vector<std::string> groups;
    {
        std::lock_guard lock(mutex_);
        realised_.clear();
        for (const Target &target : showTargets()) {
            auto group = groupOfIqn(options_.tgt.iqnPrefix, options_.systemId, target.iqn);
            if (!group) continue;  // not ours: never touched
            realised_[*group] = target;
            groups.push_back(*group);
        }
    }
    sql::Transaction tx(db, false);
    for (const InitiatorGroup &group : store::groups(db)) groups.push_back(group.name);
    std::function<void()> undo;
    try {
        bringInStep(db, groups, undo);
    } catch (const RequestError &error) {
        if (undo) undo();
        throw std::runtime_error(std::string("cannot bring tgtd in step: ") + error.what());
    }
    spdlog::info("tgtd is in step: {} target(s) of this system", realised_.size());
}

}  // namespace kavel::array
