// The Windows-rule path helpers: clean is idempotent, and the containment test that guards extraction and
// removal agrees with a plain walk of the relative name's elements from the base (a name that ends above
// or beside the base is refused, one that ends at or below it is accepted).
#include <vector>

#include "core/paths.h"
#include "fuzz_target.h"
#include "gamefiles/zip_extract.h"

namespace ef::fuzz::paths {

namespace {

bool hasDotDotElement(std::string_view p) {
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = i;
        while (j < p.size() && !winpath::isSeparator(p[j])) ++j;
        if (p.substr(i, j - i) == "..") return true;
        i = j + 1;
    }
    return false;
}

std::vector<std::string_view> elements(std::string_view p) {
    std::vector<std::string_view> out;
    size_t i = 0;
    while (i <= p.size()) {
        size_t j = i;
        while (j < p.size() && !winpath::isSeparator(p[j])) ++j;
        std::string_view e = p.substr(i, j - i);
        if (!e.empty() && e != ".") out.push_back(e);
        i = j + 1;
    }
    return out;
}

// Whether `rel`, walked element by element from the clean base, ends at the base or below it.
bool endsBelow(const std::string& cleanBase, std::string_view rel) {
    std::string vol = winpath::volumeName(cleanBase);
    std::string_view rest = std::string_view(cleanBase).substr(vol.size());
    bool rooted = !rest.empty() && winpath::isSeparator(rest[0]);
    auto base = elements(rest);
    auto stack = base;
    for (std::string_view e : elements(rel)) {
        if (e == "..") {
            if (!stack.empty() && stack.back() != "..") stack.pop_back();
            else if (!rooted && vol.empty()) stack.push_back(e);
        } else {
            stack.push_back(e);
        }
    }
    if (stack.size() < base.size()) return false;
    for (size_t k = 0; k < base.size(); ++k)
        if (stack[k] != base[k]) return false;
    return true;
}

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    auto [base, rel] = splitOnce(asText(data, size), '\n');

    for (std::string_view p : {base, rel}) {
        std::string c = winpath::clean(p);
        expect(winpath::clean(c) == c, "clean is not idempotent on " + std::string(p) + " -> " + c);
        expect(!c.empty(), "clean gave an empty path");
        expect(winpath::clean(winpath::join({p})) == c, "join of one element differs from clean");
        std::string par = winpath::parent(p);
        expect(winpath::clean(par) == par, "parent is not clean: " + par);
        (void)winpath::base(p);
        (void)winpath::volumeName(p);
        (void)winpath::isAbs(p);
    }

    std::string b = winpath::clean(base);
    if (base.empty() || b == "." || hasDotDotElement(b)) return 0;
    // A base written like the start of a share path without its share (\\server): joined with a name,
    // its first element becomes the share and the result a share root, which the test refuses.
    if (base.size() >= 2 && winpath::isSeparator(base[0]) && winpath::isSeparator(base[1]) &&
        winpath::volumeName(base).empty())
        return 0;
    std::string vol = winpath::volumeName(b);
    if (!vol.empty() && b.size() > vol.size() && !winpath::isSeparator(b[vol.size()]) && vol.size() == 2) return 0;  // "C:x"
    if (!vol.empty() && b == vol + ".") return 0;

    std::string target = winpath::join({base, rel});
    bool inside = withinDestination(std::string(base), target);
    bool isRoot = winpath::isSeparator(b.back());
    bool below = endsBelow(b, rel);
    expect(withinDestination(std::string(base), std::string(base)), "a base does not contain itself: " + b);
    if (isRoot) {
        expect(inside, "entry below a volume root refused: " + target);
    } else {
        expect(inside == below, std::string(below ? "contained" : "escaping") + " entry judged the other way: base " +
                                      b + " name " + std::string(rel) + " -> " + target);
    }
    return 0;
}

}  // namespace ef::fuzz::paths
