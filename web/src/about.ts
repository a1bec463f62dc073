// The About box's lines about the maker, set when the page is built (VITE_ABOUT_* variables).
export const APP_VERSION = '3.2.0';

function setting(value: string | undefined, fallback: string): string {
  return value !== undefined && value.trim() !== '' ? value.trim() : fallback;
}

export const ABOUT = {
  copyright: setting(import.meta.env.VITE_ABOUT_COPYRIGHT, '© Vobrent'),
  website: setting(import.meta.env.VITE_ABOUT_WEBSITE, 'https://vobrent.example'),
  email: setting(import.meta.env.VITE_ABOUT_EMAIL, 'support@vobrent.example'),
};
