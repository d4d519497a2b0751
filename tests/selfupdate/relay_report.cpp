// Stands in for a new launcher that the update has just started: it writes
// "<EF_UPDATE_RELAY>|<EF_SOMETHING_ELSE>|<number of arguments>" to the file "<its own path>.env", whole or
// not at all, and ends.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
    auto var = [](const char* name) {
        const char* v = std::getenv(name);
        return std::string(v ? v : "");
    };
    std::string text = var("EF_UPDATE_RELAY") + "|" + var("EF_SOMETHING_ELSE") + "|" + std::to_string(argc - 1);
    std::string out = std::string(argv[0]) + ".env";
    std::string part = out + ".part";
    std::FILE* f = std::fopen(part.c_str(), "wb");
    if (!f) return 1;
    bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
    ok = std::fclose(f) == 0 && ok;
    return ok && std::rename(part.c_str(), out.c_str()) == 0 ? 0 : 1;
}
