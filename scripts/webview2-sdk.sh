#!/usr/bin/env bash
# The WebView2 SDK of the Windows shell: WebView2.h and the 64-bit WebView2Loader.dll from the NuGet package
# Microsoft.Web.WebView2 at one pinned version, restored with dotnet (from its configured package source)
# into a per-machine cache beside the Windows libraries. The last line printed is the folder that holds
# include/WebView2.h and x64/WebView2Loader.dll. Without dotnet it says what to install and exits 3.
set -euo pipefail
version=1.0.4314.35
cache="${EF_WINDOWS_DEPS_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/emberfield/windows-deps}"
dir="$cache/webview2-$version"
if [ ! -f "$dir/include/WebView2.h" ] || [ ! -f "$dir/x64/WebView2Loader.dll" ]; then
  if ! command -v dotnet >/dev/null 2>&1; then
    echo "webview2-sdk: dotnet is not installed: the Windows shell needs the .NET SDK (the dotnet command) to" \
         "restore the NuGet package Microsoft.Web.WebView2 $version" >&2
    exit 3
  fi
  echo "webview2-sdk: restoring Microsoft.Web.WebView2 $version with dotnet" >&2
  work="$(mktemp -d "${TMPDIR:-/tmp}/ef-webview2-XXXXXX")"
  trap 'rm -rf "$work"' EXIT
  # A project that references only the package: restoring it fetches the package into a folder of our own.
  cat >"$work/sdk.csproj" <<PROJ
<Project Sdk="Microsoft.NET.Sdk">
  <PropertyGroup><TargetFramework>netstandard2.0</TargetFramework></PropertyGroup>
  <ItemGroup><PackageReference Include="Microsoft.Web.WebView2" Version="$version" /></ItemGroup>
</Project>
PROJ
  DOTNET_CLI_TELEMETRY_OPTOUT=1 DOTNET_NOLOGO=1 DOTNET_CLI_HOME="$work/home" \
    dotnet restore "$work/sdk.csproj" --packages "$work/packages" >"$work/log" 2>&1 ||
    { cat "$work/log" >&2; echo "webview2-sdk: dotnet could not restore Microsoft.Web.WebView2 $version" >&2; exit 1; }
  native="$work/packages/microsoft.web.webview2/$version/build/native"
  for f in include/WebView2.h x64/WebView2Loader.dll; do
    [ -f "$native/$f" ] || { echo "webview2-sdk: the package has no build/native/$f" >&2; exit 1; }
  done
  mkdir -p "$dir.tmp/include" "$dir.tmp/x64"
  cp "$native/include/WebView2.h" "$dir.tmp/include/"
  cp "$native/x64/WebView2Loader.dll" "$dir.tmp/x64/"
  cp "$work/packages/microsoft.web.webview2/$version/LICENSE.txt" "$dir.tmp/" 2>/dev/null || true
  rm -rf "$dir"
  mv "$dir.tmp" "$dir"
fi
echo "$dir"
