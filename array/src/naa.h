// The NAA identifier of a LUN (docs/storage-api.md, "LUN identifiers").
#ifndef KAVEL_ARRAY_NAA_H
#define KAVEL_ARRAY_NAA_H

#include <string>

namespace kavel::array {

// 32 upper-case hexadecimal digits: NAA 6 (IEEE registered extended), this system's company id, then the
// first 100 bits of SHA-256 of "<system id>/<LUN uuid>". A LUN keeps it for life, and LUNs of two systems differ.
std::string lunNaa(const std::string &systemId, const std::string &uuid);

}  // namespace kavel::array

#endif
