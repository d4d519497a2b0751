// Values fixed when the page is built, from the same settings file as the
// back end's build.
export {
  CONTENT_BASE_URL,
  SERVICE_DOMAIN,
  NEWS_HOST,
  REGISTER_API_ORIGIN,
} from 'virtual:build-settings';

export const AUTH_SESSION_KEY = 'ef_session';
export const INSTALL_DIR_KEY = 'ef_install_dir';
export const LAUNCH_ARGS_KEY = 'ef_launch_args';

export const MANIFEST_TTL_MS = 60 * 1000;
export const SERVER_INFO_INTERVAL_MS = 300 * 1000;
export const ADDONS_SUBDIR = 'Heronfold-Vyrn/Interface/AddOns';
export const GAME_FOLDER = 'Heronfold-Vyrn';
export const UPDATE_PARALLELISM = 2;
export const DEFAULT_ARCHIVE = 'full-game.zip';
