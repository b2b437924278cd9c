/*
 * Turns a user and password into a keyed tag and maps it to the time it was stored. Lookup and
 * storing both compute the tag before taking the lock, as it reads only key_, which stays fixed
 * after construction. A failed tag counts as a miss and is not stored.
 */
#include "server/logins/credential_cache.h"

#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>

#include <stdexcept>

namespace kavel::cimom {

CredentialCache::CredentialCache(std::chrono::seconds lifetime, size_t capacity)
    : key_(32, '\0'), lifetime_(lifetime), capacity_(capacity) {
    if (gnutls_rnd(GNUTLS_RND_KEY, key_.data(), key_.size()) != 0)
        throw std::runtime_error("no random bytes for the credential cache");
}

std::string CredentialCache::tag(std::string_view user, std::string_view password) const {
    std::string message(user);
    // Without the separator, "ab" with "c" and "a" with "bc" would share a tag.
    message += '\0';
    message += password;
    std::string digest(32, '\0');
    int failed = gnutls_hmac_fast(GNUTLS_MAC_SHA256, key_.data(), key_.size(), message.data(), message.size(),
                                  digest.data());
    gnutls_memset(message.data(), 0, message.size());
    return failed ? std::string() : digest;
}

bool CredentialCache::contains(std::string_view user, std::string_view password) {
    std::string entry = tag(user, password);
    if (entry.empty()) return false;
    std::lock_guard lock(mutex_);
    auto found = entries_.find(entry);
    if (found == entries_.end()) return false;
    // A hit does not renew the time, so an entry expires even under constant use.
    if (std::chrono::steady_clock::now() - found->second > lifetime_) {
        entries_.erase(found);
        return false;
    }
    return true;
}

void CredentialCache::remember(std::string_view user, std::string_view password) {
    std::string entry = tag(user, password);
    if (entry.empty()) return;
    std::lock_guard lock(mutex_);
    // Bounds the map; logins dropped here simply miss next time.
    if (entries_.size() >= capacity_) entries_.clear();
    entries_[entry] = std::chrono::steady_clock::now();
}

}  // namespace kavel::cimom
