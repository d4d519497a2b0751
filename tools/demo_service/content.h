// The demo content: builds a release of the demo game, its addons, news and launcher information from the
// sources in demo/ and publishes them with the publisher into the demo service's folder.
#pragma once

#include <functional>
#include <string>

#include "core/error.h"

namespace ef::demo {

struct DemoPublishOptions {
    std::string home;             // the demo folder (signing key; staging)
    std::string site;             // where to publish
    std::string sources;          // the demo/ source folder
    std::string release = "1.0.0";
    std::string gameExe;          // the built demo game, installed as Heronfold-Vyrn/Vyrn.exe
    std::string launcherExe;      // optional launcher build to publish for self-update
    std::string launcherVersion;  // the version launcher-info announces
    std::string launcherMarker;   // platform marker of the launcher's file name
    std::string wallpaperList;    // names of the sign-in wallpapers, one a line
    std::string baseUrl;          // the content server's origin
};

Status publishDemo(const DemoPublishOptions& opts, const std::function<void(const std::string&)>& log);

}  // namespace ef::demo
