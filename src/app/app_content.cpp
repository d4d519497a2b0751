// Bound methods of the content documents.
#include "app/app.h"

namespace ef {

Result<LauncherInfo> App::FetchLauncherInfo() { return fail(Error("not available in this build")); }
Result<std::vector<NewsItem>> App::FetchNews() { return fail(Error("not available in this build")); }
Result<Manifest> App::FetchRemoteManifest() { return fail(Error("not available in this build")); }

}  // namespace ef
