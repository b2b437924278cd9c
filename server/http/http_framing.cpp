// The HTTP library (0.9.75, Debian 12's) reads a request's head on its own before the access handler is
// first called, and three of its readings are corrected here:
//
// - A Content-Length that is not a number, or a number too large, is answered by the library itself, and
//   that answer's status line and headers go out twice: its reader builds the error answer, then goes on
//   as if the head were fine and builds it again. The library looks the header up through its exported
//   MHD_lookup_connection_value_n, which this program defines over the library's (the dynamic linker
//   gives the program's definition to the library's calls too). For a watched daemon such a value is
//   reported absent to every caller, so that the request reaches the access handler, which refuses it
//   through framingFault, once. White space after the number, which the library keeps in the value
//   (RFC 9110 allows it), is left out of the value reported.
// - A NUL byte in a header value ends the value there for the library, and the rest of the line is lost
//   without a word; framingFault finds it by the layout of the head (see lineEndsOnly).
// - A chunk-size line longer than a connection's memory (a long chunk extension) makes the library answer
//   500 by itself: the only 500 it makes. MHD_queue_response is defined over the library's as well, and
//   turns that 500 into a 413 for a watched daemon: the request is larger than the server takes.
//   The server's own answers go through queueResponse, straight to the library's function.
#include "server/http/http_framing.h"

#include <dlfcn.h>
#include <spdlog/spdlog.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <mutex>
#include <string_view>
#include <vector>

#include "common/ascii.h"

namespace kavel::cimom::framing {

namespace {

using LookupFunction = MHD_Result (*)(MHD_Connection *, MHD_ValueKind, const char *, size_t, const char **,
                                      size_t *);
using QueueFunction = MHD_Result (*)(MHD_Connection *, unsigned int, MHD_Response *);

// The library's own definition of a function that this program defines over it.
template <typename Function>
Function libraryFunction(const char *name) {
    void *found = dlsym(RTLD_NEXT, name);
    if (!found) {
        std::fprintf(stderr, "kavel-cimserver: the HTTP library has no %s\n", name);
        std::abort();
    }
    return reinterpret_cast<Function>(found);
}

MHD_Result libraryLookup(MHD_Connection *connection, MHD_ValueKind kind, const char *key, size_t keySize,
                         const char **value, size_t *valueSize) {
    static const LookupFunction library = libraryFunction<LookupFunction>("MHD_lookup_connection_value_n");
    return library(connection, kind, key, keySize, value, valueSize);
}

MHD_Result libraryQueue(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    static const QueueFunction library = libraryFunction<QueueFunction>("MHD_queue_response");
    return library(connection, status, response);
}

struct Watched {
    const void *owner;
    MHD_Daemon *daemon;
};
std::mutex watchedMutex;
std::vector<Watched> watchedDaemons;

MHD_Daemon *daemonOf(MHD_Connection *connection) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_DAEMON);
    return info ? info->daemon : nullptr;
}

// Under watchedMutex.
bool isWatched(MHD_Daemon *daemon) {
    return std::any_of(watchedDaemons.begin(), watchedDaemons.end(),
                       [daemon](const Watched &watched) { return watched.daemon == daemon; });
}

bool watched(MHD_Connection *connection) {
    MHD_Daemon *daemon = daemonOf(connection);
    std::lock_guard lock(watchedMutex);
    return isWatched(daemon);
}

bool isContentLength(const char *key, size_t keySize) {
    return key && storageapi::equalIgnoringAsciiCase({key, keySize}, MHD_HTTP_HEADER_CONTENT_LENGTH);
}

// A Content-Length value as this server reads it: decimal digits, then optional white space.
struct Length {
    enum class Reading { Number, NotANumber, TooLarge } reading = Reading::NotANumber;
    size_t digits = 0;
};

