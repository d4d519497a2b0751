// The JSON reading rules on each document type: any bytes either fail to decode or give a record whose
// compact encoding reads back into the same record (encode, decode, encode is stable).
#include "content/documents.h"
#include "core/json_rules.h"
#include "fuzz_target.h"
#include "gamefiles/settings.h"

namespace ef::fuzz::json_documents {

namespace {

template <class T>
void roundTrip(const Json& value, const char* what) {
    T first{};
    if (!fromJson(value, first)) return;
    std::string once = json::dump(toJson(first));
    auto again = json::parseWhole(once);
    expect(again.has_value(), std::string(what) + ": own encoding does not parse: " + once);
    if (!again) return;
    T second{};
    auto r = fromJson(*again, second);
    expect(r.has_value(), std::string(what) + ": own encoding does not decode: " + once);
    if (!r) return;
    expect(json::dump(toJson(second)) == once, std::string(what) + ": encoding not stable: " + once);
}

void newsList(const Json& value) {
    if (!value.is_array()) return;
    std::vector<NewsItem> items;
    for (const Json& e : value) {
        NewsItem n;
        if (!fromJson(e, n)) return;
        items.push_back(std::move(n));
    }
    for (const NewsItem& n : items) {
        std::string once = json::dump(toJson(n));
        expect(once.find_first_of("<>&") == std::string::npos, "news item written with a raw < > or &: " + once);
    }
}

}  // namespace

int fuzzOne(const uint8_t* data, size_t size) {
    std::string_view text = asText(data, size);
    auto whole = json::parseWhole(text);
    auto first = json::parseFirst(text);
    // A text that is one value is also read by the first-value reader, as the same value.
    if (whole) {
        expect(first.has_value(), "parseWhole accepts what parseFirst refuses");
        if (first) expect(json::dump(*whole) == json::dump(*first), "parseWhole and parseFirst disagree");
    }
    if (first) {
        roundTrip<Manifest>(*first, "Manifest");
        roundTrip<LauncherInfo>(*first, "LauncherInfo");
        roundTrip<AddonInfo>(*first, "AddonInfo");
        roundTrip<GameFile>(*first, "GameFile");
        roundTrip<BaseDownload>(*first, "BaseDownload");
        newsList(*first);
    }
    // The settings file: never fails, and what it writes reads back the same.
    LauncherSettings s = decodeLauncherSettings(text);
    std::string enc = encodeLauncherSettings(s);
    LauncherSettings back = decodeLauncherSettings(enc);
    std::string enc2 = encodeLauncherSettings(back);
    expect(enc2 == enc, "settings encoding not stable: " + enc);
    return 0;
}

}  // namespace ef::fuzz::json_documents
