// Listing every view (KAVEL_SCSIProtocolController) and every LUN map (KAVEL_ProtocolControllerForUnit) of a
// large storage system through the object manager, in one EnumerateInstances answer and with the pull
// operations in pieces: for each group count, class and way a fresh product (simulator seeded in bulk, a new
// object manager), then the time per instance, the largest answer and the object manager's peak resident
// memory (VmHWM): at start, once the LUN maps of one view have been read (the storage system's groups, LUNs
// and maps are then in the caches), and after the listing. Loopback only; each listing is one pass.
//
// Every group has an initiator and a LUN of its own (--shared-luns N maps all groups onto N LUNs instead).
//
//     cimserver_pull [--sizes 1000,10000,100000] [--piece 1000] [--shared-luns 0]
//                    [--classes KAVEL_SCSIProtocolController,KAVEL_ProtocolControllerForUnit]
#include "bench/support/seeded_groups.h"
#include "cimxml_client.h"
#include "product.h"

#include <pugixml.hpp>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace kavel::e2e;
using Clock = std::chrono::steady_clock;

// A run makes one listing for each size, class and way. The defaults give 3 sizes x 2 classes x 2
// ways = 12 listings, each on its own product.
struct Settings {
    std::vector<unsigned> sizes{1000, 10000, 100000};
    // Sent as MaxObjectCount with the open and with each pull, so it caps the instances per
    // answer. The EnumerateInstances way does not use it.
    unsigned piece = 1000;
    unsigned sharedLuns = 0;  // 0: a LUN of its own for every group, as users' storage systems have
    std::vector<std::string> classes{"KAVEL_SCSIProtocolController", "KAVEL_ProtocolControllerForUnit"};
};

// Splits at commas without trimming. Empty text gives an empty list, and "a,,b" keeps an empty
// middle item; in --sizes such an item makes std::stoul throw, which main answers with the usage
// text.
std::vector<std::string> listOf(const std::string &text) {
    std::vector<std::string> items;
    std::stringstream list(text);
    for (std::string item; std::getline(list, item, ',');) items.push_back(item);
    return items;
}

// The kernel's high-water mark of resident memory. The 6 skips "VmHWM:", and atol passes over the
// padding and stops before " kB". Returns -1 when the process or the line cannot be read.
long peakResidentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

// What one run of list() found. An empty failure means no step reported an error; main still
// compares instances with the group count.
struct Listing {
    size_t instances = 0;
    size_t answers = 0;
    // In bytes of the response body, over the listing's own calls only.
    size_t largestAnswer = 0;
    double seconds = 0;
    long peakBeforeKb = 0;
    long peakCachedKb = 0;  // after reading the LUN maps of one view
    long peakAfterKb = 0;
    std::string failure;
};

std::string classParameter(const std::string &className) {
    return intrinsicParameter("ClassName", "<CLASSNAME NAME=\"" + className + "\"/>");
}

// The product lives only as long as this call, so no listing profits from caches that an earlier
// one filled. Errors in the listing calls come back in failure, together with the counts and peaks
// reached until then.
Listing list(unsigned groups, unsigned sharedLuns, const std::string &className, bool pull, unsigned piece) {
    ProductOptions options;
    options.logLevel = "warn";
    Product product(options);
    product.array().seed(kavel::bench::seededGroups(groups, sharedLuns));
    CimXmlClient client(product.cimUrl(), product.user(), product.password());
    Listing listing;
    listing.peakBeforeKb = peakResidentKb(product.serverPid());
    // The keys must match the view seeded for the first group, seed-g0, exactly.
    std::string firstView = instanceNameXml("KAVEL_SCSIProtocolController",
                                            {{"SystemCreationClassName", "KAVEL_StorageSystem"},
                                             {"SystemName", "KAVEL:array1"},
                                             {"CreationClassName", "KAVEL_SCSIProtocolController"},
                                             {"DeviceID", "KAVEL_PC:seed-g0"}});
    // Sent directly and not through the call helper below, so this warming request counts neither
    // in the answers nor in the time.
    PullAnswer maps = parsePullAnswer(
        client
            .call("ReferenceNames", kavelNamespace,
                  intrinsicRequest("ReferenceNames", kavelNamespace,
                                   intrinsicParameter("ObjectName", firstView) +
                                       intrinsicParameter("ResultClass",
                                                          "<CLASSNAME NAME=\"KAVEL_ProtocolControllerForUnit\"/>")))
            .body);
    // One map is expected because each seeded group maps a single LUN. The failure is only noted
    // here and thrown inside the try below, so that the later peak is still read.
    if (maps.errorCode || maps.items.size() != 1)
        listing.failure = "the LUN maps of the first view: " + std::to_string(maps.items.size()) + " " +
                          maps.errorDescription;
    // VmHWM does not fall by itself, so the three readings can only stay level or rise, and the
    // growth between two of them belongs to the step in between.
    listing.peakCachedKb = peakResidentKb(product.serverPid());
    auto start = Clock::now();
    // Sends one timed request and counts it before checking its status, so a refused request shows
    // in the answers too. Only HTTP errors throw here; CIM errors arrive with status 200 and are
    // left to the caller's errorCode check.
    auto call = [&](const std::string &method, const std::string &parameters) {
        HttpAnswer answer = client.call(method, kavelNamespace, intrinsicRequest(method, kavelNamespace, parameters));
        listing.largestAnswer = std::max(listing.largestAnswer, answer.body.size());
        ++listing.answers;
        if (answer.status != 200) throw std::runtime_error(method + ": HTTP " + std::to_string(answer.status));
        return parsePullAnswer(answer.body);
    };
    try {
        if (!listing.failure.empty()) throw std::runtime_error(listing.failure);
        if (!pull) {
            PullAnswer whole = call("EnumerateInstances", classParameter(className));
            if (whole.errorCode) throw std::runtime_error(whole.errorDescription);
            listing.instances = whole.items.size();
        } else {
            // Appended to the open and to every pull, which keeps the piece size the same
            // throughout.
            std::string more = intrinsicValue("MaxObjectCount", std::to_string(piece));
            PullAnswer answer = call("OpenEnumerateInstances", classParameter(className) + more);
            while (true) {
                // Checks the open's answer on the first pass and each pull's answer after that.
                if (answer.errorCode) throw std::runtime_error(answer.errorDescription);
                listing.instances += answer.items.size();
                // An answer without the end flag counts as the last one, so the loop cannot go on
                // without a server that says there is more.
                if (answer.endOfSequence.value_or(true)) break;
                // The context is taken from the latest answer each time, as the server may change
                // it between pulls.
                answer = call("PullInstancesWithPath", intrinsicValue("EnumerationContext", *answer.enumerationContext) + more);
            }
        }
    } catch (const std::exception &error) {
        listing.failure = error.what();
    }
    // Includes parsing the answers in this process, not just the server's work.
    listing.seconds = std::chrono::duration<double>(Clock::now() - start).count();
    listing.peakAfterKb = peakResidentKb(product.serverPid());
    return listing;
}

