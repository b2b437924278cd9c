// What the method benchmarks share: a client making the service's method calls on views of its own, and
// calls per second of several such clients at once.
#ifndef KAVEL_BENCH_VIEW_CALLS_H
#define KAVEL_BENCH_VIEW_CALLS_H

#include <pugixml.hpp>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/seeded_groups.h"
#include "cimxml_client.h"
#include "product.h"

namespace kavel::bench {

using namespace kavel::e2e;

// The CPU time (user and system, all threads) a process has used so far, or a negative number when it
// cannot be read.
inline double cpuSeconds(pid_t pid) {
    clockid_t clock;
    timespec used{};
    // Both calls give 0 on success. The order matters: clock has no value until
    // clock_getcpuclockid has succeeded, and the || keeps clock_gettime from reading it before
    // that.
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &used) != 0) return -1;
    return static_cast<double>(used.tv_sec) + static_cast<double>(used.tv_nsec) * 1e-9;
}

// An answer can fail at three levels, tested in turn: the HTTP status, a CIM error carried inside
// a 200 answer, and a method that ran but returned a nonzero code.
inline bool succeeded(const HttpAnswer &answer) {
    if (answer.status != 200 || answer.body.find("<ERROR") != std::string::npos) return false;
    // The opening bracket is part of the search, so the IRETURNVALUE element of an intrinsic
    // answer does not match and the XML is parsed for method answers alone.
    if (answer.body.find("<RETURNVALUE") == std::string::npos) return true;  // an intrinsic operation
    pugi::xml_document document;
    if (!document.load_string(answer.body.c_str())) return false;
    // A missing VALUE element reads as empty text, which is not "0", so a malformed answer counts
    // as a failure.
    return std::string(document.select_node("//RETURNVALUE/VALUE").node().text().get()) == "0";
}

// The body is cut to its first 300 characters to keep the message short; an empty body is fine.
inline std::string failureText(const std::string &what, const HttpAnswer &answer) {
    return what + ": HTTP " + std::to_string(answer.status) + " " + answer.error + " " + answer.body.substr(0, 300);
}

// The calls of one client: each method, and a view it creates and takes apart again.
class Client {
public:
    // lunCount: the seeded LUNs the calls map, one after the other
    Client(const Product &product, std::string tag, unsigned lunCount)
        : http_(product.cimUrl(), product.user(), product.password()), tag_(std::move(tag)), lunCount_(lunCount) {}

    // Names no existing controller, unlike addLun, so the call asks for a new view. The references
    // taken from the answer are what addLun, hideLun and deleteView need to name that view; they
    // are extracted even from a failed answer, so check succeeded() before using them.
    HttpAnswer createView(unsigned index, std::string &references) {
        HttpAnswer answer = method("ExposePaths", stringArrayParameter("LUNames", {lunName(index)}) +
                                                      stringArrayParameter("InitiatorPortIDs", {initiator(index)}) +
                                                      uint16ArrayParameter("DeviceAccesses", {2}));
        references = protocolControllerReferences(answer.body);
        return answer;
    }
    // Takes the LUN after the one createView mapped for the same index. With lunCount 3 and index
    // 2, createView names LUN 2 and this names LUN 3 % 3 = 0. With a lunCount of 1 both would name
    // the same LUN.
    HttpAnswer addLun(unsigned index, const std::string &references) {
        return method("ExposePaths", stringArrayParameter("LUNames", {lunName(index + 1)}) +
                                         uint16ArrayParameter("DeviceAccesses", {2}) + controllers(references));
    }
    // Must be given the same index as addLun, so that index + 1 leads to the LUN that was added.
    HttpAnswer hideLun(unsigned index, const std::string &references) {
        return method("HidePaths", stringArrayParameter("LUNames", {lunName(index + 1)}) + controllers(references));
    }
    // The reference goes in directly, not inside a VALUE.REFARRAY as controllers() writes it,
    // because this parameter takes one reference. DeleteUnits is false because later rounds map
    // the same seeded LUNs again.
    HttpAnswer deleteView(const std::string &references) {
        return method("DeleteProtocolController",
                      "<PARAMVALUE NAME=\"ProtocolController\" PARAMTYPE=\"reference\">" + references +
                          "</PARAMVALUE><PARAMVALUE NAME=\"DeleteUnits\" PARAMTYPE=\"boolean\"><VALUE>false</VALUE>"
                          "</PARAMVALUE>");
    }
    HttpAnswer enumerateLunMaps() {
        return http_.call("EnumerateInstances", kavelNamespace,
                          intrinsicRequest("EnumerateInstances", kavelNamespace,
                                           intrinsicParameter("ClassName",
                                                              "<CLASSNAME NAME=\"KAVEL_ProtocolControllerForUnit\"/>")));
    }
    HttpAnswer getInstance() {
        return http_.call("GetInstance", kavelNamespace,
                          intrinsicRequest("GetInstance", kavelNamespace,
                                           "<IPARAMVALUE NAME=\"InstanceName\">" + Product::serviceInstanceNameXml() +
                                               "</IPARAMVALUE>"));
    }

