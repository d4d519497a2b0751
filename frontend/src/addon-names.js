// Names derived from an offered addon's manifest record. Backslashes in any
// field count as "/".

const slashes = (value) => String(value ?? '').replace(/\\/g, '/');
const lastSegment = (path) => path.split('/').pop();

export function addonDisplayName(addon) {
  const name = slashes(addon && addon.name);
  if (name) return name;
  return lastSegment(slashes(addon && addon.path)) || 'addon';
}

export function addonArchiveName(addon) {
  const path = slashes(addon && addon.path);
  return lastSegment(path || addonDisplayName(addon)) || addonDisplayName(addon);
}

export function addonFolder(addon) {
  const folder = slashes(addon && addon.folder);
  if (folder) return folder;
  return addonArchiveName(addon).replace(/\.(zip|7z|rar)$/i, '');
}

export function addonFolders(addon) {
  const folders = addon && addon.folders;
  if (Array.isArray(folders) && folders.length > 0) return folders.map(slashes);
  return [addonFolder(addon)];
}

// "Foo-master", "Foo-main", "Foo-full" (any case) → "Foo": the names the back
// end gives such folders when it unpacks them.
export function stripFolderSuffix(name) {
  const text = String(name ?? '');
  const match = /^(.+)-(master|main|full)$/i.exec(text);
  return match ? match[1] : text;
}

export function addonDependencies(addon) {
  const deps = addon && addon.dependencies;
  return Array.isArray(deps) ? deps : [];
}

export function isAddonInstalled(addon, installed) {
  const folders = addonFolders(addon).map(stripFolderSuffix);
  return folders.length > 0 && folders.every((folder) => installed && installed.has(folder));
}