// Reads name and value pairs. An unknown name or a value that is not a number throws, and main
// turns that into exit code 2.
Settings parseSettings(int argc, char **argv) {
    Settings settings;
    for (int index = 1; index + 1 < argc; index += 2) {
        std::string name = argv[index], value = argv[index + 1];
        if (name == "--piece") {
            settings.piece = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--sizes") {
            // Drops the defaults first, so "--sizes 500" measures 500 groups alone.
            settings.sizes.clear();
            for (const std::string &item : listOf(value)) settings.sizes.push_back(std::stoul(item));
        } else if (name == "--shared-luns") {
            settings.sharedLuns = static_cast<unsigned>(std::stoul(value));
        } else if (name == "--classes") {
            settings.classes = listOf(value);
        } else {
            throw std::runtime_error("unknown option " + name);
        }
    }
    return settings;
}

}  // namespace

int main(int argc, char **argv) {
    Settings settings;
    try {
        settings = parseSettings(argc, argv);
    } catch (const std::exception &error) {
        std::fprintf(stderr, "%s\nusage: cimserver_pull [--sizes 1000,10000,100000] [--piece 1000] [--classes A,B] [--shared-luns N]\n", error.what());
        return 2;
    }
    int failures = 0;
    std::printf("%-8s %-32s %-22s %10s %8s %12s %14s %s\n", "groups", "class", "listing", "instances", "answers",
                "us/instance", "largest answer", "peak memory kB: start, cached, listed");
    for (unsigned groups : settings.sizes)
        for (const std::string &className : settings.classes)
            for (bool pull : {false, true}) {
                Listing listing = list(groups, settings.sharedLuns, className, pull, settings.piece);
                std::string way = pull ? "pull, pieces of " + std::to_string(settings.piece) : "EnumerateInstances";
                // Each class is expected to have one instance per group, so a listing that ends
                // early without any error still fails here. The same holds for a class given with
                // --classes whose count differs.
                if (!listing.failure.empty() || listing.instances != groups) {
                    std::printf("%-8u %-32s %-22s FAILED (%zu instances, peak memory %ld -> %ld kB) %s\n", groups,
                                className.c_str(), way.c_str(), listing.instances, listing.peakBeforeKb,
                                listing.peakAfterKb, listing.failure.c_str());
                    ++failures;
                    continue;
                }
                // Time per instance in microseconds: 2.5 s for 10000 instances prints 250.0.
                std::printf("%-8u %-32s %-22s %10zu %8zu %12.1f %14zu %8ld %8ld %8ld\n", groups, className.c_str(),
                            way.c_str(), listing.instances, listing.answers,
                            1e6 * listing.seconds / static_cast<double>(listing.instances), listing.largestAnswer,
                            listing.peakBeforeKb, listing.peakCachedKb, listing.peakAfterKb);
                // Shows each row as soon as it is measured, even when the output goes to a pipe or
                // file.
                std::fflush(stdout);
            }
    // Failed listings do not stop the run; they only make the exit code 1 at the end.
    return failures == 0 ? 0 : 1;
}
