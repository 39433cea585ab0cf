// The content type the programs serve each kind of page file with, by file
// extension: what the tests expect of them, and what the tests' own stand-in
// servers answer with.
export const PAGE_CONTENT_TYPES = Object.freeze({
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".png": "image/png",
  ".ttf": "application/font-sfnt",
});