Length readLength(std::string_view value) {
    Length length;
    uint64_t number = 0;
    bool tooLarge = false;
    while (length.digits < value.size() && value[length.digits] >= '0' && value[length.digits] <= '9') {
        const unsigned digit = static_cast<unsigned>(value[length.digits] - '0');
        tooLarge = tooLarge || number > (UINT64_MAX - digit) / 10;
        number = number * 10 + digit;
        ++length.digits;
    }
    std::string_view after = value.substr(length.digits);
    const bool whiteSpaceOnly = after.find_first_not_of(" \t") == std::string_view::npos;
    if (length.digits == 0 || !whiteSpaceOnly)
        length.reading = Length::Reading::NotANumber;
    else
        length.reading = tooLarge ? Length::Reading::TooLarge : Length::Reading::Number;
    return length;
}

// Where a header line of the head lies: its name, and the end of its value.
struct HeaderPlace {
    const char *name;
    const char *valueEnd;
};

MHD_Result noteHeader(void *context, MHD_ValueKind, const char *key, size_t keySize, const char *value,
                      size_t valueSize) {
    static_cast<std::vector<HeaderPlace> *>(context)->push_back(
        {key, value ? value + valueSize : key + keySize});
    return MHD_YES;
}

MHD_Result noteLength(void *context, MHD_ValueKind, const char *key, size_t keySize, const char *value,
                      size_t valueSize) {
    if (value && isContentLength(key, keySize)) static_cast<std::vector<std::string_view> *>(context)->push_back({value, valueSize});
    return MHD_YES;
}

MHD_Result countTransferEncoding(void *context, MHD_ValueKind, const char *key, size_t keySize, const char *,
                                 size_t) {
    if (key && storageapi::equalIgnoringAsciiCase({key, keySize}, MHD_HTTP_HEADER_TRANSFER_ENCODING))
        ++*static_cast<unsigned *>(context);
    return MHD_YES;
}

// Whether the bytes from..to are line ends alone, as the library leaves them in the head: each CR LF or
// LF overwritten by NULs, so between least and most NULs.
bool lineEndsOnly(const char *from, const char *to, ptrdiff_t least, ptrdiff_t most) {
    const ptrdiff_t size = to - from;
    return size >= least && size <= most && std::all_of(from, to, [](char c) { return c == '\0'; });
}

// The fault in the header lines as the library holds them. It keeps the head in place, in the
// MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE bytes from the method on, with each line's end overwritten by
// NULs, and it ends each value at its first NUL. So between a value's end and the next header's name lies
// that line's end alone (one or two bytes), and after the last value two line ends (the empty line's);
// anything more there is the rest of a line after a NUL in it. (A NUL right before a line feed reads as a
// carriage return would: the library leaves both the same.) A name outside the head, or before the end of
// the line before it, is a line folded onto the one before it, which the library copies elsewhere.
const char *headerLinesFault(MHD_Connection *connection, const char *method, const char *version) {
    const MHD_ConnectionInfo *info = MHD_get_connection_info(connection, MHD_CONNECTION_INFO_REQUEST_HEADER_SIZE);
    if (!info || !method || !version) return "a head that cannot be read";
    const char *const headEnd = method + info->header_size;
    std::vector<HeaderPlace> places;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &noteHeader, &places);
    const char *lineEnd = version + std::strlen(version);  // the request line's
    if (lineEnd < method || lineEnd > headEnd) return "a head that cannot be read";
    for (const HeaderPlace &place : places) {
        if (place.name < lineEnd || place.valueEnd > headEnd || place.valueEnd < place.name)
            return "a header line folded onto the one before it";
        if (!lineEndsOnly(lineEnd, place.name, 1, 2)) return "a NUL byte in a header";
        lineEnd = place.valueEnd;
    }
    if (!lineEndsOnly(lineEnd, headEnd, 2, 4)) return "a NUL byte in a header";
    return nullptr;
}

}  // namespace

void watch(const void *owner, MHD_Connection *connection) {
    MHD_Daemon *daemon = daemonOf(connection);
    std::lock_guard lock(watchedMutex);
    if (!isWatched(daemon)) watchedDaemons.push_back({owner, daemon});
}

