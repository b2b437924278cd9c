// Remembers credentials that passed the (deliberately slow) password hash for a short while, so that a
// keep-alive client does not pay for it on every request. Entries are keyed by an HMAC under a random
// key of this process: no password, nor anything that would test one offline, is kept.
#pragma once

#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace kavel::cimom {

class CredentialCache {
public:
    explicit CredentialCache(std::chrono::seconds lifetime = std::chrono::seconds(300), size_t capacity = 1024);
    bool contains(std::string_view user, std::string_view password);
    void remember(std::string_view user, std::string_view password);

private:
    std::string key_;
    std::chrono::seconds lifetime_;
    size_t capacity_;
    std::mutex mutex_;
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> entries_;

    std::string tag(std::string_view user, std::string_view password) const;
};

}  // namespace kavel::cimom
