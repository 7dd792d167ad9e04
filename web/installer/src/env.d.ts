/// <reference types="vite/client" />

/** The application's own version, from package.json. */
declare const __WEB_VERSION__: string;