    // One mixed round: a view made, a LUN added and hidden, the view deleted, the service read. Returns the
    // calls it made, or 0 with the failure.
    unsigned round(unsigned index, std::string &failure) {
        std::string references;
        HttpAnswer answer = createView(index, references);
        // The comma expression stores the message and then yields 0, so the first failing call
        // ends the round. Empty references also count as a failure, since the calls below would
        // have no view to name.
        if (!succeeded(answer) || references.empty()) return failure = failureText("ExposePaths (new view)", answer), 0;
        if (!succeeded(answer = addLun(index, references))) return failure = failureText("ExposePaths (LUN)", answer), 0;
        if (!succeeded(answer = hideLun(index, references))) return failure = failureText("HidePaths", answer), 0;
        if (!succeeded(answer = deleteView(references))) return failure = failureText("DeleteProtocolController", answer), 0;
        if (!succeeded(answer = getInstance())) return failure = failureText("GetInstance", answer), 0;
        // Must equal the number of calls made above, because callsPerSecond adds it to its total.
        return 5;
    }

private:
    // The tag keeps the initiators of concurrent clients apart. With tag "mix", client 2 of
    // callsPerSecond gets "mixc2", and its index 5 becomes "iqn.2026-12.bench.mixc2:h5".
    std::string initiator(unsigned index) const { return "iqn.2026-12.bench." + tag_ + ":h" + std::to_string(index); }
    static std::string controllers(const std::string &references) {
        return "<PARAMVALUE NAME=\"ProtocolControllers\" PARAMTYPE=\"reference\"><VALUE.REFARRAY>" + references +
               "</VALUE.REFARRAY></PARAMVALUE>";
    }
    HttpAnswer method(const std::string &name, const std::string &parameters) {
        return http_.call(name, Product::serviceObjectPath(),
                          methodRequest(name, kavelNamespace, Product::serviceInstanceNameXml(), parameters));
    }

    // Wraps round the seeded LUNs, so an ever-growing index still names one of them. lunCount_
    // must not be 0, and the system must be seeded with at least that many LUNs.
    std::string lunName(unsigned index) const { return seededLunUuid(index % lunCount_); }

    CimXmlClient http_;
    std::string tag_;
    unsigned lunCount_;
};

// Takes the values by copy because it sorts them. The fraction, from 0 to 1, is scaled to the last
// index and rounded to the nearest: for 10 values and 0.5, 4.5 + 0.5 gives index 5, the sixth
// smallest.
inline double percentileOf(std::vector<double> values, double fraction) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    size_t index = static_cast<size_t>(fraction * static_cast<double>(values.size() - 1) + 0.5);
    return values[std::min(index, values.size() - 1)];
}

// Calls per second of clients running body(client, index, failure) until the call budget or the time limit.
inline double callsPerSecond(const Product &product, unsigned lunCount, unsigned clients, std::chrono::seconds limit,
                      const std::string &tag,
                      const std::function<unsigned(Client &, unsigned, std::string &)> &body, std::string &failure) {
    // The clients are built before the clock starts, so constructing them is not part of the
    // measured time.
    std::vector<std::unique_ptr<Client>> pool;
    for (unsigned id = 0; id < clients; ++id)
        pool.push_back(std::make_unique<Client>(product, tag + "c" + std::to_string(id), lunCount));
    std::atomic<size_t> calls{0};
    std::mutex failureMutex;
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + limit;
    std::vector<std::thread> threads;
    // The client pointer is captured by value because the loop variable moves on while the thread
    // runs. The rest is captured by reference and stays alive because the threads are joined
    // before the function returns.
    for (auto &client : pool)
        threads.emplace_back([&, c = client.get()] {
            // The deadline is tested between rounds only, so a round under way is finished and
            // still counted.
            for (unsigned index = 0; std::chrono::steady_clock::now() < deadline; ++index) {
                std::string failed;
                unsigned made = body(*c, index, failed);
                // A body reports failure by returning 0, which ends this client's thread while the
                // others go on. Only the first message is kept, so the caller must pass in an
                // empty string to see it.
                if (made == 0) {
                    std::lock_guard lock(failureMutex);
                    if (failure.empty()) failure = failed;
                    return;
                }
                calls += made;
            }
        });
    for (std::thread &thread : threads) thread.join();
    // Measured after the joins, so rounds that overran the deadline add their time as well as
    // their calls: 2100 calls in 10.5 s under a 10 s limit give 200 per second.
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return seconds > 0 ? static_cast<double>(calls) / seconds : 0;
}


}  // namespace kavel::bench

#endif
