// Set at build time from the core's version (vite.config.ts).
declare const __QF_VERSION__: string;
