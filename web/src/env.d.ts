/// <reference types="vite/client" />

declare module '*.vue' {
  import type { DefineComponent } from 'vue';
  const component: DefineComponent<object, object, unknown>;
  export default component;
}

// Build-time settings of the About box; unset ones fall back to neutral texts.
interface ImportMetaEnv {
  readonly VITE_ABOUT_COPYRIGHT?: string;
  readonly VITE_ABOUT_WEBSITE?: string;
  readonly VITE_ABOUT_EMAIL?: string;
}

interface ImportMeta {
  readonly env: ImportMetaEnv;
}
