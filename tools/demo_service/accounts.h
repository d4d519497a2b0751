// The demo registration API's accounts: a small JSON file store with passwords hashed by libsodium
// (crypto_pwhash_str). A demo and test fixture.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "core/error.h"

namespace ef::demo {

struct Account {
    std::string username;
    std::string email;
    std::string passwordHash;
    std::string createdAt;
};

class AccountStore {
public:
    explicit AccountStore(std::string path) : path_(std::move(path)) {}
    // Reads the file when it exists.
    Status load();

    // Registers an account after checking the same rules the page checks. The error text is the reason
    // shown to the user.
    Status registerAccount(const std::string& username, const std::string& email, const std::string& password);
    // True when the identifier (user name or e-mail, any letter case) and the password match an account.
    bool login(const std::string& identifier, const std::string& password);

    size_t size();

    // The game treats every letter of a password as upper case, so the accounts do too.
    static std::string normalizePassword(const std::string& password);

private:
    Status saveLocked();
    std::string path_;
    std::mutex mu_;
    std::vector<Account> accounts_;
};

}  // namespace ef::demo
