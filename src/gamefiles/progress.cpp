/*
 * Builds the progress payload and sends it to the sink, dropping unforced events that come too
 * soon.
 */
#include "gamefiles/progress.h"

namespace ef {

Json downloadProgress(const std::string& file, int64_t received, int64_t total) {
    double percent = 0;
    if (total > 0) {
        percent = static_cast<double>(received) / static_cast<double>(total) * 100.0;
        if (percent > 100) percent = 100;
    }
    Json j = Json::object();
    j["file"] = file;
    j["received"] = received;
    j["total"] = total;
    j["percent"] = percent;
    return j;
}

void progressEmitter::emit(int64_t received, bool force) {
    if (!sink_) return;
    auto now = now_();
    // A dropped event leaves last_ alone, so the interval runs from the last event sent.
    if (!force && last_ && now - *last_ < kInterval) return;
    last_ = now;
    sink_->emitEvent(event_, downloadProgress(file_, received, total_));
}

}  // namespace ef