void forget(const void *owner) {
    std::lock_guard lock(watchedMutex);
    std::erase_if(watchedDaemons, [owner](const Watched &watched) { return watched.owner == owner; });
}

std::optional<Fault> framingFault(MHD_Connection *connection, const char *method, const char *version) {
    if (const char *fault = headerLinesFault(connection, method, version)) return Fault{400, fault};
    std::vector<std::string_view> lengths;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &noteLength, &lengths);
    std::vector<std::string_view> numbers;
    for (std::string_view value : lengths) {
        const Length length = readLength(value);
        if (length.reading == Length::Reading::NotANumber) return Fault{400, "a Content-Length that is not a number"};
        if (length.reading == Length::Reading::TooLarge) return Fault{413, "a Content-Length too large"};
        numbers.push_back(value.substr(0, length.digits));
    }
    // A reader that takes another end of the body than this server does (a proxy in front) would see
    // another request in what follows.
    if (std::adjacent_find(numbers.begin(), numbers.end(), std::not_equal_to<>()) != numbers.end())
        return Fault{400, "Content-Length headers that differ"};
    unsigned transferEncodings = 0;
    MHD_get_connection_values_n(connection, MHD_HEADER_KIND, &countTransferEncoding, &transferEncodings);
    if (transferEncodings > 0 && !lengths.empty()) return Fault{400, "both Content-Length and Transfer-Encoding"};
    const char *coding = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING);
    // The library reads a chunked body, and takes any other coding for a body that ends with the connection.
    if (transferEncodings > 1 || (coding && !storageapi::equalIgnoringAsciiCase(coding, "chunked")))
        return Fault{501, "a Transfer-Encoding other than chunked"};
    return std::nullopt;
}

MHD_Result queueResponse(MHD_Connection *connection, unsigned status, MHD_Response *response) {
    return libraryQueue(connection, status, response);
}

}  // namespace kavel::cimom::framing

using kavel::cimom::framing::Length;

extern "C" __attribute__((visibility("default"))) MHD_Result MHD_lookup_connection_value_n(
    MHD_Connection *connection, MHD_ValueKind kind, const char *key, size_t keySize, const char **value,
    size_t *valueSize) {
    using namespace kavel::cimom::framing;
    const char *found = nullptr;
    size_t foundSize = 0;
    const MHD_Result result = libraryLookup(connection, kind, key, keySize, &found, &foundSize);
    if (result == MHD_YES && found && isContentLength(key, keySize)) {
        const Length length = readLength({found, foundSize});
        const bool plain = length.reading == Length::Reading::Number && length.digits == foundSize;
        if (!plain && watched(connection)) {
            if (length.reading != Length::Reading::Number) return MHD_NO;  // refused by framingFault
            foundSize = length.digits;
        }
    }
    if (value) *value = found;
    if (valueSize) *valueSize = foundSize;
    return result;
}

extern "C" __attribute__((visibility("default"))) MHD_Result MHD_queue_response(MHD_Connection *connection,
                                                                               unsigned int status_code,
                                                                               MHD_Response *response) {
    using namespace kavel::cimom::framing;
    if (status_code != MHD_HTTP_INTERNAL_SERVER_ERROR || !watched(connection))
        return libraryQueue(connection, status_code, response);
    spdlog::info("request with a chunk line longer than a connection's memory refused (413)");
    MHD_Response *tooLarge = MHD_create_response_from_buffer(0, nullptr, MHD_RESPMEM_PERSISTENT);
    if (!tooLarge) return libraryQueue(connection, status_code, response);
    MHD_add_response_header(tooLarge, MHD_HTTP_HEADER_CONNECTION, "close");
    const MHD_Result result = libraryQueue(connection, MHD_HTTP_CONTENT_TOO_LARGE, tooLarge);
    MHD_destroy_response(tooLarge);
    return result;
}
