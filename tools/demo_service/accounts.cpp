/*
 * Keeps the demo's accounts in a vector guarded by mu_ and mirrors them to one JSON file. load()
 * has to run first: it starts libsodium, which hashing and verifying rely on, and replaces
 * whatever the vector held. Registration validates, hashes, appends and rewrites the whole file,
 * taking the new entry back if that fails, while login only reads the vector. Both fold the
 * password to upper case before it reaches libsodium, so its letter case does not decide a match.
 */
#include "demo_service/accounts.h"

#include <algorithm>

#include <sodium.h>

#include "core/fsutil.h"
#include "core/json_rules.h"
#include "core/timefmt.h"

namespace ef::demo {

namespace {

// The lambda takes unsigned char because std::tolower is undefined for negative values other than
// EOF, which bytes above 127 can be as plain char.
std::string lower(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
    return s;
}

// Both bounds are inclusive. The c < 128 test refuses bytes of UTF-8 sequences whatever the locale
// says, so bytes and characters count the same.
bool alnum(const std::string& s, size_t min, size_t max) {
    return s.size() >= min && s.size() <= max &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return c < 128 && std::isalnum(c); });
}

// A rough shape check: exactly one '@', not in first place, and a domain that neither starts nor
// ends with a dot. "a@b" passes, since the domain needs no dot inside.
bool plausibleEmail(const std::string& e) {
    if (e.size() > 254 || e.size() < 3) return false;
    size_t at = e.find('@');
    if (at == std::string::npos || at == 0 || e.find('@', at + 1) != std::string::npos) return false;
    std::string domain = e.substr(at + 1);
    if (domain.empty() || domain.front() == '.' || domain.back() == '.') return false;
    return std::none_of(e.begin(), e.end(), [](unsigned char c) { return c <= ' ' || c == '<' || c == '>' || c == '"'; });
}

// The returned text carries its own salt and cost settings, so verifying needs nothing else. An
// empty string means that hashing failed, for example for lack of memory.
std::string hashPassword(const std::string& password) {
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str(out, password.data(), password.size(), crypto_pwhash_OPSLIMIT_INTERACTIVE,
                          crypto_pwhash_MEMLIMIT_INTERACTIVE) != 0)
        return {};
    return out;
}

}  // namespace

std::string AccountStore::normalizePassword(const std::string& password) {
    std::string s = password;
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::toupper(c); });
    return s;
}

Status AccountStore::load() {
    if (sodium_init() < 0) return fail(Error("libsodium failed to start"));
    std::lock_guard lock(mu_);
    accounts_.clear();
    // A missing file is an empty store, not an error; a file that exists but does not parse is
    // one.
    if (!fs::exists(path_)) return {};
    auto text = fs::readFile(path_);
    if (!text) return fail(text.error());
    auto j = json::parseWhole(*text);
    if (!j) return fail(errorf("%s: %v", path_, j.error()));
    const Json* list = j->is_object() ? json::field(*j, "accounts") : nullptr;
    if (!list || !list->is_array()) return fail(errorf("%s: no \"accounts\" list", path_));
    for (const auto& a : *list) {
        Account acc;
        for (auto [k, f] : {std::pair{"username", &acc.username}, {"email", &acc.email},
                            {"password_hash", &acc.passwordHash}, {"created_at", &acc.createdAt}}) {
            if (auto r = json::readString(a, k, *f); !r) return fail(errorf("%s: %v", path_, r.error()));
        }
        accounts_.push_back(std::move(acc));
    }
    return {};
}

// The caller must hold mu_. The whole list is written each time, readable by the owner only
// because it holds the password hashes.
Status AccountStore::saveLocked() {
    Json list = Json::array();
    for (const auto& a : accounts_)
        list.push_back(Json{{"username", a.username}, {"email", a.email}, {"password_hash", a.passwordHash},
                            {"created_at", a.createdAt}});
    Json doc = Json::object();
    doc["accounts"] = std::move(list);
    return fs::writeFileAtomic(path_, doc.dump(2) + "\n", 0600);
}

Status AccountStore::registerAccount(const std::string& username, const std::string& email, const std::string& password) {
    if (username.empty() || email.empty() || password.empty()) return fail(Error("Please fill in all fields."));
    if (!alnum(username, 3, 16)) return fail(Error("Username must be 3-16 alphanumeric characters."));
    if (!alnum(password, 4, 16)) return fail(Error("Password must be 4-16 alphanumeric characters."));
    if (!plausibleEmail(email)) return fail(Error("Please enter a valid e-mail address."));
    // Reads accounts_, so it may only be called with mu_ held.
    auto taken = [&]() -> std::optional<Error> {
        for (const auto& a : accounts_) {
            if (lower(a.username) == lower(username)) return Error("That username is already taken.");
            if (lower(a.email) == lower(email)) return Error("An account with that e-mail address already exists.");
        }
        return std::nullopt;
    };
    {
        std::lock_guard lock(mu_);
        if (auto e = taken()) return fail(*e);
    }
    std::string hash = hashPassword(normalizePassword(password));  // slow on purpose: outside the lock
    if (hash.empty()) return fail(Error("The server could not store the password. Try again later."));
    std::lock_guard lock(mu_);
    // Checked again because another registration may have taken the name or address while the lock
    // was released for hashing.
    if (auto e = taken()) return fail(*e);
    Time now = nowUTC();
    now.nsec = 0;
    accounts_.push_back({username, email, hash, formatRFC3339(now)});
    if (auto r = saveLocked(); !r) {
        // The lock is still held, so the last element is the one just added.
        accounts_.pop_back();
        return fail(Error("The server could not save the account. Try again later."));
    }
    return {};
}

// Copies the hash under the lock and verifies outside it, so a slow check does not block other
// calls. Registered user names cannot contain '@' and addresses must, so an identifier cannot
// match one account's name and another's address.
bool AccountStore::login(const std::string& identifier, const std::string& password) {
    std::string hash;
    {
        std::lock_guard lock(mu_);
        for (const auto& a : accounts_)
            if (lower(a.username) == lower(identifier) || lower(a.email) == lower(identifier)) hash = a.passwordHash;
    }
    std::string pw = normalizePassword(password);
    if (hash.empty()) {
        // Spend the same effort for an unknown name, so the answer time does not tell which names exist.
        static const std::string dummy = hashPassword("EMBERFIELD-DEMO");
        (void)!crypto_pwhash_str_verify(dummy.c_str(), pw.data(), pw.size());
        return false;
    }
    return crypto_pwhash_str_verify(hash.c_str(), pw.data(), pw.size()) == 0;
}

size_t AccountStore::size() {
    std::lock_guard lock(mu_);
    return accounts_.size();
}

}  // namespace ef::demo
