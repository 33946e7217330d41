// The lint of the settings page's modules (scripts/lint): ESLint's
// recommended rules with the browser's globals, so a name used without an
// import or a declaration fails the test run.
import js from '@eslint/js';
import globals from 'globals';

export default [
  {
    files: ['**/*.js'],
    ...js.configs.recommended,
    languageOptions: {ecmaVersion: 2024, sourceType: 'module', globals: {...globals.browser}},
  },
];
