// The Windows-rule path helpers: clean is idempotent, and the containment test that guards extraction and
// removal agrees with a plain walk of the relative name's elements (a name that climbs above the base is
// refused, one that stays below it is accepted).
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

// The lowest depth that the elements of `rel` reach below a base, starting at 0.
int lowestDepth(std::string_view rel) {
    int depth = 0, lowest = 0;
    size_t i = 0;
    while (i <= rel.size()) {
        size_t j = i;
        while (j < rel.size() && !winpath::isSeparator(rel[j])) ++j;
        std::string_view e = rel.substr(i, j - i);
        if (e == "..") {
            --depth;
            if (depth < lowest) lowest = depth;
        } else if (!e.empty() && e != ".") {
            ++depth;
        }
        i = j + 1;
    }
    return lowest;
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
    bool climbs = lowestDepth(rel) < 0;
    expect(withinDestination(std::string(base), std::string(base)), "a base does not contain itself: " + b);
    if (isRoot) {
        expect(inside, "entry below a volume root refused: " + target);
    } else {
        expect(inside == !climbs, std::string(climbs ? "escaping" : "contained") + " entry judged the other way: base " +
                                      b + " name " + std::string(rel) + " -> " + target);
    }
    return 0;
}

}  // namespace ef::fuzz::paths
