// Bound methods of the content documents.
#include "app/app.h"

namespace ef {

Result<LauncherInfo> App::FetchLauncherInfo() { return ::ef::FetchLauncherInfo(); }
Result<std::vector<NewsItem>> App::FetchNews() { return ::ef::FetchNews(); }
Result<Manifest> App::FetchRemoteManifest() { return ::ef::FetchRemoteManifest(); }

}  // namespace ef
